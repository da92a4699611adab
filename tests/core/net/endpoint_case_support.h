#pragma once
// A table driver for the endpoint operations: each case is one call and the exact request the
// node must see for it (method, target with query, JSON body text, bearer token), run against
// the loopback node; a second pass answers every case with an error status to show that the
// operation fails with check_status's error rather than giving the status a meaning of its own.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "common/uuid.h"
#include "core/net/node_api.h"
#include "core/wire/node_errors.h"
#include "i18n/i18n.h"
#include "net_test_support.h"
#include "testnode/loopback_server.h"

namespace ravik::testing {

inline constexpr std::string_view kEndpointToken = "tok-7f3a";

// The id written in `text`; a text that is not one fails the test.
inline common::Uuid uuid(std::string_view text) {
  auto u = common::parse_uuid(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.value_or(common::Uuid{});
}

// The result of an operation dropped, so that operations of every result type share a table.
template <class T>
asio::awaitable<Result<void>> dropped(AsyncResult<T> op) {
  auto r = co_await std::move(op);
  if (!r) co_return fail(std::move(r).error());
  co_return Result<void>();
}

struct EndpointCase {
  std::string name;
  std::function<asio::awaitable<Result<void>>(net::NodeApi)> call;
  std::string method;
  std::string target;               // under the API base, query included, as it must go out
  std::optional<std::string> body;  // the exact JSON text; none: the request has no body
  std::string reply = "";           // the body of the 200 reply the case is given
};

inline std::string path_of_target(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

// Runs every case once with a 200 reply and once with `error_status`; on the error pass each
// operation must fail with an HttpError of that status (the code "not_owner" puts its message
// on top).
inline void expect_requests(testnode::LoopbackServer& server, const std::vector<EndpointCase>& cases,
                            int error_status = 404) {
  auto api = net::node_api_base(server.url());
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (pass == 0 ? " (200)" : " (error)"));
      testnode::Reply reply{.body = c.reply};
      if (pass == 1) reply = testnode::Reply{.status = error_status, .body = R"({"code":"not_owner"})"};
      server.on(c.method, "/v1" + path_of_target(c.target),
                [reply](const testnode::Request&) { return reply; });
      const auto before = server.requests().size();
      auto result = run_net(c.call(api));
      if (pass == 0) {
        EXPECT_TRUE(result.has_value()) << result.error().chain_text();
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(wire::is_http_status(result.error(), static_cast<std::uint16_t>(error_status)))
            << result.error().chain_text();
        EXPECT_EQ(result.error().text(), "Only the server owner can do this");
      }
      auto seen = server.requests();
      ASSERT_EQ(seen.size(), before + 1) << "one request, never repeated";
      const auto& r = seen.back();
      EXPECT_EQ(r.method, c.method);
      EXPECT_EQ(r.target, "/v1" + c.target);
      EXPECT_EQ(r.header("authorization"), "Bearer " + std::string(kEndpointToken));
      EXPECT_EQ(r.header("x-ravik-version"), "1.4.2");
      if (c.body) {
        EXPECT_EQ(r.body, *c.body);
        EXPECT_EQ(r.header("content-type"), "application/json");
      } else {
        EXPECT_TRUE(r.body.empty()) << r.body;
        EXPECT_NE(r.header("content-type"), "application/json");
      }
    }
  }
}

// Answers `method` `path` with a 200 and `body`, runs `op` and returns its result.
template <class T>
Result<T> run_with_reply(testnode::LoopbackServer& server, std::string method, std::string path, std::string body,
                         AsyncResult<T> op) {
  server.on(std::move(method), "/v1" + path, [body](const testnode::Request&) {
    return testnode::Reply{.body = body};
  });
  return run_net(std::move(op));
}

// Each endpoint suite: English texts for the messages it compares, and a loopback node.
class EndpointFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::string(i18n::current_language());
    i18n::set_language("en");
  }
  void TearDown() override { i18n::set_language(saved_); }

  testnode::LoopbackServer server;
  std::string saved_;
};

}  // namespace ravik::testing
