// A commit post that gets no clear answer (a server failure, a dropped reply, a time-out) must
// not fork the group, whether the node stored the commit or not, and also when it stores it late.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/session/commit.h"
#include "core/session/commits_in_doubt.h"
#include "core/session/member_changes.h"
#include "core/session/unfinished_adds.h"
#include "core/wire/node_errors.h"
#include "session_support.h"

namespace ravik::session::testing {
namespace commit_doubt_test {

using ravik::testing::run_async;

AsyncResult<ClaimedDevices> claim_under_lock(SessionPtr by, common::Uuid conv, std::string user) {
  auto guard = co_await by->mls_lock.lock();
  auto claiming = claim_key_packages_for_group(by, conv, std::move(user));
  co_return co_await std::move(claiming);
}

AsyncResult<CommitOutcome> commit_under_lock(SessionPtr by, common::Uuid conv, CommitStep step) {
  auto guard = co_await by->mls_lock.lock();
  auto committing = commit_with_retry(by, conv, std::move(step));
  co_return co_await std::move(committing);
}

AsyncResult<void> register_on_node(SessionPtr by, common::Uuid conv, std::string user) {
  auto registering = net::api_post_conversation_members(by->api, by->token, conv, std::move(user));
  co_return co_await std::move(registering);
}

AsyncResult<void> welcome(SessionPtr by, common::Uuid conv, ClaimedDevices claimed, CommitOutcome outcome) {
  auto sending = send_welcome(by, conv, std::move(claimed.recipients), std::move(outcome.welcome),
                              std::move(outcome.ratchet_tree));
  co_return co_await std::move(sending);
}

struct Fault {
  const char* what;
  std::function<void(testnode::TestNode&, const std::string& conv)> arrange;
  bool hangs = false;       // the post waits for its time limit
  std::size_t posts = 0;    // commit posts the call makes
};

class CommitDoubt : public DevicesTest {
 protected:
  void SetUp() override {
    alice_ = device("alice", "alice", 0);
    bob_ = device("bob", "bob", 0);
    carol_ = device("carol", "carol");
    conv_ = random_conversation_id();
    must(start_direct(alice_, bob_, conv_));
    must(register_on_node(alice_, conv_, "carol"));
    start_ = must(group_epoch(alice_, conv_));
  }

  std::size_t commit_posts() const {
    return count_requests(node_, "POST", "/v1/conversations/" + conv_.to_string() + "/messages");
  }
  // The commits the node holds, by the epoch they were made in.
  std::vector<std::uint64_t> stored_commit_epochs() const {
    std::vector<std::uint64_t> out;
    for (const auto& m : node_.messages_of(conv_.to_string())) {
      if (m.commit_epoch) out.push_back(*m.commit_epoch);
    }
    return out;
  }
  // The commits in doubt that the device keeps for the conversation.
  std::size_t doubts_of(SessionPtr s) {
    std::optional<Bytes> stored = must(kv_value(s, commits_in_doubt_key(conv_)));
    if (!stored || stored->empty()) return 0;
    return decode_commits_in_doubt(*stored).value_or(std::vector<CommitInDoubt>{}).size();
  }

  // Every member catches up and is in `epoch`; then each says something, every other member
  // reads it once and in order, and the histories on disk agree on what was said.
  void expect_in_step(const std::vector<SessionPtr>& members, std::uint64_t epoch) {
    for (const SessionPtr& s : members) must(fetch_locked(s, conv_));
    for (const SessionPtr& s : members) EXPECT_EQ(must(group_epoch(s, conv_)), epoch) << s->username;
    const auto before = node_.messages_of(conv_.to_string());
    const std::int64_t mark = before.empty() ? 0 : before.back().id;
    for (const SessionPtr& sender : members) must(send_message(sender, conv_, "after, from " + sender->username));
    for (const SessionPtr& reader : members) {
      std::vector<std::string> want;
      for (const SessionPtr& sender : members) {
        if (sender != reader) want.push_back("after, from " + sender->username);
      }
      EXPECT_EQ(texts_of(must(fetch_locked(reader, conv_))), want) << reader->username;
      EXPECT_TRUE(must(fetch_locked(reader, conv_)).empty()) << reader->username;
    }
    std::vector<std::vector<store::HistoryRow>> histories;
    for (const SessionPtr& s : members) {
      std::vector<store::HistoryRow> rows = must(history_of(s, conv_));
      std::erase_if(rows, [&](const store::HistoryRow& r) { return r.id <= mark; });
      histories.push_back(std::move(rows));
    }
    ASSERT_EQ(histories[0].size(), members.size());
    for (std::size_t i = 1; i < histories.size(); ++i) EXPECT_EQ(histories[i], histories[0]) << members[i]->username;
  }

