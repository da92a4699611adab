#pragma once
// A table runner for the endpoint operations: each case scripts one reply on the loopback node,
// runs one operation (which checks its own result) and then checks the one request it sent:
// method, target with the query, body, bearer header and content type. The fixture and the id
// helper are those of endpoint_case_support.h.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/net/node_api.h"
#include "core/wire/node_errors.h"
#include "endpoint_case_support.h"
#include "testnode/loopback_server.h"

namespace ravik::net::ep_test {

using ravik::testing::run_net;
using ravik::testing::uuid;

inline constexpr std::string_view kToken = "tok-1";

inline std::string tok() { return std::string(kToken); }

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

class EndpointTest : public ravik::testing::EndpointFixture {
 protected:
  void run_cases(const std::vector<EndpointCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      server.on(c.method, "/v1" + ravik::testing::path_of_target(c.target),
                [reply = c.reply](const testnode::Request&) { return reply; });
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

  NodeApi api = node_api_base(server.url());
};

}  // namespace ravik::net::ep_test
