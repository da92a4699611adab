/*
 * Starts conversations against a test node and checks the node's record, the local rows and the
 * requests made. ConversationsTest covers creation, refused names and the conditions for reusing a
 * direct conversation. UnfinishedCreation arms a failure on the node, lets a creation fail, in
 * most cases restarts alice's device on the same profile, and lets accept_pending_welcomes carry
 * the creation on, or find nothing to do after a refusal. The node and the device sessions come
 * from DevicesTest.
 */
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

// The exact path of the creation post. Members and Welcomes are posted to paths below it, so a
// test can fail one kind of request and let the other pass.
constexpr std::string_view kCreate = "/v1/conversations";

// Writes the local row without asking the node, either renaming a conversation or planting a row
// that has no group behind it.
AsyncResult<void> name_row(SessionPtr s, common::Uuid conv, std::string peer) {
  auto row = store::upsert_conversation(*s->store, conv.to_string(), std::move(peer));
  co_return co_await std::move(row);
}

// Grows the member list on the node alone; the MLS group and alice's local row do not learn of it.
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
  // Hides the base class's function of the same name, so a caller that needs another last
  // argument, such as restart_alice, has to write DevicesTest::device.
  SessionPtr device(const std::string& user, const std::string& profile) {
    return DevicesTest::device(user, profile, 2);
  }
  std::size_t creations() { return count_requests(node_, "POST", kCreate); }

  SessionPtr alice_, bob_;
};

TEST_F(ConversationsTest, ANewConversationIsOnTheNodeWithItsMembersAndNamedInTheGivenOrder) {
  SessionPtr carol = device("carol", "carol");
  const common::Uuid conv = must(start_group_conversation(alice_, {"carol", "@bob"}, true));
  // The creator comes first on the node, and "@bob" loses its @. The local row below names only
  // the others, in the order given.
  EXPECT_EQ(node_.members_of(conv.to_string()), (std::vector<std::string>{"alice", "carol", "bob"}));
  EXPECT_EQ(must(local_rows(alice_)), (std::vector<store::ConversationRow>{{conv.to_string(), "carol, bob"}}));
  EXPECT_EQ(node_.pending_welcomes_of(carol->device_id.to_string()), 1u);
  EXPECT_EQ(node_.pending_welcomes_of(bob_->device_id.to_string()), 1u);
  EXPECT_EQ(conv.bytes[6] >> 4, 4);  // a random (version 4) id
}

TEST_F(ConversationsTest, BadNamesAreRefusedBeforeAnyRequest) {
  // Counts requests of every kind, since both refusals must come before the first of them.
  const std::size_t before = node_.requests().size();
  auto empty = run_async(start_group_conversation(alice_, {}, false), 30s);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), tr("core-start-group-conversation-1"));
  // One foreign name refuses the whole list, although bob alone would be accepted.
  auto foreign = run_async(start_group_conversation(alice_, {"bob", "carol@elsewhere.example"}, false), 30s);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().text(), tr("core-foreign-node"));
  EXPECT_EQ(node_.requests().size(), before);
}

TEST_F(ConversationsTest, ADirectConversationIsReusedWhenItStillQualifies) {
  const common::Uuid conv = must(start_direct_conversation(alice_, "bob", false));
  const std::size_t before = creations();
  // Spaces and the leading @ are dropped before the comparison, so this is bob again.
  EXPECT_EQ(must(start_direct_conversation(alice_, " @bob ", false)), conv);
  // The peer name is compared ignoring ASCII case.
  must(name_row(alice_, conv, "BoB"));
  EXPECT_EQ(must(start_direct_conversation(alice_, "bob", false)), conv);
  EXPECT_EQ(creations(), before);
}

TEST_F(ConversationsTest, AConversationThatGrewOrWhoseGroupIsMissingIsNotReused) {
  SessionPtr carol = device("carol", "carol");
  const common::Uuid grown = must(start_direct_conversation(alice_, "bob", false));
  // Alice's row still names bob alone, so only the node's member list can show that the
  // conversation no longer qualifies.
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
  // Members are users, not devices, so alice is listed once although two of her devices take part.
  EXPECT_EQ(node_.members_of(notes.to_string()), std::vector<std::string>{"alice"});
  EXPECT_EQ(node_.pending_welcomes_of(alice2->device_id.to_string()), 1u);
  EXPECT_EQ(node_.pending_welcomes_of(bob_->device_id.to_string()), 0u);
  EXPECT_EQ(must(start_direct_conversation(alice_, "alice", false)), notes);

  // A row named after oneself that has another member is not the notes conversation.
  const common::Uuid with_bob = must(start_group_conversation(alice_, {"bob"}, false));
  // Renaming the real notes row takes it out of the search by name. The only row left under
  // "alice" is the one shared with bob, which must be passed over, so a new conversation is made.
  must(name_row(alice_, notes, "someone"));
  must(name_row(alice_, with_bob, "alice"));
  const common::Uuid fresh = must(start_direct_conversation(alice_, "alice", false));
  EXPECT_NE(fresh, with_bob);
  EXPECT_NE(fresh, notes);
}

