/*
 * Runs admin_request from a signed-in session against a test node and judges it by two things: the
 * result it hands back and the requests the node counted meanwhile. The counts are what tell a
 * re-login, a retry or a request stopped before sending apart, so tests read a counter before the
 * call and compare it afterwards. Calls go through the admin() wrapper, alone or six at once
 * through load_panel(). The fixture signs in two accounts and makes one an administrator. The last
 * test needs exact reply bodies, so it uses a scripted server and a session built by hand.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <vector>

#include "core/session/admin.h"
#include "core/wire/node_errors.h"
#include "session_support.h"
#include "testnode/loopback_server.h"
#include "testnode/node_admin.h"

namespace ravik::session::testing {
namespace admin_request_test {

using namespace boost::asio::experimental::awaitable_operators;
using json = nlohmann::json;
using ravik::testing::run_async;
using ravik::testing::TempDir;

// One sign-in shows up at the node as one POST to each of these two paths, so their counts measure
// how often a session logged in again.
constexpr std::string_view kChallenge = "/v1/identity/challenge";
constexpr std::string_view kLogin = "/v1/identity/login";

// Takes its arguments by value, so the coroutine frame owns the strings and the body for as long
// as the request runs, even if the caller's temporaries are gone.
AsyncResult<json> admin(SessionPtr session, std::string method, std::string path,
                        std::optional<json> body = std::nullopt) {
  auto requesting = admin_request(std::move(session), std::move(method), std::move(path), std::move(body));
  co_return co_await std::move(requesting);
}

// Gives 0 for an error that carries no HTTP status, so a comparison with 403 or 503 fails plainly
// instead of dereferencing null.
int status_of(const Error& error) {
  const wire::HttpError* http = wire::as_http_error(error);
  return http == nullptr ? 0 : http->status;
}

// Alice administers the node, Bob is an ordinary account.
class AdminRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = must(connect_profile(exec_.blocking(), node_.address(), "alice", dir_.path() / "alice",
                                  random_identity(), false));
    bob_ = must(connect_profile(exec_.blocking(), node_.address(), "bob", dir_.path() / "bob", random_identity(),
                                false));
    ASSERT_TRUE(testnode::set_node_admin(node_, "alice"));
  }

  // Members are destroyed in reverse order: the fixture lets go of its sessions first, then of the
  // directory, the node and the executor they were connected with.
  Executor exec_{1, 2};
  testnode::TestNode node_;
  TempDir dir_;
  SessionPtr alice_, bob_;
};

TEST_F(AdminRequestTest, TheFirstQuestionTellsAnAdministratorFromAnyoneElse) {
  // The inner pair begins with a string, so nlohmann's json reads the braces as the object
  // {"is_admin": true} and not as an array. Bob gets an answer here as well, with false in it, and
  // not an error.
  EXPECT_EQ(must(admin(alice_, "GET", "/admin/me")), json({{"is_admin", true}}));
  EXPECT_EQ(must(admin(bob_, "GET", "/admin/me")), json({{"is_admin", false}}));

  // Anything further is refused to Bob with the node's own status, without a re-login.
  const std::size_t challenges = count_requests(node_, "POST", kChallenge);
  Result<json> refused = run_async(admin(bob_, "GET", "/admin/stats"), 30s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(status_of(refused.error()), 403);
  EXPECT_EQ(count_requests(node_, "POST", kChallenge), challenges);
}

// Creating the six awaitables sends nothing; they start together when the joined one is awaited,
// which lets them all meet the same expired token. The && operator would cancel the others on an
// exception, but a failed request is a Result value, so each one runs to its end. The results keep
// the order of the operands: stats is 0 and reports is 5.
asio::awaitable<std::vector<Result<json>>> load_panel(SessionPtr session) {
  auto stats = admin(session, "GET", "/admin/stats");
  auto health = admin(session, "GET", "/admin/health");
  auto settings = admin(session, "GET", "/admin/settings");
  auto invites = admin(session, "GET", "/admin/invites");
  auto users = admin(session, "GET", "/admin/users");
  auto reports = admin(session, "GET", "/admin/reports");
  auto all = std::move(stats) && std::move(health) && std::move(settings) && std::move(invites) &&
             std::move(users) && std::move(reports);
  auto [a, b, c, d, e, f] = co_await std::move(all);
  co_return std::vector<Result<json>>{a, b, c, d, e, f};
}

// Each path is asked for twice, once with the expired token and once after the sign-in: twelve
// GETs in all, yet one challenge and one login. A sign-in per refused request would raise those
// two counts by six.
TEST_F(AdminRequestTest, SixPanelRequestsThatAllMeetAnExpiredTokenCostOneSignIn) {
  ASSERT_TRUE(testnode::add_direct_report(node_, random_conversation_id().to_string(), 7, "bob",
                                          std::string("alice"), "rude words", std::nullopt));
  const std::size_t challenges = count_requests(node_, "POST", kChallenge);
  const std::size_t logins = count_requests(node_, "POST", kLogin);
  const std::string old_token = alice_->token;
  node_.expire_tokens("alice");

  auto results = run_async(load_panel(alice_), 30s);
  ASSERT_EQ(results.size(), 6u);
  for (const auto& r : results) ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(count_requests(node_, "POST", kChallenge), challenges + 1);
  EXPECT_EQ(count_requests(node_, "POST", kLogin), logins + 1);
  EXPECT_NE(alice_->token, old_token);
  // The node sees the paths with the /v1 prefix, which callers of admin_request leave out.
  for (const char* path : {"/v1/admin/stats", "/v1/admin/health", "/v1/admin/settings", "/v1/admin/invites",
                           "/v1/admin/users", "/v1/admin/reports"}) {
    EXPECT_EQ(count_requests(node_, "GET", path), 2u) << path;
  }

  EXPECT_EQ(results[0]->at("users"), 2);
  EXPECT_EQ(results[2]->at("registration_mode"), "open");
  EXPECT_TRUE(results[3]->is_array());
  // Index 4 is the users request in load_panel's order. The list holds the two accounts made in
  // SetUp, alice first.
  const json& users = *results[4];
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0]["username"], "alice");
  EXPECT_EQ(users[0]["is_admin"], true);
  EXPECT_TRUE(users[1]["disabled_at"].is_null());
  ASSERT_EQ(results[5]->size(), 1u);
  EXPECT_EQ((*results[5])[0]["reporter_username"], "bob");
  EXPECT_EQ((*results[5])[0]["text"], "rude words");
}

TEST_F(AdminRequestTest, ActionsAnsweredWithoutABodyGiveNull) {
  // json(nullptr) is a successful result that holds JSON null, so a caller can tell an action
  // answered without a body from a failed one.
  EXPECT_EQ(must(admin(alice_, "PUT", "/admin/settings", json({{"registration_mode", "invite"}}))), json(nullptr));
  EXPECT_EQ(testnode::registration_mode(node_), "invite");
  EXPECT_EQ(must(admin(alice_, "GET", "/admin/settings")), json({{"registration_mode", "invite"}}));

  EXPECT_EQ(must(admin(alice_, "POST", "/admin/users/bob/disable")), json(nullptr));
  EXPECT_TRUE(testnode::disabled_at(node_, "bob").has_value());
  EXPECT_FALSE(must(admin(alice_, "GET", "/admin/users"))[1]["disabled_at"].is_null());
  EXPECT_EQ(must(admin(alice_, "POST", "/admin/users/bob/enable")), json(nullptr));
  EXPECT_FALSE(testnode::disabled_at(node_, "bob").has_value());

  // The returned id goes into the resolve path below, so the request acts on this very report. It
  // is the one open report, hence the count of 0 once it is resolved.
  auto report = testnode::add_direct_report(node_, random_conversation_id().to_string(), 8, "bob", std::nullopt,
                                           "spam", std::string("spam"));
  ASSERT_TRUE(report);
  const std::string resolve = "/admin/reports/" + std::to_string(*report) + "/resolve";
  EXPECT_EQ(must(admin(alice_, "POST", resolve, json({{"resolution", "dismissed"}}))), json(nullptr));
  EXPECT_EQ(testnode::open_direct_reports(node_), 0u);

  const json invite = json({{"grants_admin", false}, {"max_uses", 1}, {"valid_days", 7}});
  json created = must(admin(alice_, "POST", "/admin/invites", invite));
  ASSERT_TRUE(created["link"].is_string());
  EXPECT_TRUE(created["link"].get<std::string>().starts_with(node_.address() + "/invite/")) << created;
  EXPECT_EQ(must(admin(alice_, "GET", "/admin/invites")).size(), 1u);

  // The body went out as JSON.
  const auto requests = node_.requests();
  // The search needs begin and end of one container, which is why the request list is first copied
  // into a local. It stops at the first PUT, and the body comparison confirms that this is the
  // settings change.
  const auto put = std::find_if(requests.begin(), requests.end(),
                                [](const testnode::Request& r) { return r.method == "PUT"; });
  ASSERT_NE(put, requests.end());
  EXPECT_EQ(json::parse(put->body), json({{"registration_mode", "invite"}}));
  EXPECT_EQ(put->header("content-type"), std::optional<std::string>("application/json"));
}

// The GET is refused for its expired token, the re-login's challenge gets the 503, and that 503
// comes back instead of the original 401. The old token stays in the session, and stats is not
// asked for a second time.
TEST_F(AdminRequestTest, AFailedReLoginIsTheResult) {
  node_.expire_tokens("alice");
  node_.fail_path(std::string(kChallenge), 1, 503);
  const std::string old_token = alice_->token;
  Result<json> r = run_async(admin(alice_, "GET", "/admin/stats"), 30s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(status_of(r.error()), 503);
  EXPECT_EQ(alice_->token, old_token);
  EXPECT_EQ(count_requests(node_, "GET", "/v1/admin/stats"), 1u);
}

// Two refusals cover the first GET and its retry. The second 401 is returned as it is: one sign-in
// and two GETs, with no loop of further logins.
TEST_F(AdminRequestTest, TheRetryAfterAReLoginIsFinal) {
  node_.refuse_next_tokens(2);
  const std::size_t challenges = count_requests(node_, "POST", kChallenge);
  Result<json> r = run_async(admin(alice_, "GET", "/admin/stats"), 30s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(status_of(r.error()), 401);
  EXPECT_EQ(count_requests(node_, "POST", kChallenge), challenges + 1);
  EXPECT_EQ(count_requests(node_, "GET", "/v1/admin/stats"), 2u);
}

TEST_F(AdminRequestTest, NothingIsSentForAnInvalidMethodOrAPathThatLeavesTheAdministration) {
  struct Case {
    std::string method;
    std::string path;
  };
  // The first three have a bad method, the others a bad path. "/administrators" shows that the
  // prefix must end at a segment border, and "%2e%2E" that dot segments count in their
  // percent-encoded form and in either letter case. Empty segments, a query, a fragment,
  // backslashes, line breaks and spaces are refused too.
  const Case cases[] = {
      {"GE T", "/admin/me"},
      {"GET\r\nX-Evil: 1", "/admin/me"},
      {"", "/admin/me"},
      {"GET", "/devices"},
      {"GET", "admin/me"},
      {"GET", "/administrators"},
      {"GET", "/admin/../devices"},
      {"POST", "/admin/users/../../devices/x/enable"},
      {"POST", "/admin/users/%2e%2E/disable"},
      {"GET", "/admin/./me"},
      {"GET", "/admin//me"},
      {"GET", "/admin/"},
      {"GET", "/admin/me?x=1"},
      {"GET", "/admin/me#top"},
      {"GET", "/admin/users\\..\\x"},
      {"GET", "/admin/me\r\nHost: elsewhere"},
      {"GET", "/admin/user name"},
  };
  // Counted after SetUp's own sign-in traffic, so a single request from any of the cases would
  // change the total.
  const std::size_t before = node_.requests().size();
  for (const auto& c : cases) {
    Result<json> r = run_async(admin(alice_, c.method, c.path), 30s);
    EXPECT_FALSE(r.has_value()) << c.method << " " << c.path;
  }
  EXPECT_EQ(node_.requests().size(), before);

  // Dots inside a segment are an ordinary name.
  EXPECT_TRUE(check_admin_path("/admin/users/a.b/enable").has_value());
  // Three dots are not a dot segment; just "." and ".." are special in a path.
  EXPECT_TRUE(check_admin_path("/admin/users/.../enable").has_value());
}

// Reply bodies the node could send, served by a scripted server.
TEST(AdminRequestReplies, EmptyOrBlankBodiesAreNullAndOtherBodiesMustBeJson) {
  struct Case {
    std::string body;
    int status;
    std::optional<json> want;  // none: an error
  };
  // json(nullptr) fills the optional with JSON null and so expects success, while std::nullopt
  // leaves it empty and expects an error. The last body is valid JSON, but its status of 500 makes
  // the result an error.
  const Case cases[] = {
      {"", 204, json(nullptr)},
      {"", 200, json(nullptr)},
      {" ", 200, json(nullptr)},
      {"\n", 200, json(nullptr)},
      {" \r\n\t ", 200, json(nullptr)},
      {"[1,2]", 200, json::array({1, 2})},
      {" {\"a\": true}\n", 200, json({{"a", true}})},
      {"\"text\"", 200, json("text")},
      {"not json", 200, std::nullopt},
      {"{\"a\":", 200, std::nullopt},
      {"{\"code\":\"whatever\"}", 500, std::nullopt},
  };
  // A new server for each case keeps the request count at 1 and the reply tied to one body. The
  // handler may hold the case by reference, because the server is destroyed before the loop moves
  // on.
  for (const auto& c : cases) {
    testnode::LoopbackServer server;
    server.on("GET", "/v1/admin/stats", [&](const testnode::Request&) {
      testnode::Reply reply;
      reply.status = c.status;
      reply.body = c.body;
      return reply;
    });
    // No login takes place: the token is set by hand, and the header check below expects to see it
    // as the bearer token.
    auto session = std::make_shared<Session>(net::node_api_base(server.url()));
    session->token = "token";
    Result<json> r = run_async(admin(session, "GET", "/admin/stats"), 30s);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << "[" << c.body << "] " << r.error().text();
      EXPECT_EQ(*r, *c.want) << "[" << c.body << "]";
    } else {
      EXPECT_FALSE(r.has_value()) << "[" << c.body << "]";
    }
    // Exactly one request holds for the error cases too, so neither a 500 nor a body that fails to
    // parse is retried.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("authorization"), std::optional<std::string>("Bearer token"));
  }
}

}  // namespace admin_request_test
}  // namespace ravik::session::testing
