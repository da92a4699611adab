/*
 * Checks that a Result carries its value or its Error, payload included, up through several
 * callers. Small functions fail at the bottom, and TRY or the CO_TRY forms return that failure
 * from the function around them before its later lines run. The tests then look for the original
 * payload at the top.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include "base/async.h"
#include "support/run_async.h"

namespace ravik {
namespace result_test {

struct Status {
  int code;
};

Result<int> parse_positive(int v) {
  // The payload keeps the rejected number, so doubled(-3) can be seen to return this very error,
  // with code -3.
  if (v <= 0) return fail(Error::with("not positive", Status{v}));
  return v;
}

Result<int> doubled(int v) {
  int x = TRY(parse_positive(v));
  return x * 2;
}

Result<void> check(int v) {
  if (v == 0) return fail("zero");
  return {};
}

Result<int> checked_plus_one(int v) {
  TRY(check(v));
  return v + 1;
}

TEST(Result, TryPassesValuesAndReturnsErrors) {
  EXPECT_EQ(doubled(4), 8);
  auto bad = doubled(-3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "not positive");
  ASSERT_TRUE(bad.error().is<Status>());
  EXPECT_EQ(bad.error().find<Status>()->code, -3);

  EXPECT_EQ(checked_plus_one(1), 2);
  EXPECT_EQ(checked_plus_one(0).error().text(), "zero");
}

TEST(Result, PayloadIsFoundThroughContext) {
  Error inner = Error::with("status 401", Status{401});
  Error outer = inner.context("please sign in again");
  EXPECT_EQ(outer.text(), "please sign in again");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "status 401");
  // The outer error has no Status of its own; the lookup goes on to its cause.
  ASSERT_TRUE(outer.is<Status>());
  EXPECT_EQ(outer.find<Status>()->code, 401);
  EXPECT_FALSE(Error("plain").is<Status>());
  EXPECT_EQ(outer.chain_text(), "please sign in again: status 401");
}

AsyncResult<int> async_parse(int v) { co_return parse_positive(v); }

AsyncResult<int> async_sum(int a, int b) {
  CO_TRY(int x, co_await async_parse(a));
  auto second = async_parse(b);
  CO_TRY(int y, co_await std::move(second));
  // x has already passed as positive, so this succeeds; it exercises the form that drops the
  // value.
  CO_TRYV(co_await async_parse(x));
  co_return x + y;
}

TEST(Result, CoTryInsideCoroutines) {
  EXPECT_EQ(testing::run_async(async_sum(2, 3)), 5);
  // The first parse gives 2, the second fails on -1, and the sum is never formed.
  auto bad = testing::run_async(async_sum(2, -1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().find<Status>()->code, -1);
}

}  // namespace result_test
}  // namespace ravik
