// A node that misbehaves and a store that fails: messages served before the commit of their
// epoch, history rows that cannot be written, device lookups that go unanswered, and a node
// that names the wrong sender. After each, every member reads every later message once, in
// order, and the histories on disk agree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/session/ahead_messages.h"
#include "core/session/commit.h"
#include "core/session/history.h"
#include "i18n/i18n.h"
#include "session_support.h"

namespace ravik::session::testing {
namespace fetch_faults_test {

using ravik::testing::run_async;

// Adds the joining device to the group; a first device of its user registers the user too.
AsyncResult<void> add_member(SessionPtr by, SessionPtr joiner, common::Uuid conv, bool first_device) {
  auto publishing = publish_key_package(joiner);
  CO_TRYV(co_await std::move(publishing));
  if (first_device) {
    auto registering = net::api_post_conversation_members(by->api, by->token, conv, joiner->username);
    CO_TRYV(co_await std::move(registering));
  }
  auto claiming = claim_all_of(by, joiner->username);
  CO_TRY(std::vector<mls::KeyPackage> packages, co_await std::move(claiming));
  CommitOutcome outcome;
  {
    auto guard = co_await by->mls_lock.lock();
    auto committing = commit_with_retry(by, conv, add_members_step(std::move(packages)));
    CO_TRY(CommitOutcome made, co_await std::move(committing));
    outcome = std::move(made);
  }
  net::WelcomeDelivery delivery{joiner->username, joiner->device_id, outcome.welcome, outcome.ratchet_tree};
  auto posting = net::api_post_conversation_welcome(by->api, by->token, conv, std::move(delivery));
  co_return co_await std::move(posting);
}

class FetchFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = connect("alice");
    bob_ = connect("bob");
    conv_ = random_conversation_id();
    must(start_direct(alice_, bob_, conv_));
  }
  SessionPtr connect(const std::string& user, const std::string& profile = "") {
    auto [it, fresh] = keys_.try_emplace(user);
    if (fresh) it->second = random_identity();
    const fs::path dir = dir_.path() / (profile.empty() ? user : profile);
    return must(connect_profile(exec_.blocking(), node_.address(), user, dir, it->second, false));
  }
  // Alice adds a device of `user`, which joins from its Welcome.
  SessionPtr add(const std::string& user, const std::string& profile = "") {
    SessionPtr s = connect(user, profile);
    must(add_member(alice_, s, conv_, profile.empty()));
    must(join_from_welcome(s, conv_));
    return s;
  }
  std::int64_t last_node_id() {
    auto stored = node_.messages_of(conv_.to_string());
    return stored.empty() ? 0 : stored.back().id;
  }

  // Each member sends one message; each reads the others' exactly once, in order.
  void everyone_talks(const std::vector<SessionPtr>& everyone, const std::string& tag) {
    for (const SessionPtr& s : everyone) must(send_message(s, conv_, tag + " from " + s->username));
    for (const SessionPtr& reader : everyone) {
      std::vector<std::string> want;
      for (const SessionPtr& s : everyone) {
        if (s != reader) want.push_back(tag + " from " + s->username);
      }
      EXPECT_EQ(texts_of(must(fetch_locked(reader, conv_))), want) << reader->username;
      EXPECT_TRUE(must(fetch_locked(reader, conv_)).empty()) << reader->username;
    }
  }

  // The rows after `after` agree on every member's disk.
  void expect_histories_agree(const std::vector<SessionPtr>& everyone, std::int64_t after) {
    std::vector<std::vector<store::HistoryRow>> all;
    for (const SessionPtr& s : everyone) {
      auto rows = must(history_of(s, conv_));
      std::erase_if(rows, [&](const store::HistoryRow& r) { return r.id <= after; });
      all.push_back(std::move(rows));
    }
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i], all[0]) << everyone[i]->username;
    EXPECT_FALSE(all[0].empty());
  }

  AsyncResult<std::int64_t> last_seen_of_conversation() {
    auto reading = store::last_seen(*bob_->store, conv_.to_string());
    CO_TRY(std::optional<std::int64_t> seen, co_await std::move(reading));
    co_return seen.value_or(0);
  }
  common::Uuid id_of(const std::string& user) { return *common::parse_uuid(*node_.user_id_of(user)); }

  Executor exec_{1, 2};
  testnode::TestNode node_;
  ravik::testing::TempDir dir_;
  std::map<std::string, crypto::IdentityKeys> keys_;
  SessionPtr alice_, bob_;
  common::Uuid conv_;
};