// A creation that stopped half-way: the device is started again on the same profile and its
// next membership run carries the creation on; bob joins, and each reads what the other says.
class UnfinishedCreation : public ConversationsTest {
 protected:
  // The one conversation row alice's device keeps.
  common::Uuid only_row(SessionPtr s) {
    std::vector<store::ConversationRow> rows = must(local_rows(s));
    // Throws because a GoogleTest ASSERT returns without a value and cannot be used in a function
    // that returns one.
    if (rows.size() != 1) throw std::runtime_error("not one row");
    return *common::parse_uuid(rows[0].id);
  }
  SessionPtr restart_alice() {
    // Lets go of the old session before the same profile is opened again. alice_ is null from here
    // on, so a test must go on with the returned session.
    alice_.reset();
    return DevicesTest::device("alice", "alice", 0);
  }
  // Expects bob to have one Welcome waiting and joins him from it, so it fits once per test, after
  // the creation is complete. Reading in both directions shows that the two devices hold the same
  // group, not merely the same epoch number.
  void expect_in_step(SessionPtr alice, common::Uuid conv) {
    EXPECT_EQ(node_.members_of(conv.to_string()), (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(node_.pending_welcomes_of(bob_->device_id.to_string()), 1u);
    ASSERT_TRUE(node_.group_info_of(conv.to_string()).has_value());
    must(join_from_welcome(bob_, conv));
    must(send_message(alice, conv, "from alice"));
    must(send_message(bob_, conv, "from bob"));
    EXPECT_EQ(texts_of(must(fetch_locked(bob_, conv))), std::vector<std::string>{"from alice"});
    EXPECT_EQ(texts_of(must(fetch_locked(alice, conv))), std::vector<std::string>{"from bob"});
    EXPECT_EQ(must(group_epoch(alice, conv)), must(group_epoch(bob_, conv)));
  }
};

TEST_F(UnfinishedCreation, ARegistrationWithoutAnAnswerIsMadeAtTheNextRun) {
  // A 503 does not tell the device whether the node took the registration, so the row must stay
  // for the next run to settle.
  node_.fail_request("POST", std::string(kCreate), 1, 503);
  ASSERT_FALSE(run_async(start_group_conversation(alice_, {"bob"}, false), 30s).has_value());
  const common::Uuid conv = only_row(alice_);
  EXPECT_TRUE(node_.members_of(conv.to_string()).empty());

  SessionPtr alice = restart_alice();
  EXPECT_EQ(only_row(alice), conv) << "the row outlives a membership run while the node lacks it";
  must(accept_pending_welcomes(alice));
  EXPECT_EQ(only_row(alice), conv);
  expect_in_step(alice, conv);
}

TEST_F(UnfinishedCreation, ARegistrationTheNodeTookWhoseAnswerWasLostGoesOnToTheWelcomes) {
  node_.fail_request("POST", std::string(kCreate), 1, 503);
  ASSERT_FALSE(run_async(start_group_conversation(alice_, {"bob"}, false), 30s).has_value());
  const common::Uuid conv = only_row(alice_);
  // What a post that the node stored looks like to it.
  must(net::api_post_conversations(alice_->api, alice_->token, conv, {"bob"}, false));

  SessionPtr alice = restart_alice();
  must(accept_pending_welcomes(alice));
  expect_in_step(alice, conv);
}

TEST_F(UnfinishedCreation, AStopAfterTheRegistrationSendsTheWelcomesAtTheNextRun) {
  // The trailing slash matters: the creation post has none and passes, and the first request below
  // it fails.
  node_.fail_path("/v1/conversations/", 1, 503);  // the Welcome's post
  ASSERT_FALSE(run_async(start_group_conversation(alice_, {"bob"}, false), 30s).has_value());
  const common::Uuid conv = only_row(alice_);
  EXPECT_EQ(node_.members_of(conv.to_string()), (std::vector<std::string>{"alice", "bob"}));
  // Together with the member list above, this shows that the stop fell between the registration
  // and the Welcome.
  EXPECT_EQ(node_.pending_welcomes_of(bob_->device_id.to_string()), 0u);

  SessionPtr alice = restart_alice();
  const std::uint64_t epoch = must(group_epoch(alice, conv));
  must(accept_pending_welcomes(alice));
  EXPECT_EQ(must(group_epoch(alice, conv)), epoch) << "the group is the one made, not joined again";
  expect_in_step(alice, conv);
}

TEST_F(UnfinishedCreation, ACreationTheNodeRefusesIsUndoneWithItsRow) {
  // Unlike a 503, a 403 is a definite answer: the node holds nothing, so the row can go at once
  // and the next run has nothing to carry on.
  node_.fail_request("POST", std::string(kCreate), 1, 403);
  ASSERT_FALSE(run_async(start_group_conversation(alice_, {"bob"}, false), 30s).has_value());
  EXPECT_TRUE(must(local_rows(alice_)).empty());
  SessionPtr alice = restart_alice();
  must(accept_pending_welcomes(alice));
  EXPECT_TRUE(must(local_rows(alice)).empty());
  // The one post counted is the refused one.
  EXPECT_EQ(creations(), 1u) << "nothing is tried again";
}

}  // namespace conversations_test
}  // namespace ravik::session::testing
