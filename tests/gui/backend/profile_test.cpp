// The account's own settings and the small conversation state the node keeps in the clear,
// through two backends in one conversation: pins, typing and presence, notification levels,
// do-not-disturb, display names and the block list.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gui/backend/profile.h"
#include "message_support.h"

namespace ravik::backend::testing {
namespace profile_test {

// Gives the body of the latest request with exactly this method and path, as later matches
// overwrite earlier ones. Nothing is returned when there was no such request, which differs from a
// request with an empty body.
std::optional<std::string> last_body(const testnode::TestNode& node, std::string_view method, std::string_view path) {
  std::optional<std::string> body;
  for (const auto& r : node.requests()) {
    if (r.method == method && r.path == path) body = std::string(r.body.begin(), r.body.end());
  }
  return body;
}

// Two signed-in backends share one node and one conversation. A test acts through one of them,
// then looks at its events, at the node's recorded requests, or at what the other backend is told
// when it asks.
class ProfileTest : public ::testing::Test {
 protected:
  // Both accounts must exist before the conversation is started, because it is opened by Bob's
  // username.
  void SetUp() override {
    alice_id_ = sign_up(alice_, node_, dir_.path() / "alice", "alice").user_id;
    bob_id_ = sign_up(bob_, node_, dir_.path() / "bob", "bob").user_id;
    conversation_ = start_between(alice_, bob_, "bob");
  }