// ---- Messages ahead of their commit ----

TEST_F(FetchFaultsTest, AMessageServedBeforeItsCommitIsKeptAcrossARestartAndReadAfterTheCommit) {
  const std::int64_t fault = last_node_id();
  // Alice's commit that adds carol is listed only after two more messages.
  node_.reorder_next_commit(conv_.to_string(), 2);
  SessionPtr carol = add("carol");
  must(send_message(alice_, conv_, "welcome carol"));

  // Bob sees a message of an epoch he does not have yet; the last seen id passes it.
  EXPECT_TRUE(must(fetch_locked(bob_, conv_)).empty());
  EXPECT_TRUE(must(kv_value(bob_, "ahead_messages:" + conv_.to_string())).has_value());
  EXPECT_EQ(must(last_seen_of_conversation()), last_node_id());

  // It survives a new session on the same profile.
  bob_.reset();
  bob_ = connect("bob");
  must(send_message(carol, conv_, "hi all"));  // releases the commit after it
  EXPECT_EQ(texts_of(must(fetch_locked(bob_, conv_))), (std::vector<std::string>{"welcome carol", "hi all"}));
  EXPECT_TRUE(must(fetch_locked(bob_, conv_)).empty());
  EXPECT_EQ(must(kv_value(bob_, "ahead_messages:" + conv_.to_string())), std::optional<Bytes>(Bytes{}));
  EXPECT_EQ(texts_of(must(fetch_locked(carol, conv_))), std::vector<std::string>{"welcome carol"});
  EXPECT_EQ(texts_of(must(fetch_locked(alice_, conv_))), std::vector<std::string>{"hi all"});

  const std::vector<SessionPtr> everyone{alice_, bob_, carol};
  everyone_talks(everyone, "later");
  expect_histories_agree(everyone, fault);
}

TEST_F(FetchFaultsTest, KeptMessagesAreBoundedInCountAndAge) {
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::hours(1000));
  auto kept = [&](std::int64_t id, std::chrono::seconds ago) {
    return AheadMessage{wire::NodeMessage{id, {}, {1}, std::nullopt}, 2,
                        std::chrono::duration_cast<std::chrono::seconds>((t0 - ago).time_since_epoch()).count()};
  };
  FetchSettings settings;
  settings.ahead_count = 2;
  settings.ahead_age = std::chrono::seconds(60);
  struct Case {
    std::vector<AheadMessage> in;
    std::vector<std::int64_t> left;
  };
  const std::vector<Case> cases{
      {{kept(1, 0s), kept(2, 60s)}, {1, 2}},               // within both bounds
      {{kept(1, 61s), kept(2, 0s)}, {2}},                  // too old
      {{kept(1, 0s), kept(2, 0s), kept(3, 0s)}, {1, 2}},   // too many: the earliest stay
      {{kept(1, 90s), kept(2, 0s), kept(3, 0s), kept(4, 0s)}, {2, 3}},
  };
  for (const Case& c : cases) {
    std::vector<AheadMessage> list = c.in;
    const bool dropped = bound_ahead_messages(list, settings, t0);
    std::vector<std::int64_t> ids;
    for (const AheadMessage& a : list) ids.push_back(a.message.id);
    EXPECT_EQ(ids, c.left);
    EXPECT_EQ(dropped, c.left.size() != c.in.size());
  }
}

// ---- History rows that cannot be written ----

TEST_F(FetchFaultsTest, AFailedRowUndoesTheBatchAndTheNextFetchDecryptsItAgain) {
  const std::int64_t fault = last_node_id();
  must(send_message(alice_, conv_, "one"));
  must(send_message(alice_, conv_, "two"));
  bob_->store->fail_next_writes("INSERT INTO messages", 1);
  EXPECT_FALSE(run_async(fetch_locked(bob_, conv_)).has_value());
  EXPECT_EQ(must(last_seen_of_conversation()), fault);

  EXPECT_EQ(texts_of(must(fetch_locked(bob_, conv_))), (std::vector<std::string>{"one", "two"}));
  const std::vector<SessionPtr> everyone{alice_, bob_};
  everyone_talks(everyone, "after");
  expect_histories_agree(everyone, fault);
}

