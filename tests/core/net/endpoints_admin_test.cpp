/*
 * Checks the generic admin call, which takes the method, path and optional JSON body from its
 * caller and hands back the reply as a JSON value, and the two helpers that build admin paths. The
 * `call` helper fixes the token, and the tests drive it against the loopback node: first through
 * the shared request table, then with replies of many shapes, with methods that must be refused
 * before sending, and with a failing status. The path helpers return plain strings, so their own
 * test needs no node.
 */
#include "core/net/endpoints_admin.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/wire/json_read.h"
#include "core/wire/node_errors.h"
#include "endpoint_case_support.h"
#include "i18n/i18n.h"

namespace ravik::net {
namespace endpoints_admin_test {

using nlohmann::json;
using testing::dropped;
using testing::EndpointCase;
using testing::kEndpointToken;
using testing::run_with_reply;

// expect_requests compares the bearer header with kEndpointToken, so the calls must use that very
// token.
const std::string tok(kEndpointToken);

// Leaving `body` out sends no body and no JSON content type, whereas an empty object is a body and
// goes out as `{}`; the table below has cases of both.
AsyncResult<json> call(NodeApi api, std::string method, std::string path, std::optional<json> body = std::nullopt) {
  return admin_request_call(std::move(api), tok, std::move(method), std::move(path), std::move(body));
}

// Inside namespace ravik, `testing` finds ravik::testing and not GoogleTest's namespace. The
// fixture sets the language to English, which the message comparisons below depend on.
class AdminEndpoints : public testing::EndpointFixture {};

TEST_F(AdminEndpoints, RequestsGoOutWithTheCallersMethodPathAndBody) {
  // expect_requests runs the table twice, so a lambda must build a new operation on each call and
  // keep no state.
  const std::vector<EndpointCase> cases = {
      {"me", [](NodeApi a) { return dropped(call(a, "GET", "/admin/me")); }, "GET", "/admin/me", std::nullopt,
       R"({"is_admin":true})"},
      {"registration mode", [](NodeApi a) {
         return dropped(call(a, "PUT", "/admin/settings", json{{"registration_mode", "invite"}}));
       },
       "PUT", "/admin/settings", R"({"registration_mode":"invite"})"},
      {"node invite, keys set out of order", [](NodeApi a) {
         // nlohmann::json keeps object keys sorted, so the body goes out as grants_admin,
         // max_uses, valid_days although they are set in the reverse order.
         json body = json::object();
         body["valid_days"] = 7;
         body["max_uses"] = 1;
         body["grants_admin"] = false;
         return dropped(call(a, "POST", "/admin/invites", body));
       },
       "POST", "/admin/invites", R"({"grants_admin":false,"max_uses":1,"valid_days":7})",
       R"({"link":"https://node.example/invite/abc"})"},
      {"disable an account", [](NodeApi a) {
         return dropped(call(a, "POST", admin_user_path("eve", AdminAccountAction::kDisable)));
       },
       "POST", "/admin/users/eve/disable", std::nullopt},
      {"enable an account", [](NodeApi a) {
         // Dot and hyphen stay as they are inside a name; AccountNamesStayOneSegment covers the
         // characters that are escaped.
         return dropped(call(a, "POST", admin_user_path("eve.b-2", AdminAccountAction::kEnable)));
       },
       "POST", "/admin/users/eve.b-2/enable", std::nullopt},
      {"resolve a report", [](NodeApi a) {
         // The report id is signed and is written into the path with its minus sign.
         return dropped(call(a, "POST", admin_report_resolve_path(-3), json{{"resolution", "actioned"}}));
       },
       "POST", "/admin/reports/-3/resolve", R"({"resolution":"actioned"})"},
      {"PATCH", [](NodeApi a) { return dropped(call(a, "PATCH", "/admin/settings", json::object())); }, "PATCH",
       "/admin/settings", "{}"},
      {"extension method", [](NodeApi a) { return dropped(call(a, "PURGE", "/admin/cache")); }, "PURGE",
       "/admin/cache", std::nullopt},
  };
  testing::expect_requests(server, cases);
}

TEST_F(AdminEndpoints, RepliesBecomeJsonValuesAndBlankIsNull) {
  auto api = node_api_base(server.url());
  struct Case {
    std::string body;
    std::optional<json> want;  // none: the JSON reader's error
  };
  // Blank bodies and the literal null give the same value, so a caller cannot tell them apart.
  // Plain text, a cut-off object and a second value after the first are errors.
  const Case cases[] = {
      {"", json(nullptr)},
      {" \r\n\t ", json(nullptr)},
      {"\xc2\xa0", json(nullptr)},  // a Unicode blank
      {"[]", json::array()},
      {"null", json(nullptr)},
      {"true", json(true)},
      {R"( {"users":3,"turn":"ok","warnings":["disk"]} )", json{{"users", 3}, {"turn", "ok"}, {"warnings", {"disk"}}}},
      {R"([{"username":"eve","is_admin":false,"disabled_at":null}])",
       json::array({json{{"username", "eve"}, {"is_admin", false}, {"disabled_at", nullptr}}})},
      {"ok", std::nullopt},
      {"{\"a\":1", std::nullopt},
      {"[] []", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = run_with_reply(server, "GET", "/admin/stats", c.body, call(api, "GET", "/admin/stats"));
    // A `want` that holds JSON null still counts as set, so the blank cases take the success
    // branch; std::nullopt alone leads to the error branch.
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.body << " " << r.error().chain_text();
      EXPECT_EQ(*r, *c.want) << c.body;
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().text(), wire::kDecodeBodyError) << c.body;
      // The node answered 200, so the error must not carry an HttpError that would make it look
      // like a refusal.
      EXPECT_EQ(wire::as_http_error(r.error()), nullptr) << c.body;
    }
  }
}

TEST_F(AdminEndpoints, AMethodThatIsNoTokenFailsBeforeSending) {
  auto api = node_api_base(server.url());
  // With this path answered by a 200, a bad method that slipped through would succeed and be
  // noticed, instead of failing for another reason.
  server.on("GET", "/v1/admin/me", [](const testnode::Request&) { return testnode::Reply{.body = "{}"}; });
  // A space, an empty text, a line break and parentheses are not allowed in an HTTP method token.
  // The line break would otherwise end the request line and add a header. PURGE in the first test
  // is unusual but a valid token, so it is sent.
  for (const std::string method : {"GE T", "", "GET\r\nX-Evil: 1", "G(E)T"}) {
    auto r = testing::run_net(call(api, method, "/admin/me"));
    ASSERT_FALSE(r.has_value()) << method;
    EXPECT_EQ(r.error().text(), "invalid HTTP method") << method;
    EXPECT_EQ(wire::as_http_error(r.error()), nullptr) << method;
  }
  // Checked after the loop, so it covers all four methods.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AdminEndpoints, FailuresKeepTheirHttpError) {
  auto api = node_api_base(server.url());
  server.on("GET", "/v1/admin/health", [](const testnode::Request&) {
    return testnode::Reply{.status = 500, .body = "database down"};
  });
  auto r = testing::run_net(call(api, "GET", "/admin/health"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(wire::is_http_status(r.error(), 500));
  // The body is not JSON with a known code, so the message falls back to the status followed by
  // the body text.
  EXPECT_EQ(r.error().text(), "the server rejected the request: 500 database down");
  // A 500 is not retried.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(AdminPaths, AccountNamesStayOneSegment) {
  struct Case {
    std::string username;
    AdminAccountAction action;
    std::string path;
  };
  // A name of just `..` has its dots escaped, because URL handling treats such a segment as a step
  // up. In `../../settings` escaping the slashes is enough, since `..%2F..%2Fsettings` is one
  // ordinary segment. An unescaped `?` would start the query and cut off the action.
  const Case cases[] = {
      {"eve", AdminAccountAction::kEnable, "/admin/users/eve/enable"},
      {"eve", AdminAccountAction::kDisable, "/admin/users/eve/disable"},
      {"a_b.c-d", AdminAccountAction::kDisable, "/admin/users/a_b.c-d/disable"},
      {"..", AdminAccountAction::kDisable, "/admin/users/%2E%2E/disable"},
      {"../../settings", AdminAccountAction::kEnable, "/admin/users/..%2F..%2Fsettings/enable"},
      {"x?y", AdminAccountAction::kEnable, "/admin/users/x%3Fy/enable"},
  };
  for (const auto& c : cases) EXPECT_EQ(admin_user_path(c.username, c.action), c.path) << c.username;
  EXPECT_EQ(admin_report_resolve_path(9), "/admin/reports/9/resolve");
  // The smallest 64-bit value has no positive counterpart, so code that printed a minus sign and
  // then the negated number would overflow here.
  EXPECT_EQ(admin_report_resolve_path(INT64_MIN), "/admin/reports/-9223372036854775808/resolve");
}

}  // namespace endpoints_admin_test
}  // namespace ravik::net