  EnglishTexts english_;
  testnode::TestNode node_;
  ravik::testing::TempDir dir_;
  // Members are destroyed in reverse order, so both backends go before the directory and the node
  // they use. Keep them declared after those two.
  Backend alice_;
  Backend bob_;
  Uuid alice_id_;
  Uuid bob_id_;
  Uuid conversation_;
};

TEST_F(ProfileTest, APinReachesTheOtherMemberAndAnUnpinClearsIt) {
  bob_.send(command::FetchPinnedMessage{conversation_});
  // A conversation without a pin still gets an answer, an event with no message id.
  EXPECT_EQ(bob_.next_of<event::PinnedMessage>().message_id, std::nullopt);

  alice_.send(command::PinMessage{conversation_, 42});
  auto pinned = alice_.next_of<event::PinnedMessage>();
  // The test sends no message 42; the id is only carried to the node and back.
  EXPECT_EQ(pinned.message_id, 42);
  EXPECT_EQ(pinned.conversation_id, conversation_);
  EXPECT_EQ(last_body(node_, "PUT", "/v1/conversations/" + conversation_.to_string() + "/pinned_message"),
            R"({"message_id":42})");
  // Bob asks explicitly, so the value he gets has made the way through the node and does not come
  // from Alice's backend.
  bob_.send(command::FetchPinnedMessage{conversation_});
  EXPECT_EQ(bob_.next_of<event::PinnedMessage>().message_id, 42);

  alice_.send(command::UnpinMessage{conversation_});
  EXPECT_EQ(alice_.next_of<event::PinnedMessage>().message_id, std::nullopt);
  bob_.send(command::FetchPinnedMessage{conversation_});
  EXPECT_EQ(bob_.next_of<event::PinnedMessage>().message_id, std::nullopt);
}

// The conversation id is random and unknown to the node. The refusal must produce an error and no
// pin event, or the window would show a pin that does not exist.
TEST_F(ProfileTest, APinTheNodeRefusesIsShownAsAnError) {
  const Uuid stranger = crypto::random_uuid_v4();
  alice_.send(command::PinMessage{stranger, 1});
  alice_.next_of<event::ErrorText>();
  for (const auto& e : events_until_settled(alice_)) EXPECT_FALSE(std::holds_alternative<event::PinnedMessage>(e));
}

TEST_F(ProfileTest, TypingReachesTheOtherMemberWithoutAnEventForTheTypist) {
  alice_.send(command::SendTyping{conversation_});
  // Waiting until Alice's backend is quiet also makes sure the notice has been handled before Bob
  // asks for it.
  for (const auto& e : events_until_settled(alice_)) {
    EXPECT_FALSE(std::holds_alternative<event::TypingUsers>(e));
    EXPECT_FALSE(std::holds_alternative<event::ErrorText>(e));
  }
  EXPECT_EQ(requests_to(node_, "POST", "/v1/conversations/" + conversation_.to_string() + "/typing"), 1u);

  // One command yields two events, the typing list and then the presence list.
  bob_.send(command::FetchTyping{conversation_});
  auto typing = bob_.next_of<event::TypingUsers>();
  EXPECT_EQ(typing.conversation_id, conversation_);
  EXPECT_EQ(typing.user_ids, std::vector<Uuid>{alice_id_});
  auto present = bob_.next_of<event::Presence>();
  EXPECT_EQ(present.conversation_id, conversation_);
  // The asker is not among them: a direct conversation is "online" only while the peer is.
  EXPECT_EQ(present.user_ids, std::vector<Uuid>{alice_id_});
}

// Checks the notice in three steps: present after typing, gone once the message is sent, present
// again after a new notice.
TEST_F(ProfileTest, TypingEndsWithTheMessageItWasFor) {
  alice_.send(command::SendTyping{conversation_});
  // The notice has to be dealt with before Bob asks, or his answer could come from before it.
  events_until_settled(alice_);
  bob_.send(command::FetchTyping{conversation_});
  EXPECT_EQ(bob_.next_of<event::TypingUsers>().user_ids, std::vector<Uuid>{alice_id_});
  alice_.send(command::SendText{std::nullopt, "typed", conversation_, false});
  alice_.next_of<event::NewMessages>();
  bob_.send(command::FetchTyping{conversation_});
  EXPECT_TRUE(bob_.next_of<event::TypingUsers>().user_ids.empty());
  // A new notice after the message counts again.
  alice_.send(command::SendTyping{conversation_});
  events_until_settled(alice_);
  bob_.send(command::FetchTyping{conversation_});
  EXPECT_EQ(bob_.next_of<event::TypingUsers>().user_ids, std::vector<Uuid>{alice_id_});
}

TEST_F(ProfileTest, APeerWhoSignedOutIsNoLongerOnline) {
  // Held in an optional so that `reset()` can destroy this backend in the middle of the test,
  // which stands for signing out.
  std::optional<Backend> carol;
  carol.emplace();
  const Uuid carol_id = sign_up(*carol, node_, dir_.path() / "carol", "carol").user_id;
  const Uuid with_carol = start_between(bob_, *carol, "carol");
  // Presence follows the open websocket, which connects some time after sign-up. Asking sooner
  // could find Carol offline.
  ASSERT_TRUE(eventually([&] { return node_.websocket_sessions_of("carol") > 0; }, 30s));
  bob_.send(command::FetchTyping{with_carol});
  EXPECT_EQ(bob_.next_of<event::Presence>().user_ids, std::vector<Uuid>{carol_id});
  carol.reset();
  // The node notices the closed connection with a delay as well, so the second question waits for
  // its session count to reach 0.
  ASSERT_TRUE(eventually([&] { return node_.websocket_sessions_of("carol") == 0; }, 30s));
  bob_.send(command::FetchTyping{with_carol});
  EXPECT_TRUE(bob_.next_of<event::Presence>().user_ids.empty());
}

// The two lists are asked for separately. A failing typing request yields neither a typing event
// nor an error text, and the presence answer still arrives.
TEST_F(ProfileTest, PresenceIsAskedEvenWhenTheTypingListFails) {
  node_.fail_path("/v1/conversations/" + conversation_.to_string() + "/typing", 1, 500);
  bob_.send(command::FetchTyping{conversation_});
  bob_.next_of<event::Presence>();
  for (const auto& e : events_until_settled(bob_)) {
    EXPECT_FALSE(std::holds_alternative<event::TypingUsers>(e));
    EXPECT_FALSE(std::holds_alternative<event::ErrorText>(e));
  }
}

// Sets a level and a do-not-disturb time for Alice, then refreshes Bob, who is in the same
// conversation. Values kept per conversation instead of per account would show up on his side.
TEST_F(ProfileTest, NotificationLevelsAndDoNotDisturbAreTheAccountsOwn) {
  alice_.send(command::SetNotificationLevel{"mentions", conversation_});
  auto levels = alice_.next_of<event::NotificationLevels>();
  ASSERT_EQ(levels.levels.size(), 1u);
  EXPECT_EQ(levels.levels.at(conversation_), "mentions");

  alice_.send(command::SetDoNotDisturb{"2030-01-02T03:04:05Z"});
  EXPECT_EQ(alice_.next_of<event::DoNotDisturb>().until, "2030-01-02T03:04:05Z");

  // Bob's account has neither.
  bob_.send(command::Refresh{});
  EXPECT_TRUE(bob_.next_of<event::NotificationLevels>().levels.empty());
  EXPECT_EQ(bob_.next_of<event::DoNotDisturb>().until, std::nullopt);

  alice_.send(command::SetDoNotDisturb{std::nullopt});
  EXPECT_EQ(alice_.next_of<event::DoNotDisturb>().until, std::nullopt);
  // Switching it off sends an explicit null; the field is not left out.
  EXPECT_EQ(last_body(node_, "PUT", "/v1/account/dnd"), R"({"until":null})");
}

TEST_F(ProfileTest, RefusedSettingsAreShownWithTheirCatalogueTexts) {
  // The failure has to be set up before the command is sent, since the request may go out at once.
  node_.fail_path("/v1/conversations/" + conversation_.to_string() + "/notifications", 1, 500);
  alice_.send(command::SetNotificationLevel{"none", conversation_});
  // Only the beginning is compared; what follows the colon describes the particular failure.
  EXPECT_TRUE(alice_.next_of<event::ErrorText>().text.starts_with("could not switch notifications: "));
  node_.fail_path("/v1/account/dnd", 1, 500);
  alice_.send(command::SetDoNotDisturb{"2030-01-02T03:04:05Z"});
  EXPECT_TRUE(alice_.next_of<event::ErrorText>().text.starts_with("could not switch “do not disturb”: "));
}

TEST_F(ProfileTest, ADisplayNameIsCheckedStoredAndShownInLabels) {
  alice_.send(command::SetDisplayName{"  Alice   Liddell "});
  auto own = alice_.next_of<event::OwnDisplayName>();
  // Blanks at the ends are removed and inner runs shrink to one.
  EXPECT_EQ(own.name, "Alice Liddell");
  // The request carries the text as typed, so the tidied form must not be expected in the body.
  EXPECT_EQ(last_body(node_, "PUT", "/v1/users/display_name"), R"({"display_name":"  Alice   Liddell "})");
  auto names = alice_.next_of<event::DisplayNames>();
  EXPECT_EQ(names.names.at(alice_id_), "Alice Liddell");

  // A label may join several usernames with commas. Bob has no display name and keeps his username
  // inside the joined label, while the label "carol" is missing from the answer because no name
  // was found for it.
  bob_.send(command::FetchDisplayNames{{"bob, alice", "alice", "carol"}});
  auto labels = bob_.next_of<event::UsernameDisplayNames>();
  EXPECT_EQ(labels.names, (std::map<std::string, std::string>{{"bob, alice", "bob, Alice Liddell"},
                                                              {"alice", "Alice Liddell"}}));
  // The three labels contain bob, alice, alice and carol. They are asked for in one request,
  // sorted and without the repeat.
  auto asked = nlohmann::json::parse(*last_body(node_, "POST", "/v1/users/display_names"));
  EXPECT_EQ(asked["usernames"], nlohmann::json({"alice", "bob", "carol"}));

  // Cleared: the node keeps no name, and the own entry leaves the cache.
  alice_.send(command::SetDisplayName{""});
  EXPECT_EQ(alice_.next_of<event::OwnDisplayName>().name, std::nullopt);
  EXPECT_FALSE(alice_.next_of<event::DisplayNames>().names.contains(alice_id_));
}

// Every refused name must give its own error text, and the request count afterwards shows that the
// check happens before anything is sent.
TEST_F(ProfileTest, ARefusedDisplayNameNeverReachesTheNode) {
  struct Case {
    std::string name;
    std::string error;
  };
  // The first name is one letter over the limit of 32. The second hides a zero-width space, which
  // is invisible on screen but refused with the same text as a control character.
  const std::vector<Case> cases = {
      {std::string(33, 'a'), "A display name is no longer than 32 characters"},
      {"Al\u200Bice", "A display name can't contain control characters"},
      {"tab\tinside\x01", "A display name can't contain control characters"},
  };
  for (const auto& c : cases) {
    alice_.send(command::SetDisplayName{c.name});
    EXPECT_EQ(alice_.next_of<event::ErrorText>().text, c.error) << c.name;
  }
  EXPECT_EQ(requests_to(node_, "PUT", "/v1/users/display_name"), 0u);

  std::string two_byte_letters;
  // Each of these letters takes two bytes in UTF-8, so the name is 32 characters but 64 bytes
  // long. It is accepted, which shows that the limit counts characters.
  for (int i = 0; i < 32; ++i) two_byte_letters += "ж";
  alice_.send(command::SetDisplayName{two_byte_letters});
  EXPECT_EQ(alice_.next_of<event::OwnDisplayName>().name, two_byte_letters);
}

// An empty request is still answered, so a caller waiting for the event is not left hanging, but
// the node is not contacted.
TEST_F(ProfileTest, NoLabelsAskNothing) {
  bob_.send(command::FetchDisplayNames{{}});
  EXPECT_TRUE(bob_.next_of<event::UsernameDisplayNames>().names.empty());
  EXPECT_EQ(requests_to(node_, "POST", "/v1/users/display_names"), 0u);
}

// Follows one message through a block and its removal. Both changes clear the shown messages and
// replay the history, and the block list decides what the replay contains.
TEST_F(ProfileTest, ABlockedUsersMessagesAreNotShownAndUnblockingRestoresThem) {
  alice_.send(command::SendText{std::nullopt, "a message bob will block", conversation_, false});
  alice_.next_of<event::NewMessages>();
  bob_.send(command::Refresh{});
  auto arrived = bob_.next_of<event::NewMessages>();
  ASSERT_EQ(arrived.messages.size(), 1u);
  bob_.send(command::SendText{std::nullopt, "bob's own words", conversation_, false});
  bob_.next_of<event::NewMessages>();

  // The leading @ is accepted as typed and dropped before the name is sent.
  bob_.send(command::BlockUser{"@alice"});
  auto blocked = bob_.next_of<event::BlockedUsers>();
  EXPECT_EQ(blocked.users, (std::vector<wire::BlockedUser>{{alice_id_, "alice"}}));
  EXPECT_EQ(last_body(node_, "POST", "/v1/blocks"), R"({"username":"alice"})");
  // The clearing comes before the replay; the other way round the replayed messages would be
  // wiped.
  bob_.next_of<event::MessagesCleared>();
  // Bob's own message is replayed; Alice's is not.
  bool replayed = false;
  // The flag matters: without any history event the check on the texts would pass without having
  // looked at anything.
  for (const auto& e : events_until_settled(bob_)) {
    if (const auto* shown = std::get_if<event::HistoryMessages>(&e)) {
      replayed = true;
      for (const auto& m : shown->messages) EXPECT_NE(m.text, "a message bob will block");
    }
  }
  EXPECT_TRUE(replayed);

  // A message of a blocked user fetched later is dropped too.
  alice_.send(command::SendText{std::nullopt, "sent while blocked", conversation_, false});
  // Waits until Alice's message has been sent, so that Bob's refresh has something to drop.
  alice_.next_of<event::NewMessages>();
  bob_.send(command::Refresh{});
  for (const auto& e : events_until_settled(bob_)) EXPECT_FALSE(std::holds_alternative<event::NewMessages>(e));

  // Unblocking takes the user id, whereas blocking took a username.
  bob_.send(command::UnblockUser{alice_id_});
  EXPECT_TRUE(bob_.next_of<event::BlockedUsers>().users.empty());
  bob_.next_of<event::MessagesCleared>();
  bool restored = false;
  for (const auto& e : events_until_settled(bob_)) {
    if (const auto* shown = std::get_if<event::HistoryMessages>(&e)) {
      // One match in any of the replayed events is enough. The message from before the block must
      // come back, so blocking hid it without deleting it.
      for (const auto& m : shown->messages) restored = restored || m.text == "a message bob will block";
    }
  }
  EXPECT_TRUE(restored);

  bob_.send(command::FetchBlockedUsers{});
  EXPECT_TRUE(bob_.next_of<event::BlockedUsers>().users.empty());
}

// A name with a host part belongs to another node. The command fails before any request, and
// neither the block list nor the shown messages change.
TEST_F(ProfileTest, ABlockOfAnotherNodesUserSendsNothing) {
  bob_.send(command::BlockUser{"carol@elsewhere.example"});
  auto failed = bob_.next_of<event::ErrorText>();
  EXPECT_TRUE(failed.text.starts_with("failed: ")) << failed.text;
  for (const auto& e : events_until_settled(bob_)) {
    EXPECT_FALSE(std::holds_alternative<event::BlockedUsers>(e));
    EXPECT_FALSE(std::holds_alternative<event::MessagesCleared>(e));
  }
  EXPECT_EQ(requests_to(node_, "POST", "/v1/blocks"), 0u);
}

// Tests the two label helpers without a backend: one collects the usernames to ask for, the other
// puts the found names back into a label.
TEST(DisplayLabels, PiecesAreAskedSortedOnceAndRebuiltWithTheNamesFound) {
  // "bob" occurs in two labels and "alice" in two, yet each is listed once. The empty label
  // contributes an empty piece, which sorts first.
  EXPECT_EQ(display_label_names({"bob, alice", "alice", "", "carol, bob"}),
            (std::vector<std::string>{"", "alice", "bob", "carol"}));
  const wire::DisplayNames names{{"alice", "Alice L"}, {"bob", "Bob"}};
  struct Case {
    std::string label;
    std::string rebuilt;
  };
  // A piece without a known name stays as it is. In " alice , , dave" the blanks are trimmed and
  // the empty middle piece is dropped, leaving "Alice L, dave".
  for (const auto& c : std::vector<Case>{{"bob, alice", "Bob, Alice L"},
                                         {"alice", "Alice L"},
                                         {"dave", "dave"},
                                         {" alice , , dave", "Alice L, dave"}}) {
    EXPECT_EQ(rebuilt_label(c.label, names), c.rebuilt) << c.label;
  }
}

}  // namespace profile_test
}  // namespace ravik::backend::testing
