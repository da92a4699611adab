/*
 * Drives commit_with_retry against a test node and checks what is left after each outcome: an
 * accepted commit, stale-epoch refusals, another refusal, a server failure, a broken reply and an
 * expired token. SetUp gives alice a direct conversation with bob; the tests commit through
 * commit_locked, then compare the node's stored messages, the request counts, the group epoch and
 * the MLS state in memory and on disk. Adding a user has a fixed order: the joiner publishes a key
 * package, the user is registered, the packages are claimed, the commit is made and the Welcome is
 * posted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/session/commit.h"
#include "core/wire/node_errors.h"
#include "i18n/i18n.h"
#include "session_support.h"

namespace ravik::session::testing {
namespace commit_test {

using ravik::testing::run_async;
using ravik::testing::TempDir;

// Publishes one key package of the device and keeps its secrets.
AsyncResult<void> publish_one_key_package(SessionPtr session) {
  // The lock is held to the end, so no other holder changes the MLS state between making the
  // package and saving it. The secrets are saved before the package is posted: the other way
  // round, a stop in between would leave a package on the node that others can claim and this
  // device cannot open.
  auto guard = co_await session->mls_lock.lock();
  CO_TRY(mls::KeyPackage kp, mls::key_package(session->mls));
  CO_TRY(Bytes bytes, mls::encode_key_package(kp));
  auto saving = mls::save_mls_storage(session->mls.provider->storage, session->store);
  CO_TRYV(co_await std::move(saving));
  auto publishing = net::api_post_key_packages(session->api, session->token, session->device_id, bytes);
  co_return co_await std::move(publishing);
}

// Changes only the node's member list; the MLS group stays as it is until a commit adds the user's
// devices. The string is taken by value because a coroutine frame keeps its own copy, while a
// reference could dangle after the caller's temporary is gone.
AsyncResult<void> register_member(SessionPtr by, common::Uuid conv, std::string user) {
  auto registering = net::api_post_conversation_members(by->api, by->token, conv, std::move(user));
  co_return co_await std::move(registering);
}

// The outcome is taken by value because its buffers are moved into the delivery. A caller that
// passes a variable, as add_user does in its loop, keeps its own copy for the next device.
AsyncResult<void> post_welcome(SessionPtr by, common::Uuid conv, std::string user, common::Uuid device,
                               CommitOutcome outcome) {
  net::WelcomeDelivery delivery{std::move(user), device, std::move(outcome.welcome), std::move(outcome.ratchet_tree)};
  auto posting = net::api_post_conversation_welcome(by->api, by->token, conv, std::move(delivery));
  co_return co_await std::move(posting);
}

// Holds mls_lock over the whole commit, including the repeated attempts and the catch-up fetches
// between them, so that no other holder of the lock sees or changes a group that may still be
// rolled back.
AsyncResult<CommitOutcome> commit_locked(SessionPtr session, common::Uuid conv, CommitStep step) {
  auto guard = co_await session->mls_lock.lock();
  auto committing = commit_with_retry(session, conv, std::move(step));
  co_return co_await std::move(committing);
}

// Registers `user` as a member on the node and commits the additions of its devices; then posts
// the Welcome to each claimed device.
AsyncResult<CommitOutcome> add_user(SessionPtr by, common::Uuid conv, std::string user,
                                    std::vector<common::Uuid> devices) {
  // A failed registration or claim returns here, before the group changes. A Welcome that cannot
  // be posted returns after the commit was accepted, when the epoch has already moved.
  auto registering = register_member(by, conv, user);
  CO_TRYV(co_await std::move(registering));
  auto claiming = claim_all_of(by, user);
  CO_TRY(std::vector<mls::KeyPackage> packages, co_await std::move(claiming));
  auto committing = commit_locked(by, conv, add_members_step(std::move(packages)));
  CO_TRY(CommitOutcome outcome, co_await std::move(committing));
  // One MLS Welcome can serve several new members, so the same outcome goes to each device. The
  // ids passed in must be those whose packages were claimed; a device left out gets no Welcome
  // from here.
  for (const common::Uuid& device : devices) {
    auto posting = post_welcome(by, conv, user, device, outcome);
    CO_TRYV(co_await std::move(posting));
  }
  co_return outcome;
}

// Loads the group from the provider's storage, not from the session's store. To learn what was
// saved, use stored_mls_state or a rebuilt session.
AsyncResult<std::uint64_t> epoch_of(SessionPtr session, common::Uuid conv) {
  auto guard = co_await session->mls_lock.lock();
  const ByteView id(conv.bytes.data(), conv.bytes.size());
  CO_TRY(mls::GroupState group, mls::load_group(*session->mls.provider, id));
  co_return group.epoch();
}

AsyncResult<std::optional<Bytes>> kv_of(SessionPtr session, std::string key) {
  auto reading = store::kv_get(*session->store, std::move(key));
  co_return co_await std::move(reading);
}

// Each test gets a new fixture with its own node and directory, so the counts start from zero.
// Creating the direct conversation stores no message and posts none to the messages path, which is
// why some tests can expect exactly one post.
class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept so that a test can connect alice again as the same identity on the same profile.
    alice_keys_ = random_identity();
    alice_ = connect("alice", alice_keys_);
    bob_ = connect("bob");
    conv_ = random_conversation_id();
    must(start_direct(alice_, bob_, conv_));
  }
  // The profile directory follows from the user name, so a second call for one user opens the same
  // profile and needs the same keys. The default argument is evaluated at each call and gives
  // every other user a new identity.
  SessionPtr connect(const std::string& user, crypto::IdentityKeys keys = random_identity()) {
    return must(connect_profile(exec_.blocking(), node_.address(), user, dir_.path() / user, std::move(keys), false));
  }
  // Counts each post, refused or accepted, from any session. Take the count just before the step
  // under test and compare the difference.
  std::size_t commit_posts() {
    return count_requests(node_, "POST", "/v1/conversations/" + conv_.to_string() + "/messages");
  }
  std::size_t fetches() {
    return count_requests(node_, "GET", "/v1/conversations/" + conv_.to_string() + "/messages");
  }

  // Members are destroyed in reverse order, so the sessions go first, while the executor, the node
  // and the directory they use still exist.
  Executor exec_{1, 2};
  testnode::TestNode node_;
  TempDir dir_;
  crypto::IdentityKeys alice_keys_;
  SessionPtr alice_, bob_;
  common::Uuid conv_;
};

TEST_F(CommitTest, ACommitIsPostedWithItsEpochSavedAndItsGroupInfoPublished) {
  SessionPtr carol = connect("carol");
  must(publish_one_key_package(carol));
  const std::uint64_t before = must(epoch_of(alice_, conv_));

  CommitOutcome outcome = must(add_user(alice_, conv_, "carol", {carol->device_id}));
  EXPECT_FALSE(outcome.welcome.empty());
  EXPECT_FALSE(outcome.ratchet_tree.empty());

  const auto stored = node_.messages_of(conv_.to_string());
  ASSERT_EQ(stored.size(), 1u);
  // A commit carries the epoch it was made in, not the one it creates: if before is 1, the stored
  // message says 1 and the group moves on to 2.
  EXPECT_EQ(stored[0].commit_epoch, before);
  EXPECT_FALSE(stored[0].push);
  const std::uint64_t after = must(epoch_of(alice_, conv_));
  EXPECT_EQ(after, before + 1);

  auto info = node_.group_info_of(conv_.to_string());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->epoch, after);
  EXPECT_EQ(mls::group_info_epoch(info->bytes).value_or(0), after);
  // The value is kept as eight big-endian bytes: epoch 2 is seven zero bytes followed by 02.
  Bytes want(8);
  put_be(want.data(), after, 8);
  EXPECT_EQ(must(kv_of(alice_, group_info_epoch_key(conv_))), want);

  // The saved state is the merged one: a rebuilt session still holds the new epoch.
  SessionPtr rebuilt = connect("alice", alice_keys_);
  EXPECT_EQ(must(epoch_of(rebuilt, conv_)), after);

  // The Welcome works: carol joins and reads what alice says next.
  must(join_from_welcome(carol, conv_));
  must(send_message(alice_, conv_, "hello carol"));
  EXPECT_EQ(texts_of(must(fetch_locked(carol, conv_))), std::vector<std::string>{"hello carol"});
}

// The race needs no threads, only a bob who is behind. With start = 1, alice's commit takes epoch
// 1 and leads to 2; bob's first post also names 1 and is refused, he catches up to 2, and his
// second post leads to 3.
TEST_F(CommitTest, TwoMembersCommittingInOneEpochBothEndInTheSameEpochAndEveryoneReadsEverything) {
  SessionPtr carol = connect("carol");
  SessionPtr dave = connect("dave");
  must(publish_one_key_package(carol));
  must(publish_one_key_package(dave));
  // Only a moderator may register members on the node: alice, the owner, registers dave for bob.
  must(register_member(alice_, conv_, "dave"));
  const std::uint64_t start = must(epoch_of(alice_, conv_));
  ASSERT_EQ(must(epoch_of(bob_, conv_)), start);

  // Alice wins the epoch; bob, who has not fetched, commits on the same epoch.
  CommitOutcome by_alice = must(add_user(alice_, conv_, "carol", {carol->device_id}));
  // Read after alice's commit, so that the difference counts bob's posts alone.
  const std::size_t posts = commit_posts();
  // Claimed once, before the attempts: the step runs again after the refusal and must be able to
  // use the same packages.
  auto packages = must(claim_all_of(bob_, "dave"));
  CommitOutcome by_bob = must(commit_locked(bob_, conv_, add_members_step(packages)));
  EXPECT_EQ(commit_posts(), posts + 2);  // refused once, accepted once

  const auto stored = node_.messages_of(conv_.to_string());
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].commit_epoch, start);
  EXPECT_EQ(stored[1].commit_epoch, start + 1);
  EXPECT_EQ(must(epoch_of(bob_, conv_)), start + 2);

  must(post_welcome(bob_, conv_, "dave", dave->device_id, by_bob));
  (void)by_alice;
  must(join_from_welcome(carol, conv_));
  must(fetch_locked(carol, conv_));  // bob's commit, which adds dave
  // Dave's Welcome comes from bob's accepted commit and puts him at start + 2 at once. Carol's
  // came from alice's commit and put her at start + 1, so she needed the fetch above.
  must(join_from_welcome(dave, conv_));
  must(fetch_locked(alice_, conv_));
  for (const SessionPtr& s : {alice_, bob_, carol, dave}) EXPECT_EQ(must(epoch_of(s, conv_)), start + 2) << s->username;

  const std::vector<SessionPtr> everyone{alice_, bob_, carol, dave};
  // All send before anyone reads, so each reader gets the other three messages in sending order;
  // bob, for example, wants those of alice, carol and dave.
  for (const SessionPtr& sender : everyone) must(send_message(sender, conv_, "from " + sender->username));
  for (const SessionPtr& reader : everyone) {
    std::vector<std::string> want;
    for (const SessionPtr& sender : everyone) {
      if (sender != reader) want.push_back("from " + sender->username);
    }
    EXPECT_EQ(texts_of(must(fetch_locked(reader, conv_))), want) << reader->username;
  }
}

TEST_F(CommitTest, TwoStaleRefusalsAreCaughtUpOnAndTheThirdAttemptWins) {
  SessionPtr carol = connect("carol");
  must(publish_one_key_package(carol));
  // Something to catch up on: bob's message arrives in the catch-up fetch and is stashed.
  const std::int64_t said = must(send_message(bob_, conv_, "while you commit")).id;
  must(register_member(alice_, conv_, "carol"));
  auto packages = must(claim_all_of(alice_, "carol"));
  // These refusals are injected: no other commit took the epoch, so each catch-up leaves alice at
  // start. The sequence is post, fetch, post, fetch, post, which makes three posts and two
  // fetches.
  node_.refuse_next_commits(conv_.to_string(), 2);
  const std::size_t posts = commit_posts();
  const std::size_t gets = fetches();
  const std::uint64_t start = must(epoch_of(alice_, conv_));

  must(commit_locked(alice_, conv_, add_members_step(packages)));
  EXPECT_EQ(commit_posts(), posts + 3);
  EXPECT_EQ(fetches(), gets + 2);
  EXPECT_EQ(must(epoch_of(alice_, conv_)), start + 1);
  // The catch-up reads bob's message while the caller waits only for its commit. MLS drops a
  // message key after use, so the text has to be stashed or it could not be read again.
  auto stashed = run_async(take_stashed_messages(alice_, conv_), 30s);
  ASSERT_EQ(stashed.size(), 1u);
  EXPECT_EQ(stashed[0].id, said);
  EXPECT_EQ(stashed[0].text, "while you commit");
}

TEST_F(CommitTest, ThreeStaleRefusalsGiveUpWithTheStateAsBefore) {
  SessionPtr carol = connect("carol");
  must(publish_one_key_package(carol));
  auto packages = must(claim_all_of(alice_, "carol"));
  // Taken from memory and compared below with the state on disk, so equality shows that the
  // rolled-back state is also the saved one.
  const Bytes before = mls::encode_storage_snapshot(alice_->mls.provider->storage);
  const std::uint64_t start = must(epoch_of(alice_, conv_));
  node_.refuse_next_commits(conv_.to_string(), 3);
  const std::size_t posts = commit_posts();
  const std::size_t gets = fetches();

  auto r = run_async(commit_locked(alice_, conv_, add_members_step(packages)), 30s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), tr("core-commit-with-retry-1"));
  EXPECT_TRUE(wire::is_stale_epoch(r.error()));  // the refusal is kept as the cause
  EXPECT_EQ(commit_posts(), posts + 3);
  // No fetch follows the third refusal, because no attempt is left that could use it.
  EXPECT_EQ(fetches(), gets + 2);
  EXPECT_EQ(must(epoch_of(alice_, conv_)), start);
  EXPECT_EQ(must(stored_mls_state(alice_)), before);
  EXPECT_FALSE(node_.group_info_of(conv_.to_string()).has_value());
}

TEST_F(CommitTest, AFailingStepLeavesTheStorageAndSendsNothing) {
  const Bytes before = mls::encode_storage_snapshot(alice_->mls.provider->storage);
  const std::size_t posts = commit_posts();
  CommitStep failing = [](const mls::MlsContext& context, mls::GroupState& group) -> Result<CommitStepOutput> {
    // Half done, then a failure: the group's merge must not survive.
    auto removed = mls::remove_members_from_group(context, group, {1});
    // Passing on the removal's own error keeps the two failures apart: seeing "step failed" below
    // proves that the removal had gone through first.
    if (!removed.has_value()) return std::unexpected(removed.error());
    return fail("step failed");
  };
  auto r = run_async(commit_locked(alice_, conv_, failing), 30s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "step failed");
  EXPECT_EQ(commit_posts(), posts);
  EXPECT_EQ(mls::encode_storage_snapshot(alice_->mls.provider->storage), before);
}

// Leaf 1 is bob's: alice made the group and added him.
Result<CommitStepOutput> remove_leaf_one(const mls::MlsContext& context, mls::GroupState& group) {
  auto commit = TRY(mls::remove_members_from_group(context, group, {1}));
  // A removal adds no one, so there is no Welcome to hand on and the other fields stay empty.
  return CommitStepOutput{std::move(commit), {}, {}, {}, {}, {}};
}

TEST_F(CommitTest, ARefusalOfAnotherKindIsUndoneAndReturned) {
  const std::uint64_t start = must(epoch_of(alice_, conv_));
  const Bytes before = mls::encode_storage_snapshot(alice_->mls.provider->storage);
  // Fails just one request, so the send and the fetch at the end of the test get through on the
  // same path.
  node_.fail_path("/v1/conversations/" + conv_.to_string() + "/messages", 1, 403);
  auto r = run_async(commit_locked(alice_, conv_, remove_leaf_one), 30s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(wire::is_http_status(r.error(), 403));
  EXPECT_EQ(commit_posts(), 1u);
  EXPECT_EQ(must(epoch_of(alice_, conv_)), start);
  EXPECT_EQ(must(stored_mls_state(alice_)), before);
  // Still in step with bob.
  must(send_message(alice_, conv_, "nothing changed"));
  EXPECT_EQ(texts_of(must(fetch_locked(bob_, conv_))), std::vector<std::string>{"nothing changed"});
}

// Without an answer the commit is in doubt: a fetch shows that the node holds nothing, so the
// merge is undone and the commit made again.
TEST_F(CommitTest, AServerFailureOnThePostWithNothingStoredIsUndoneAndPostedAgain) {
  const std::uint64_t start = must(epoch_of(alice_, conv_));
  node_.fail_path("/v1/conversations/" + conv_.to_string() + "/messages", 1, 503);
  must(commit_locked(alice_, conv_, remove_leaf_one));
  // The first post fails and the second is stored, so there are two posts but one message, and the
  // epoch moves by one, not two.
  EXPECT_EQ(commit_posts(), 2u);
  EXPECT_EQ(node_.messages_of(conv_.to_string()).size(), 1u);
  EXPECT_EQ(must(epoch_of(alice_, conv_)), start + 1);
  EXPECT_EQ(must(stored_mls_state(alice_)),
            mls::encode_storage_snapshot(alice_->mls.provider->storage));
}

TEST_F(CommitTest, APostWhoseReplyBrokeOffWithNothingStoredIsUndoneAndPostedAgain) {
  const std::uint64_t start = must(epoch_of(alice_, conv_));
  // The cut is not tied to a path: a request made between this line and the commit would use it
  // up.
  node_.cut_next(1);
  must(commit_locked(alice_, conv_, remove_leaf_one));
  EXPECT_EQ(commit_posts(), 2u);
  EXPECT_EQ(node_.messages_of(conv_.to_string()).size(), 1u);
  EXPECT_EQ(must(epoch_of(alice_, conv_)), start + 1);
  EXPECT_EQ(must(stored_mls_state(alice_)),
            mls::encode_storage_snapshot(alice_->mls.provider->storage));
}

// The node refused the commit with a 401; that the re-login then failed (here on a server
// failure) does not make the commit one the node may hold.
TEST_F(CommitTest, A401WhoseReLoginFailsIsUndoneLikeAnyRefusal) {
  const std::uint64_t start = must(epoch_of(alice_, conv_));
  const Bytes before = mls::encode_storage_snapshot(alice_->mls.provider->storage);
  node_.expire_tokens("alice");
  // Fails the first re-login only, so that the send further down can sign in again.
  node_.fail_path("/v1/identity/challenge", 1, 503);
  auto r = run_async(commit_locked(alice_, conv_, remove_leaf_one), 30s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(wire::is_http_status(r.error(), 503));  // the re-login's failure is what is reported
  EXPECT_EQ(commit_posts(), 1u);
  EXPECT_TRUE(node_.messages_of(conv_.to_string()).empty());
  EXPECT_EQ(must(epoch_of(alice_, conv_)), start);
  // Memory and disk are checked apart: a merge undone only in memory would come back at the next
  // start, and one undone only on disk would live on in this session.
  EXPECT_EQ(mls::encode_storage_snapshot(alice_->mls.provider->storage), before);
  EXPECT_EQ(must(stored_mls_state(alice_)), before);
  // Still in step with bob once signed in again.
  must(send_message(alice_, conv_, "nothing changed"));
  EXPECT_EQ(texts_of(must(fetch_locked(bob_, conv_))), std::vector<std::string>{"nothing changed"});
}

// Two posts here are not two attempts. The first gets the 401, the re-login follows, and the same
// commit is posted again; the unchanged fetch count shows that no catch-up took place.
TEST_F(CommitTest, A401OnTheCommitIsOneReLoginAndOneMorePostInTheSameAttempt) {
  SessionPtr carol = connect("carol");
  must(publish_one_key_package(carol));
  auto packages = must(claim_all_of(alice_, "carol"));
  const std::size_t posts = commit_posts();
  const std::size_t gets = fetches();
  node_.expire_tokens("alice");
  must(commit_locked(alice_, conv_, add_members_step(packages)));
  EXPECT_EQ(commit_posts(), posts + 2);
  EXPECT_EQ(fetches(), gets);
  EXPECT_EQ(node_.messages_of(conv_.to_string()).size(), 1u);
}

}  // namespace commit_test
}  // namespace ravik::session::testing
