#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend_support.h"
#include "core/net/endpoints_identity.h"
#include "core/net/node_api.h"
#include "crypto/identity.h"
#include "i18n/i18n.h"

namespace ravik::backend::testing {
namespace account_changes_test {

constexpr const char* kPassword = "first-password-1";
constexpr const char* kNewPassword = "second-password-2";

LoginSecret password_secret(std::string text) { return LoginSecret{LoginSecret::Kind::kPassword, std::move(text)}; }

std::size_t challenges(const testnode::TestNode& node) { return requests_to(node, "POST", "/v1/identity/challenge"); }

std::size_t message_posts(const testnode::TestNode& node) {
  std::size_t n = 0;
  for (const auto& r : node.requests()) {
    n += (r.method == "POST" && r.path.starts_with("/v1/conversations/") && r.path.ends_with("/messages")) ? 1 : 0;
  }
  return n;
}

Bytes node_key_of(const testnode::TestNode& node, const std::string& user) {
  auto key = must(net::api_get_identity_pubkey(net::node_api_base(node.address()), user));
  if (!key) throw std::runtime_error("no key for " + user);
  return *key;
}

Bytes password_key(const testnode::TestNode& node, const std::string& user, const std::string& password) {
  return must(net::password_identity(net::node_api_base(node.address()), user, password)).public_key();
}

// The node's key of `user`, once the switch that fails its lookups (when set) is taken off.
Bytes node_key_of_after_faults(testnode::TestNode& node, bool lookups_fail, const std::string& user) {
  if (lookups_fail) node.fail_path("/v1/identity/pubkey", 0);
  return node_key_of(node, user);
}

AsyncResult<std::vector<session::FetchedMessage>> fetch_locked(session::SessionPtr s, Uuid conversation) {
  auto guard = co_await s->mls_lock.lock();
  auto fetching = session::fetch_new_messages(s, conversation);
  co_return co_await std::move(fetching);
}

// Waits until the sign-in's own requests are over, so the node's test switches meet the
// command under test only.
void wait_signed_in_quietly(const testnode::TestNode& node, const std::string& user) {
  ASSERT_TRUE(eventually([&] { return node.websocket_sessions_of(user) == 1; }, 10s));
  ASSERT_TRUE(eventually([&] { return requests_to(node, "POST", "/v1/key_packages") >= 5; }, 30s));
}

// Signs alice up with the password into `profile` and waits until her sign-in is quiet; her id.
Uuid sign_up_alice_quietly(Backend& alice, const testnode::TestNode& node, const fs::path& profile) {
  alice.send(command::SignInWithSecret{password_secret(kPassword), node.address(), profile.string(), "alice",
                                       std::nullopt});
  const Uuid id = alice.next_of<event::SignedIn>().user_id;
  wait_signed_in_quietly(node, "alice");
  return id;
}

// Every answer to ChangePassword is followed by the device list of this account.
void expect_device_list(Backend& backend) {
  auto devices = backend.next_of<event::Devices>();
  ASSERT_EQ(devices.devices.size(), 1u);
  EXPECT_EQ(devices.devices[0].id, devices.this_device);
}

TEST(BackendAccountChanges, ChangePasswordSwapsTheKeyAndNotesItInEveryConversation) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Executor exec{1, 2};
  auto carol = plain_session(exec, node.address(), "carol", dir.path() / "carol");
  Backend alice;
  alice.send(command::SignInWithSecret{password_secret(kPassword), node.address(), (dir.path() / "a").string(), "alice",
                                       std::nullopt});
  const Uuid alice_id = alice.next_of<event::SignedIn>().user_id;
  wait_signed_in_quietly(node, "alice");
  const Uuid conversation = must(session::start_group_conversation(carol, {"alice"}, true));
  alice.send(command::AcceptPendingInvites{});
  EXPECT_EQ(alice.next_of<event::InfoText>().text, i18n::tr("gui-backend-spawn-backend-6"));
  const Bytes first_key = node_key_of(node, "alice");

  struct Refusal {
    const char* current;
    const char* fresh;
    const char* want_id;
  };
  const Refusal refusals[] = {
      {"not-the-password", kNewPassword, "core-verify-current-secret-1"},
      {kPassword, kPassword, "core-change-password-1"},
  };
  for (const auto& r : refusals) {
    alice.send(command::ChangePassword{r.current, r.fresh});
    EXPECT_EQ(alice.next_of<event::PasswordChanged>().error, std::optional<std::string>(i18n::tr(r.want_id)))
        << r.want_id;
    expect_device_list(alice);
  }
  EXPECT_EQ(requests_to(node, "POST", "/v1/identity/change_key"), 0u);
  EXPECT_EQ(node_key_of(node, "alice"), first_key);

  const std::size_t challenges_before = challenges(node);
  alice.send(command::ChangePassword{kPassword, kNewPassword});
  EXPECT_EQ(alice.next_of<event::PasswordChanged>().error, std::nullopt);
  expect_device_list(alice);
  EXPECT_EQ(node_key_of(node, "alice"), password_key(node, "alice", kNewPassword));

