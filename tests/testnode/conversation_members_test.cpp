// Conversation members on the test node: who may add and remove members, what a removed member
// can still reach, and the forced stale-commit switch.
#include <gtest/gtest.h>

#include "testnode/node_test_client.h"

namespace ravik::testnode {
namespace conversation_members_test {

using testing::Answer;
using testing::b64;
using testing::json;
using testing::NodeClient;

// Serves the member-adding calls, which name the user by name, while removal puts the user id in
// the path.
json username_body(const std::string& name) {
  json j = json::object();
  j["username"] = name;
  return j;
}

// The ciphertext is the same for all commits, so the epoch alone decides whether one is accepted.
json commit_body(std::uint64_t epoch) {
  json j = json::object();
  j["ciphertext"] = b64(to_bytes("commit"));
  j["commit_epoch"] = epoch;
  j["push"] = false;
  return j;
}

class ConversationMembers : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = testing::make_user(client_, "alice");
    bob_ = testing::make_user(client_, "bob");
    carol_ = testing::make_user(client_, "carol");
    json body = json::object();
    body["conversation_id"] = conv_;
    // Carol has an account but is left out of the conversation, so the tests can add her or use
    // her as an outsider.
    body["member_usernames"] = json::array({"bob"});
    body["voice_encrypted"] = true;
    ASSERT_EQ(client_.call("POST", "/conversations", body, alice_.token).status, 200);
  }
  std::string path(const std::string& tail) const { return "/conversations/" + conv_ + tail; }

  // Declared before the client, which is built on it and must be destroyed before it.
  TestNode node_;
  NodeClient client_{node_};
  testing::User alice_, bob_, carol_;
  std::string conv_ = "6f1c1b3e-2a4d-4c5e-8f70-9a1b2c3d4e5f";
};

TEST_F(ConversationMembers, TheOwnerAddsAndRemovesAndTheMemberListFollows) {
  EXPECT_EQ(client_.call("POST", path("/members"), username_body("carol"), alice_.token).status, 200);
  EXPECT_EQ(node_.members_of(conv_), (std::vector<std::string>{"alice", "bob", "carol"}));
  EXPECT_EQ(client_.call("GET", "/conversations/mine", std::nullopt, carol_.token).body, json::array({conv_}));
  // Adding again changes nothing.
  EXPECT_EQ(client_.call("POST", path("/members"), username_body("carol"), alice_.token).status, 200);
  // The second add answers 200 like the first, so the count is what shows that Carol was not
  // entered twice.
  EXPECT_EQ(node_.members_of(conv_).size(), 3u);

  EXPECT_EQ(client_.call("DELETE", path("/members/" + carol_.user_id), std::nullopt, alice_.token).status, 200);
  EXPECT_EQ(node_.members_of(conv_), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(client_.call("GET", "/conversations/mine", std::nullopt, carol_.token).body, json::array());
  EXPECT_EQ(client_.call("GET", path("/messages"), std::nullopt, carol_.token).status, 403);
  // Unlike a repeated add, a repeated removal is an error: Carol is no longer there to be found.
  EXPECT_EQ(client_.call("DELETE", path("/members/" + carol_.user_id), std::nullopt, alice_.token).status, 404);
}

TEST_F(ConversationMembers, APlainMemberChangesNobodyAndNobodyRemovesTheOwner) {
  struct Case {
    const char* what;
    std::string method;
    std::string tail;
    std::optional<json> body;
    int status;
  };
  // Bob sends all of these. Even the unknown name gets him 403 and not 404, so his right to add is
  // checked before the name is looked up, and he cannot use this call to probe for accounts.
  const Case cases[] = {
      {"member adds", "POST", "/members", username_body("carol"), 403},
      {"member removes the owner", "DELETE", "/members/" + alice_.user_id, std::nullopt, 403},
      {"unknown user", "POST", "/members", username_body("nobody"), 403},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client_.call(c.method, path(c.tail), c.body, bob_.token).status, c.status) << c.what;
  }
  // The same unknown name sent by the owner passes the rights check and gets 404.
  EXPECT_EQ(client_.call("POST", path("/members"), username_body("nobody"), alice_.token).status, 404);
  // The owner cannot be removed even by herself.
  EXPECT_EQ(client_.call("DELETE", path("/members/" + alice_.user_id), std::nullopt, alice_.token).status, 403);
  EXPECT_EQ(client_.call("POST", path("/members"), username_body("carol"), carol_.token).status, 403);
  EXPECT_EQ(node_.members_of(conv_), (std::vector<std::string>{"alice", "bob"}));
}

TEST_F(ConversationMembers, ForcedStaleCommitsAreRefusedThenTheEpochRuleAloneApplies) {
  // Two commits will be refused whatever their epoch.
  node_.refuse_next_commits(conv_, 2);
  for (int i = 0; i < 2; ++i) {
    // Both attempts use epoch 1, and the same epoch is accepted afterwards, so a forced refusal
    // does not take the epoch.
    Answer a = client_.call("POST", path("/messages"), commit_body(1), alice_.token);
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.code(), "stale_epoch");
  }
  EXPECT_EQ(client_.call("POST", path("/messages"), commit_body(1), alice_.token).status, 200);
  EXPECT_EQ(client_.call("POST", path("/messages"), commit_body(1), bob_.token).code(), "stale_epoch");
  EXPECT_EQ(client_.call("POST", path("/messages"), commit_body(2), bob_.token).status, 200);
  // Five commits were posted: two refused by the switch, one for its taken epoch, and two stored.
  EXPECT_EQ(node_.messages_of(conv_).size(), 2u);
}

}  // namespace conversation_members_test
}  // namespace ravik::testnode