// The rows, the MLS state and the last seen id are one transaction: a stop anywhere before its
// commit (here the last write, the last seen id, fails and the program is closed) leaves the
// profile as it was before the fetch, and the next program reads every message once.
TEST_F(FetchFaultsTest, AStopBetweenTheRowsAndTheLastSeenIdLosesNothing) {
  const std::int64_t fault = last_node_id();
  const auto storage_before = must(stored_mls_state(bob_));
  must(send_message(alice_, conv_, "one"));
  must(send_message(alice_, conv_, "two"));
  bob_->store->fail_next_writes("UPDATE conversations SET last_seen_message_id", 1);
  EXPECT_FALSE(run_async(fetch_locked(bob_, conv_)).has_value());
  EXPECT_TRUE(must(history_of(bob_, conv_)).empty());
  EXPECT_EQ(must(last_seen_of_conversation()), fault);
  EXPECT_EQ(must(stored_mls_state(bob_)), storage_before);

  bob_.reset();
  bob_ = connect("bob");
  EXPECT_EQ(texts_of(must(fetch_locked(bob_, conv_))), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(must(history_of(bob_, conv_)).size(), 2u);
  EXPECT_EQ(must(last_seen_of_conversation()), last_node_id());
  const std::vector<SessionPtr> everyone{alice_, bob_};
  everyone_talks(everyone, "after");
  expect_histories_agree(everyone, fault);
}

TEST_F(FetchFaultsTest, ARowThatKeepsFailingIsShownUnstoredAfterTheBoundAndTheConversationMovesOn) {
  bob_->fetch_settings.row_attempts = 2;
  must(send_message(alice_, conv_, "cannot be kept"));
  bob_->store->fail_next_writes("INSERT INTO messages", 100);
  EXPECT_FALSE(run_async(fetch_locked(bob_, conv_)).has_value());
  auto shown = must(fetch_locked(bob_, conv_));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "cannot be kept");
  EXPECT_FALSE(shown[0].stored);
  auto history = must(load_history(bob_, conv_));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].text, "cannot be kept");
  EXPECT_TRUE(must(history_of(bob_, conv_)).empty());

  bob_->store->fail_next_writes("INSERT INTO messages", 0);
  const std::int64_t healed = last_node_id();
  const std::vector<SessionPtr> everyone{alice_, bob_};
  everyone_talks(everyone, "after");
  expect_histories_agree(everyone, healed);
}

TEST_F(FetchFaultsTest, AFailedOwnRowIsRetriedAndAfterTheRetriesTheSendIsMarkedUnstored) {
  alice_->store->fail_next_writes("INSERT INTO messages", 1);
  SentMessage retried = must(send_message(alice_, conv_, "second try"));
  EXPECT_TRUE(retried.stored);

  alice_->store->fail_next_writes("INSERT INTO messages", alice_->fetch_settings.sent_row_attempts);
  SentMessage lost = must(send_message(alice_, conv_, "not kept"));
  EXPECT_FALSE(lost.stored);
  EXPECT_EQ(lost.id, last_node_id());
  EXPECT_FALSE(i18n::tr("core-send-message-not-stored").empty());

  auto rows = must(history_of(alice_, conv_));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, retried.id);
  // Sent all the same: bob reads both.
  EXPECT_EQ(texts_of(must(fetch_locked(bob_, conv_))), (std::vector<std::string>{"second try", "not kept"}));
  // It stayed queued, and coming back it gets its row under the node's id, once.
  std::vector<FetchedMessage> back = must(fetch_locked(alice_, conv_));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].id, lost.id);
  EXPECT_TRUE(back[0].queued_id.has_value());
  EXPECT_TRUE(must(queued_messages(alice_)).empty());
  rows = must(history_of(alice_, conv_));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].id, lost.id);
  EXPECT_EQ(rows[1].text, "not kept");
  EXPECT_TRUE(must(fetch_locked(alice_, conv_)).empty());
}

// ---- Device lookups that go unanswered ----

