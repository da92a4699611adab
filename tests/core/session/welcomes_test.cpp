/*
 * Checks what a device does with the Welcomes that wait for it on a test node. Alice mostly
 * creates the group or sends the Welcome, bob calls accept_pending_welcomes, and the cases compare
 * the list it returns, the rows in the local store and the count still pending on the node. A
 * Welcome that was taken, or whose group is already held with its row, leaves the node; one that
 * failed stays for a later call and is reported on stderr. Odd states are set up by changing the
 * local store or the node directly, past the session calls.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/net/endpoints_devices.h"
#include "core/session/groups.h"
#include "i18n/i18n.h"
#include "session_support.h"

namespace ravik::session::testing {
namespace welcomes_test {

using ravik::testing::run_async;

// The request the membership sync sends; the number of GETs for this path on the node tells how
// many syncs ran.
constexpr std::string_view kMine = "/v1/conversations/mine";

// Deletes the row from the local store and leaves the MLS group alone, so the device then holds a
// group that no conversation row points to. The session is taken by value: the coroutine keeps its
// own share of it until the delete has finished.
AsyncResult<void> forget_row(SessionPtr s, common::Uuid conv) {
  auto deleting = store::delete_conversation(*s->store, conv.to_string());
  co_return co_await std::move(deleting);
}

// Takes the member off the node's list without an MLS commit, so the group keeps its epoch and the
// removed user's device still holds it.
AsyncResult<void> remove_on_node(SessionPtr by, common::Uuid conv, common::Uuid user) {
  auto deleting = net::api_delete_conversation_member(by->api, by->token, conv, user);
  co_return co_await std::move(deleting);
}

// Puts a conversation and its members on the node but makes no group and sends no Welcome, which
// leaves the test free to send one of its own making.
AsyncResult<void> register_bare(SessionPtr by, common::Uuid conv, std::vector<std::string> members) {
  auto posting = net::api_post_conversations(by->api, by->token, conv, std::move(members), false);
  co_return co_await std::move(posting);
}

AsyncResult<void> revoke(SessionPtr s) {
  auto deleting = net::api_delete_device(s->api, s->token, s->device_id);
  co_return co_await std::move(deleting);
}

class WelcomesTest : public DevicesTest {
 protected:
  void SetUp() override {
    alice_ = device("alice", "alice");
    bob_ = device("bob", "bob");
  }
  // A Welcome whose bytes are never read, for a conversation the device already holds.
  void post_junk_welcome(common::Uuid conv, SessionPtr to) {
    // Two bytes are no valid MLS message, so a device that tried to join with them would fail and
    // leave the Welcome pending. An emptied queue therefore shows that they were skipped.
    must(send_welcome(alice_, conv, {{to->username, to->device_id}}, Bytes{0xde, 0xad}, Bytes{0xbe, 0xef}));
  }
  // Lets the next call run the membership sync again.
  void allow_sync(SessionPtr s) {
    // The mutex guards the time of the last sync. An empty time counts as no sync yet, so the 30
    // second limit does not hold back the next one.
    std::lock_guard lock(s->last_membership_sync_mutex);
    s->last_membership_sync.reset();
  }

  SessionPtr alice_, bob_;
};

TEST_F(WelcomesTest, WithoutWelcomesTheSyncStillRunsButOnlyOnceIn30Seconds) {
  EXPECT_TRUE(must(accept_pending_welcomes(bob_)).empty());
  EXPECT_EQ(count_requests(node_, "GET", kMine), 1u);
  // Comes within 30 seconds of the first call, so the count stays at 1; after allow_sync the third
  // call raises it to 2 without a wait.
  EXPECT_TRUE(must(accept_pending_welcomes(bob_)).empty());
  EXPECT_EQ(count_requests(node_, "GET", kMine), 1u);
  allow_sync(bob_);
  EXPECT_TRUE(must(accept_pending_welcomes(bob_)).empty());
  EXPECT_EQ(count_requests(node_, "GET", kMine), 2u);
}

TEST_F(WelcomesTest, AWelcomeForAConversationHeldWithItsRowIsOnlyAcknowledged) {
  const common::Uuid conv = must(start_group_conversation(alice_, {"bob"}, false));
  ASSERT_EQ(must(accept_pending_welcomes(bob_)).size(), 1u);
  post_junk_welcome(conv, bob_);
  // Shows that the Welcome did reach the node; without this the 0 below could also mean that it
  // was never sent.
  ASSERT_EQ(node_.pending_welcomes_of(bob_->device_id.to_string()), 1u);
  EXPECT_TRUE(must(accept_pending_welcomes(bob_)).empty());
  EXPECT_EQ(node_.pending_welcomes_of(bob_->device_id.to_string()), 0u);
}

// The group is there and the row is not, so accepting means writing the row again, with the peer
// name taken from the conversation's other member. The junk bytes could not have produced a group.
TEST_F(WelcomesTest, AHeldGroupWithoutARowIsAcceptedWithoutJoiningAgain) {
  const common::Uuid conv = must(start_group_conversation(alice_, {"bob"}, false));
  ASSERT_EQ(must(accept_pending_welcomes(bob_)).size(), 1u);
  // Read before the call: the accepted entry must carry this same epoch, that of the group already
  // held.
  const std::uint64_t epoch = must(group_epoch(bob_, conv));
  must(forget_row(bob_, conv));
  post_junk_welcome(conv, bob_);
  EXPECT_EQ(must(accept_pending_welcomes(bob_)), (std::vector<AcceptedWelcome>{{conv, epoch}}));
  EXPECT_EQ(must(local_rows(bob_)), (std::vector<store::ConversationRow>{{conv.to_string(), "alice"}}));
  EXPECT_EQ(node_.pending_welcomes_of(bob_->device_id.to_string()), 0u);
}

TEST_F(WelcomesTest, AHeldGroupOfAConversationThatNoLongerListsUsStaysPendingEveryTime) {
  const common::Uuid conv = must(start_group_conversation(alice_, {"bob"}, false));
  ASSERT_EQ(must(accept_pending_welcomes(bob_)).size(), 1u);
  must(forget_row(bob_, conv));
  post_junk_welcome(conv, bob_);
  must(remove_on_node(alice_, conv, bob_->user_id));
  // Two passes, because the first refusal must neither use up the Welcome nor store anything that
  // changes the second answer.
  for (int call = 0; call < 2; ++call) {
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(must(accept_pending_welcomes(bob_)).empty());
    // Ends the capture. GoogleTest allows one stderr capture at a time, so this has to come before
    // the next pass starts another.
    const std::string err = ::testing::internal::GetCapturedStderr();
    // This node does not show a former member the member list at all, so the refusal is the
    // node's; either way nothing is stored and the Welcome waits.
    EXPECT_NE(err.find("[welcome] " + conv.to_string() + " не принят, повторим: "), std::string::npos) << err;
    EXPECT_TRUE(must(local_rows(bob_)).empty());
    EXPECT_EQ(node_.pending_welcomes_of(bob_->device_id.to_string()), 1u);
  }
}

TEST_F(WelcomesTest, AHeldGroupWhoseMemberListLeftUsOutIsASuperfluousWelcome) {
  // Lets a former member read the member list. The device then finds for itself that it is missing
  // from it, where the test above gets a refusal from the node.
  node_.open_member_lists(true);
  const common::Uuid conv = must(start_group_conversation(alice_, {"bob"}, false));
  ASSERT_EQ(must(accept_pending_welcomes(bob_)).size(), 1u);
  must(forget_row(bob_, conv));
  post_junk_welcome(conv, bob_);
  must(remove_on_node(alice_, conv, bob_->user_id));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(must(accept_pending_welcomes(bob_)).empty());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The text behind the prefix tells this case from a refusal by the node: it calls the Welcome
  // superfluous because we are no longer in the conversation.
  EXPECT_NE(err.find("[welcome] " + conv.to_string() + " не принят, повторим: лишний Welcome — нас в разговоре уже нет"),
            std::string::npos)
      << err;
  EXPECT_TRUE(must(local_rows(bob_)).empty());
  EXPECT_EQ(node_.pending_welcomes_of(bob_->device_id.to_string()), 1u);
}

TEST_F(WelcomesTest, AConversationWithOnlyOurselvesIsNamedWithAQuestionMark) {
  SessionPtr alice2 = device("alice", "alice2");
  const common::Uuid conv = must(start_group_conversation(alice_, {"alice"}, false));
  // Alice is both creator and invited member, yet the node lists her once. No other member is left
  // to name the conversation after, hence the question mark in the row.
  EXPECT_EQ(node_.members_of(conv.to_string()), std::vector<std::string>{"alice"});
  ASSERT_EQ(must(accept_pending_welcomes(alice2)).size(), 1u);
  EXPECT_EQ(must(local_rows(alice2)), (std::vector<store::ConversationRow>{{conv.to_string(), "?"}}));
}

TEST_F(WelcomesTest, AWelcomeThatFailsStaysPendingAndTheNextOneIsStillAccepted) {
  const common::Uuid broken = random_conversation_id();
  // Bob is listed as a member, so what fails is the Welcome itself, whose three bytes are not an
  // MLS message, and not his place in the conversation.
  must(register_bare(alice_, broken, {"bob"}));
  must(send_welcome(alice_, broken, {{"bob", bob_->device_id}}, Bytes{1, 2, 3}, Bytes{4, 5}));
  // Sent after the broken one, so a call that gave up at the first failure would not return it.
  const common::Uuid good = must(start_group_conversation(alice_, {"bob"}, false));
  ::testing::internal::CaptureStderr();
  auto accepted = must(accept_pending_welcomes(bob_));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].conversation_id, good);
  EXPECT_NE(err.find("[welcome] " + broken.to_string() + " не принят, повторим: "), std::string::npos) << err;
  EXPECT_EQ(node_.pending_welcomes_of(bob_->device_id.to_string()), 1u);
  // Still there, and still failing, at the next call.
  EXPECT_TRUE(must(accept_pending_welcomes(bob_)).empty());
  EXPECT_EQ(node_.pending_welcomes_of(bob_->device_id.to_string()), 1u);
}

// Another account makes a group of its own under the id of a conversation that bob holds and
// hands bob its Welcome as the Welcome of some other conversation.
TEST_F(WelcomesTest, AWelcomeOfAnotherGroupThanItsConversationIsRefusedAndLeavesThatGroupAlone) {
  const common::Uuid held = must(start_group_conversation(alice_, {"bob"}, false));
  ASSERT_EQ(must(accept_pending_welcomes(bob_)).size(), 1u);
  const std::uint64_t epoch = must(group_epoch(bob_, held));
  SessionPtr mallory = device("mallory", "mallory");
  // Mallory's claim below takes key packages of bob's device from the node, and a key package
  // serves for one join, so more are uploaded first.
  must(upload_key_packages(bob_));
  ClaimedDevices claimed = must(claim_key_packages_for_new_group(mallory, {"bob"}));
  // A view into held, which has to outlive it. Used as the group id, these bytes give mallory's
  // group the id of the group bob already has.
  const ByteView held_id(held.bytes.data(), held.bytes.size());
  auto created = mls::create_group_with_members(mallory->mls, held_id, claimed.key_packages);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  const common::Uuid decoy = random_conversation_id();
  must(register_bare(mallory, decoy, {"bob"}));
  // The Welcome is valid in itself and addressed to bob's real key package; what is wrong is that
  // the group inside it belongs to another conversation than decoy.
  must(send_welcome(mallory, decoy, claimed.recipients, created->welcome, created->ratchet_tree));
  // Taken right before the call, so the comparison below catches any change that the refused join
  // leaves in bob's MLS storage, not just a changed epoch.
  const Bytes before = mls::encode_storage_snapshot(bob_->mls.provider->storage);

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(must(accept_pending_welcomes(bob_)).empty());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[welcome] " + decoy.to_string() + " не принят, повторим: "), std::string::npos) << err;
  EXPECT_EQ(node_.pending_welcomes_of(bob_->device_id.to_string()), 1u);
  EXPECT_EQ(must(local_rows(bob_)), (std::vector<store::ConversationRow>{{held.to_string(), "alice"}}));
  EXPECT_EQ(mls::encode_storage_snapshot(bob_->mls.provider->storage), before);
  EXPECT_EQ(must(group_epoch(bob_, held)), epoch);
  must(send_message(alice_, held, "still ours"));
  EXPECT_EQ(texts_of(must(fetch_locked(bob_, held))), std::vector<std::string>{"still ours"});
}

TEST_F(WelcomesTest, ADisconnectedDeviceIsToldSoAndNoSyncRuns) {
  must(revoke(bob_));
  // Run without must, because here the error is the expected result.
  auto r = run_async(accept_pending_welcomes(bob_), 30s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), tr("core-accept-pending-welcomes-1"));
  EXPECT_EQ(count_requests(node_, "GET", kMine), 0u);
}

TEST_F(WelcomesTest, AnAcceptedConversationIsReadableBothWays) {
  const common::Uuid conv = must(start_group_conversation(alice_, {"bob"}, false));
  must(accept_pending_welcomes(bob_));
  // Each side sends once and the other reads it, so the Welcome gave bob a group that works for
  // sending as well as for receiving.
  must(send_message(bob_, conv, "hi alice"));
  EXPECT_EQ(texts_of(must(fetch_locked(alice_, conv))), std::vector<std::string>{"hi alice"});
  must(send_message(alice_, conv, "hi bob"));
  EXPECT_EQ(texts_of(must(fetch_locked(bob_, conv))), std::vector<std::string>{"hi bob"});
}

// A removed member cannot follow the commit that removed it, so it still holds the group of an
// older epoch when it is added again; the new Welcome must replace that group, not be dropped.
TEST_F(WelcomesTest, AMemberRemovedAndAddedAgainTakesTheNewWelcome) {
  SessionPtr bob = bob_;
  // Bob is added twice, at creation and after the removal, and each add takes a key package of
  // his.
  must(upload_key_packages(bob));
  const common::Uuid conv = must(start_group_conversation(alice_, {"bob"}, false));
  ASSERT_EQ(must(accept_pending_welcomes(bob)).size(), 1u);
  // Sent while bob was a member, and not yet fetched by him when he is removed.
  must(send_message(alice_, conv, "before you go"));
  must(remove_member(alice_, conv, bob->user_id));
  must(add_member(alice_, "bob", conv));
  ASSERT_EQ(must(accept_pending_welcomes(bob)).size(), 1u);
  EXPECT_EQ(must(group_epoch(bob, conv)), must(group_epoch(alice_, conv)));
  // The message was sealed in the old group, whose keys go when the new Welcome replaces it. It is
  // in the history although the test has not fetched it, so accepting has to read the old group's
  // messages first.
  const auto kept = must(history_of(bob, conv));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.front().text, "before you go");
  must(send_message(alice_, conv, "welcome back"));
  EXPECT_EQ(texts_of(must(fetch_locked(bob, conv))), std::vector<std::string>{"welcome back"});
  must(send_message(bob, conv, "glad to be back"));
  EXPECT_EQ(texts_of(must(fetch_locked(alice_, conv))), std::vector<std::string>{"glad to be back"});
}

// A Welcome older than the group held, as one sent again for an add the device already took,
// leaves the group as it is.
TEST_F(WelcomesTest, AWelcomeOlderThanTheHeldGroupLeavesItAlone) {
  SessionPtr bob = bob_;
  must(upload_key_packages(bob));
  const common::Uuid conv = must(start_group_conversation(alice_, {"bob"}, false));
  // Copies the Welcome before it is accepted, since accepting takes it off the node and it is sent
  // a second time below.
  auto pending = must(list_pending_welcomes(bob));
  ASSERT_EQ(pending.size(), 1u);
  ASSERT_EQ(must(accept_pending_welcomes(bob)).size(), 1u);
  SessionPtr carol = device("carol", "carol");
  must(add_member(alice_, "carol", conv));
  ASSERT_EQ(must(accept_pending_welcomes(carol)).size(), 1u);
  // Bob follows the commit that added carol, which puts his group ahead of the saved Welcome.
  must(fetch_locked(bob, conv));
  const std::uint64_t epoch = must(group_epoch(bob, conv));
  must(send_welcome(alice_, conv, {{"bob", bob->device_id}}, pending.front().welcome, pending.front().ratchet_tree));
  EXPECT_TRUE(must(accept_pending_welcomes(bob)).empty());
  EXPECT_EQ(node_.pending_welcomes_of(bob->device_id.to_string()), 0u);
  EXPECT_EQ(must(group_epoch(bob, conv)), epoch);
  // Carol joined in the later epoch, so bob could not read her message if the old Welcome had set
  // his group back.
  must(send_message(carol, conv, "still here"));
  EXPECT_EQ(texts_of(must(fetch_locked(bob, conv))), std::vector<std::string>{"still here"});
}

}  // namespace welcomes_test
}  // namespace ravik::session::testing
