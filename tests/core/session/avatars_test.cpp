/*
 * Checks how fetch_avatar answers from the session's avatar cache and when it goes to the node.
 * Tests change the picture on the node behind the session's back, or make a request fail, and then
 * compare the returned bytes with the number of GETs the node saw. A stale picture with an
 * unchanged count means the cache answered; a higher count means the node was asked. Dropping an
 * entry by hand with avatar_cache_remove is how the tests force a new fetch.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <string>

#include "core/session/avatars.h"
#include "core/wire/avatar_slots.h"
#include "core/wire/node_errors.h"
#include "session_support.h"
#include "testnode/node_admin.h"

namespace ravik::session::testing {
namespace avatars_test {

using namespace boost::asio::experimental::awaitable_operators;
using ravik::testing::run_async;
using ravik::testing::TempDir;

// The kind is passed as a plain number, and 0 alone means a user.
constexpr std::uint8_t kUser = 0;
constexpr std::uint8_t kServer = 1;

AsyncResult<std::optional<Bytes>> avatar(SessionPtr session, std::uint8_t kind, common::Uuid id) {
  auto fetching = fetch_avatar(std::move(session), kind, id);
  co_return co_await std::move(fetching);
}

// The bytes need not be a real image, since the tests compare them just as they were stored on the
// node.
Bytes picture(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Alice looks at Bob's avatar.
class AvatarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = must(connect_profile(exec_.blocking(), node_.address(), "alice", dir_.path() / "alice",
                                  random_identity(), false));
    // Bob's session is not kept, because the tests need no more than his account and its id.
    must(connect_profile(exec_.blocking(), node_.address(), "bob", dir_.path() / "bob", random_identity(), false));
    bob_id_ = *common::parse_uuid(*node_.user_id_of("bob"));
  }
  std::string user_path(const common::Uuid& id) const { return "/v1/avatars/users/" + id.to_string(); }
  // Counts the GETs for Bob's picture that reached the node, failed and refused ones included. An
  // answer from the cache leaves it as it was.
  std::size_t user_fetches() const { return count_requests(node_, "GET", user_path(bob_id_)); }

  Executor exec_{1, 2};
  testnode::TestNode node_;
  TempDir dir_;
  SessionPtr alice_;
  common::Uuid bob_id_;
};

// Neither fetch starts until the joined awaitable is awaited, so the second begins while the first
// still has no answer to share. Awaiting them one after the other would test the cache instead.
asio::awaitable<std::pair<Result<std::optional<Bytes>>, Result<std::optional<Bytes>>>> two_at_once(
    SessionPtr session, std::uint8_t kind, common::Uuid id) {
  auto first = avatar(session, kind, id);
  auto second = avatar(session, kind, id);
  auto both = std::move(first) && std::move(second);
  auto [a, b] = co_await std::move(both);
  co_return std::pair{std::move(a), std::move(b)};
}

// Both callers get the same bytes from one GET, so the second call waits for the first one's
// answer and does not send its own.
TEST_F(AvatarTest, TwoFetchesOfOneAvatarAtOnceSendOneRequest) {
  testnode::set_avatar(node_, testnode::AvatarOf::kUser, bob_id_.to_string(), picture("bob's face"));
  auto [a, b] = run_async(two_at_once(alice_, kUser, bob_id_), 30s);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ(*a, std::optional<Bytes>(picture("bob's face")));
  EXPECT_EQ(*b, *a);
  EXPECT_EQ(user_fetches(), 1u);
}

asio::awaitable<std::pair<Result<std::optional<Bytes>>, Result<std::optional<Bytes>>>> user_and_server(
    SessionPtr session, common::Uuid id) {
  auto user = avatar(session, kUser, id);
  auto server = avatar(session, kServer, id);
  auto both = std::move(user) && std::move(server);
  auto [a, b] = co_await std::move(both);
  co_return std::pair{std::move(a), std::move(b)};
}

TEST_F(AvatarTest, TheUserAndTheServerWithOneIdAreTwoAvatars) {
  // The server with the user's id is another avatar with a path of its own.
  testnode::set_avatar(node_, testnode::AvatarOf::kUser, bob_id_.to_string(), picture("user"));
  testnode::set_avatar(node_, testnode::AvatarOf::kServer, bob_id_.to_string(), picture("server"));
  auto both = run_async(user_and_server(alice_, bob_id_), 30s);
  EXPECT_EQ(*both.first, std::optional<Bytes>(picture("user")));
  EXPECT_EQ(*both.second, std::optional<Bytes>(picture("server")));
  EXPECT_EQ(count_requests(node_, "GET", "/v1/avatars/servers/" + bob_id_.to_string()), 1u);
  // Any kind other than 0 is a server, and the same avatar.
  EXPECT_EQ(must(avatar(alice_, 7, bob_id_)), std::optional<Bytes>(picture("server")));
  // Still 1 after the call with kind 7: it was answered from the entry that the fetch with kServer
  // had filled.
  EXPECT_EQ(count_requests(node_, "GET", "/v1/avatars/servers/" + bob_id_.to_string()), 1u);
}

// The session does not learn of the new picture, so three more calls return "old" and the count
// stays at 1.
TEST_F(AvatarTest, AnAnswerIsKeptWhileItsSlotHoldsIt) {
  testnode::set_avatar(node_, testnode::AvatarOf::kUser, bob_id_.to_string(), picture("old"));
  EXPECT_EQ(must(avatar(alice_, kUser, bob_id_)), std::optional<Bytes>(picture("old")));
  testnode::set_avatar(node_, testnode::AvatarOf::kUser, bob_id_.to_string(), picture("new"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(must(avatar(alice_, kUser, bob_id_)), std::optional<Bytes>(picture("old")));
  EXPECT_EQ(user_fetches(), 1u);
}

// std::nullopt inside a successful Result means that the user has no avatar. That answer is cached
// like a picture, so the one set afterwards stays unseen and no second GET goes out.
TEST_F(AvatarTest, NoAvatarIsAnAnswerKeptAsLongAsAPicture) {
  EXPECT_EQ(must(avatar(alice_, kUser, bob_id_)), std::nullopt);
  testnode::set_avatar(node_, testnode::AvatarOf::kUser, bob_id_.to_string(), picture("later"));
  EXPECT_EQ(must(avatar(alice_, kUser, bob_id_)), std::nullopt);
  EXPECT_EQ(user_fetches(), 1u);
}

// The count follows the steps: 1 for "first", 2 for the GET that gets the 503, 3 for "second". The
// failure neither brings back the dropped picture nor is remembered as an answer.
TEST_F(AvatarTest, AFailedFetchOfADroppedSlotLeavesItEmptyAndTheNextCallAsksAgain) {
  testnode::set_avatar(node_, testnode::AvatarOf::kUser, bob_id_.to_string(), picture("first"));
  EXPECT_EQ(must(avatar(alice_, kUser, bob_id_)), std::optional<Bytes>(picture("first")));
  testnode::set_avatar(node_, testnode::AvatarOf::kUser, bob_id_.to_string(), picture("second"));
  wire::avatar_cache_remove(alice_->avatar_cache, wire::AvatarOwner::User, bob_id_);

  // Fails one request on this path, so the call after it reaches the node normally.
  node_.fail_path(user_path(bob_id_), 1, 503);
  auto failed = run_async(avatar(alice_, kUser, bob_id_), 30s);
  ASSERT_FALSE(failed.has_value());
  ASSERT_NE(wire::as_http_error(failed.error()), nullptr);
  EXPECT_EQ(wire::as_http_error(failed.error())->status, 503);
  EXPECT_EQ(user_fetches(), 2u);

  EXPECT_EQ(must(avatar(alice_, kUser, bob_id_)), std::optional<Bytes>(picture("second")));
  EXPECT_EQ(user_fetches(), 3u);
}

// The nullopt of the second call is the node's real answer, as Bob has no picture here. The count
// of 2 proves it: had the 500 been stored as "no avatar", the value would be the same but the
// count would be 1.
TEST_F(AvatarTest, AFailureBeforeAnyAnswerIsNotKept) {
  node_.fail_path(user_path(bob_id_), 1, 500);
  EXPECT_FALSE(run_async(avatar(alice_, kUser, bob_id_), 30s).has_value());
  EXPECT_EQ(must(avatar(alice_, kUser, bob_id_)), std::nullopt);
  EXPECT_EQ(user_fetches(), 2u);
}

// The two GETs are the one refused for its expired token and its retry after the sign-in. The last
// call adds none, so an answer won by a retry is cached like any other.
TEST_F(AvatarTest, AnExpiredTokenCostsOneSignInAndTheAnswerIsKept) {
  testnode::set_avatar(node_, testnode::AvatarOf::kUser, bob_id_.to_string(), picture("face"));
  node_.expire_tokens("alice");
  const std::size_t challenges = count_requests(node_, "POST", "/v1/identity/challenge");
  EXPECT_EQ(must(avatar(alice_, kUser, bob_id_)), std::optional<Bytes>(picture("face")));
  EXPECT_EQ(count_requests(node_, "POST", "/v1/identity/challenge"), challenges + 1);
  EXPECT_EQ(user_fetches(), 2u);
  EXPECT_EQ(must(avatar(alice_, kUser, bob_id_)), std::optional<Bytes>(picture("face")));
  EXPECT_EQ(user_fetches(), 2u);
}

// Removing the entry is what makes the change visible; without it the call would return "before",
// as in the test of a kept answer.
TEST_F(AvatarTest, ARemovedEntryIsFetchedAgainAtOnce) {
  testnode::set_avatar(node_, testnode::AvatarOf::kUser, bob_id_.to_string(), picture("before"));
  EXPECT_EQ(must(avatar(alice_, kUser, bob_id_)), std::optional<Bytes>(picture("before")));
  testnode::set_avatar(node_, testnode::AvatarOf::kUser, bob_id_.to_string(), picture("after"));
  wire::avatar_cache_remove(alice_->avatar_cache, wire::AvatarOwner::User, bob_id_);
  EXPECT_EQ(must(avatar(alice_, kUser, bob_id_)), std::optional<Bytes>(picture("after")));
  EXPECT_EQ(user_fetches(), 2u);
}

}  // namespace avatars_test
}  // namespace ravik::session::testing