TEST_F(FetchFaultsTest, ADeviceListTheNodeDoesNotHaveVouchesForNothingAndHoldsTheBatchAsAnUnansweredOne) {
  auto now = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::hours(1000));
  bob_->fetch_clock = [now] { return *now; };
  bob_->fetch_settings.device_check_patience = std::chrono::minutes(5);
  const std::int64_t fault = last_node_id();
  const std::uint64_t epoch = must(group_epoch(bob_, conv_));
  SessionPtr carol = add("carol");
  must(send_message(alice_, conv_, "welcome carol"));
  node_.fail_path("/v1/users/", 1000, 404);

  // A 404 is no answer: the leaf is not let in while the patience lasts.
  EXPECT_FALSE(run_async(fetch_locked(bob_, conv_)).has_value());
  EXPECT_TRUE(take_pending_list(*bob_).empty());
  EXPECT_EQ(must(group_epoch(bob_, conv_)), epoch);
  EXPECT_EQ(must(last_seen_of_conversation()), fault);

  *now += std::chrono::minutes(6);
  EXPECT_EQ(texts_of(must(fetch_locked(bob_, conv_))), std::vector<std::string>{"welcome carol"});
  EXPECT_EQ(take_pending_list(*bob_), (std::vector<NewDeviceNotice>{{"carol", conv_, true}}));
  {
    // Not taken as verified: the next commit that carries the leaf checks it again.
    std::lock_guard lock(bob_->verified_device_keys_mutex);
    for (const auto& [identity, key] : bob_->verified_device_keys) EXPECT_FALSE(identity.starts_with("carol@"));
  }
  node_.fail_path("/v1/users/", 0);
  EXPECT_EQ(texts_of(must(fetch_locked(carol, conv_))), std::vector<std::string>{"welcome carol"});
  const std::vector<SessionPtr> everyone{alice_, bob_, carol};
  everyone_talks(everyone, "after");
  expect_histories_agree(everyone, fault);
}

TEST_F(FetchFaultsTest, AnUnansweredDeviceCheckHoldsTheBatchOnlyUntilThePatienceRunsOut) {
  auto now = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::hours(1000));
  bob_->fetch_clock = [now] { return *now; };
  bob_->fetch_settings.device_check_patience = std::chrono::minutes(5);
  const std::int64_t fault = last_node_id();
  const std::uint64_t epoch = must(group_epoch(bob_, conv_));
  SessionPtr carol = add("carol");
  must(send_message(alice_, conv_, "welcome carol"));

  node_.fail_path("/v1/users/", 1000, 503);
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(run_async(fetch_locked(bob_, conv_)).has_value());
    *now += std::chrono::minutes(2);
  }
  // Held back twice: no notice left behind, the epoch and the last seen id unchanged.
  EXPECT_TRUE(take_pending_list(*bob_).empty());
  EXPECT_EQ(must(group_epoch(bob_, conv_)), epoch);
  EXPECT_EQ(must(last_seen_of_conversation()), fault);

  *now += std::chrono::minutes(2);
  EXPECT_EQ(texts_of(must(fetch_locked(bob_, conv_))), std::vector<std::string>{"welcome carol"});
  EXPECT_EQ(must(group_epoch(bob_, conv_)), epoch + 1);
  EXPECT_EQ(take_pending_list(*bob_), (std::vector<NewDeviceNotice>{{"carol", conv_, true}}));

  node_.fail_path("/v1/users/", 0);
  EXPECT_EQ(texts_of(must(fetch_locked(carol, conv_))), std::vector<std::string>{"welcome carol"});
  const std::vector<SessionPtr> everyone{alice_, bob_, carol};
  everyone_talks(everyone, "after");
  expect_histories_agree(everyone, fault);
}

TEST_F(FetchFaultsTest, ABatchHeldBackByADeviceCheckLeavesNoNoticesBehind) {
  const std::int64_t fault = last_node_id();
  SessionPtr carol1 = add("carol");
  SessionPtr carol2 = add("carol", "carol2");  // a notice for bob: carol has a new device
  SessionPtr dave = add("dave");
  node_.fail_path("/v1/users/dave/", 1000, 503);
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(run_async(fetch_locked(bob_, conv_)).has_value());
    EXPECT_TRUE(take_pending_list(*bob_).empty());
  }
  node_.fail_path("/v1/users/", 0);
  EXPECT_TRUE(must(fetch_locked(bob_, conv_)).empty());
  EXPECT_EQ(take_pending_list(*bob_), (std::vector<NewDeviceNotice>{{"carol", conv_, false}}));

  for (const SessionPtr& s : {carol1, carol2}) EXPECT_TRUE(must(fetch_locked(s, conv_)).empty());
  const std::vector<SessionPtr> everyone{alice_, bob_, carol1, carol2, dave};
  everyone_talks(everyone, "after");
  expect_histories_agree(everyone, fault);
}

// ---- This device's own messages ----

