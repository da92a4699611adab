/*
 * Checks what a session answers from its local state and from small node queries: blocked users,
 * stored history and its pages, conversation and member lists, cached display names, user
 * references, the media key and the message stash. Every test starts with a fresh node and three
 * signed-in accounts. History rows are mostly written straight into alice's store, and the node's
 * request log shows whether an answer came from a cache or over the network.
 */
#include "core/session/history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/username.h"
#include "i18n/i18n.h"
#include "session_support.h"

namespace ravik::session::testing {
namespace history_test {

using ravik::testing::run_async;
using ravik::testing::TempDir;

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = connect("alice");
    bob_ = connect("bob");
    carol_ = connect("carol");
  }
  // Each account gets its own profile directory and a new random identity, so the three sessions
  // share nothing but the node and the executor.
  SessionPtr connect(const std::string& user) {
    return must(connect_profile(exec_.blocking(), node_.address(), user, dir_.path() / user, random_identity(), false));
  }
  // Writes the row directly, without the node or MLS, which lets a test choose ids out of order
  // and even a sender that is no UUID.
  void insert(const SessionPtr& s, const common::Uuid& conv, std::int64_t id, const std::string& sender,
              const std::string& text) {
    must(store::insert_message(*s->store, conv.to_string(), id, sender, text, std::nullopt));
  }

  // Members are destroyed in reverse order of declaration, so the sessions go before the
  // directory, node and executor they were made with. Keep the sessions last.
  Executor exec_{1, 2};
  testnode::TestNode node_;
  TempDir dir_;
  SessionPtr alice_, bob_, carol_;
};

TEST_F(HistoryTest, TheBlockedListIsCachedAfterTheFirstSuccess) {
  ASSERT_TRUE(node_.block("alice", "bob"));
  auto listed = must(list_blocks(alice_));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].user_id, bob_->user_id);
  EXPECT_EQ(listed[0].username, "bob");

  // The count is taken after the first listing. If it stays the same, blocked_user_ids was
  // answered from the cache, which is also why carol is missing from the result.
  const std::size_t before = count_requests(node_, "GET", "/v1/blocks");
  node_.block("alice", "carol");  // not seen until the next listing
  auto ids = run_async(blocked_user_ids(alice_), 30s);
  EXPECT_EQ(ids, UserIdSet{bob_->user_id});
  EXPECT_EQ(count_requests(node_, "GET", "/v1/blocks"), before);

  // list_blocks asks the node again and replaces the cached set, so carol now appears.
  must(list_blocks(alice_));
  ids = run_async(blocked_user_ids(alice_), 30s);
  EXPECT_EQ(ids, (UserIdSet{bob_->user_id, carol_->user_id}));
}

TEST_F(HistoryTest, AnEmptyListIsCachedAndAFailedOneIsNot) {
  // The first call meets the 503 and returns an empty set without caching it. The second asks
  // again, gets a real empty list and caches that, and the third needs no request, which makes 2
  // in total. The caller cannot tell the failure from an empty list.
  node_.fail_next(1, 503);
  EXPECT_TRUE(run_async(blocked_user_ids(bob_), 30s).empty());
  EXPECT_TRUE(run_async(blocked_user_ids(bob_), 30s).empty());
  EXPECT_EQ(count_requests(node_, "GET", "/v1/blocks"), 2u);
  EXPECT_TRUE(run_async(blocked_user_ids(bob_), 30s).empty());
  EXPECT_EQ(count_requests(node_, "GET", "/v1/blocks"), 2u);
  // A failed refresh keeps what the cache held.
  node_.fail_next(1, 503);
  EXPECT_FALSE(run_async(list_blocks(bob_), 30s).has_value());
  // The cache is read directly here, so its mutex has to be held. An optional holding an empty set
  // means "known to be empty", which differs from no value, "not asked yet".
  std::lock_guard lock(bob_->blocked_user_cache_mutex);
  EXPECT_TRUE(bob_->blocked_user_cache.has_value());
}

TEST_F(HistoryTest, HistoryLeavesOutBlockedSendersButNeverTheOwnMessages) {
  const common::Uuid conv = random_conversation_id();
  node_.block("alice", "bob");
  node_.block("alice", "alice");  // even a blocked own id keeps the own messages
  // The rows go in as 30, 10, 20, 25 and must come out by id. Bob's 10 is dropped as blocked and
  // 25 for its unreadable sender, which leaves 20 and 30; one bad row does not fail the whole
  // load.
  insert(alice_, conv, 30, carol_->user_id.to_string(), "carol third");
  insert(alice_, conv, 10, bob_->user_id.to_string(), "bob first");
  insert(alice_, conv, 20, alice_->user_id.to_string(), "alice second");
  insert(alice_, conv, 25, "not-a-uuid", "dropped");
  auto rows = must(load_history(alice_, conv));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (FetchedMessage{alice_->user_id, 20, "alice second"}));
  EXPECT_EQ(rows[1], (FetchedMessage{carol_->user_id, 30, "carol third"}));

  // The same rule for a batch in memory, which is filtered in place: bob's 40 goes, alice's own 41
  // stays.
  std::vector<FetchedMessage> batch{{bob_->user_id, 40, "x"}, {alice_->user_id, 41, "y"}, {carol_->user_id, 42, "z"}};
  drop_blocked_senders(*alice_, run_async(blocked_user_ids(alice_), 30s), batch);
  EXPECT_EQ(texts_of(batch), (std::vector<std::string>{"y", "z"}));
}

