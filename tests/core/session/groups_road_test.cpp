/*
 * Runs group conversations end to end against an in-process test node, with one session per
 * signed-in device. One test follows a two-person conversation from its creation and Welcomes to a
 * later device that joins by external commit; the other removes an account from a group of sixteen
 * devices. Messages are sent through one session and read through the others, while the node is
 * inspected directly for Welcomes, GroupInfo and stored ciphertexts. The steps depend on their
 * order, because a fetch moves the reading device's group state and position forward.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/net/endpoints_devices.h"
#include "core/session/commit.h"
#include "core/session/groups.h"
#include "session_support.h"

namespace ravik::session::testing {
namespace groups_road_test {


// The session pointer is taken by value, so the coroutine frame holds its own copy while the store
// call is suspended.
AsyncResult<std::optional<std::int64_t>> last_seen_of(SessionPtr s, common::Uuid conv) {
  auto reading = store::last_seen(*s->store, conv.to_string());
  co_return co_await std::move(reading);
}

class GroupsRoadTest : public DevicesTest {
 protected:
  // Each call returns just what arrived since the device's previous one, without the texts it sent
  // itself, so a test cannot repeat a read to look at the same message twice.
  std::vector<std::string> read_all(SessionPtr s, common::Uuid conv) { return texts_of(must(fetch_locked(s, conv))); }
};

TEST_F(GroupsRoadTest, AConversationReachesTheOtherDeviceByWelcomeAndALaterDeviceJoinsFromTheGroupInfo) {
  SessionPtr alice1 = device("alice", "alice1");
  SessionPtr alice2 = device("alice", "alice2");
  SessionPtr bob = device("bob", "bob");

  // Only bob is named, yet alice2 gets a Welcome as well: the creator's other signed-in devices
  // are added along with the invited accounts.
  const common::Uuid conv = must(start_group_conversation(alice1, {"bob"}, true));
  EXPECT_EQ(node_.pending_welcomes_of(alice2->device_id.to_string()), 1u);
  EXPECT_EQ(node_.pending_welcomes_of(bob->device_id.to_string()), 1u);
  const std::uint64_t epoch = must(group_epoch(alice1, conv));
  ASSERT_TRUE(node_.group_info_of(conv.to_string()).has_value());
  EXPECT_EQ(node_.group_info_of(conv.to_string())->epoch, epoch);

  EXPECT_EQ(must(accept_pending_welcomes(alice2)), (std::vector<AcceptedWelcome>{{conv, epoch}}));
  EXPECT_EQ(must(accept_pending_welcomes(bob)), (std::vector<AcceptedWelcome>{{conv, epoch}}));
  EXPECT_EQ(node_.pending_welcomes_of(alice2->device_id.to_string()), 0u);
  // The row is titled with the other party, so both of alice's devices store "bob" while bob's
  // stores "alice".
  EXPECT_EQ(must(local_rows(alice1)), (std::vector<store::ConversationRow>{{conv.to_string(), "bob"}}));
  EXPECT_EQ(must(local_rows(alice2)), (std::vector<store::ConversationRow>{{conv.to_string(), "bob"}}));
  EXPECT_EQ(must(local_rows(bob)), (std::vector<store::ConversationRow>{{conv.to_string(), "alice"}}));

  must(send_message(alice1, conv, "from the first device"));
  EXPECT_EQ(read_all(alice2, conv), std::vector<std::string>{"from the first device"});
  EXPECT_EQ(read_all(bob, conv), std::vector<std::string>{"from the first device"});

  // A third device of alice's, signed in later, has no Welcome: the membership sync joins it by
  // an external commit from the GroupInfo the node keeps.
  SessionPtr alice3 = device("alice", "alice3");
  EXPECT_EQ(node_.pending_welcomes_of(alice3->device_id.to_string()), 0u);
  auto joined = must(accept_pending_welcomes(alice3));
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].conversation_id, conv);
  // An external join is itself a commit and moves the group on by one: had creation ended at epoch
  // 1, alice3 would report 2. The node files that commit under the epoch it was made in, which is
  // why commit_epoch below is still the old one.
  EXPECT_EQ(joined[0].epoch, epoch + 1);
  const auto stored = node_.messages_of(conv.to_string());
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back().commit_epoch, epoch);
  EXPECT_EQ(must(local_rows(alice3)), (std::vector<store::ConversationRow>{{conv.to_string(), "bob"}}));
  // Its history starts after its own join, and its GroupInfo is the node's now.
  EXPECT_EQ(must(last_seen_of(alice3, conv)), std::optional<std::int64_t>(stored.back().id));
  EXPECT_EQ(node_.group_info_of(conv.to_string())->epoch, epoch + 1);

  // The others take the external commit; alice's devices hear of her new device.
  for (const SessionPtr& s : {alice1, alice2, bob}) EXPECT_TRUE(read_all(s, conv).empty()) << s->username;
  auto notices = take_pending_list(*bob);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], (NewDeviceNotice{"alice", conv, false}));

  const std::vector<SessionPtr> everyone{alice1, alice2, alice3, bob};
  // All four send before anyone reads, so each device must open three messages in sending order.
  // Reader 1, for example, expects "message 0", "message 2" and "message 3".
  for (std::size_t i = 0; i < everyone.size(); ++i) {
    must(send_message(everyone[i], conv, "message " + std::to_string(i)));
  }
  for (std::size_t r = 0; r < everyone.size(); ++r) {
    std::vector<std::string> want;
    for (std::size_t i = 0; i < everyone.size(); ++i) {
      if (i != r) want.push_back("message " + std::to_string(i));
    }
    EXPECT_EQ(read_all(everyone[r], conv), want) << r;
  }
}

// Takes the account out in two places: first out of the MLS group by a commit, then off the node's
// member list. The lock is held until the coroutine ends and so covers both, and a failed commit
// returns before the member is deleted.
AsyncResult<void> remove_user(SessionPtr by, common::Uuid conv, std::string user, common::Uuid user_id) {
  auto guard = co_await by->mls_lock.lock();
  const std::string node = by->node_host;
  // The step owns copies of the name and host, and looks the leaves up in the group it is handed,
  // so it holds no indices from an earlier group state.
  CommitStep removing = [user, node](const mls::MlsContext& context,
                                     mls::GroupState& group) -> Result<CommitStepOutput> {
    std::vector<std::uint32_t> leaves = mls::member_leaf_indices(group, user, node);
    // An account without leaves fails here instead of producing a commit that removes nobody.
    if (leaves.empty()) return fail("no leaves");
    auto commit = TRY(mls::remove_members_from_group(context, group, leaves));
    return CommitStepOutput{std::move(commit), {}, {}, {}, {}, {}};
  };
  auto committing = commit_with_retry(by, conv, std::move(removing));
  CO_TRYV(co_await std::move(committing));
  auto deleting = net::api_delete_conversation_member(by->api, by->token, conv, user_id);
  co_return co_await std::move(deleting);
}

// Whether any of the node's messages after `after` opens in the device's group as `text`.
bool can_read(SessionPtr s, common::Uuid conv, const std::vector<testnode::StoredMessage>& stored,
              const std::string& text) {
  // Opens the ciphertexts with the device's own stored group, bypassing the node and the normal
  // fetch. This changes the device's MLS storage, so a caller that still needs the session has to
  // take a snapshot first.
  const ByteView id(conv.bytes.data(), conv.bytes.size());
  auto group = mls::load_group(*s->mls.provider, id);
  if (!group.has_value()) return false;
  for (const auto& m : stored) {
    auto incoming = mls::process_incoming(*s->mls.provider, *group, m.ciphertext);
    // What does not open is stepped over, since the list also holds messages from other epochs and
    // ones the device has already consumed.
    if (!incoming.has_value()) continue;
    // A commit must be merged before the loop goes on, because texts sent after it are encrypted
    // under the next epoch's keys.
    if (auto* commit = std::get_if<mls::incoming::Commit>(&*incoming)) {
      (void)mls::merge_commit(*s->mls.provider, *group, commit->staged);
      continue;
    }
    if (auto* app = std::get_if<mls::incoming::Application>(&*incoming)) {
      if (std::string(app->data.begin(), app->data.end()) == text) return true;
    }
  }
  return false;
}

TEST_F(GroupsRoadTest, EightAccountsWithTwoDevicesEachAndTheRemovedDevicesReadNothingNew) {
  std::vector<std::vector<SessionPtr>> users;
  std::vector<std::string> names;
  for (int u = 0; u < 8; ++u) {
    const std::string name = "user" + std::to_string(u);
    users.push_back({device(name, name + "a"), device(name, name + "b")});
    // user0 creates the conversation and is therefore not among the invited names.
    if (u > 0) names.push_back(name);
  }
  const common::Uuid conv = must(start_group_conversation(users[0][0], names, false));
  for (const auto& devices : users) {
    for (const SessionPtr& s : devices) {
      // The creating device already holds the group. The other 15 of the 16 devices, user0's
      // second one included, must each find exactly one Welcome.
      if (s == users[0][0]) continue;
      EXPECT_EQ(must(accept_pending_welcomes(s)).size(), 1u) << s->username;
    }
  }
  must(send_message(users[3][1], conv, "everyone hears this"));
  for (const auto& devices : users) {
    for (const SessionPtr& s : devices) {
      if (s == users[3][1]) continue;
      EXPECT_EQ(read_all(s, conv), std::vector<std::string>{"everyone hears this"}) << s->username;
    }
  }

  // The removal needs both forms of the account: the name finds its leaves in the group, the id
  // addresses the member on the node.
  const common::Uuid removed_id = *common::parse_uuid(*node_.user_id_of("user7"));
  must(remove_user(users[0][0], conv, "user7", removed_id));
  must(send_message(users[1][0], conv, "after the removal"));
  const auto stored = node_.messages_of(conv.to_string());
  // The direct reading below works for a remaining device (its state is put back afterwards).
  {
    // Without this positive check, a false result for the removed devices could just mean that
    // can_read never works. Restoring the storage matters because this same device has to read the
    // text again through read_all below.
    SessionPtr control = users[6][1];
    mls::StorageSnapshot kept = mls::snapshot_storage(control->mls.provider->storage);
    EXPECT_TRUE(can_read(control, conv, stored, "after the removal"));
    mls::restore_storage(control->mls.provider->storage, std::move(kept));
  }
  for (int u = 0; u < 7; ++u) {
    for (const SessionPtr& s : users[u]) {
      if (s == users[1][0]) continue;
      EXPECT_EQ(read_all(s, conv), std::vector<std::string>{"after the removal"}) << s->username;
    }
  }
  // The node no longer serves the removed account, and the ciphertexts it holds do not open on
  // the removed devices even when they are handed over directly.
  EXPECT_EQ(node_.members_of(conv.to_string()).size(), 7u);
  // The node counts accounts, so 7 members stand for 14 remaining devices. Both of user7's devices
  // are tried, through the node and with the ciphertexts in hand.
  for (const SessionPtr& s : users[7]) {
    auto r = ravik::testing::run_async(fetch_locked(s, conv), 30s);
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(can_read(s, conv, stored, "after the removal"));
  }
}

}  // namespace groups_road_test
}  // namespace ravik::session::testing
