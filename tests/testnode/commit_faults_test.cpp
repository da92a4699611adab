// The test node's commit switches: a commit stored and then answered with a failure or with
// nothing, a commit that hangs and is stored late (or not, once its epoch is taken), and a
// commit held back from the listings until released.
#include <gtest/gtest.h>

#include "core/wire/http_error.h"
#include "testnode/node_test_client.h"

namespace ravik::testnode {
namespace commit_faults_test {

using testing::Answer;
using testing::json;
using testing::NodeClient;
using namespace std::chrono_literals;

class TestNodeCommitFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    json body = json::object();
    body["conversation_id"] = conv;
    body["member_usernames"] = json::array({"bob"});
    body["voice_encrypted"] = true;
    ASSERT_EQ(client.call("POST", "/conversations", body, alice.token).status, 200);
  }

  Result<Answer> post(const std::string& text, std::optional<std::uint64_t> epoch,
                      std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    json body = json::object();
    body["ciphertext"] = testing::b64(to_bytes(text));
    if (epoch) body["commit_epoch"] = *epoch;
    return client.send("POST", messages_path(), body, alice.token, timeout);
  }
  int commit_status(const std::string& text, std::uint64_t epoch) {
    auto answer = post(text, epoch);
    return answer ? answer->status : 0;
  }
  // The ciphertexts that bob is served, in order.
  std::vector<std::string> served() {
    Answer listed = client.call("GET", messages_path() + "?since=0", std::nullopt, bob.token);
    std::vector<std::string> out;
    for (const json& m : listed.body) {
      auto bytes = testing::unb64(m["ciphertext"]);
      out.emplace_back(bytes.begin(), bytes.end());
    }
    return out;
  }
  std::string messages_path() const { return "/conversations/" + conv + "/messages"; }

  TestNode node;
  NodeClient client{node};
  testing::User alice = testing::make_user(client, "alice");
  testing::User bob = testing::make_user(client, "bob");
  std::string conv = testing::random_uuid();
};

TEST_F(TestNodeCommitFaults, AStoredCommitCanBeAnsweredWithAFailureOrWithNothing) {
  node.store_then_fail_commits(conv, 1, 502);
  EXPECT_EQ(commit_status("c0", 0), 502);
  node.store_then_drop_commits(conv, 1);
  // On a fresh connection: the HTTP client sends a request once more by itself when a connection
  // it reused closes without a reply.
  NodeClient fresh{node};
  json body = json::object();
  body["ciphertext"] = testing::b64(to_bytes("c1"));
  body["commit_epoch"] = 1;
  auto dropped = fresh.send("POST", messages_path(), body, alice.token);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().find<wire::HttpError>(), nullptr);
  // Both were stored and took their epochs; the switches are used up.
  EXPECT_EQ(served(), (std::vector<std::string>{"c0", "c1"}));
  EXPECT_EQ(commit_status("late", 1), 409);
  EXPECT_EQ(commit_status("c2", 2), 200);
  // Application messages do not use a commit switch up.
  node.store_then_fail_commits(conv, 1);
  auto plain = post("hello", std::nullopt);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(commit_status("c3", 3), 503);
}

TEST_F(TestNodeCommitFaults, AHungCommitIsStoredLateUnlessItsEpochWasTaken) {
  node.hang_commits(conv, 2);
  auto hung = post("first", 0, 300ms);
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().find<wire::HttpError>(), nullptr);
  EXPECT_TRUE(served().empty());
  ASSERT_FALSE(post("second", 0, 300ms).has_value());
  EXPECT_EQ(node.store_late_commits(), 1u);  // the second finds its epoch taken by the first
  EXPECT_EQ(served(), std::vector<std::string>{"first"});
  EXPECT_EQ(node.store_late_commits(), 0u);

  // Stored just before the next commit post, which then finds its epoch taken.
  node.hang_commits(conv, 1, true);
  ASSERT_FALSE(post("third", 1, 300ms).has_value());
  EXPECT_EQ(node.store_late_commits(), 0u);
  EXPECT_EQ(commit_status("fourth", 1), 409);
  EXPECT_EQ(served(), (std::vector<std::string>{"first", "third"}));
}

TEST_F(TestNodeCommitFaults, AHeldCommitIsLeftOutOfListingsUntilReleased) {
  node.hold_commits(conv, 1);
  EXPECT_EQ(commit_status("held", 0), 200);
  auto after = post("after", std::nullopt);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(served(), std::vector<std::string>{"after"});
  EXPECT_EQ(commit_status("rival", 0), 409);  // held, but its epoch is taken
  node.release_held_commits(conv);
  EXPECT_EQ(served(), (std::vector<std::string>{"held", "after"}));
}

}  // namespace commit_faults_test
}  // namespace ravik::testnode
