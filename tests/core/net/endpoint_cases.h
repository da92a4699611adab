#pragma once
// A table runner for the endpoint operations: each case scripts one reply on the loopback node,
// runs one operation (which checks its own result) and then checks the one request it sent:
// method, target with the query, body, bearer header and content type.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "common/uuid.h"
#include "core/net/node_api.h"
#include "core/wire/node_errors.h"
#include "i18n/i18n.h"
#include "net_test_support.h"
#include "testnode/loopback_server.h"

namespace ravik::net::ep_test {

using ravik::testing::run_net;

inline constexpr std::string_view kToken = "tok-1";

inline common::Uuid uuid(std::string_view text) {
  auto u = common::parse_uuid(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.value_or(common::Uuid{});
}

enum class BodyKind { kNone, kJson, kRaw };

struct EndpointCase {
  std::string name;
  std::string method;
  std::string target;  // after "/v1", query included, exactly as sent
  BodyKind kind = BodyKind::kNone;
  std::string body;  // exact bytes sent
  testnode::Reply reply;
  std::function<void(const NodeApi&)> run;  // runs the operation and checks its result
  bool with_token = true;
};

// The status of the HttpError below the error, or 0 when there is none.
inline int http_status_of(const Error& e) {
  const auto* http = wire::as_http_error(e);
  return http ? http->status : 0;
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::string(i18n::current_language());
    i18n::set_language("en");
  }
  void TearDown() override { i18n::set_language(saved_); }

  void run_cases(const std::vector<EndpointCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::string path = "/v1" + c.target.substr(0, c.target.find('?'));
      server.on(c.method, path, [reply = c.reply](const testnode::Request&) { return reply; });
      const std::size_t before = server.requests().size();
      c.run(api);
      auto seen = server.requests();
      ASSERT_EQ(seen.size(), before + 1) << "one request per operation";
      const auto& r = seen.back();
      EXPECT_EQ(r.method, c.method);
      EXPECT_EQ(r.target, "/v1" + c.target);
      EXPECT_EQ(r.header("x-ravik-version"), "1.4.2");
      if (c.with_token) {
        EXPECT_EQ(r.header("authorization"), "Bearer " + std::string(kToken));
      } else {
        EXPECT_FALSE(r.header("authorization").has_value()) << r.raw_head;
      }
      EXPECT_EQ(r.body, c.body);
      if (c.kind == BodyKind::kJson) {
        EXPECT_EQ(r.header("content-type"), "application/json");
      } else {
        EXPECT_FALSE(r.header("content-type").has_value()) << r.raw_head;
      }
    }
  }

  testnode::LoopbackServer server;
  NodeApi api = node_api_base(server.url());
  std::string saved_;
};

}  // namespace ravik::net::ep_test
