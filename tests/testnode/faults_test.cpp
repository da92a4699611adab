// The test node's fault switches: each does what it says, for as many requests as it says, and
// the node behaves normally afterwards. Also the upgrade of the push connection.
#include <gtest/gtest.h>

#include "core/wire/http_error.h"
#include "testnode/node_test_client.h"

namespace ravik::testnode {
namespace faults_test {

using testing::Answer;
using testing::json;
using testing::NodeClient;
using namespace std::chrono_literals;

class TestNodeFaults : public ::testing::Test {
 protected:
  TestNode node;
  NodeClient client{node};
  testing::User alice = testing::make_user(client, "alice");

  int devices_status() { return client.call("GET", "/devices", std::nullopt, alice.token).status; }
};

TEST_F(TestNodeFaults, RefusedTokensLastTheirCountOnly) {
  node.refuse_next_tokens();
  Answer refused = client.call("GET", "/devices", std::nullopt, alice.token);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(devices_status(), 200);

  node.refuse_next_tokens(2);
  // Public requests need no token and do not use the switch up.
  EXPECT_EQ(client.call("GET", "/info").status, 200);
  EXPECT_EQ(devices_status(), 401);
  EXPECT_EQ(devices_status(), 401);
  EXPECT_EQ(devices_status(), 200);
}

TEST_F(TestNodeFaults, FailuresHitTheNextRequestsWhateverTheyAre) {
  node.fail_next(2, 502);
  Answer first = client.call("GET", "/info");
  EXPECT_EQ(first.status, 502);
  EXPECT_TRUE(first.body.is_object());
  EXPECT_EQ(devices_status(), 502);
  EXPECT_EQ(devices_status(), 200);
  EXPECT_EQ(client.call("GET", "/info").status, 200);

  node.fail_next(1);
  EXPECT_EQ(devices_status(), 503);
  EXPECT_EQ(devices_status(), 200);
}

TEST_F(TestNodeFaults, RequestFailuresHitOnlyTheirMethodAndPathForTheirCount) {
  node.fail_request("GET", "/v1/devices", 2, 502);
  node.fail_request("POST", "/v1/info", 1);
  // Another method on a failing path, or another path, is served as usual.
  EXPECT_EQ(client.call("GET", "/info").status, 200);
  EXPECT_EQ(devices_status(), 502);
  EXPECT_EQ(devices_status(), 502);
  EXPECT_EQ(devices_status(), 200);
  EXPECT_EQ(client.call("POST", "/info").status, 503);
  EXPECT_NE(client.call("POST", "/info").status, 503);
}

TEST_F(TestNodeFaults, ARequestHookAnswersInsteadOrDropsTheAnswerAfterTheNodeActed) {
  testing::User bob = testing::make_user(client, "bob");
  RequestHook hook;
  // Before: a 429 for the device list, and the node never sees the request.
  hook.before = [](const Request& req) -> std::optional<Reply> {
    if (req.path == "/v1/devices") return Reply{.status = 429, .body = R"({"error":"busy"})"};
    return std::nullopt;
  };
  // After: the answer to a key package upload is lost, though the node stored it.
  hook.after = [](const Request& req, Reply& reply) {
    if (req.method == "POST" && req.path == "/v1/key_packages") reply = Reply{.drop = true};
  };
  node.set_request_hook(hook);
  EXPECT_EQ(devices_status(), 429);
  json body = json::object();
  body["device_id"] = bob.device_id;
  body["key_package_bytes"] = "AAAA";
  auto posted = client.send("POST", "/key_packages", body, bob.token, 2s);
  EXPECT_FALSE(posted);
  // Stored all the same (a client's transport that sends it again on a new connection stores it
  // twice: that is the client's fault to find).
  EXPECT_GE(node.key_packages_of(bob.device_id), 1u);
  // Removed, the node answers as usual.
  node.set_request_hook({});
  EXPECT_EQ(devices_status(), 200);
}

TEST_F(TestNodeFaults, HungRequestsGetNoAnswer) {
  node.hang_next(1);
  auto hung = client.send("GET", "/devices", std::nullopt, alice.token, 300ms);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().find<wire::HttpError>(), nullptr);
  EXPECT_EQ(devices_status(), 200);
}

TEST_F(TestNodeFaults, DroppedWebSocketsEndCleanly) {
  auto ws = client.connect_ws(alice.token);
  ASSERT_TRUE(ws) << ws.error().text();
  ASSERT_TRUE(testing::wait_for([&] { return node.websocket_sessions() == 1; }));
  node.drop_websockets();
  auto end = client.read(*ws);
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_FALSE(*end);
  EXPECT_TRUE(testing::wait_for([&] { return node.websocket_sessions() == 0; }));

  // The client may come back at once.
  auto again = client.connect_ws(alice.token);
  ASSERT_TRUE(again);
  EXPECT_TRUE(testing::wait_for([&] { return node.websocket_sessions_of("alice") == 1; }));
}

TEST_F(TestNodeFaults, UpgradesNeedAValidToken) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string token;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"unknown token", [] {}, "nonsense", 401, "unauthorized"},
      {"refused once", [&] { node.refuse_next_tokens(); }, alice.token, 401, "token_expired"},
      {"failing node", [&] { node.fail_next(1); }, alice.token, 503, "unavailable"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto ws = client.connect_ws(c.token);
    ASSERT_FALSE(ws) << c.what;
    const auto* http = ws.error().find<wire::HttpError>();
    ASSERT_NE(http, nullptr) << c.what << ": " << ws.error().text();
    EXPECT_EQ(http->status, c.status) << c.what;
    EXPECT_EQ(json::parse(http->body)["code"], c.code) << c.what;
  }
  node.expire_tokens("alice");
  auto expired = client.connect_ws(alice.token);
  ASSERT_FALSE(expired);
  ASSERT_NE(expired.error().find<wire::HttpError>(), nullptr);
  EXPECT_EQ(expired.error().find<wire::HttpError>()->status, 401);
  EXPECT_EQ(node.websocket_sessions(), 0u);
}

}  // namespace faults_test
}  // namespace ravik::testnode
