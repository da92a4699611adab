/*
 * Tests how a device brings its local groups into line with the conversations the node lists for
 * it, mainly through sync_device_memberships. Most tests connect several devices, arrange a state
 * on the node or in a local store, run the sync under the device's MLS lock, and then look at
 * three things: the requests the node counted, the MLS state and rows left on the device, and
 * whether members can still read each other. Refused, dropped and failed requests are armed on the
 * node just before the sync they are meant for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/session/commit.h"
#include "core/session/groups.h"
#include "core/session/servers.h"
#include "server_support.h"
#include "session_support.h"

namespace ravik::session::testing {
namespace memberships_test {

using ravik::testing::run_async;

// Holds the session's MLS lock until the sync has finished: the guard lives in this coroutine's
// frame and goes only after the inner await.
AsyncResult<std::vector<AcceptedWelcome>> sync_locked(SessionPtr s) {
  auto guard = co_await s->mls_lock.lock();
  auto syncing = sync_device_memberships(s);
  co_return co_await std::move(syncing);
}

// Writes straight into the local store, past the session code, so a test can plant a remembered
// value or a whole earlier MLS state.
AsyncResult<void> put_kv(SessionPtr s, std::string key, Bytes value) {
  auto putting = store::kv_put(*s->store, std::move(key), std::move(value));
  co_return co_await std::move(putting);
}

// Makes the conversation known to the node only: no MLS group is created and no GroupInfo is
// published for it.
AsyncResult<void> register_bare(SessionPtr by, common::Uuid conv, std::vector<std::string> members) {
  auto posting = net::api_post_conversations(by->api, by->token, conv, std::move(members), false);
  co_return co_await std::move(posting);
}

// Leaves a row and one message in the local store for a conversation the node is never told about.
AsyncResult<void> stray_conversation(SessionPtr s, common::Uuid conv) {
  auto row = store::upsert_conversation(*s->store, conv.to_string(), "someone");
  CO_TRYV(co_await std::move(row));
  auto message = store::insert_message(*s->store, conv.to_string(), 7, s->user_id.to_string(), "old", std::nullopt);
  co_return co_await std::move(message);
}

AsyncResult<void> put_group_info(SessionPtr by, common::Uuid conv, std::uint64_t epoch, Bytes info) {
  auto putting = net::api_put_conversation_group_info(by->api, by->token, conv, epoch, std::move(info));
  co_return co_await std::move(putting);
}

// Eight bytes, highest first, the form in which the remembered epoch is stored: 258 becomes 00 00
// 00 00 00 00 01 02.
Bytes be8(std::uint64_t v) {
  Bytes out(8);
  put_be(out.data(), v, 8);
  return out;
}

class MembershipsTest : public DevicesTest {
 protected:
  std::size_t group_info_puts(const common::Uuid& conv) {
    return count_requests(node_, "PUT", "/v1/conversations/" + conv.to_string() + "/group_info");
  }
  // Counts by path, so anything else posted to the conversation's messages would count too. The
  // tests therefore read it before they send text there.
  std::size_t commit_posts(const common::Uuid& conv) {
    return count_requests(node_, "POST", "/v1/conversations/" + conv.to_string() + "/messages");
  }
};

TEST_F(MembershipsTest, GroupInfoIsPublishedAgainOnlyWhenTheRememberedEpochIsNotTheGroups) {
  SessionPtr alice = device("alice", "alice");
  device("bob", "bob");
  const common::Uuid conv = must(start_group_conversation(alice, {"bob"}, false));
  const std::uint64_t epoch = must(group_epoch(alice, conv));
  const std::string key = group_info_epoch_key(conv);
  // Starting the conversation already leaves the published epoch behind, so the cases below begin
  // from a known value.
  EXPECT_EQ(must(kv_value(alice, key)), be8(epoch));

  struct Case {
    const char* what;
    std::optional<Bytes> stored;
    std::size_t uploads;
  };
  // A stored value of the wrong length counts as a different epoch, not as an error: it leads to
  // one upload and is replaced by the eight right bytes.
  const Case cases[] = {
      {"equal", be8(epoch), 0},
      {"another value", be8(epoch + 5), 1},
      {"seven bytes", Bytes(7, 0), 1},
      {"nine bytes", Bytes(9, 0), 1},
  };
  for (const Case& c : cases) {
    must(put_kv(alice, key, *c.stored));
    // The node's count keeps growing over the cases, so each one compares with the count taken
    // just before its own sync.
    const std::size_t before = group_info_puts(conv);
    EXPECT_TRUE(must(sync_locked(alice)).empty()) << c.what;
    EXPECT_EQ(group_info_puts(conv), before + c.uploads) << c.what;
    EXPECT_EQ(must(kv_value(alice, key)), c.uploads == 0 ? *c.stored : be8(epoch)) << c.what;
  }
}

TEST_F(MembershipsTest, ALocalConversationTheNodeNoLongerListsGoesWithItsMessages) {
  SessionPtr alice = device("alice", "alice");
  device("bob", "bob");
  const common::Uuid kept = must(start_group_conversation(alice, {"bob"}, false));
  const common::Uuid gone = random_conversation_id();
  must(stray_conversation(alice, gone));
  must(sync_locked(alice));
  // The row that stays shows that the sync removes by what the node lists and does not simply
  // clear the table.
  EXPECT_EQ(must(local_rows(alice)), (std::vector<store::ConversationRow>{{kept.to_string(), "bob"}}));
  EXPECT_TRUE(must(history_of(alice, gone)).empty());
}

TEST_F(MembershipsTest, AWaitingWelcomeOrAMissingGroupInfoMeansNoExternalJoin) {
  SessionPtr alice1 = device("alice", "alice1");
  SessionPtr alice2 = device("alice", "alice2");
  device("bob", "bob");
  const common::Uuid welcomed = must(start_group_conversation(alice1, {"bob"}, false));
  const common::Uuid bare = random_conversation_id();  // on the node, but nobody published a GroupInfo
  must(register_bare(alice1, bare, {"bob"}));

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(must(sync_locked(alice2)).empty());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Neither case is a failure, so the sync must say nothing about them.
  EXPECT_EQ(err, "");
  EXPECT_EQ(commit_posts(welcomed), 0u);
  EXPECT_EQ(commit_posts(bare), 0u);
  // The Welcome is then what brings the device in.
  EXPECT_EQ(must(accept_pending_welcomes(alice2)).size(), 1u);
}

// A member of some other conversation publishes, as that conversation's GroupInfo, the GroupInfo
// of a group of its own made under the id of a conversation this device holds.
TEST_F(MembershipsTest, AGroupInfoOfAnotherGroupIsNotJoinedAndLeavesThatGroupAlone) {
  SessionPtr alice1 = device("alice", "alice1");
  SessionPtr alice2 = device("alice", "alice2");
  device("bob", "bob");
  const common::Uuid held = must(start_group_conversation(alice1, {"bob"}, false));
  // This device must already hold the real group, as the test is about a foreign group with the
  // same id reaching it.
  ASSERT_EQ(must(accept_pending_welcomes(alice2)).size(), 1u);
  const std::uint64_t epoch = must(group_epoch(alice2, held));
  SessionPtr mallory = device("mallory", "mallory");
  const common::Uuid decoy = random_conversation_id();
  must(register_bare(mallory, decoy, {"alice"}));
  // The group id is the conversation's raw bytes, so the group created next has the id of the held
  // one while being a different group.
  const ByteView held_id(held.bytes.data(), held.bytes.size());
  auto created = mls::create_group_with_members(mallory->mls, held_id, {});
  ASSERT_TRUE(created.has_value()) << created.error().text();
  auto info = mls::export_group_info_with_tree(mallory->mls, created->group);
  ASSERT_TRUE(info.has_value()) << info.error().text();
  // The node takes this because mallory is a member of the decoy; the mismatch lies between the
  // conversation it is stored under and the group id inside.
  must(put_group_info(mallory, decoy, created->group.epoch(), *info));
  // Taken from the provider's storage in memory. Comparing the same encoding after the sync shows
  // that the refused join left nothing behind and overwrote nothing.
  const Bytes before = mls::encode_storage_snapshot(alice2->mls.provider->storage);

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(must(sync_locked(alice2)).empty());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[devices] внешнее вступление в " + decoy.to_string() + " не удалось: "), std::string::npos)
      << err;
  // The refusal comes before a commit is sent, so the decoy's members see no trace of it.
  EXPECT_EQ(commit_posts(decoy), 0u);
  EXPECT_EQ(mls::encode_storage_snapshot(alice2->mls.provider->storage), before);
  EXPECT_EQ(must(group_epoch(alice2, held)), epoch);
  EXPECT_EQ(must(local_rows(alice2)), (std::vector<store::ConversationRow>{{held.to_string(), "bob"}}));
  // Equal bytes are not the whole proof: the held group must also still decrypt what another
  // member sends.
  must(send_message(alice1, held, "still ours"));
  EXPECT_EQ(texts_of(must(fetch_locked(alice2, held))), std::vector<std::string>{"still ours"});
}

TEST_F(MembershipsTest, AnExternalJoinRefusedTwiceAsStaleJoinsOnTheThirdAttempt) {
  SessionPtr alice1 = device("alice", "alice1");
  device("bob", "bob");
  const common::Uuid conv = must(start_group_conversation(alice1, {"bob"}, false));
  SessionPtr alice2 = device("alice", "alice2");
  node_.refuse_next_commits(conv.to_string(), 2);
  const std::uint64_t epoch = must(group_epoch(alice1, conv));
  // Refused commits do not move the group, so the join lands one epoch after the start in spite of
  // three attempts.
  EXPECT_EQ(must(sync_locked(alice2)), (std::vector<AcceptedWelcome>{{conv, epoch + 1}}));
  // Two refusals and the accepted one.
  EXPECT_EQ(commit_posts(conv), 3u);
  EXPECT_EQ(must(group_epoch(alice2, conv)), epoch + 1);
  must(send_message(alice2, conv, "joined at last"));
  // The older device has to take the external commit in this fetch before it can read the message
  // that follows it.
  EXPECT_EQ(texts_of(must(fetch_locked(alice1, conv))), std::vector<std::string>{"joined at last"});
}

TEST_F(MembershipsTest, ThreeStaleRefusalsLeaveTheDeviceAsItWasWithOneLine) {
  SessionPtr alice1 = device("alice", "alice1");
  device("bob", "bob");
  const common::Uuid conv = must(start_group_conversation(alice1, {"bob"}, false));
  SessionPtr alice2 = device("alice", "alice2");
  const Bytes before = mls::encode_storage_snapshot(alice2->mls.provider->storage);
  node_.refuse_next_commits(conv.to_string(), 3);

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(must(sync_locked(alice2)).empty());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[devices] внешнее вступление в " + conv.to_string() + " не удалось: "), std::string::npos) << err;
  // The third refusal ends it; a fourth attempt would have been accepted, since only three
  // refusals are armed.
  EXPECT_EQ(commit_posts(conv), 3u);
  EXPECT_FALSE(run_async(group_epoch(alice2, conv), 30s).has_value());
  // Here the state written to the store is compared, not the one in memory, so a restart would
  // also find no half-made group.
  EXPECT_EQ(must(stored_mls_state(alice2)), before);
  EXPECT_TRUE(must(local_rows(alice2)).empty());
}

// How many leaves of the group hold this device's signature key.
std::size_t leaves_of(SessionPtr member, common::Uuid conv, SessionPtr device) {
  // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns what
  // it uses. The lock is released when it returns; despite its name, guard holds the list of
  // signature keys.
  auto guard = must([](SessionPtr m, common::Uuid c) -> AsyncResult<std::vector<Bytes>> {
    auto lock = co_await m->mls_lock.lock();
    CO_TRY(mls::GroupState group, mls::load_group(*m->mls.provider, group_id_of(c)));
    co_return mls::member_signature_keys(group);
  }(member, conv));
  // After a join the count should be 1; 2 would mean that an old leaf of the same device stayed in
  // the tree, 0 that the device is not in the group.
  return static_cast<std::size_t>(std::ranges::count(guard, mls::signer_public_key(device->mls)));
}

// A join into alice1's conversation with bob by alice's second device, and what each says next.
class ExternalJoinInDoubt : public MembershipsTest {
 protected:
  // The second device is connected after the conversation was started, so no Welcome is made for
  // it and an external join is its way in. start_ is the epoch before that join.
  void SetUp() override {
    alice1_ = device("alice", "alice1");
    bob_ = device("bob", "bob");
    conv_ = must(start_group_conversation(alice1_, {"bob"}, false));
    must(accept_pending_welcomes(bob_));
    alice2_ = device("alice", "alice2");
    start_ = must(group_epoch(alice1_, conv_));
  }
  std::string messages_path() const { return "/v1/conversations/" + conv_.to_string() + "/messages"; }
  // The old session is let go before the same directory is opened again. alice2_ is empty
  // afterwards, so tests must go on with the returned session.
  SessionPtr restart_alice2() {
    alice2_.reset();
    return device("alice", "alice2", 0);
  }
  // Everyone is in `epoch`, the joined device has one leaf, and each reads the other two.
  void expect_in_step(SessionPtr joined, std::uint64_t epoch) {
    const std::vector<SessionPtr> all{alice1_, bob_, joined};
    // Everyone fetches first, since the older members learn of the join's commit only here;
    // comparing epochs before that would fail.
    for (const SessionPtr& s : all) must(fetch_locked(s, conv_));
    for (const SessionPtr& s : all) EXPECT_EQ(must(group_epoch(s, conv_)), epoch) << s->username;
    EXPECT_EQ(leaves_of(alice1_, conv_, joined), 1u);
    EXPECT_EQ(leaves_of(bob_, conv_, joined), 1u);
    // All three send before anyone reads, so each reader has two messages waiting, in sending
    // order.
    for (std::size_t i = 0; i < all.size(); ++i) must(send_message(all[i], conv_, "from " + std::to_string(i)));
    for (std::size_t r = 0; r < all.size(); ++r) {
      std::vector<std::string> want;
      for (std::size_t i = 0; i < all.size(); ++i) {
        // A sender does not get its own text back from the fetch. With r = 1 the expected list is
        // "from 0", "from 2".
        if (i != r) want.push_back("from " + std::to_string(i));
      }
      EXPECT_EQ(texts_of(must(fetch_locked(all[r], conv_))), want) << r;
    }
  }

  SessionPtr alice1_, bob_, alice2_;
  common::Uuid conv_;
  std::uint64_t start_ = 0;
};

TEST_F(ExternalJoinInDoubt, AJoinTheNodeStoredWithoutAnAnswerIsTakenNotMadeAgain) {
  // The node keeps the commit but the answer is lost, so the device cannot tell at first whether
  // its join counted.
  node_.store_then_drop_commits(conv_.to_string(), 1);
  EXPECT_EQ(must(sync_locked(alice2_)), (std::vector<AcceptedWelcome>{{conv_, start_ + 1}}));
  // The entry is still there but holds no bytes, so no join is left in doubt; a missing entry
  // would not compare equal.
  EXPECT_EQ(must(kv_value(alice2_, "external_joins_in_doubt:" + conv_.to_string())), std::optional<Bytes>(Bytes{}));
  expect_in_step(alice2_, start_ + 1);
}

TEST_F(ExternalJoinInDoubt, ADeviceStoppedBeforeItsJoinWasSeenFindsItOnTheNodeWhenStartedAgain) {
  node_.store_then_fail_commits(conv_.to_string(), 1);
  node_.fail_request("GET", messages_path(), 1, 503);  // the look for it fails too
  // The commit's answer and the look for it both fail, so the sync reports no join although the
  // node has stored one.
  EXPECT_TRUE(must(sync_locked(alice2_)).empty());
  EXPECT_EQ(node_.messages_of(conv_.to_string()).size(), 1u);

  SessionPtr alice2 = restart_alice2();
  EXPECT_EQ(must(sync_locked(alice2)), (std::vector<AcceptedWelcome>{{conv_, start_ + 1}}));
  EXPECT_EQ(node_.messages_of(conv_.to_string()).size(), 1u) << "no second join";
  expect_in_step(alice2, start_ + 1);
}

// A device that lost its group while its leaf stays in the tree joins again under the same key:
// its old leaf goes in the same commit, and the members take it.
TEST_F(ExternalJoinInDoubt, ARejoinTakesTheOldLeafOfTheSameKeyOut) {
  // Kept from before the first join, to play the part of a device that has lost its group.
  const Bytes without_group = mls::encode_storage_snapshot(alice2_->mls.provider->storage);
  EXPECT_EQ(must(sync_locked(alice2_)).size(), 1u);
  expect_in_step(alice2_, start_ + 1);
  // The state of before the join comes back; a member's sync publishes the GroupInfo with the
  // old leaf in its tree.
  must(put_kv(alice2_, std::string(mls::kMlsStorageKey), without_group));
  must(sync_locked(alice1_));
  SessionPtr alice2 = restart_alice2();
  EXPECT_EQ(must(sync_locked(alice2)).size(), 1u);
  // Two epochs after the start, one for each join. The single leaf checked inside shows that the
  // second commit also removed the old one.
  expect_in_step(alice2, start_ + 2);
}

TEST_F(MembershipsTest, AJoinedConversationIsNamedAfterItsOtherMembersOrAQuestionMark) {
  SessionPtr alice1 = device("alice", "alice1");
  SessionPtr bob = device("bob", "bob");
  must(upload_key_packages(bob));  // one for each conversation
  device("carol", "carol");
  const common::Uuid named = must(start_group_conversation(alice1, {"bob", "carol"}, false));
  const common::Uuid unnamed = must(start_group_conversation(alice1, {"bob"}, false));
  SessionPtr alice2 = device("alice", "alice2");
  // The name is looked up from the member list. When that request fails the join still counts, and
  // the conversation gets a placeholder name.
  node_.fail_path("/v1/conversations/" + unnamed.to_string() + "/members", 1, 503);
  EXPECT_EQ(must(sync_locked(alice2)).size(), 2u);
  auto rows = must(local_rows(alice2));
  std::map<std::string, std::string> by_id;
  // Rows are looked up by id so that the test does not depend on the order in which the two
  // conversations were joined.
  for (const auto& r : rows) by_id[r.id] = r.peer_username;
  EXPECT_EQ(by_id[named.to_string()], "bob, carol");
  EXPECT_EQ(by_id[unnamed.to_string()], "?");
}

// With the account itself left out no names remain, so its own name is used and not the question
// mark of a failed lookup.
TEST_F(MembershipsTest, AConversationWithNobodyElseIsNamedAfterTheAccount) {
  SessionPtr alice1 = device("alice", "alice1");
  const common::Uuid conv = must(start_group_conversation(alice1, {"alice"}, false));
  SessionPtr alice2 = device("alice", "alice2");
  EXPECT_EQ(must(sync_locked(alice2)).size(), 1u);
  EXPECT_EQ(must(local_rows(alice2)), (std::vector<store::ConversationRow>{{conv.to_string(), "alice"}}));
}

TEST_F(MembershipsTest, AJoinedServerChannelIsNamedAfterTheChannel) {
  SessionPtr alice1 = device("alice", "alice1");
  const common::Uuid server = random_conversation_id();
  const common::Uuid channel = random_conversation_id();
  must(create_server(alice1, server, channel));
  auto channels = must(server_channels(alice1, server));
  ASSERT_EQ(channels.size(), 1u);
  ASSERT_EQ(channels[0].id, channel);
  // The first device publishes the channel group's GroupInfo at its next sync.
  must(sync_locked(alice1));
  // Without a published GroupInfo the second device would have nothing to join by, and the checks
  // below would fail for the wrong reason.
  ASSERT_TRUE(node_.group_info_of(channel.to_string()).has_value());

  SessionPtr alice2 = device("alice", "alice2");
  EXPECT_EQ(must(sync_locked(alice2)).size(), 1u);
  // The expected name is the one the node lists for the channel; it goes into the field that
  // otherwise holds the peer's name.
  EXPECT_EQ(must(local_rows(alice2)), (std::vector<store::ConversationRow>{{channel.to_string(), channels[0].name}}));
}

}  // namespace memberships_test
}  // namespace ravik::session::testing