  // Carol learns of the change in the conversation, as an ordinary message from Alice.
  auto fetched = must(fetch_locked(carol, conversation));
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].text, R"({"kind":"ravik.keychange.v1"})");
  EXPECT_EQ(fetched[0].sender_user_id, alice_id);

  // The token used for the change expired with the old key: the session signed in once with
  // the new key and goes on with that token, with no sign-in of its own after that.
  EXPECT_EQ(challenges(node), challenges_before + 1);
  alice.send(command::RefreshKeyPackages{});
  EXPECT_EQ(alice.next_of<event::InfoText>().text, i18n::tr("gui-backend-spawn-backend-4"));
  EXPECT_EQ(challenges(node), challenges_before + 1);

  // The profile keeps the new key, and the new password opens the account anywhere.
  ASSERT_TRUE(alice.close_and_wait(30s));
  Backend again;
  again.send(command::SignIn{node.address(), (dir.path() / "a").string(), "alice"});
  EXPECT_EQ(again.next_of<event::SignedIn>().user_id, alice_id);
  Backend elsewhere;
  elsewhere.send(command::SignInWithSecret{password_secret(kNewPassword), node.address(), (dir.path() / "a2").string(),
                                           "alice", std::nullopt});
  EXPECT_EQ(elsewhere.next_of<event::SignedIn>().user_id, alice_id);
}

TEST(BackendAccountChanges, ChangePasswordByRecoveryPhraseSignsInAgainOnceAfterARefusedToken) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Backend bob;
  bob.send(command::CreateAccount{node.address(), (dir.path() / "b").string(), "bob", std::nullopt});
  const std::string phrase = bob.next_of<event::Registered>().recovery_phrase;
  wait_signed_in_quietly(node, "bob");
  const Bytes first_key = node_key_of(node, "bob");

  // Refused twice: one re-login, one more attempt, and the second refusal is the answer.
  std::size_t challenges_before = challenges(node);
  node.refuse_next_tokens(2);
  bob.send(command::ChangePassword{phrase, kNewPassword});
  auto refused = bob.next_of<event::PasswordChanged>();
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_FALSE(refused.error->empty());
  expect_device_list(bob);
  EXPECT_EQ(requests_to(node, "POST", "/v1/identity/change_key"), 2u);
  EXPECT_EQ(challenges(node), challenges_before + 1);
  EXPECT_EQ(node_key_of(node, "bob"), first_key);

  // Refused once: the repeat after the re-login goes through, and a sign-in with the new key
  // follows it.
  challenges_before = challenges(node);
  node.refuse_next_tokens(1);
  bob.send(command::ChangePassword{phrase, kNewPassword});
  EXPECT_EQ(bob.next_of<event::PasswordChanged>().error, std::nullopt);
  expect_device_list(bob);
  EXPECT_EQ(requests_to(node, "POST", "/v1/identity/change_key"), 4u);
  EXPECT_EQ(challenges(node), challenges_before + 2);
  EXPECT_EQ(node_key_of(node, "bob"), password_key(node, "bob", kNewPassword));
  // No conversation, no note.
  EXPECT_EQ(message_posts(node), 0u);
}