TEST_F(FetchFaultsTest, OwnMessagesFetchedBackAreSkippedQuietlyWhileTheUsersOtherDeviceReadsThem) {
  SessionPtr second = add("alice", "alice-laptop");
  EXPECT_TRUE(must(fetch_locked(bob_, conv_)).empty());
  EXPECT_TRUE(must(fetch_locked(alice_, conv_)).empty());
  must(send_message(alice_, conv_, "from the first device"));
  const std::int64_t first_id = last_node_id();
  must(send_message(second, conv_, "from the second device"));
  const std::int64_t second_id = last_node_id();

  ::testing::internal::CaptureStderr();
  auto first_got = must(fetch_locked(alice_, conv_));
  auto second_got = must(fetch_locked(second, conv_));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(texts_of(first_got), std::vector<std::string>{"from the second device"});
  EXPECT_EQ(texts_of(second_got), std::vector<std::string>{"from the first device"});
  // The second device also reads the commit that added it, from before it joined; that line
  // is not about an own message.
  for (std::int64_t own : {first_id, second_id}) {
    EXPECT_EQ(err.find("кадр id=" + std::to_string(own) + " "), std::string::npos) << err;
  }
  EXPECT_EQ(texts_of(must(fetch_locked(bob_, conv_))),
            (std::vector<std::string>{"from the first device", "from the second device"}));
  // Both own messages are read past: nothing is asked for again.
  EXPECT_TRUE(must(fetch_locked(alice_, conv_)).empty());
  EXPECT_TRUE(must(fetch_locked(second, conv_)).empty());
}

// ---- The sender MLS authenticated ----

TEST_F(FetchFaultsTest, AMessageTheNodePutsDownToAnotherMemberIsStoredAndShownAsItsRealSender) {
  const std::int64_t fault = last_node_id();
  SessionPtr carol = add("carol");
  EXPECT_TRUE(must(fetch_locked(bob_, conv_)).empty());
  node_.misattribute_next_message(conv_.to_string(), "carol");
  must(send_message(alice_, conv_, "it was me"));
  ASSERT_EQ(node_.messages_of(conv_.to_string()).back().sender_user_id, id_of("carol").to_string());

  ::testing::internal::CaptureStderr();
  auto got = must(fetch_locked(bob_, conv_));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sender_user_id, id_of("alice"));
  const auto rows = must(history_of(bob_, conv_));
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().sender_user_id, id_of("alice").to_string());
  EXPECT_EQ(must(load_history(bob_, conv_)).back().sender_user_id, id_of("alice"));
  EXPECT_NE(err.find(id_of("carol").to_string()), std::string::npos) << err;
  EXPECT_NE(err.find("alice@" + node_.server_name()), std::string::npos) << err;
  auto carol_got = must(fetch_locked(carol, conv_));
  ASSERT_EQ(carol_got.size(), 1u);
  EXPECT_EQ(carol_got[0].sender_user_id, id_of("alice"));

  const std::vector<SessionPtr> everyone{alice_, bob_, carol};
  everyone_talks(everyone, "after");
  expect_histories_agree(everyone, fault);
}

TEST_F(FetchFaultsTest, AWriterWhoIsNoKnownMemberIsShownAsNoOneWhateverTheNodeClaims) {
  // Carol writes, then leaves the node's member list while still in the group; the node names
  // eve, who is not in the conversation at all.
  SessionPtr carol = add("carol");
  EXPECT_TRUE(must(fetch_locked(bob_, conv_)).empty());
  connect("eve");
  node_.misattribute_next_message(conv_.to_string(), "eve");
  must(send_message(carol, conv_, "who am i"));
  must(net::api_delete_conversation_member(alice_->api, alice_->token, conv_, carol->user_id));

  auto got = must(fetch_locked(bob_, conv_));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sender_user_id, common::Uuid{});
  EXPECT_EQ(must(history_of(bob_, conv_)).back().sender_user_id, common::Uuid{}.to_string());
}

TEST_F(FetchFaultsTest, ATrueClaimIsConfirmedFromTheCachedMemberList) {
  must(send_message(alice_, conv_, "one"));
  EXPECT_EQ(must(fetch_locked(bob_, conv_))[0].sender_user_id, id_of("alice"));
  const std::string members = "/v1/conversations/" + conv_.to_string() + "/members";
  const std::size_t asked = count_requests(node_, "GET", members);
  must(send_message(alice_, conv_, "two"));
  EXPECT_EQ(must(fetch_locked(bob_, conv_))[0].sender_user_id, id_of("alice"));
  EXPECT_EQ(count_requests(node_, "GET", members), asked);
}

}  // namespace fetch_faults_test
}  // namespace ravik::session::testing