  SessionPtr alice_, bob_, carol_;
  common::Uuid conv_;
  std::uint64_t start_ = 0;
};

class CommitDoubtFaults : public CommitDoubt, public ::testing::WithParamInterface<Fault> {};

TEST_P(CommitDoubtFaults, EveryMemberEndsInOneEpochAndReadsTheOthers) {
  const Fault& fault = GetParam();
  ClaimedDevices claimed = must(claim_under_lock(alice_, conv_, "carol"));
  fault.arrange(node_, conv_.to_string());
  if (fault.hangs) alice_->commit_post_limit = std::chrono::milliseconds(400);
  CommitOutcome outcome = must(commit_under_lock(alice_, conv_, add_members_step(claimed.key_packages, claimed.recipients)));
  alice_->commit_post_limit.reset();
  EXPECT_EQ(commit_posts(), fault.posts);
  EXPECT_EQ(node_.store_late_commits(), 0u);  // a hung commit left now would find its epoch taken
  EXPECT_EQ(stored_commit_epochs(), std::vector<std::uint64_t>{start_});
  EXPECT_EQ(must(group_epoch(alice_, conv_)), start_ + 1);
  EXPECT_EQ(doubts_of(alice_), 0u);

  must(welcome(alice_, conv_, claimed, outcome));
  must(join_from_welcome(carol_, conv_));
  expect_in_step({alice_, bob_, carol_}, start_ + 1);
}

std::string messages_path_of(const std::string& conv) { return "/v1/conversations/" + conv + "/messages"; }

INSTANTIATE_TEST_SUITE_P(
    Faults, CommitDoubtFaults,
    ::testing::Values(
        Fault{"ServerFailureWithNothingStored",
              [](testnode::TestNode& node, const std::string& conv) { node.fail_path(messages_path_of(conv), 1, 503); },
              false, 2},
        Fault{"ServerFailureAfterTheCommitWasStored",
              [](testnode::TestNode& node, const std::string& conv) { node.store_then_fail_commits(conv, 1); }, false,
              1},
        // The connection closes without a reply once the commit is stored; the HTTP client does
        // not send it again by itself, and the fetch finds it stored.
        Fault{"ReplyDroppedAfterTheCommitWasStored",
              [](testnode::TestNode& node, const std::string& conv) { node.store_then_drop_commits(conv, 1); }, false,
              1},
        // The hung commit comes too late: the one made again has taken its epoch.
        Fault{"HangStoredAfterTheRetry",
              [](testnode::TestNode& node, const std::string& conv) { node.hang_commits(conv, 1); }, true, 2},
        // The hung commit is stored just before the one made again, which finds the epoch taken.
        Fault{"HangStoredBeforeTheRetry",
              [](testnode::TestNode& node, const std::string& conv) { node.hang_commits(conv, 1, true); }, true, 2}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.what); });

TEST_F(CommitDoubt, AnotherMembersCommitOfTheEpochIsTakenAndOursMadeAgainAfterIt) {
  SessionPtr dave = device("dave", "dave");
  must(register_on_node(alice_, conv_, "dave"));
  ClaimedDevices for_carol = must(claim_under_lock(alice_, conv_, "carol"));
  // Bob wins the epoch while alice, who has not fetched, commits too and gets a 503.
  ClaimedDevices for_dave = must(claim_under_lock(bob_, conv_, "dave"));
  CommitOutcome by_bob = must(commit_under_lock(bob_, conv_, add_members_step(for_dave.key_packages)));
  must(welcome(bob_, conv_, for_dave, by_bob));
  must(join_from_welcome(dave, conv_));
  node_.fail_path(messages_path_of(conv_.to_string()), 1, 503);
  const std::size_t posts = commit_posts();

  CommitOutcome by_alice =
      must(commit_under_lock(alice_, conv_, add_members_step(for_carol.key_packages, for_carol.recipients)));
  EXPECT_EQ(commit_posts(), posts + 2);
  EXPECT_EQ(stored_commit_epochs(), (std::vector<std::uint64_t>{start_, start_ + 1}));
  EXPECT_EQ(doubts_of(alice_), 0u);

  must(welcome(alice_, conv_, for_carol, by_alice));
  must(join_from_welcome(carol_, conv_));
  expect_in_step({alice_, bob_, carol_, dave}, start_ + 2);
}

TEST_F(CommitDoubt, ACommitStoredAfterItsCallGaveUpIsTakenByALaterFetchEvenAfterARestart) {
  ClaimedDevices claimed = must(claim_under_lock(alice_, conv_, "carol"));
  node_.hang_commits(conv_.to_string(), 3);
  alice_->commit_post_limit = std::chrono::milliseconds(300);
  auto r = run_async(commit_under_lock(alice_, conv_, add_members_step(claimed.key_packages, claimed.recipients)), 30s);
  alice_->commit_post_limit.reset();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(wire::as_http_error(r.error()), nullptr);
  EXPECT_EQ(commit_posts(), 3u);
  EXPECT_TRUE(stored_commit_epochs().empty());
  EXPECT_EQ(doubts_of(alice_), 3u);

  // Meanwhile alice is where bob is.
  EXPECT_EQ(must(group_epoch(alice_, conv_)), start_);
  must(send_message(alice_, conv_, "while in doubt"));
  EXPECT_EQ(texts_of(must(fetch_locked(bob_, conv_))), std::vector<std::string>{"while in doubt"});

  // The first hung commit is stored late; a restarted alice finds it, takes its state and sends
  // its Welcome.
  EXPECT_EQ(node_.store_late_commits(), 1u);
  SessionPtr restarted = device("alice", "alice", 0);
  must(fetch_locked(restarted, conv_));
  EXPECT_EQ(must(group_epoch(restarted, conv_)), start_ + 1);
  EXPECT_EQ(node_.pending_welcomes_of(carol_->device_id.to_string()), 1u);
  EXPECT_EQ(doubts_of(restarted), 0u);
  auto info = node_.group_info_of(conv_.to_string());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->epoch, start_ + 1);