// A page holds the newest rows below its bound, blocked senders left out, with the messages shown
// though their rows could not be stored that fall within its ids; it says where the next one ends.
TEST_F(HistoryTest, AHistoryPageIsTheNewestRowsBelowItsBoundWithTheUnstoredOnesInIt) {
  const common::Uuid conv = random_conversation_id();
  node_.block("alice", "bob");
  // Ten rows, 10 to 100, all from carol except 70, which comes from the blocked bob.
  for (std::int64_t id = 10; id <= 100; id += 10) {
    insert(alice_, conv, id, (id == 70 ? bob_ : carol_)->user_id.to_string(), "m" + std::to_string(id));
  }
  {
    // The unstored messages are guarded by fetch_retries_mutex. They are listed as 55 before 15,
    // so a page must put them in order by id itself.
    std::lock_guard lock(alice_->fetch_retries_mutex);
    alice_->unstored_messages[conv] = {{carol_->user_id, 55, "unstored 55"}, {carol_->user_id, 15, "unstored 15"}};
  }
  const auto ids = [](const HistoryPage& page) {
    std::vector<std::int64_t> out;
    for (const auto& m : page.messages) out.push_back(m.id);
    return out;
  };
  // `before` is an exclusive upper bound and `earlier` the bound to pass for the next older page,
  // with no value once nothing older is left.
  struct Case {
    std::size_t rows;
    std::optional<std::int64_t> before;
    std::vector<std::int64_t> want;
    std::optional<std::int64_t> earlier;
  };
  // The row limit counts stored rows before the blocked ones are dropped and the unstored ones
  // added, so a page can be shorter or longer than asked. With 4 rows and no bound, 70 to 100 are
  // read, 70 is dropped and three remain, yet the next bound is still 70. Below 70 the rows 30 to
  // 60 are read and 55 joins them, making five. Below 30 only two rows are left, so there is no
  // earlier page.
  const Case cases[] = {
      {4, std::nullopt, {80, 90, 100}, 70},     // 70 is bob's, left out after the read
      {4, 70, {30, 40, 50, 55, 60}, 30},        // the unstored 55 lies inside
      {4, 30, {10, 15, 20}, std::nullopt},      // the first page: the unstored 15 before its first row
      {20, std::nullopt, {10, 15, 20, 30, 40, 50, 55, 60, 80, 90, 100}, std::nullopt},
  };
  for (const Case& c : cases) {
    const HistoryPage page = must(load_history_page(alice_, conv, c.rows, c.before));
    EXPECT_EQ(ids(page), c.want) << c.rows << " " << c.before.value_or(-1);
    EXPECT_EQ(page.earlier_before, c.earlier) << c.rows << " " << c.before.value_or(-1);
  }
}

TEST_F(HistoryTest, LocalConversationsSkipRowsWhoseIdIsNoUuid) {
  const common::Uuid conv = random_conversation_id();
  must(store::upsert_conversation(*alice_->store, conv.to_string(), "bob"));
  // The unreadable row is skipped on reading and not deleted: the store still returns two rows at
  // the end.
  must(store::upsert_conversation(*alice_->store, "garbage", "carol"));
  auto list = must(local_conversations(alice_));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (LocalConversation{conv, "bob"}));
  EXPECT_EQ(must(store::conversations(*alice_->store)).size(), 2u);
}

TEST_F(HistoryTest, MembersKeepTheNodesOrderAndRefreshTheNameCache) {
  const common::Uuid conv = random_conversation_id();
  must(start_direct(alice_, bob_, conv));
  // Two names are planted: one for bob, who is a member, and one for carol, who is not, to tell a
  // refresh of the members from a wipe of the whole cache.
  cache_display_name(*alice_, std::pair{bob_->user_id, std::optional<std::string>("Old Bob")});
  cache_display_name(*alice_, std::pair{carol_->user_id, std::optional<std::string>("Carol")});
  // With alice's tokens expired, the member query has to sign in again and repeat itself instead
  // of failing.
  node_.expire_tokens("alice");

  auto members = must(fetch_conversation_members(alice_, conv));
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].user_id, alice_->user_id);
  EXPECT_EQ(members[1].username, "bob");
  // The node gave bob no display name: his cached one goes; carol is no member and stays.
  auto names = session_mutex_snapshot(*alice_);
  EXPECT_FALSE(names.contains(bob_->user_id));
  EXPECT_EQ(names.at(carol_->user_id), "Carol");

  auto pairs = must(conversation_members(alice_, conv));
  EXPECT_EQ(pairs[1], std::pair(bob_->user_id, std::string("bob")));
  // An empty table means that no member has set a display name. A failed query gives no value at
  // all, as the last lines check.
  auto table = run_async(member_display_names(alice_, conv), 30s);
  ASSERT_TRUE(table.has_value());
  EXPECT_TRUE(table->empty());
  node_.fail_next(1, 503);
  EXPECT_FALSE(run_async(member_display_names(alice_, conv), 30s).has_value());
}

