/*
 * Tests how a backend registers, signs in and fails to do so, with a password, a recovery phrase
 * or an existing profile folder. It then covers the name lookups that a signed-in account can
 * make. Commands that should stay silent are followed by one that does answer: if that answer is
 * the first event to arrive, the earlier ones produced nothing. Results are also checked against
 * the node's request counts and the files left on disk.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "backend_support.h"
#include "common/username.h"
#include "core/wire/node_records.h"
#include "i18n/i18n.h"
#include "testnode/node_admin.h"

namespace ravik::backend::testing {
namespace sign_in_test {

// Splits at whitespace of any length, so repeated or trailing spaces do not add words.
std::size_t word_count(const std::string& text) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

LoginSecret password(std::string text) { return LoginSecret{LoginSecret::Kind::kPassword, std::move(text)}; }
LoginSecret phrase(std::string text) { return LoginSecret{LoginSecret::Kind::kRecoveryPhrase, std::move(text)}; }

TEST(BackendSignIn, TwoAccountsSignUpAndSignInAgainFromTheirProfiles) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  // Spaces around the address and a slash at its end, as a user might type them. The node must
  // still be reached, and the event returns the typed text unchanged.
  const std::string typed_address = "  " + node.address() + "/ ";
  Uuid alice_id;
  Uuid bob_id;
  std::string bob_phrase;
  {
    // The first block creates the accounts and ends with both backends destroyed. The second can
    // therefore rely only on the profile folders and on the saved recovery phrase.
    Backend alice;
    alice.send(command::FetchNodeInfo{typed_address});
    auto info = alice.next_of<event::NodeInfoLoaded>();
    EXPECT_EQ(info.node_address, typed_address);
    ASSERT_TRUE(info.info.has_value());
    EXPECT_EQ(info.info->server_name, node.server_name());

    // A name the node does not know, with a password, registers.
    alice.send(command::SignInWithSecret{password("alice-password-1"), node.address(), (dir.path() / "a").string(),
                                         " Alice ", std::nullopt});
    auto signed_in = alice.next_of<event::SignedIn>();
    // The typed " Alice " is registered as "alice": the spaces are dropped and the capital letter
    // is lowered.
    EXPECT_EQ(signed_in.username, "alice");
    EXPECT_EQ(signed_in.own_address, "alice@" + node.server_name());
    EXPECT_TRUE(signed_in.conversations.empty());
    alice_id = signed_in.user_id;
    EXPECT_EQ(node.user_id_of("alice"), alice_id.to_string());
    auto own_name = alice.next_of<event::OwnDisplayName>();
    // The event arrives although no display name was ever set; the missing name is reported as an
    // absent value.
    EXPECT_FALSE(own_name.name.has_value());

    Backend bob;
    bob.send(command::CreateAccount{node.address(), (dir.path() / "b").string(), "bob", std::nullopt});
    auto registered = bob.next_of<event::Registered>();
    EXPECT_EQ(registered.username, "bob");
    EXPECT_EQ(word_count(registered.recovery_phrase), 24u);
    bob_id = registered.user_id;
    bob_phrase = registered.recovery_phrase;
    // A new account is not asked for its display name.
    auto servers = bob.next_of<event::Servers>();
    EXPECT_TRUE(servers.servers.empty());
    for (const auto& e : bob.pending()) EXPECT_FALSE(std::holds_alternative<event::OwnDisplayName>(e));
    // Both topped up their key packages after signing in.
    ASSERT_TRUE(eventually([&] { return requests_to(node, "POST", "/v1/key_packages") >= 10; }, 30s));
  }
  {
    Backend alice;
    alice.send(command::SignIn{node.address(), (dir.path() / "a").string(), "alice"});
    EXPECT_EQ(alice.next_of<event::SignedIn>().user_id, alice_id);
    Backend bob;
    bob.send(command::SignIn{node.address(), (dir.path() / "b").string(), "bob"});
    EXPECT_EQ(bob.next_of<event::SignedIn>().user_id, bob_id);
    // The recovery phrase opens the same account from a new profile.
    Backend bob_again;
    bob_again.send(command::SignInWithSecret{phrase(bob_phrase), node.address(), (dir.path() / "b2").string(),
                                             "bob", std::nullopt});
    EXPECT_EQ(bob_again.next_of<event::SignedIn>().user_id, bob_id);
  }
}

TEST(BackendSignIn, EachFailedSignInGivesItsEvent) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Backend backend;
  // The name is still unknown to the node, so this password registers it. The wrong password below
  // then meets a name that is taken.
  backend.send(command::SignInWithSecret{password("right-password-1"), node.address(), (dir.path() / "a").string(),
                                         "alice", std::nullopt});
  backend.next_of<event::SignedIn>();

  // A wrong password derives another key, which the node refuses for the taken name.
  Backend other;
  other.send(command::SignInWithSecret{password("wrong-password-2"), node.address(), (dir.path() / "w").string(),
                                       "alice", std::nullopt});
  // Uses next and not next_of: the rejection has to be the very first event, with nothing before
  // it.
  EXPECT_TRUE(std::holds_alternative<event::SignInRejected>(other.next()));

  testnode::set_registration_mode(node, "invite");
  other.send(command::CreateAccount{node.address(), (dir.path() / "i").string(), "dave", std::nullopt});
  auto by_invite = other.next_of<event::SignInFailed>();
  EXPECT_EQ(by_invite.text, i18n::tr("core-check-status-5"));
  // Opens registration again, so that the failures that follow have their own cause and not this
  // one.
  testnode::set_registration_mode(node, "open");

  // Arms the refusal for one request only. The version and the link given here must both turn up
  // in the text that the user sees.
  node.refuse_old_client_next(1, "9.0.0", "https://ravik.example/get");
  other.send(command::SignIn{node.address(), (dir.path() / "v").string(), "erin"});
  auto outdated = other.next_of<event::SignInFailed>();
  EXPECT_EQ(outdated.text, i18n::format_message(i18n::current_language(), "core-check-status-1",
                                                {{"field", "9.0.0"}, {"field2", "https://ravik.example/get"}}));

  // Starting a node and destroying it again yields a well-formed address where no node answers any
  // more. The wording of that failure is not fixed, so the text is only required not to be empty.
  std::string down_address;
  {
    testnode::TestNode gone;
    down_address = gone.address();
  }
  other.send(command::SignIn{down_address, (dir.path() / "d").string(), "frank"});
  EXPECT_FALSE(other.next_of<event::SignInFailed>().text.empty());

  // A broken name rule fails before the profile is made.
  other.send(command::CreateAccount{node.address(), (dir.path() / "bad").string(), "a", std::nullopt});
  EXPECT_FALSE(other.next_of<event::SignInFailed>().text.empty());
  EXPECT_FALSE(fs::exists(dir.path() / "bad"));
  // None of the failures signed the backend in: account commands stay silent.
  other.send(command::RefreshKeyPackages{});
  other.send(command::FetchNodeInfo{node.address()});
  EXPECT_TRUE(std::holds_alternative<event::NodeInfoLoaded>(other.next()));
}

// A profile exists only once a sign-in or an account creation has succeeded: each failed first
// attempt leaves no store behind, and a failure in a profile that signed in before keeps it.
TEST(BackendSignIn, AFailedFirstSignInLeavesNoProfile) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Backend backend;
  backend.send(command::SignInWithSecret{password("right-password-1"), node.address(), (dir.path() / "a").string(),
                                         "alice", std::nullopt});
  backend.next_of<event::SignedIn>();
  std::string down_address;
  {
    testnode::TestNode gone;
    down_address = gone.address();
  }
  const fs::path wrong = dir.path() / "wrong";
  const fs::path made = dir.path() / "made-before";
  // Prepares a folder that exists before the attempt, in contrast to "wrong", which the attempt
  // itself would have to create.
  fs::create_directories(made);
  Backend other;
  other.send(command::SignInWithSecret{password("wrong-password-2"), node.address(), wrong.string(), "alice",
                                       std::nullopt});
  EXPECT_TRUE(std::holds_alternative<event::SignInRejected>(other.next()));
  EXPECT_FALSE(fs::exists(wrong));
  // A folder that was there before stays; only the store of the attempt goes.
  other.send(command::SignInWithSecret{password("wrong-password-3"), node.address(), made.string(), "alice",
                                       std::nullopt});
  EXPECT_TRUE(std::holds_alternative<event::SignInRejected>(other.next()));
  EXPECT_TRUE(fs::exists(made));
  // The folder alone would not show that the attempt was undone; the store file inside it has to
  // be gone as well.
  EXPECT_FALSE(fs::exists(made / "store.sqlite"));
  other.send(command::SignIn{down_address, (dir.path() / "down").string(), "frank"});
  other.next_of<event::SignInFailed>();
  EXPECT_FALSE(fs::exists(dir.path() / "down"));

  // The right password from the same folder then signs in and keeps its profile.
  other.send(command::SignInWithSecret{password("right-password-1"), node.address(), wrong.string(), "alice",
                                       std::nullopt});
  other.next_of<event::SignedIn>();
  EXPECT_TRUE(fs::exists(wrong / "store.sqlite"));
}

// Sends the same kinds of command before and after an account exists. Signed out, four of them
// must give no event at all; signed in, the refresh, the invites and the user lookup each get
// their reply.
TEST(BackendSignIn, SignedOutCommandsSendNothingAndSignedInOnesAreAnswered) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Backend backend;
  backend.send(command::RefreshKeyPackages{});
  backend.send(command::AcceptPendingInvites{});
  backend.send(command::CheckUserExists{"bob"});
  backend.send(command::SendText{std::nullopt, "hi", Uuid{}, false});
  // Serves as the marker behind the four silent commands. No node answers at this address, so the
  // event comes without node info, but it still comes.
  backend.send(command::FetchNodeInfo{"http://127.0.0.1:1"});
  auto first = backend.next();
  ASSERT_TRUE(std::holds_alternative<event::NodeInfoLoaded>(first));
  EXPECT_FALSE(std::get<event::NodeInfoLoaded>(first).info.has_value());

  backend.send(command::CreateAccount{node.address(), (dir.path() / "a").string(), "alice", std::nullopt});
  backend.next_of<event::Registered>();
  backend.send(command::RefreshKeyPackages{});
  EXPECT_EQ(backend.next_of<event::InfoText>().text, i18n::tr("gui-backend-spawn-backend-4"));
  backend.send(command::AcceptPendingInvites{});
  EXPECT_EQ(backend.next_of<event::InfoText>().text, i18n::tr("gui-backend-spawn-backend-5"));
  backend.send(command::CheckUserExists{"@alice"});
  auto self = backend.next_of<event::UserExists>();
  // The typed form with its "@" is returned as it was, although the lookup itself finds the
  // account "alice".
  EXPECT_EQ(self.username, "@alice");
  EXPECT_TRUE(self.exists);
  backend.send(command::CheckUserExists{"nobody"});
  EXPECT_FALSE(backend.next_of<event::UserExists>().exists);
  backend.send(command::CheckUserExists{"bob@other.example"});
  auto foreign = backend.next_of<event::UserExists>();
  EXPECT_FALSE(foreign.exists);
  // The two requests are those for "@alice" and "nobody".
  EXPECT_EQ(requests_to(node, "GET", "/v1/identity/exists"), 2u);  // the foreign name asks nothing
}

TEST(BackendSignIn, SafetyNumberOfAKnownAndAnUnknownUser) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  // Declared before the session that is built on it, so it is destroyed after that session.
  Executor exec{1, 2};
  // Bob needs to exist on the node but sends no commands here, so a plain session takes the place
  // of a second backend.
  auto bob = plain_session(exec, node.address(), "bob", dir.path() / "bob");
  Backend backend;
  backend.send(command::CreateAccount{node.address(), (dir.path() / "a").string(), "alice", std::nullopt});
  backend.next_of<event::Registered>();
  backend.send(command::RequestSafetyNumber{"Bob"});
  auto known = backend.next_of<event::SafetyNumber>();
  // The name comes back as typed, with its capital, while the number belongs to the account "bob".
  EXPECT_EQ(known.username, "Bob");
  ASSERT_TRUE(known.number.has_value());
  EXPECT_EQ(known.number->size(), 60u);
  backend.send(command::RequestSafetyNumber{"carol"});
  auto unknown = backend.next_of<event::SafetyNumber>();
  // An unknown local name still gets a SafetyNumber event, only without a number. A name on
  // another server is answered with an error text instead.
  EXPECT_FALSE(unknown.number.has_value());
  backend.send(command::RequestSafetyNumber{"bob@elsewhere.example"});
  EXPECT_FALSE(backend.next_of<event::ErrorText>().text.empty());
}

// Runs each broken name through the lookup, the safety number and the block command. All three
// must report the same rule, and none may send its request.
TEST(BackendSignIn, NamesAgainstTheRulesAreRefusedWithTheRuleBeforeTheNodeIsAsked) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Backend backend;
  backend.send(command::CreateAccount{node.address(), (dir.path() / "a").string(), "alice", std::nullopt});
  backend.next_of<event::Registered>();
  struct Case {
    std::string typed;
    common::UsernameError rule;
  };
  // Each name breaks one rule. "@ab" has three characters but is too short, because the "@" does
  // not count; "bob", also three long, is accepted elsewhere. "Admin" shows that the forbidden
  // names are matched regardless of capitals.
  const std::vector<Case> cases = {
      {"@ab", common::UsernameError::TooShort},
      {"bob smith", common::UsernameError::BadChar},
      {"bob..smith", common::UsernameError::DoubleSeparator},
      {"Admin", common::UsernameError::Forbidden},
  };
  // The counts start from what creating the account may already have requested, so only the loop
  // below is measured.
  const std::size_t exists_asked = requests_to(node, "GET", "/v1/identity/exists");
  const std::size_t keys_asked = requests_to(node, "GET", "/v1/identity/pubkey");
  const std::size_t blocks_posted = requests_to(node, "POST", "/v1/blocks");
  for (const Case& c : cases) {
    const std::string rule = common::message(c.rule);
    backend.send(command::CheckUserExists{c.typed});
    EXPECT_EQ(backend.next_of<event::ErrorText>().text, rule) << c.typed;
    // The lookup gives two events for a broken name: the rule, and then a negative answer under
    // the typed name. Both are read before the next command, which must start with an empty queue.
    auto checked = backend.next_of<event::UserExists>();
    EXPECT_EQ(checked.username, c.typed);
    EXPECT_FALSE(checked.exists);
    backend.send(command::RequestSafetyNumber{c.typed});
    EXPECT_EQ(backend.next_of<event::ErrorText>().text, rule) << c.typed;
    backend.send(command::BlockUser{c.typed});
    // The block command wraps the rule in a message of its own, so the expected text is built by
    // putting the rule into that message.
    EXPECT_EQ(backend.next_of<event::ErrorText>().text,
              i18n::format_message(i18n::current_language(), "gui-backend-after-block-change-1", {{"e", rule}}))
        << c.typed;
  }
  // Four names with three commands each make twelve refusals, and none of the three counts may
  // have moved.
  EXPECT_EQ(requests_to(node, "GET", "/v1/identity/exists"), exists_asked);
  EXPECT_EQ(requests_to(node, "GET", "/v1/identity/pubkey"), keys_asked);
  EXPECT_EQ(requests_to(node, "POST", "/v1/blocks"), blocks_posted);
}

}  // namespace sign_in_test
}  // namespace ravik::backend::testing