  must(join_from_welcome(carol_, conv_));
  expect_in_step({restarted, bob_, carol_}, start_ + 1);
}

// The device stops after the node stored its add and before its own save (the save fails, as
// at a kill, and the session ends): the restarted device takes its own commit, sends the
// Welcome and registers the member, and every member reads the others.
TEST_F(CommitDoubt, AnAddStoppedBeforeItsSaveIsFinishedByTheRestartedDevice) {
  SessionPtr dave = device("dave", "dave");
  // The commit's record before the post goes through; the save after the answer fails.
  alice_->store->fail_next_writes("INSERT INTO kv", 1, 1);
  auto added = run_async(add_member(alice_, "dave", conv_), 30s);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(stored_commit_epochs(), std::vector<std::uint64_t>{start_});
  EXPECT_EQ(node_.pending_welcomes_of(dave->device_id.to_string()), 0u);
  alice_.reset();

  SessionPtr restarted = device("alice", "alice", 0);
  EXPECT_EQ(must(group_epoch(restarted, conv_)), start_);
  EXPECT_EQ(doubts_of(restarted), 1u);
  must(fetch_locked(restarted, conv_));
  EXPECT_EQ(must(group_epoch(restarted, conv_)), start_ + 1);
  EXPECT_EQ(doubts_of(restarted), 0u);
  const std::vector<std::string> members = node_.members_of(conv_.to_string());
  EXPECT_NE(std::ranges::find(members, "dave"), members.end()) << "the adopted add registers its member";
  EXPECT_FALSE(must(find_unfinished_add(restarted, conv_, "dave")).has_value());

  must(join_from_welcome(dave, conv_));
  expect_in_step({restarted, bob_, dave}, start_ + 1);
}

// A record of the commit that cannot be written stops the add before anything is posted, with
// the store's error; a later try goes through.
TEST_F(CommitDoubt, AnUnwritableRecordStopsTheAddBeforeItsPost) {
  SessionPtr dave = device("dave", "dave", 2);
  const std::size_t posts = commit_posts();
  alice_->store->fail_next_writes("INSERT INTO kv", 1);
  auto added = run_async(add_member(alice_, "dave", conv_), 30s);
  ASSERT_FALSE(added.has_value());
  EXPECT_NE(added.error().text().find("injected"), std::string::npos) << added.error().text();
  EXPECT_EQ(commit_posts(), posts);
  EXPECT_EQ(must(group_epoch(alice_, conv_)), start_);
  EXPECT_EQ(doubts_of(alice_), 0u);

  must(add_member(alice_, "dave", conv_));
  must(join_from_welcome(dave, conv_));
  expect_in_step({alice_, bob_, dave}, start_ + 1);
}

TEST(CommitsInDoubt, TheStoredListReadsBackAndABrokenOneIsRefused) {
  CommitInDoubt c;
  c.epoch = 7;
  c.commit = to_bytes("commit");
  c.merged = {{to_bytes("k1"), to_bytes("v1")}, {to_bytes("k2"), Bytes{}}};
  c.welcome = to_bytes("welcome");
  c.ratchet_tree = to_bytes("tree");
  c.recipients = {WelcomeRecipient{"carol", random_conversation_id()}};
  c.signature_keys = {to_bytes("carol's key")};
  c.server_id = random_conversation_id();
  const Bytes encoded = encode_commits_in_doubt({c, CommitInDoubt{}});
  EXPECT_EQ(decode_commits_in_doubt(encoded).value_or(std::vector<CommitInDoubt>{}),
            (std::vector<CommitInDoubt>{c, CommitInDoubt{}}));
  for (std::string_view broken : {"", "{}", "[{\"epoch\":1}]", "[1]"}) {
    EXPECT_FALSE(decode_commits_in_doubt(to_bytes(broken)).has_value()) << broken;
  }
  // A record of an older build, without the added leaves' keys and the server.
  const std::string older =
      R"([{"commit":"","epoch":3,"merged":[],"ratchet_tree":"","recipients":[],"welcome":""}])";
  auto read = decode_commits_in_doubt(to_bytes(older));
  ASSERT_TRUE(read.has_value()) << read.error().text();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].epoch, 3u);
  EXPECT_TRUE((*read)[0].signature_keys.empty());
  EXPECT_FALSE((*read)[0].server_id.has_value());
}

}  // namespace commit_doubt_test
}  // namespace ravik::session::testing