TEST_F(HistoryTest, DisplayNameCacheEntries) {
  // No pair at all leaves the cache untouched, whereas a pair whose name is empty, further down,
  // erases that user's entry.
  cache_display_name(*alice_, std::nullopt);
  EXPECT_TRUE(session_mutex_snapshot(*alice_).empty());
  cache_display_name(*alice_, std::pair{alice_->user_id, std::optional<std::string>("Me")});
  cache_display_name(*alice_, std::pair{alice_->user_id, std::optional<std::string>("Me again")});
  EXPECT_EQ(session_mutex_snapshot(*alice_).at(alice_->user_id), "Me again");
  cache_display_name(*alice_, std::pair{alice_->user_id, std::optional<std::string>()});
  EXPECT_TRUE(session_mutex_snapshot(*alice_).empty());
}

TEST_F(HistoryTest, UserReferences) {
  const std::string host = alice_->node_host;
  std::string upper = host;
  // std::toupper is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    std::optional<std::string> name;
    std::string error;  // the refusal's text when there is no name
  };
  // Spaces, leading @ signs and letter case are normalized first, so "  @@BOB  " gives "bob". The
  // session's own host is then accepted in either case and cut off, while another host is refused.
  // What remains must pass the username rules: "@bo" is judged as "bo" and is too short.
  const std::vector<Case> cases = {
      {"  @@BOB  ", "bob", ""},
      {"bob@" + upper, "bob", ""},
      {"bob@" + host, "bob", ""},
      {"bob@other.example", std::nullopt, std::string(tr("core-foreign-node"))},
      {"@bo", std::nullopt, common::message(common::UsernameError::TooShort)},
      {"bob smith", std::nullopt, common::message(common::UsernameError::BadChar)},
      {"_bob@" + host, std::nullopt, common::message(common::UsernameError::BadEdge)},
      {"@Admin", std::nullopt, common::message(common::UsernameError::Forbidden)},
  };
  for (const Case& c : cases) {
    Result<std::string> r = parse_user_ref(*alice_, c.text);
    ASSERT_EQ(r.has_value(), c.name.has_value()) << c.text;
    if (c.name) {
      EXPECT_EQ(*r, *c.name) << c.text;
    } else {
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
  }
  EXPECT_EQ(own_user_address(*alice_), "alice@" + host);
}

TEST_F(HistoryTest, BothMembersDeriveTheSameMediaKey) {
  const common::Uuid conv = random_conversation_id();
  // Without a group for the conversation there is nothing to derive a key from.
  EXPECT_FALSE(conversation_media_key(*alice_, conv).has_value());
  must(start_direct(alice_, bob_, conv));
  auto a = conversation_media_key(*alice_, conv);
  auto b = conversation_media_key(*bob_, conv);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // Each side works from its own group state, so equal keys can only be expected at the same
  // epoch, and that is compared first.
  EXPECT_EQ(a->epoch, b->epoch);
  EXPECT_EQ(a->key.size(), 16u);
  EXPECT_TRUE(std::equal(a->key.begin(), a->key.end(), b->key.begin(), b->key.end()));
}

// Runs all stash calls in one coroutine, each awaited before the next starts, so the order is
// fixed: two batches for `a`, one for `b`, then the takes. Taking `a` twice shows that the first
// take empties it, and `b` comes last to show that it was left alone.
asio::awaitable<std::vector<std::vector<FetchedMessage>>> stash_round(SessionPtr s, common::Uuid a, common::Uuid b) {
  std::vector<FetchedMessage> first{{s->user_id, 1, "one"}};
  std::vector<FetchedMessage> second{{s->user_id, 2, "two"}};
  std::vector<FetchedMessage> other{{s->user_id, 3, "elsewhere"}};
  auto s1 = stash_messages(s, a, first);
  co_await std::move(s1);
  auto s2 = stash_messages(s, a, second);
  co_await std::move(s2);
  auto s3 = stash_messages(s, b, other);
  co_await std::move(s3);
  std::vector<std::vector<FetchedMessage>> out;
  auto t1 = take_stashed_messages(s, a);
  out.push_back(co_await std::move(t1));
  auto t2 = take_stashed_messages(s, a);
  out.push_back(co_await std::move(t2));
  auto t3 = take_stashed_messages(s, b);
  out.push_back(co_await std::move(t3));
  co_return out;
}

TEST_F(HistoryTest, TheStashIsTakenWholeOncePerConversation) {
  const common::Uuid a = random_conversation_id();
  const common::Uuid b = random_conversation_id();
  auto taken = run_async(stash_round(alice_, a, b), 30s);
  ASSERT_EQ(taken.size(), 3u);
  // The second stash was appended to the first and did not replace it.
  EXPECT_EQ(texts_of(taken[0]), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(taken[1].empty());
  EXPECT_EQ(texts_of(taken[2]), std::vector<std::string>{"elsewhere"});
}

}  // namespace history_test
}  // namespace ravik::session::testing
