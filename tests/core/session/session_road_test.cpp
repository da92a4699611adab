/*
 * Runs two or more signed-in sessions against a loopback test node and checks what remains on both
 * sides: requests the node counted, messages it stored, texts fetched, history rows, queued sends
 * and stored MLS state. Failures are armed on the node or the store just before the operation
 * meant to meet them, since they hit the next matching requests. Steps that have to work go
 * through `must`, which throws on an error, while steps meant to fail go through `run_async` so
 * that their result can be examined. Each fetch moves the receiver's position and group state
 * forward, so the order of sends and fetches within a test is part of what it checks.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "core/store/sqlite.h"
#include "crypto/signaling.h"
#include "session_support.h"
#include "support/mls_earlier_layout.h"

namespace ravik::session::testing {
namespace session_road_test {

using namespace boost::asio::experimental::awaitable_operators;
using ravik::testing::run_async;
using ravik::testing::TempDir;

// Compared for equality with the request's path by `count_requests`, so they have to be whole
// paths and not prefixes.
constexpr std::string_view kChallenge = "/v1/identity/challenge";
constexpr std::string_view kLogin = "/v1/identity/login";

// Two signed-in accounts on real profiles with one direct conversation between them.
class RoadTest : public ::testing::Test {
 protected:
  // Both accounts sign in before `start_direct`, which publishes a key package for Bob and
  // addresses the Welcome to his device id. The keys stay in fields because a test that reopens a
  // profile must sign in with the same identity. No chat message is posted here, so the
  // conversation is empty on the node when a test begins.
  void SetUp() override {
    alice_keys_ = random_identity();
    bob_keys_ = random_identity();
    alice_ = connect("alice", alice_keys_);
    bob_ = connect("bob", bob_keys_);
    conv_ = random_conversation_id();
    must(start_direct(alice_, bob_, conv_));
  }
  // The profile directory defaults to the user name, so connecting again with the same arguments
  // reopens the same store. Another `dir` with the same keys gives that user a second device, as
  // with "bob2".
  SessionPtr connect(const std::string& user, const crypto::IdentityKeys& keys, std::string dir = {}) {
    if (dir.empty()) dir = user;
    return must(connect_profile(exec_.blocking(), node_.address(), user, dir_.path() / dir, keys, false));
  }
  // Counts attempts, including those the node refused, whereas `node_.messages_of` counts what it
  // kept. A send refused once and then accepted adds two here and one there.
  std::size_t posts_to_conversation() {
    return count_requests(node_, "POST", "/v1/conversations/" + conv_.to_string() + "/messages");
  }

  // Members are destroyed in reverse order, so the sessions go before the directory holding their
  // stores, the node they talk to and the executor they run on. Keep the sessions declared after
  // these three.
  Executor exec_{1, 2};
  testnode::TestNode node_;
  TempDir dir_;
  crypto::IdentityKeys alice_keys_, bob_keys_;
  SessionPtr alice_, bob_;
  common::Uuid conv_;
};

AsyncResult<std::vector<common::Uuid>> list_mine(SessionPtr session) {
  // The token is a parameter and not read from the session, so that the retry can make the same
  // request again with the new token.
  auto call = [session](std::string token) { return net::api_get_conversations_mine(session->api, token); };
  auto running = with_token_retry<std::vector<common::Uuid>>(session, call);
  co_return co_await std::move(running);
}

asio::awaitable<std::vector<bool>> four_lists_at_once(SessionPtr session) {
  auto a = list_mine(session);
  auto b = list_mine(session);
  auto c = list_mine(session);
  auto d = list_mine(session);
  // The four awaitables do nothing until awaited, and `&&` then runs them side by side. A Result
  // holding an error is an ordinary value to it, so one failed list does not cancel the other
  // three.
  auto all = std::move(a) && std::move(b) && std::move(c) && std::move(d);
  auto [ra, rb, rc, rd] = co_await std::move(all);
  co_return std::vector<bool>{ra.has_value(), rb.has_value(), rc.has_value(), rd.has_value()};
}

TEST_F(RoadTest, AnExpiredTokenCostsOneReLoginForABurstAndNothingIsSentTwice) {
  const std::string old_token = alice_->token;
  // Signing in during SetUp has already made such requests, so the checks below compare with these
  // starting counts.
  const std::size_t challenges = count_requests(node_, "POST", kChallenge);
  const std::size_t logins = count_requests(node_, "POST", kLogin);
  node_.expire_tokens("alice");

  auto ok = run_async(four_lists_at_once(alice_), 30s);
  EXPECT_EQ(ok, (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(count_requests(node_, "POST", kChallenge), challenges + 1);
  EXPECT_EQ(count_requests(node_, "POST", kLogin), logins + 1);
  EXPECT_NE(alice_->token, old_token);
  // Four lists refused with the old token and the same four repeated with the new one make 8. The
  // total can be absolute because nothing before this point asks for the list.
  EXPECT_EQ(count_requests(node_, "GET", "/v1/conversations/mine"), 8u);

  // A send that meets an expired token: two posts, one message on the node, one history row.
  node_.expire_tokens("alice");
  // Counted after the expiry is armed and before the send. The refused post and its repeat add
  // two, and only the repeat is stored, hence one message on the node and one row in the history.
  const std::size_t posts = posts_to_conversation();
  const std::int64_t id = must(send_message(alice_, conv_, "after the expiry")).id;
  EXPECT_EQ(posts_to_conversation(), posts + 2);
  EXPECT_EQ(node_.messages_of(conv_.to_string()).size(), 1u);
  EXPECT_EQ(must(history_of(alice_, conv_)).size(), 1u);
  auto got = must(fetch_locked(bob_, conv_));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, id);
  EXPECT_EQ(got[0].text, "after the expiry");
}

TEST_F(RoadTest, AReLoginForATokenAlreadyReplacedSendsNothing) {
  const std::size_t before = node_.requests().size();
  // The token passed is not the one the session holds, which shows that another caller has already
  // replaced it. This is what lets a burst of refused requests share a single re-login.
  must(relogin(alice_, "a token from before"));
  EXPECT_EQ(node_.requests().size(), before);
}

TEST_F(RoadTest, OnlyA401AsksForAReLogin) {
  const std::size_t before = count_requests(node_, "POST", kChallenge);
  // A 403 fails the request just as a 401 would, but a new token would not change the answer, so
  // the error has to come back with no challenge sent.
  node_.fail_next(1, 403);
  auto r = run_async(list_mine(alice_), 30s);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(count_requests(node_, "POST", kChallenge), before);
}

TEST_F(RoadTest, AFailedReLoginKeepsTheTokenAndIsReported) {
  const std::string old_token = alice_->token;
  node_.expire_tokens("alice");
  // The list gets 401; then the challenge of the re-login is answered 503.
  auto call = [this]() -> AsyncResult<std::vector<common::Uuid>> {
    auto first = net::api_get_conversations_mine(alice_->api, alice_->token);
    Result<std::vector<common::Uuid>> r = co_await std::move(first);
    EXPECT_FALSE(r.has_value());
    // Armed only after the list has had its 401; set any earlier, the 503 would be spent on the
    // list and the re-login would succeed.
    node_.fail_next(1, 503);
    auto deciding = relogin_if_unauthorized(alice_, alice_->token, r.error());
    Result<bool> again = co_await std::move(deciding);
    EXPECT_FALSE(again.has_value());
    co_return r;
  };
  // The coroutine reads `this` through the lambda object, so `call` has to stay alive until
  // `run_async` has finished with `op`.
  auto op = call();
  (void)run_async(std::move(op), 30s);
  EXPECT_EQ(alice_->token, old_token);
}

TEST_F(RoadTest, ARebuiltSessionFetchesOnlyNewerMessagesAndStillDecrypts) {
  must(send_message(alice_, conv_, "one"));
  EXPECT_EQ(texts_of(must(fetch_locked(bob_, conv_))), std::vector<std::string>{"one"});
  // The newest id Bob has fetched, taken before "two" is sent. The rebuilt session can know it
  // only from the store, and it must appear as `since` in its next request.
  const std::int64_t seen = node_.messages_of(conv_.to_string()).back().id;

  // Assigning straight from `connect` would open the profile again while this session still held
  // it, so the old one is let go first.
  bob_.reset();
  bob_ = connect("bob", bob_keys_);
  const std::int64_t two = must(send_message(alice_, conv_, "two")).id;
  auto got = must(fetch_locked(bob_, conv_));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, two);
  EXPECT_EQ(got[0].text, "two");
  const auto requests = node_.requests();
  const std::string messages_path = "/v1/conversations/" + conv_.to_string() + "/messages";
  // Searched from the end, because Bob's fetch before the rebuild asked for the same path. The
  // query is looked for in `target`, since `path` is compared here without it.
  const auto last_get = std::find_if(requests.rbegin(), requests.rend(), [&](const testnode::Request& r) {
    return r.method == "GET" && r.path == messages_path;
  });
  ASSERT_NE(last_get, requests.rend());
  const std::string since = "since=" + std::to_string(seen);
  EXPECT_NE(last_get->target.find(since), std::string::npos) << last_get->target;
  EXPECT_EQ(must(history_of(bob_, conv_)).size(), 2u);

  // And back the other way from the rebuilt session.
  must(send_message(bob_, conv_, "three"));
  EXPECT_EQ(texts_of(must(fetch_locked(alice_, conv_))), std::vector<std::string>{"three"});
}

// Bob signs in on a second device and joins the conversation by an external commit.
AsyncResult<void> join_from_second_device(SessionPtr first, SessionPtr second, common::Uuid conv) {
  const ByteView group_id(conv.bytes.data(), conv.bytes.size());
  Bytes group_info;
  {
    // The block gives back the first session's lock before the second's is taken, so the two are
    // never held together. Only the exported group info leaves it.
    auto guard = co_await first->mls_lock.lock();
    CO_TRY(mls::GroupState group, mls::load_group(*first->mls.provider, group_id));
    CO_TRY(Bytes info, mls::export_group_info_with_tree(first->mls, group));
    group_info = std::move(info);
  }
  auto guard = co_await second->mls_lock.lock();
  CO_TRY(mls::ExternalJoinResult joined, mls::external_join(second->mls, group_info));
  // The joined state is saved before the commit is posted, so the store already holds the new
  // epoch when the node and the other members learn of it.
  auto saving = mls::save_mls_storage(second->mls.provider->storage, second->store);
  CO_TRYV(co_await std::move(saving));
  // The joined group already stands in the epoch the commit creates, while the post names the
  // epoch the commit was made in. From a group at epoch 1 the join gives epoch 2, and the commit
  // is posted with 1.
  auto posting = net::api_post_conversation_messages(second->api, second->token, conv, joined.commit,
                                                     joined.group.epoch() - 1);
  CO_TRY(std::int64_t id, co_await std::move(posting));
  (void)id;
  auto row = store::upsert_conversation(*second->store, conv.to_string(), "alice");
  CO_TRYV(co_await std::move(row));
  co_return Result<void>{};
}

TEST_F(RoadTest, ACommitFromADeviceWhoseCertificateDoesNotVerifyIsRefused) {
  SessionPtr bob2 = connect("bob", bob_keys_, "bob2");
  ASSERT_TRUE(node_.corrupt_device_cert(bob2->device_id.to_string()));
  must(join_from_second_device(bob_, bob2, conv_));

  // Refusing the commit is not an error of the fetch: it succeeds with no texts, no notice and no
  // cached device key. Failing instead would leave the conversation stuck behind a commit that can
  // never be accepted.
  auto got = must(fetch_locked(alice_, conv_));
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(take_pending_list(*alice_).empty());
  {
    // The map is read under its own mutex, and the block ends that hold before the session is used
    // again.
    std::lock_guard lock(alice_->verified_device_keys_mutex);
    EXPECT_TRUE(alice_->verified_device_keys.empty());
  }
  // Alice's group kept its epoch: the first device, which refuses the commit too, still talks
  // with her both ways.
  EXPECT_TRUE(must(fetch_locked(bob_, conv_)).empty());
  must(send_message(bob_, conv_, "still here"));
  EXPECT_EQ(texts_of(must(fetch_locked(alice_, conv_))), std::vector<std::string>{"still here"});
  must(send_message(alice_, conv_, "me too"));
  EXPECT_EQ(texts_of(must(fetch_locked(bob_, conv_))), std::vector<std::string>{"me too"});
}

TEST_F(RoadTest, ACommitFromAVouchedSecondDeviceIsMergedWithANoticeAndCached) {
  SessionPtr bob2 = connect("bob", bob_keys_, "bob2");
  must(join_from_second_device(bob_, bob2, conv_));

  EXPECT_TRUE(must(fetch_locked(alice_, conv_)).empty());
  auto notices = take_pending_list(*alice_);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].username, "bob");
  EXPECT_EQ(notices[0].conversation_id, conv_);
  // Taking the list also empties it, so a notice is handed out once.
  EXPECT_TRUE(take_pending_list(*alice_).empty());
  {
    std::lock_guard lock(alice_->verified_device_keys_mutex);
    EXPECT_EQ(alice_->verified_device_keys.size(), 1u);
  }
  // The new epoch carries messages from the second device.
  must(send_message(bob2, conv_, "from the new device"));
  EXPECT_EQ(texts_of(must(fetch_locked(alice_, conv_))), std::vector<std::string>{"from the new device"});
}

// A device check that cannot be made never lets the leaf in: the whole batch is left for the
// next fetch, from the same state, whichever of the two lookups the node withholds.
TEST_F(RoadTest, AnUnanswerableDeviceCheckLeavesTheBatchForTheNextFetch) {
  for (const std::string_view withheld : {"/v1/users/", "/v1/identity/pubkey"}) {
    SCOPED_TRACE(withheld);
    // Takes five characters after "/v1/", giving the profiles "bob-users" and "bob-ident". Each
    // pass needs a device Alice has not checked yet, because a cached one could be let in without
    // the lookup that is being withheld.
    const std::string device = "bob-" + std::string(withheld.substr(4, 5));
    SessionPtr second = connect("bob", bob_keys_, device);
    // Puts an ordinary message in the same batch ahead of the commit. If the failed fetch kept any
    // progress from decrypting it, the second fetch could not return its text.
    must(send_message(bob_, conv_, "before the join"));
    must(join_from_second_device(bob_, second, conv_));

    node_.fail_path(std::string(withheld), 1);
    auto refused = run_async(fetch_locked(alice_, conv_));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(take_pending_list(*alice_).empty());

    // The node answers again: the same batch decrypts and the commit is checked and merged.
    EXPECT_EQ(texts_of(must(fetch_locked(alice_, conv_))), std::vector<std::string>{"before the join"});
    EXPECT_EQ(take_pending_list(*alice_).size(), 1u);
    must(send_message(second, conv_, "from " + device));
    EXPECT_EQ(texts_of(must(fetch_locked(alice_, conv_))), std::vector<std::string>{"from " + device});
    // Bob passes over his own message and merges the commit here, which brings his first device
    // into the new epoch before it sends again in the next pass.
    EXPECT_EQ(texts_of(must(fetch_locked(bob_, conv_))), std::vector<std::string>{"from " + device});
  }
}

// Whatever becomes of a post's answer, the message reaches the other member once, and the
// sender keeps it once, under the id the node gave it, with nothing left queued.
TEST_F(RoadTest, AnUnansweredPostIsTriedAgainUntilTheNodeHasTheMessageOnce) {
  // Keeps the pause before a repeated post short, so the cases do not wait out the usual delay.
  alice_->send_settings.first_retry = 1ms;
  must(send_message(alice_, conv_, "before"));
  EXPECT_EQ(texts_of(must(fetch_locked(bob_, conv_))), std::vector<std::string>{"before"});
  const std::string conv = conv_.to_string();
  struct Case {
    const char* what;
    std::function<void(testnode::TestNode&)> arrange;
    std::size_t posts;  // posts the send takes
  };
  // Between posts the sender looks on the node for its message, which explains the counts.
  // "Refused twice" takes two posts and not three, because one of the two 500 answers falls on
  // such a lookup. In the two stored cases the lookup finds the message and one post is enough.
  const Case cases[] = {
      {"refused by a failing node", [](testnode::TestNode& n) { n.fail_next(1, 503); }, 2},
      {"refused twice", [](testnode::TestNode& n) { n.fail_next(2, 500); }, 2},
      {"answer cut off", [](testnode::TestNode& n) { n.cut_next(1); }, 2},
      // The node kept it and the answer was lost: found there, never posted again.
      {"stored, then failed", [&](testnode::TestNode& n) { n.store_then_fail_messages(conv, 1, 503); }, 1},
      {"stored, then dropped", [&](testnode::TestNode& n) { n.store_then_drop_messages(conv, 1); }, 1},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("through: ") + c.what;
    c.arrange(node_);
    const std::size_t posts = posts_to_conversation();
    SentMessage sent = must(send_message(alice_, conv_, text), 30s);
    EXPECT_TRUE(sent.stored) << c.what;
    EXPECT_EQ(posts_to_conversation(), posts + c.posts) << c.what;
    EXPECT_EQ(node_.messages_of(conv).back().id, sent.id) << c.what;
    EXPECT_EQ(texts_of(must(fetch_locked(bob_, conv_))), std::vector<std::string>{text}) << c.what;
    // Alice's own message comes back to her from the node too, and must not be reported as new or
    // kept a second time.
    EXPECT_TRUE(must(fetch_locked(alice_, conv_)).empty()) << c.what;
    const std::vector<store::HistoryRow> rows = must(history_of(alice_, conv_));
    EXPECT_EQ(rows.back(), (store::HistoryRow{sent.id, alice_->user_id.to_string(), text})) << c.what;
    EXPECT_TRUE(must(queued_messages(alice_)).empty()) << c.what;
  }
  // Five cases and the opening "before" make 6 rows; a repeated post that stored its row twice
  // would make more.
  EXPECT_EQ(must(history_of(alice_, conv_)).size(), std::size(cases) + 1);
  must(send_message(bob_, conv_, "reply"));
  EXPECT_EQ(texts_of(must(fetch_locked(alice_, conv_))), std::vector<std::string>{"reply"});
}

// A refusal, or a node that stays away past the patience, leaves the message queued and says
// so; sent again later it goes once, and a message given up is gone for good.
TEST_F(RoadTest, AMessageThatCannotGoStaysQueuedToBeSentAgainOrDropped) {
  // Short delays let the send give up within the test, and the 1000 failures armed next are meant
  // to outlast its attempts.
  alice_->send_settings = SendSettings{1ms, 2ms, 20ms};
  node_.fail_next(1000, 503);
  auto waited = run_async(send_message(alice_, conv_, "waits for the node"), 30s);
  ASSERT_FALSE(waited.has_value());
  // Points into `waited`, so that result has to live until the queued id is compared below.
  const NotSent* not_sent = waited.error().find<NotSent>();
  ASSERT_NE(not_sent, nullptr);
  node_.fail_next(1, 403);
  auto refused = run_async(send_message(alice_, conv_, "refused"), 30s);
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().find<NotSent>(), nullptr);
  // Disarms whatever failures are left, so the delivery further down meets a node that answers.
  node_.fail_next(0);

  std::vector<QueuedMessage> queued = must(queued_messages(alice_));
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].id, not_sent->queued_id);
  EXPECT_EQ(queued[0].text, "waits for the node");
  // The first drop reports that it removed the message and the second that there was nothing to
  // remove, which is not an error.
  EXPECT_TRUE(must(drop_queued_message(alice_, queued[1].id)));
  EXPECT_FALSE(must(drop_queued_message(alice_, queued[1].id)));
  SentMessage sent = must(deliver_queued_message(alice_, queued[0]), 30s);
  EXPECT_EQ(texts_of(must(fetch_locked(bob_, conv_))), std::vector<std::string>{"waits for the node"});
  EXPECT_TRUE(must(queued_messages(alice_)).empty());
  EXPECT_EQ(must(history_of(alice_, conv_)).back().id, sent.id);
  EXPECT_EQ(must(history_of(alice_, conv_)).size(), 1u);
}

// The process ends at each point between the writes of a send; the profile opened again sends
// what was queued, once, and keeps it once.
TEST_F(RoadTest, ASendCutShortByTheEndOfTheProcessIsFinishedByTheNextStart) {
  enum class Cut { kBeforeThePost, kAfterTheNodeStoredIt, kAfterTheNodeStoredItThenAFetch };
  const std::pair<Cut, const char*> cuts[] = {{Cut::kBeforeThePost, "queued only"},
                                              {Cut::kAfterTheNodeStoredIt, "stored, answer lost"},
                                              {Cut::kAfterTheNodeStoredItThenAFetch, "stored, fetched back"}};
  for (const auto& [cut, text] : cuts) {
    const std::size_t on_node = node_.messages_of(conv_.to_string()).size();
    if (cut == Cut::kBeforeThePost) {
      must(queue_message(alice_, conv_, text));
    } else {
      // With no patience the send gives up at the lost answer instead of finding the message on
      // the node, so the entry stays queued although the message is stored. The setting belongs to
      // this session, which is replaced below.
      alice_->send_settings.patience = 0ms;
      node_.store_then_drop_messages(conv_.to_string(), 1);
      EXPECT_FALSE(run_async(send_message(alice_, conv_, text), 30s).has_value()) << text;
    }
    // Ends the old session before its profile is opened again; what the new one knows of the send
    // comes from the store and the node.
    alice_->end();
    alice_ = connect("alice", alice_keys_);
    std::vector<QueuedMessage> queued = must(queued_messages(alice_));
    ASSERT_EQ(queued.size(), 1u) << text;
    if (cut == Cut::kAfterTheNodeStoredItThenAFetch) {
      std::vector<FetchedMessage> back = must(fetch_locked(alice_, conv_));
      ASSERT_EQ(back.size(), 1u) << text;
      // The fetched message names the queue entry it came from, and the fetch itself clears that
      // entry, so no delivery is needed afterwards.
      EXPECT_EQ(back[0].queued_id, queued[0].id) << text;
      EXPECT_EQ(back[0].text, text);
      EXPECT_TRUE(must(queued_messages(alice_)).empty()) << text;
    } else {
      // Covers both remaining cuts: a message that was never posted is posted now, while one the
      // node already has must be recognised, or the count below would rise by two.
      must(deliver_queued_message(alice_, queued[0]), 30s);
    }
    EXPECT_EQ(node_.messages_of(conv_.to_string()).size(), on_node + 1) << text;
    EXPECT_EQ(texts_of(must(fetch_locked(bob_, conv_))), std::vector<std::string>{text}) << text;
    EXPECT_TRUE(must(fetch_locked(alice_, conv_)).empty()) << text;
    EXPECT_EQ(must(history_of(alice_, conv_)).back().text, text);
    EXPECT_EQ(must(history_of(alice_, conv_)).back().id, node_.messages_of(conv_.to_string()).back().id) << text;
  }
  EXPECT_EQ(must(history_of(alice_, conv_)).size(), std::size(cuts));
  must(send_message(bob_, conv_, "reply"));
  EXPECT_EQ(texts_of(must(fetch_locked(alice_, conv_))), std::vector<std::string>{"reply"});
}

// Puts the profile's MLS state back into the form builds before the record table kept it in: one
// snapshot under "mls_storage", each epoch record carrying its tree.
AsyncResult<void> write_earlier_profile(asio::any_io_executor blocking, fs::path dir) {
  // Opens the store directly, so the session using this profile must have ended and been released
  // first.
  auto opening = open_profile_store(std::move(blocking), std::move(dir));
  CO_TRY(std::shared_ptr<store::Store> st, co_await std::move(opening));
  auto reading = st->records();
  CO_TRY(auto rows, co_await std::move(reading));
  mls::Storage map;
  for (auto& [key, value] : rows) map.insert_or_assign(std::move(key), std::move(value));
  CO_TRY(mls::Storage earlier, ravik::testing::earlier_layout(map));
  store::WriteBatch writes;
  writes.put_secret(std::string(mls::kMlsStorageKey), mls::encode_storage_snapshot(mls::MlsStorage(std::move(earlier))));
  writes.mls_records(std::make_shared<const crypto::RecordChanges>(), true);
  auto writing = store::write_batch(*st, std::move(writes));
  co_return co_await std::move(writing);
}

// A profile kept by a build before the record table opens with its groups, which send and
// receive as before; its snapshot is gone into the records.
TEST_F(RoadTest, AProfileOfTheEarlierLayoutOpensAndItsGroupCarriesOn) {
  // A message each way before the change puts both sending and receiving state into the snapshot
  // that has to survive it.
  must(send_message(alice_, conv_, "one"));
  EXPECT_EQ(texts_of(must(fetch_locked(bob_, conv_))), std::vector<std::string>{"one"});
  must(send_message(bob_, conv_, "two"));
  EXPECT_EQ(texts_of(must(fetch_locked(alice_, conv_))), std::vector<std::string>{"two"});
  alice_->end();
  alice_.reset();
  must(write_earlier_profile(exec_.blocking(), dir_.path() / "alice"));

  alice_ = connect("alice", alice_keys_);
  EXPECT_EQ(must(kv_value(alice_, std::string(mls::kMlsStorageKey))), std::nullopt);
  // The records must equal the state in memory straight after opening, before any send could have
  // rewritten them.
  EXPECT_EQ(must(stored_mls_state(alice_)), mls::encode_storage_snapshot(alice_->mls.provider->storage));
  must(send_message(alice_, conv_, "three"));
  // Written back in the current layout, as any group is once it changes.
  EXPECT_EQ(must(stored_mls_state(alice_)), mls::encode_storage_snapshot(alice_->mls.provider->storage));
  EXPECT_EQ(texts_of(must(fetch_locked(bob_, conv_))), std::vector<std::string>{"three"});
  must(send_message(bob_, conv_, "four"));
  EXPECT_EQ(texts_of(must(fetch_locked(alice_, conv_))), std::vector<std::string>{"four"});
  EXPECT_EQ(must(history_of(alice_, conv_)).size(), 4u);
}

// A send whose write fails leaves nothing of it in the store: the next send writes every record
// the failed one changed, and the state the profile opens with is the one in memory.
TEST_F(RoadTest, AFailedSendWriteIsMadeGoodByTheNextOneAndARestartReadsTheSameState) {
  must(send_message(alice_, conv_, "one"));
  // Fails one write of the send, which then ends before posting: Bob's texts at the end do not
  // include "lost".
  alice_->store->fail_next_writes("INSERT INTO kv", 1);
  EXPECT_FALSE(run_async(send_message(alice_, conv_, "lost"), 30s).has_value());
  must(send_message(alice_, conv_, "two"));
  // Memory may hold changes from the failed send as well as from "two". If the second write
  // covered only its own changes, the stored records would differ from this snapshot.
  const Bytes state = mls::encode_storage_snapshot(alice_->mls.provider->storage);
  EXPECT_EQ(must(stored_mls_state(alice_)), state);
  alice_->end();
  alice_ = connect("alice", alice_keys_);
  EXPECT_EQ(mls::encode_storage_snapshot(alice_->mls.provider->storage), state);
  must(send_message(alice_, conv_, "three"));
  EXPECT_EQ(texts_of(must(fetch_locked(bob_, conv_))), (std::vector<std::string>{"one", "two", "three"}));
}

// The node receives only encrypted content, so the sender has to derive the flags from the text
// before encrypting it.
TEST_F(RoadTest, PostFlagsFollowTheContentAndCallSignalsStayOutOfTheHistory) {
  crypto::CallSignal presence{crypto::CallSignal::Presence{alice_->user_id}};
  const std::string signal = crypto::encode_call_signal(presence);
  must(send_message(alice_, conv_, "plain words"));
  must(send_message(alice_, conv_, "@everyone look"));
  must(send_message(alice_, conv_, signal));
  auto stored = node_.messages_of(conv_.to_string());
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_TRUE(stored[0].push);
  EXPECT_FALSE(stored[0].mention_everyone);
  EXPECT_TRUE(stored[1].mention_everyone);
  EXPECT_FALSE(stored[2].push);
  EXPECT_FALSE(stored[2].mention_everyone);
  EXPECT_EQ(must(history_of(alice_, conv_)).size(), 2u);

  // The receiver gets the signal as a message but keeps no row of it either.
  auto got = must(fetch_locked(bob_, conv_));
  EXPECT_EQ(texts_of(got), (std::vector<std::string>{"plain words", "@everyone look", signal}));
  EXPECT_EQ(must(history_of(bob_, conv_)).size(), 2u);
}

TEST_F(RoadTest, InvalidUtf8ArrivesWithReplacementCharacters) {
  // The literal is split because a hex escape takes as many hex digits as follow, and "b" is one.
  // The byte 0xFF cannot occur in UTF-8, so it arrives as U+FFFD, whose three bytes are EF BF BD.
  must(send_message(alice_, conv_, std::string("a\xff" "b")));
  auto got = must(fetch_locked(bob_, conv_));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "a\xEF\xBF\xBD" "b");
}

TEST_F(RoadTest, AnEmptyBatchStoresNothingAndUndecryptableFramesStillAdvance) {
  EXPECT_TRUE(must(fetch_locked(bob_, conv_)).empty());
  EXPECT_EQ(must(store::last_seen(*bob_->store, conv_.to_string())), std::optional<std::int64_t>(0));

  // Bob's own messages come back to him and do not decrypt: skipped, but seen.
  must(send_message(bob_, conv_, "mine"));
  const std::int64_t id = must(send_message(bob_, conv_, "mine too")).id;
  EXPECT_TRUE(must(fetch_locked(bob_, conv_)).empty());
  // The position moves to the last skipped frame, or every later fetch would ask for the same
  // undecryptable messages again.
  EXPECT_EQ(must(store::last_seen(*bob_->store, conv_.to_string())), std::optional<std::int64_t>(id));
  EXPECT_EQ(texts_of(must(fetch_locked(alice_, conv_))), (std::vector<std::string>{"mine", "mine too"}));
}

TEST_F(RoadTest, FetchingAConversationThisDeviceDoesNotHoldFails) {
  auto r = run_async(fetch_locked(alice_, random_conversation_id()), 30s);
  EXPECT_FALSE(r.has_value());
}

TEST_F(RoadTest, AFetchThatMeetsAnExpiredTokenSignsInOnceAndCarriesOn) {
  must(send_message(alice_, conv_, "waiting for you"));
  node_.expire_tokens("bob");
  const std::size_t challenges = count_requests(node_, "POST", kChallenge);
  EXPECT_EQ(texts_of(must(fetch_locked(bob_, conv_))), std::vector<std::string>{"waiting for you"});
  EXPECT_EQ(count_requests(node_, "POST", kChallenge), challenges + 1);
  // A token refused again after the re-login is the fetch's error, with no second re-login.
  node_.refuse_next_tokens(2);
  auto r = run_async(fetch_locked(bob_, conv_), 30s);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(count_requests(node_, "POST", kChallenge), challenges + 2);
}

TEST_F(RoadTest, AHistoryRowThatCannotBeStoredIsLoggedAndTheSendStillSucceeds) {
  {
    // A second connection to the file Alice's session has open removes the history table beneath
    // it. The block closes this connection before the send begins.
    auto conn = store::sql::Connection::open(dir_.path() / "alice" / store::kStoreFileName);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->exec("DROP TABLE messages").has_value());
  }
  ::testing::internal::CaptureStderr();
  auto r = run_async(send_message(alice_, conv_, "not kept here"), 30s);
  // Collected before the assertions, since a failed ASSERT returns at once and would leave stderr
  // captured.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value());
  // A match at position 0 means the output begins with this tag, so nothing else was printed ahead
  // of it.
  EXPECT_EQ(err.rfind("[history] ", 0), 0u) << err;
  EXPECT_EQ(node_.messages_of(conv_.to_string()).size(), 1u);
  EXPECT_EQ(texts_of(must(fetch_locked(bob_, conv_))), std::vector<std::string>{"not kept here"});
}

}  // namespace session_road_test
}  // namespace ravik::session::testing
