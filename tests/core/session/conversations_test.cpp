#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/session/groups.h"
#include "i18n/i18n.h"
#include "session_support.h"

namespace ravik::session::testing {
namespace conversations_test {

using ravik::testing::run_async;

constexpr std::string_view kCreate = "/v1/conversations";

AsyncResult<void> name_row(SessionPtr s, common::Uuid conv, std::string peer) {
  auto row = store::upsert_conversation(*s->store, conv.to_string(), std::move(peer));
  co_return co_await std::move(row);
}

AsyncResult<void> add_on_node(SessionPtr by, common::Uuid conv, std::string user) {
  auto adding = net::api_post_conversation_members(by->api, by->token, conv, std::move(user));
  co_return co_await std::move(adding);
}

class ConversationsTest : public DevicesTest {
 protected:
  void SetUp() override {
    alice_ = device("alice", "alice");
    bob_ = device("bob", "bob");
  }
  SessionPtr device(const std::string& user, const std::string& profile) {
    return DevicesTest::device(user, profile, 2);
  }
  std::size_t creations() { return count_requests(node_, "POST", kCreate); }

  SessionPtr alice_, bob_;
};

TEST_F(ConversationsTest, ANewConversationIsOnTheNodeWithItsMembersAndNamedInTheGivenOrder) {
  SessionPtr carol = device("carol", "carol");
  const common::Uuid conv = must(start_group_conversation(alice_, {"carol", "@bob"}, true));
  EXPECT_EQ(node_.members_of(conv.to_string()), (std::vector<std::string>{"alice", "carol", "bob"}));
  EXPECT_EQ(must(local_rows(alice_)), (std::vector<store::ConversationRow>{{conv.to_string(), "carol, bob"}}));
  EXPECT_EQ(node_.pending_welcomes_of(carol->device_id.to_string()), 1u);
  EXPECT_EQ(node_.pending_welcomes_of(bob_->device_id.to_string()), 1u);
  EXPECT_EQ(conv.bytes[6] >> 4, 4);  // a random (version 4) id
}

TEST_F(ConversationsTest, BadNamesAreRefusedBeforeAnyRequest) {
  const std::size_t before = node_.requests().size();
  auto empty = run_async(start_group_conversation(alice_, {}, false), 30s);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), tr("core-start-group-conversation-1"));
  auto foreign = run_async(start_group_conversation(alice_, {"bob", "carol@elsewhere.example"}, false), 30s);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().text(), tr("core-foreign-node"));
  EXPECT_EQ(node_.requests().size(), before);
}

TEST_F(ConversationsTest, ADirectConversationIsReusedWhenItStillQualifies) {
  const common::Uuid conv = must(start_direct_conversation(alice_, "bob", false));
  const std::size_t before = creations();
  EXPECT_EQ(must(start_direct_conversation(alice_, " @bob ", false)), conv);
  // The peer name is compared ignoring ASCII case.
  must(name_row(alice_, conv, "BoB"));
  EXPECT_EQ(must(start_direct_conversation(alice_, "bob", false)), conv);
  EXPECT_EQ(creations(), before);
}

TEST_F(ConversationsTest, AConversationThatGrewOrWhoseGroupIsMissingIsNotReused) {
  SessionPtr carol = device("carol", "carol");
  const common::Uuid grown = must(start_direct_conversation(alice_, "bob", false));
  must(add_on_node(alice_, grown, "carol"));
  const common::Uuid second = must(start_direct_conversation(alice_, "bob", false));
  EXPECT_NE(second, grown);

  // A row for bob whose group this device does not hold.
  must(upload_key_packages(bob_));
  SessionPtr alice2 = device("alice", "alice2");
  must(name_row(alice2, random_conversation_id(), "bob"));
  const std::size_t before = creations();
  const common::Uuid third = must(start_direct_conversation(alice2, "bob", false));
  EXPECT_EQ(creations(), before + 1);
  EXPECT_NE(third, second);
}

TEST_F(ConversationsTest, AConversationWithOneselfReachesOnlyTheOwnOtherDevices) {
  SessionPtr alice2 = device("alice", "alice2");
  const common::Uuid notes = must(start_direct_conversation(alice_, "alice", false));
  EXPECT_EQ(node_.members_of(notes.to_string()), std::vector<std::string>{"alice"});
  EXPECT_EQ(node_.pending_welcomes_of(alice2->device_id.to_string()), 1u);
  EXPECT_EQ(node_.pending_welcomes_of(bob_->device_id.to_string()), 0u);
  EXPECT_EQ(must(start_direct_conversation(alice_, "alice", false)), notes);

  // A row named after oneself that has another member is not the notes conversation.
  const common::Uuid with_bob = must(start_group_conversation(alice_, {"bob"}, false));
  must(name_row(alice_, notes, "someone"));
  must(name_row(alice_, with_bob, "alice"));
  const common::Uuid fresh = must(start_direct_conversation(alice_, "alice", false));
  EXPECT_NE(fresh, with_bob);
  EXPECT_NE(fresh, notes);
}

}  // namespace conversations_test
}  // namespace ravik::session::testing