// A key change the node took is kept however its answer went: with no token in it, lost on the
// way, or lost while the node could not be asked which key it holds. In each case the device
// signs in again from its profile, with the new key, and the new password opens the account.
TEST(BackendAccountChanges, AKeyChangeTheNodeTookIsKeptWhateverBecameOfItsAnswer) {
  struct Case {
    const char* name;
    testnode::TestNode::KeyChangeAnswer answer;
    bool lookup_fails;  // the node cannot be asked right after the lost answer
    bool reported_done;
  };
  const Case cases[] = {
      {"no token", testnode::TestNode::KeyChangeAnswer::kEmpty, false, true},
      {"lost answer", testnode::TestNode::KeyChangeAnswer::kStoreThenDrop, false, true},
      {"lost answer, node not asked", testnode::TestNode::KeyChangeAnswer::kStoreThenDrop, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testnode::TestNode node;
    ravik::testing::TempDir dir;
    const fs::path profile = dir.path() / "a";
    Uuid alice_id;
    {
      Backend alice;
      alice_id = sign_up_alice_quietly(alice, node, profile);
      node.answer_key_changes(c.answer);
      if (c.lookup_fails) node.fail_path("/v1/identity/pubkey", 100);
      alice.send(command::ChangePassword{kPassword, kNewPassword});
      auto changed = alice.next_of<event::PasswordChanged>();
      EXPECT_EQ(changed.error.has_value(), !c.reported_done) << changed.error.value_or("");
      EXPECT_EQ(node_key_of_after_faults(node, c.lookup_fails, "alice"), password_key(node, "alice", kNewPassword));
      if (c.reported_done) {
        // The session itself goes on with the new key.
        alice.send(command::RefreshKeyPackages{});
        EXPECT_EQ(alice.next_of<event::InfoText>().text, i18n::tr("gui-backend-spawn-backend-4"));
      }
      ASSERT_TRUE(alice.close_and_wait(30s));
    }
    Backend again;
    again.send(command::SignIn{node.address(), profile.string(), "alice"});
    EXPECT_EQ(again.next_of<event::SignedIn>().user_id, alice_id);
    Backend elsewhere;
    elsewhere.send(command::SignInWithSecret{password_secret(kNewPassword), node.address(),
                                             (dir.path() / "a2").string(), "alice", std::nullopt});
    EXPECT_EQ(elsewhere.next_of<event::SignedIn>().user_id, alice_id);
  }
}

// A key change the node refused lets the kept new key go: the next sign-in uses the old one.
TEST(BackendAccountChanges, ARefusedKeyChangeLeavesTheOldKeyInUse) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  const fs::path profile = dir.path() / "a";
  Uuid alice_id;
  {
    Backend alice;
    alice_id = sign_up_alice_quietly(alice, node, profile);
    node.fail_request("POST", "/v1/identity/change_key", 1, 503);
    alice.send(command::ChangePassword{kPassword, kNewPassword});
    EXPECT_TRUE(alice.next_of<event::PasswordChanged>().error.has_value());
    ASSERT_TRUE(alice.close_and_wait(30s));
  }
  EXPECT_EQ(node_key_of(node, "alice"), password_key(node, "alice", kPassword));
  Backend again;
  again.send(command::SignIn{node.address(), profile.string(), "alice"});
  EXPECT_EQ(again.next_of<event::SignedIn>().user_id, alice_id);
}

TEST(BackendAccountChanges, DeleteAccountNeedsTheSecretThenSignsOut) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Backend dora;
  dora.send(command::SignInWithSecret{password_secret(kPassword), node.address(), (dir.path() / "d").string(), "dora",
                                      std::nullopt});
  dora.next_of<event::SignedIn>();
  wait_signed_in_quietly(node, "dora");

  dora.send(command::DeleteAccount{"not-the-password"});
  EXPECT_EQ(dora.next_of<event::AccountDeleted>().error,
            std::optional<std::string>(i18n::tr("core-verify-current-secret-1")));
  EXPECT_EQ(requests_to(node, "POST", "/v1/account/delete"), 0u);
  // Still signed in.
  dora.send(command::CheckUserExists{"dora"});
  EXPECT_TRUE(dora.next_of<event::UserExists>().exists);

  // A refused token costs one re-login and one repeat.
  const std::size_t challenges_before = challenges(node);
  node.refuse_next_tokens(1);
  dora.send(command::DeleteAccount{kPassword});
  EXPECT_EQ(dora.next_of<event::AccountDeleted>().error, std::nullopt);
  EXPECT_EQ(requests_to(node, "POST", "/v1/account/delete"), 2u);
  EXPECT_EQ(challenges(node), challenges_before + 1);
  EXPECT_EQ(node.user_id_of("dora"), std::nullopt);

  // Signed out: the account commands send nothing, the node description still comes.
  dora.send(command::CheckUserExists{"dora"});
  dora.send(command::ChangePassword{kPassword, kNewPassword});
  dora.send(command::DeleteAccount{kPassword});
  dora.send(command::FetchNodeInfo{node.address()});
  EXPECT_TRUE(std::holds_alternative<event::NodeInfoLoaded>(dora.next()));
  EXPECT_EQ(requests_to(node, "POST", "/v1/account/delete"), 2u);
}

TEST(BackendAccountChanges, DeleteAccountEndsTheSessionsWorkAndRemovesTheProfile) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  BackendOptions options = quick_options();
  // A listener left running would be back within a few of these.
  options.listen.after_error = 50ms;
  Backend dora(options);
  const fs::path profile = dir.path() / "d";
  dora.send(command::SignInWithSecret{password_secret(kPassword), node.address(), profile.string(), "dora",
                                      std::nullopt});
  dora.next_of<event::SignedIn>();
  wait_signed_in_quietly(node, "dora");
  ASSERT_TRUE(fs::exists(profile / store::kStoreFileName));

  dora.send(command::DeleteAccount{kPassword});
  EXPECT_EQ(dora.next_of<event::AccountDeleted>().error, std::nullopt);
  // Gone by the time the interface hears of it, so it has nothing left to remove.
  EXPECT_FALSE(fs::exists(profile));
  ASSERT_TRUE(eventually([&] { return node.websocket_sessions() == 0; }, 10s));

  const std::size_t seen = node.requests().size();
  // Whatever of the old session still listened would connect again now.
  node.drop_websockets();
  EXPECT_FALSE(eventually([&] { return node.requests().size() > seen; }, 10s));
  EXPECT_EQ(node.websocket_sessions(), 0u);
}

}  // namespace account_changes_test
}  // namespace ravik::backend::testing
