/*
 * Passes a body through read_body with the caller's reader, then compares the record or the text
 * of the error's cause, so test files state only body, reader and expected outcome.
 */
#pragma once
// Reading node reply bodies in tests: the record, or the reading fault without its position.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/wire/json_read.h"

namespace ravik::wire::reply_check {

inline std::string fault_of(const Error& e) {
  // An error of another sort returns its full chain behind a marker, so the comparison fails with
  // the reason visible.
  if (e.text() != kDecodeBodyError || e.cause() == nullptr) return "<not a body error> " + e.chain_text();
  const std::string& t = e.cause()->text();
  // Cuts at the last position marker; without one, rfind gives npos and substr keeps the whole
  // text.
  return t.substr(0, t.rfind(" at line "));
}

template <class T, class F>
void expect_reads(std::string_view body, F&& read, const T& want) {
  auto r = read_body<T>(body, read);
  ASSERT_TRUE(r) << body << "\n" << r.error().chain_text();
  EXPECT_EQ(*r, want) << body;
}

// T appears in no parameter here, so callers must name it; expect_reads deduces it from want. A
// failed ASSERT leaves only this helper, and the calling test goes on.
template <class T, class F>
void expect_fault(std::string_view body, F&& read, std::string_view fault) {
  auto r = read_body<T>(body, read);
  ASSERT_FALSE(r) << body;
  EXPECT_EQ(fault_of(r.error()), fault) << body;
}

// Bad text records a failure and yields a default Uuid, so the caller can continue.
inline common::Uuid uuid(std::string_view text) {
  auto id = common::parse_uuid(text);
  EXPECT_TRUE(id) << text;
  return id.value_or(common::Uuid{});
}

}  // namespace ravik::wire::reply_check
