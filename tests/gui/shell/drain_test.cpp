/*
 * Feeds backend events to an application built by the test fixture and checks what one pass of its
 * logic does to the chat state, the notifier, the window and the commands sent back. Most tests
 * share a signed-in fixture and pass a list of steps to one runner, which sends an event, runs the
 * logic and then calls that step's check. State carries over from step to step within a test, so
 * later expectations depend on the events before them and the steps can't be reordered freely. The
 * sign-in tests at the end drive the application directly, because their events replace the whole
 * screen.
 */
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/voice/video_source.h"
#include "gui/shell/app.h"
#include "gui/state/capture.h"
#include "gui/state/profiles.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"

namespace ravik::gui {
namespace drain_test {

using testing::AppFixture;
namespace ev = backend::event;
namespace cmd = backend::command;

using testing::only;
// The same number gives an equal id at every call, so a step can write uid(61) again instead of
// sharing a variable.
common::Uuid uid(std::uint8_t n) { return testing::test_uuid(n); }

const common::Uuid kMe = uid(100);
const common::Uuid kBob = uid(101);
const common::Uuid kConvBob = uid(1);
const common::Uuid kConvCarl = uid(2);
const common::Uuid kServer = uid(50);
const common::Uuid kChannel = uid(51);

// The language is fixed to "en" whatever the application is set to, so an expected text doesn't
// follow a step that switches the language.
std::string t(std::string_view id, std::initializer_list<MessageArg> args = {}) {
  return format_message("en", id, args);
}

// What a check gets to see. The fixture and chat state are references to the live objects, so a
// check may also change them or send further events, while sent is this step's own copy of the
// commands.
struct Ctx {
  AppFixture& f;
  ChatState& s;
  std::vector<backend::BackendCommand> sent;
};

// A step serves for one run only, since its event is moved out when it is sent.
struct Step {
  std::string what;
  backend::BackendEvent event;
  std::function<void(Ctx&)> check;
};

// Feeds the steps in order to one signed-in application and checks the state after each.
void run_steps(AppFixture& f, std::vector<Step> steps) {
  for (auto& step : steps) {
    // Names the step in any failure reported by its check. A failed ASSERT inside a check leaves
    // only that lambda, so the steps after it still run on whatever state is there.
    SCOPED_TRACE(step.what);
    f.send(std::move(step.event));
    // Events are taken in by the logic pass, not by send, so the check has to come after this
    // call.
    f.app().logic();
    // commands() hands over what has gathered since it was last called, so each check sees just
    // the commands caused by its own event.
    Ctx c{f, f.chat(), f.commands()};
    step.check(c);
  }
}

// Signs in as anna with two listed conversations, bob and carl, none of them opened by the
// fixture. The commands sent by the sign-in itself are thrown away, so that a test counting
// commands starts from zero.
class Drain : public ::testing::Test {
 protected:
  Drain() {
    // Without focus, new messages raise notifications. A test of the focused case has to set this
    // back to true.
    f.window().focus_state = false;
    f.sign_in("anna", {{kConvBob, "bob"}, {kConvCarl, "carl"}}, kMe);
    (void)f.commands();
  }
  AppFixture f;
};

// Both unread counts and the list of shown notifications add up over all the steps. The instants
// for do not disturb lie far on either side of the present, so the result doesn't hang on the day
// the test is run.
TEST_F(Drain, MessagesUnreadAndNotifications) {
  run_steps(f, {
      {"three new messages, one own, in a background conversation",
       ev::NewMessages{kConvBob, {{3, "a"}, {1, "(вы) mine"}, {2, "b"}}, false},
       [](Ctx& c) {
         // Of the three messages, number 1 starts with "(вы) " and counts as the user's own, which
         // leaves 2 unread.
         EXPECT_EQ(c.s.unread_counts[kConvBob], 2U);
         ASSERT_EQ(c.f.notifier().shown.size(), 1U);
         EXPECT_EQ(c.f.notifier().shown[0].summary, "bob");
         // One event gives one notification however many messages it brings. The body holds only
         // the number of incoming messages, as showing their text has not been turned on.
         EXPECT_EQ(c.f.notifier().shown[0].body, t("gui-app-drain-events-4", {{"incoming", 2}}));
         EXPECT_EQ(c.f.notifier().shown[0].conversation, kConvBob);
         ASSERT_EQ(c.s.chat_messages[kConvBob].size(), 3U);
         // The event brought the ids in the order 3, 1, 2, and the state holds them as 1, 2, 3.
         EXPECT_EQ(c.s.chat_messages[kConvBob][0].id, 1);  // sorted by id
         // Each message gets a time on arrival, the user's own included.
         EXPECT_EQ(c.s.chat_message_times[kConvBob].size(), 3U);
         EXPECT_EQ(c.f.window().attention.back(), Attention::Informational);
       }},
      {"a message shown already, come again by another path, is shown once and not counted twice",
       ev::NewMessages{kConvBob, {{2, "b"}, {1, "(вы) mine"}}, false},
       [](Ctx& c) {
         // Ids 1 and 2 are already held, so nothing is added and the count stays at 2. The total
         // of two notifications checked further down also shows that this repeat raised none.
         EXPECT_EQ(c.s.unread_counts[kConvBob], 2U);
         ASSERT_EQ(c.s.chat_messages[kConvBob].size(), 3U);
         EXPECT_EQ(c.s.chat_messages[kConvBob][1].id, 2);
         EXPECT_EQ(c.s.chat_messages[kConvBob][2].id, 3);
       }},
      {"a single message says New message", ev::NewMessages{kConvCarl, {{9, "x"}}, false},
       [](Ctx& c) { EXPECT_EQ(c.f.notifier().shown.back().body, t("gui-app-drain-events-5")); }},
      {"muted conversations still count but do not notify", ev::NotificationLevels{{{kConvBob, "none"}, {kConvCarl, "mentions"}}},
       [](Ctx& c) {
         // The level "none" puts a conversation into the muted set and "mentions" into the
         // mention-only set. The steps that follow rely on both.
         EXPECT_TRUE(c.s.muted_conversations.contains(kConvBob));
         EXPECT_TRUE(c.s.mention_only_conversations.contains(kConvCarl));
       }},
      {"muted", ev::NewMessages{kConvBob, {{4, "c"}}, false},
       [](Ctx& c) {
         // Muting holds back the notification but not the count, which goes from 2 to 3. The two
         // notifications are bob's first batch and carl's single message.
         EXPECT_EQ(c.s.unread_counts[kConvBob], 3U);
         EXPECT_EQ(c.f.notifier().shown.size(), 2U);
       }},
      {"mention-only without a mention", ev::NewMessages{kConvCarl, {{10, "y"}}, false},
       [](Ctx& c) { EXPECT_EQ(c.f.notifier().shown.size(), 2U); }},
      {"mention-only with a mention", ev::NewMessages{kConvCarl, {{11, "@anna y"}}, true},
       [](Ctx& c) { EXPECT_EQ(c.f.notifier().shown.size(), 3U); }},
      {"do not disturb in the future", ev::DoNotDisturb{"2200-01-01T00:00:00Z"},
       [](Ctx& c) { EXPECT_TRUE(c.s.dnd_until.has_value()); }},
      {"held back by do not disturb", ev::NewMessages{kConvCarl, {{12, "z"}}, true},
       [](Ctx& c) { EXPECT_EQ(c.f.notifier().shown.size(), 3U); }},
      {"do not disturb that has passed", ev::DoNotDisturb{"2001-01-01T00:00:00+02:00"}, [](Ctx&) {}},
      {"notifies again", ev::NewMessages{kConvCarl, {{13, "w"}}, true},
       [](Ctx& c) { EXPECT_EQ(c.f.notifier().shown.size(), 4U); }},
      {"an unparsable instant clears it", ev::DoNotDisturb{"tomorrow"},
       [](Ctx& c) { EXPECT_FALSE(c.s.dnd_until.has_value()); }},
      {"history is appended without unread", ev::HistoryMessages{kConvCarl, {{5, "old"}}},
       [](Ctx& c) {
         // Message 5 is older than carl's 9 to 13, so it is sorted to the front although it
         // arrived last.
         EXPECT_EQ(c.s.chat_messages[kConvCarl].front().id, 5);
         // The five are messages 9, 10, 11, 12 and 13, among them those that raised no
         // notification. Message 5 came as history and adds nothing.
         EXPECT_EQ(c.s.unread_counts[kConvCarl], 5U);
       }},
      {"message times replace, unparsable skipped",
       ev::MessageTimes{kConvCarl, {{5, "2024-05-01T10:00:00Z"}, {9, "bad"}, {10, std::nullopt}}},
       [](Ctx& c) {
         auto& times = c.s.chat_message_times[kConvCarl];
         ASSERT_TRUE(times.contains(5));
         // 2024-05-01T10:00:00Z is 1714557600 seconds after the Unix epoch. The entries for 9 and
         // 10, one unparsable and one without a time, must not stop this one from being stored.
         EXPECT_EQ(times[5].instant.time_since_epoch(), std::chrono::seconds(1714557600));
       }},
      {"cleared", ev::MessagesCleared{}, [](Ctx& c) { EXPECT_TRUE(c.s.chat_messages.empty()); }},
  });
}

TEST_F(Drain, NoNotificationForTheOpenFocusedConversation) {
  // This together with the focus on the next line keeps the notification back, as the user is
  // already looking at the conversation.
  f.chat().selected_conversation = kConvBob;
  f.window().focus_state = true;
  run_steps(f, {{"open and focused", ev::NewMessages{kConvBob, {{1, "hi"}}, false}, [](Ctx& c) {
                   // count() is used because operator[] would itself create the entry whose
                   // absence is being checked.
                   EXPECT_EQ(c.s.unread_counts.count(kConvBob), 0U);
                   EXPECT_TRUE(c.f.notifier().shown.empty());
                   // Only the count and the notification are left out. The message and its time
                   // are stored as usual.
                   EXPECT_EQ(c.s.chat_messages[kConvBob].size(), 1U);
                   EXPECT_EQ(c.s.chat_message_times[kConvBob].size(), 1U);
                 }}});
}

TEST_F(Drain, NotificationTextAndFailure) {
  f.chat().notify_text = true;
  // The notifier still records what it was asked to show, so the text can be checked even though
  // showing it fails.
  f.notifier().failing = true;
  run_steps(f, {{"preview of the newest foreign message", ev::NewMessages{kConvBob, {{1, "one"}, {2, "two  ||s||"}, {3, "(вы) me"}}, false},
                 [](Ctx& c) {
                   ASSERT_EQ(c.f.notifier().shown.size(), 1U);
                   // Message 3 is the newest but the user's own, so the preview comes from message
                   // 2. Its double space shrinks to one and the hidden part between the bars is
                   // masked, which keeps a spoiler out of the notification.
                   EXPECT_EQ(c.f.notifier().shown[0].body, "two ▒▒▒");
                 }}});
}

TEST_F(Drain, StatusLineAndMessageChanges) {
  f.chat().selected_conversation = kConvBob;
  // Message 1 is put straight into the state, with no author known. Edits, deletes and previews
  // are accepted only from the recorded author, so the step that records bob as the author must
  // come before those that expect his changes to take effect.
  f.chat().chat_messages[kConvBob] = {{1, "orig"}};
  run_steps(f, {
      {"info", ev::InfoText{"done"}, [](Ctx& c) {
         EXPECT_EQ(c.s.status_text, "done");
         EXPECT_FALSE(c.s.status_is_error);
       }},
      {"evicted in any case", ev::ErrorText{"You were EVICTED"}, [](Ctx& c) {
         // The word is found in upper case too, and the raw text of the backend gives way to a
         // catalogue text.
         EXPECT_EQ(c.s.status_text, t("gui-removed-from-chat"));
         EXPECT_TRUE(c.s.status_is_error);
       }},
      {"error", ev::ErrorText{"boom"}, [](Ctx& c) { EXPECT_EQ(c.s.status_text, "boom"); }},
      {"report sent", ev::ReportSent{}, [](Ctx& c) { EXPECT_EQ(c.s.status_text, t("gui-app-drain-events-6")); }},
      {"a catalogue status of the backend follows a language switch",
       ev::InfoText{"joined", backend::KeptText{"gui-backend-spawn-backend-6", {}}},
       [](Ctx& c) {
         // The kept catalogue id takes precedence over the plain text "joined" sent along with it.
         EXPECT_EQ(c.s.status_text, t("gui-backend-spawn-backend-6"));
         ASSERT_TRUE(i18n::set_language("ru"));
         // The status is made anew from its id rather than translated from the shown text, so it
         // can go to Russian and back again.
         follow_language(c.s);
         EXPECT_EQ(c.s.status_text, format_message("ru", "gui-backend-spawn-backend-6"));
         // The language set here outlives the step, so it is put back to English for the steps
         // that follow.
         ASSERT_TRUE(i18n::set_language("en"));
         follow_language(c.s);
         EXPECT_EQ(c.s.status_text, t("gui-backend-spawn-backend-6"));
       }},
      {"a text from elsewhere stays as it came", ev::ErrorText{"boom"}, [](Ctx& c) {
         ASSERT_TRUE(i18n::set_language("ru"));
         follow_language(c.s);
         // A plain text carries no catalogue id, so there is nothing to make it from in another
         // language.
         EXPECT_EQ(c.s.status_text, "boom");
         ASSERT_TRUE(i18n::set_language("en"));
         follow_language(c.s);
       }},
      {"edit before the author is known", ev::MessageEdited{"hacked", kConvBob, 1, kBob},
       [](Ctx& c) { EXPECT_EQ(c.s.chat_messages[kConvBob][0].text, "orig"); }},
      {"author", ev::MessageAuthor{kConvBob, kBob, 1}, [](Ctx& c) { EXPECT_EQ(c.s.message_authors[kConvBob][1], kBob); }},
      {"edit by someone else", ev::MessageEdited{"hacked", kConvBob, 1, kMe},
       [](Ctx& c) { EXPECT_EQ(c.s.chat_messages[kConvBob][0].text, "orig"); }},
      {"edit by the author", ev::MessageEdited{"fixed", kConvBob, 1, kBob}, [](Ctx& c) {
         // The same kind of edit was dropped twice before this, first while no author was recorded
         // and then when it came from kMe instead of bob.
         EXPECT_EQ(c.s.chat_messages[kConvBob][0].text, "fixed");
         EXPECT_TRUE(c.s.edited_messages[kConvBob].contains(1));
       }},
      {"delete by someone else", ev::MessageDeleted{kConvBob, kMe, 1},
       [](Ctx& c) { EXPECT_FALSE(c.s.deleted_messages[kConvBob].contains(1)); }},
      {"delete by the author", ev::MessageDeleted{kConvBob, kBob, 1},
       [](Ctx& c) { EXPECT_TRUE(c.s.deleted_messages[kConvBob].contains(1)); }},
      {"moderated deletes skip the check", ev::ModeratedDeletes{kConvBob, {7, 8}},
       [](Ctx& c) { EXPECT_TRUE(c.s.deleted_messages[kConvBob].contains(8)); }},
      {"preview from another user", ev::LinkPreview{kConvBob, 1, kMe, common::Preview{"u", "T", "", "", std::nullopt}},
       [](Ctx& c) { EXPECT_TRUE(c.s.link_previews[kConvBob].empty()); }},
      {"preview from the author", ev::LinkPreview{kConvBob, 1, kBob, common::Preview{"u", "T", "", "", std::nullopt}},
       [](Ctx& c) { EXPECT_EQ(c.s.link_previews[kConvBob][1].title, "T"); }},
      {"reply", ev::ReplyTo{kConvBob, 2, 1}, [](Ctx& c) { EXPECT_EQ(c.s.reply_targets[kConvBob][2], 1); }},
      {"reaction added", ev::Reaction{"👍", kConvBob, 1, kBob, true},
       [](Ctx& c) { EXPECT_TRUE(c.s.reactions[kConvBob][1]["👍"].contains(kBob)); }},
      {"reaction removed", ev::Reaction{"👍", kConvBob, 1, kBob, false},
       [](Ctx& c) { EXPECT_TRUE(c.s.reactions[kConvBob][1]["👍"].empty()); }},
      {"pinned", ev::PinnedMessage{1, kConvBob}, [](Ctx& c) { EXPECT_EQ(c.s.pinned_messages[kConvBob], 1); }},
      {"call-mode note by another", ev::CallModeNote{kConvBob, 1, kBob, false}, [](Ctx& c) {
         ASSERT_EQ(c.s.conversation_notes[kConvBob].size(), 1U);
         // Bob is not the user, so the note names him. His name comes from the conversation list
         // of the sign-in.
         EXPECT_EQ(c.s.conversation_notes[kConvBob][0].second.shown(), t("gui-voice-note-off", {{"a", "bob"}}));
       }},
      {"the same note again is not added", ev::CallModeNote{kConvBob, 1, kBob, false},
       [](Ctx& c) { EXPECT_EQ(c.s.conversation_notes[kConvBob].size(), 1U); }},
      {"own note", ev::CallModeNote{kConvBob, 0, kMe, true}, [](Ctx& c) {
         // The note belongs to message 0 and bob's to message 1, so this later one takes the first
         // place in the list.
         EXPECT_EQ(c.s.conversation_notes[kConvBob][0].second.shown(), t("gui-voice-note-mine-on"));
       }},
      {"new device of a contact at the last message", ev::NewDevice{"bob", kConvBob, false}, [](Ctx& c) {
         // The event names no message, so the note is tied to the last one held in the
         // conversation, which is message 1.
         EXPECT_EQ(c.s.conversation_notes[kConvBob].back().first, 1);
         EXPECT_EQ(c.s.conversation_notes[kConvBob].back().second.shown(), t("gui-app-drain-events-7", {{"username", "bob"}}));
       }},
      {"own new device", ev::NewDevice{"anna", kConvBob, true}, [](Ctx& c) { EXPECT_TRUE(c.s.new_own_device); }},
      {"key change in an empty conversation", ev::ContactKeyChanged{"carl", kConvCarl}, [](Ctx& c) {
         // With no messages in the conversation, the note falls back to position 0.
         EXPECT_EQ(c.s.conversation_notes[kConvCarl][0].first, 0);
       }},
  });
}

// A pending start is resolved by comparing lists: the conversation that the earlier list lacked is
// the one opened. Dora is new in the first list but nothing was asked for, erin is new while the
// flag is set, and finn is new after the flag has been used up.
TEST_F(Drain, AStartedConversationOpensOnceListedAndOnlyThen) {
  const common::Uuid dora = uid(3);
  f.chat().selected_conversation = kConvCarl;
  // A server is left open so that the test can tell whether opening a direct conversation closes
  // it.
  f.chat().open_server = kServer;
  run_steps(f, {
      {"a list with no start asked for opens nothing",
       ev::Conversations{{{kConvBob, "bob"}, {kConvCarl, "carl"}, {dora, "dora"}}},
       [](Ctx& c) { EXPECT_EQ(c.s.selected_conversation, kConvCarl); }},
  });
  // Set between the two runs, so that dora is already a known conversation and only erin is new to
  // the next list.
  f.chat().conversation_start_pending = true;
  const common::Uuid erin = uid(4);
  run_steps(f, {
      {"the new one opens in place of the server's channel",
       ev::Conversations{{{kConvBob, "bob"}, {erin, "erin"}, {kConvCarl, "carl"}, {dora, "dora"}}}, [&](Ctx& c) {
         EXPECT_EQ(c.s.selected_conversation, erin);
         EXPECT_EQ(c.s.open_server, std::nullopt);
         // The flag serves for one list. If it stayed set, finn in the next step would take over
         // the selection.
         EXPECT_FALSE(c.s.conversation_start_pending);
       }},
      {"a later list leaves the choice alone",
       ev::Conversations{{{uid(5), "finn"}, {kConvBob, "bob"}, {erin, "erin"}, {kConvCarl, "carl"}, {dora, "dora"}}},
       [&](Ctx& c) { EXPECT_EQ(c.s.selected_conversation, erin); }},
  });
}

TEST_F(Drain, ConversationsMembersAndNames) {
  f.chat().selected_conversation = kConvCarl;
  run_steps(f, {
      {"new list without the open one", ev::Conversations{{{kConvBob, "bob"}}}, [](Ctx& c) {
         // The open conversation, carl, is not in the new list, so the selection is cleared rather
         // than left pointing at something no longer listed.
         EXPECT_EQ(c.s.selected_conversation, std::nullopt);
         EXPECT_EQ(c.s.conversation_list.size(), 1U);
         // A new list leads to one request for display names, covering the labels in that list.
         auto asked = only<cmd::FetchDisplayNames>(c.sent);
         ASSERT_EQ(asked.size(), 1U);
         EXPECT_EQ(asked[0].labels, std::vector<std::string>{"bob"});
       }},
      {"members", ev::ConversationMembers{{{"bob", kBob, ""}, {"anna", kMe, ""}, {"carl", uid(102), ""}}, kConvBob},
       [](Ctx& c) {
         // The last field of the member entry is empty, and the user name is what ends up as the
         // display name.
         EXPECT_EQ(c.s.display_names[kBob], "bob");
         // The event lists three members, the user among them, and that makes the conversation a
         // group.
         EXPECT_TRUE(c.s.group_conversations.contains(kConvBob));
       }},
      {"display names", ev::DisplayNames{{{kBob, "Bobby"}}}, [](Ctx& c) { EXPECT_EQ(c.s.display_names[kBob], "Bobby"); }},
      {"own display name", ev::OwnDisplayName{"Anna K"}, [](Ctx& c) {
         EXPECT_EQ(c.s.own_display_name, "Anna K");
         // The user's own name is also kept under their id, where the names of other users are
         // looked up.
         EXPECT_EQ(c.s.display_names[kMe], "Anna K");
         EXPECT_EQ(c.s.display_name_edit, "Anna K");
       }},
      {"own display name cleared", ev::OwnDisplayName{std::nullopt}, [](Ctx& c) {
         EXPECT_EQ(c.s.own_display_name, "");
         // Clearing resets the edit field to no value, not to an empty string, while the name
         // itself becomes empty.
         EXPECT_EQ(c.s.display_name_edit, std::nullopt);
       }},
      {"names by user name keep the notes label", ev::UsernameDisplayNames{{{"bob", "Bobby"}}}, [](Ctx& c) {
         EXPECT_EQ(c.s.display_names_by_username["bob"], "Bobby");
         // The answer names only bob, so the user's own entry is added on top of it. Taking the
         // answer over as it stands would lose the notes label.
         EXPECT_EQ(c.s.display_names_by_username["anna"], t("gui-self-notes-label"));
       }},
      {"notification title uses the display name", ev::NewMessages{kConvBob, {{1, "hi"}}, false},
       [](Ctx& c) { EXPECT_EQ(c.f.notifier().shown.back().summary, "Bobby"); }},
      {"peer", ev::ConversationPeer{true, kBob, kConvBob},
       [](Ctx& c) { EXPECT_EQ(c.s.conversation_peers[kConvBob], (std::pair{true, kBob})); }},
      {"typing", ev::TypingUsers{{kBob}, kConvBob}, [](Ctx& c) { EXPECT_EQ(c.s.typing_users[kConvBob].size(), 1U); }},
      {"typing ends with the typist's message", ev::MessageAuthor{kConvBob, kBob, 2},
       [](Ctx& c) { EXPECT_TRUE(c.s.typing_users[kConvBob].empty()); }},
      {"another's message leaves a typist shown", ev::TypingUsers{{kBob}, kConvBob}, [](Ctx& c) {
         // This check sends a second event and runs the logic itself. Bob typing is set up by the
         // step's own event, and a message written by kMe must not end it.
         c.f.send(ev::MessageAuthor{kConvBob, kMe, 3});
         c.f.app().logic();
         EXPECT_EQ(c.s.typing_users[kConvBob], std::vector<common::Uuid>{kBob});
       }},
      {"presence", ev::Presence{{kBob, kMe}, kConvBob}, [](Ctx& c) { EXPECT_EQ(c.s.online_users[kConvBob].size(), 2U); }},
      {"speakers", ev::RoomSpeakers{kConvBob, {kBob}}, [](Ctx& c) { EXPECT_EQ(c.s.room_speakers[kConvBob].size(), 1U); }},
      {"user exists", ev::UserExists{"zed", true}, [](Ctx& c) { EXPECT_EQ(c.s.user_exists, (std::map<std::string, bool, std::less<>>{{"zed", true}})); }},
      {"safety number for another name", ev::SafetyNumber{"bob", "123"},
       [](Ctx& c) { EXPECT_EQ(c.s.safety_number.number, std::nullopt); }},
      {"unencrypted set", ev::VoiceUnencryptedConversations{{kConvBob}},
       [](Ctx& c) { EXPECT_TRUE(c.s.voice_unencrypted.contains(kConvBob)); }},
      {"encrypted again", ev::VoiceEncryptionChanged{true, kConvBob},
       [](Ctx& c) { EXPECT_FALSE(c.s.voice_unencrypted.contains(kConvBob)); }},
      {"blocked users", ev::BlockedUsers{{{kBob, "bob"}}}, [](Ctx& c) { EXPECT_EQ(c.s.blocked_users.size(), 1U); }},
      {"history requests", ev::HistoryRequests{{{"laptop", uid(7), "123456"}}}, [](Ctx& c) {
         EXPECT_EQ(c.s.history_requests.size(), 1U);
         // Requests that arrive bring the list back into view, even if an earlier one was put
         // away.
         EXPECT_FALSE(c.s.history_requests_dismissed);
       }},
      {"history status", ev::HistoryTransferStatus{"sent", true}, [](Ctx& c) {
         EXPECT_EQ(c.s.history_status, "sent");
         EXPECT_TRUE(c.s.history_finished);
       }},
      {"history offer", ev::HistoryOfferAvailable{}, [](Ctx& c) { EXPECT_EQ(c.s.history_offer, false); }},
      {"admin link", ev::AdminLink{"https://n/x"}, [](Ctx& c) { EXPECT_EQ(c.s.admin_invite_link, "https://n/x"); }},
  });
}

TEST_F(Drain, SafetyNumberForTheAskedName) {
  // Stands for a number already asked for: the name, no number yet, and the mark that an answer is
  // awaited. An answer for a name that was not asked for is ignored, as the step in the test above
  // shows.
  f.chat().safety_number = {"bob", std::nullopt, true};
  run_steps(f, {{"asked", ev::SafetyNumber{"bob", "1234"}, [](Ctx& c) {
                   EXPECT_EQ(c.s.safety_number.number, "1234");
                   EXPECT_FALSE(c.s.safety_number.requested);
                 }}});
}

TEST_F(Drain, ServersChannelsAndTextures) {
  wire::ServerMember me;
  me.user_id = kMe;
  me.username = "anna";
  // The checks below expect this value to give the right to manage channels but not the right to
  // moderate messages.
  me.permissions = 0x4;
  wire::ServerSummary server;
  server.id = kServer;
  server.name = "S";
  f.chat().server_settings = ServerSettingsPanel{};
  // The settings panel belongs to server 99, which the coming list does not contain, so the panel
  // has to close.
  f.chat().server_settings->server_id = uid(99);
  run_steps(f, {
      {"servers ask for channels and close the panel of a server gone", ev::Servers{{server}}, [](Ctx& c) {
         EXPECT_EQ(c.s.servers.size(), 1U);
         EXPECT_FALSE(c.s.server_settings.has_value());
         auto asked = only<cmd::FetchServerChannels>(c.sent);
         // One server in the list leads to one request for channels.
         ASSERT_EQ(asked.size(), 1U);
         EXPECT_EQ(asked[0].server_id, kServer);
       }},
      {"channels", ev::ServerChannels{{{kChannel, "general", false}, {uid(52), "secret", true}}, kServer}, [](Ctx& c) {
         // Channels are also indexed back to their server, which lets a channel id alone lead to
         // it.
         EXPECT_EQ(c.s.channel_server[kChannel], kServer);
         EXPECT_TRUE(c.s.private_channels[uid(52)]);
       }},
      {"slow modes", ev::ChannelSlowModes{{{kChannel, 30}}, kServer},
       [](Ctx& c) { EXPECT_EQ(c.s.channel_slow_modes[kChannel], 30); }},
      {"slow modes replace the server's", ev::ChannelSlowModes{{}, kServer},
       [](Ctx& c) { EXPECT_FALSE(c.s.channel_slow_modes.contains(kChannel)); }},
      {"members set my rights", ev::ServerMembers{{me}, kServer}, [](Ctx& c) {
         // My rights are read from the member entry that carries my own user id.
         EXPECT_TRUE(c.s.may_manage_channels[kServer]);
         EXPECT_FALSE(c.s.may_moderate_messages[kServer]);
       }},
      {"created server opens its channel", ev::ServerCreated{"New", "general", uid(60), uid(61)}, [](Ctx& c) {
         // Channel 61 of the new server 60 opens at once, without waiting for a new list of
         // servers or channels.
         EXPECT_EQ(c.s.selected_conversation, uid(61));
         EXPECT_EQ(c.s.open_server, uid(60));
         EXPECT_TRUE(c.s.servers.back().is_owner);
       }},
      {"created channel", ev::ChannelCreated{kServer, uid(53), "talk", true}, [](Ctx& c) {
         EXPECT_EQ(c.s.selected_conversation, uid(53));
         // Three are the general and secret channels listed earlier and the one just created,
         // which is added to the list instead of replacing it.
         EXPECT_EQ(c.s.server_channels[kServer].size(), 3U);
       }},
      {"emojis", ev::ServerEmojis{{{uid(70), "cat"}}, kServer}, [](Ctx& c) { EXPECT_EQ(c.s.server_emojis[kServer].size(), 1U); }},
      {"avatar", ev::UserAvatar{backend::RgbaImage{Bytes(4, 255), 1, 1}, kBob}, [](Ctx& c) {
         EXPECT_TRUE(c.s.user_avatars.contains(kBob));
         // The texture name carries the user's id, so the pictures of different users do not
         // collide.
         EXPECT_EQ(c.f.window().textures.back(), "user-avatar-" + kBob.to_string());
       }},
      {"avatar without an image removes it", ev::UserAvatar{std::nullopt, kBob}, [](Ctx& c) {
         EXPECT_FALSE(c.s.user_avatars.contains(kBob));
         // Removing the picture must also release its texture, or the window would go on holding
         // it.
         EXPECT_EQ(c.f.window().released.size(), 1U);
       }},
  });
}

TEST_F(Drain, NodeInformationOnTheChatScreen) {
  wire::NodeInfo info;
  info.version = "9.0.0";
  info.install_url = "https://n/get";
  info.voice_encrypted_default = false;
  // Information is taken only from the node the application is signed in to, so the test uses the
  // application's own address and not a fixed one.
  std::string address = f.app().node_address;
  run_steps(f, {
      {"another address", ev::NodeInfoLoaded{"https://other", info}, [](Ctx& c) { EXPECT_FALSE(c.s.node_doc_links); }},
      {"own node", ev::NodeInfoLoaded{address, info}, [&](Ctx& c) {
         // Trailing slashes are stripped before the path is joined on, so that the link has one
         // slash before rules.html whether or not the address ends in one.
         std::string base = address;
         while (base.ends_with('/')) base.pop_back();
         ASSERT_TRUE(c.s.node_doc_links);
         EXPECT_EQ(c.s.node_doc_links->first, base + "/rules.html");
         EXPECT_FALSE(c.s.node_voice_default);
         // The node reports whether calls are encrypted by default and the state holds the
         // opposite, so false there becomes true here.
         EXPECT_TRUE(c.s.calls_unencrypted_default);
         ASSERT_TRUE(c.s.update_offer);
         EXPECT_EQ(c.s.update_offer->first, "9.0.0");
       }},
      {"no information", ev::NodeInfoLoaded{address, std::nullopt}, [](Ctx& c) {
         // An answer without information clears what the earlier one set, so no link or update
         // offer is left over from it.
         EXPECT_FALSE(c.s.node_doc_links);
         EXPECT_FALSE(c.s.update_offer);
         EXPECT_FALSE(c.s.node_voice_default);
       }},
  });
}

TEST_F(Drain, IncomingCall) {
  run_steps(f, {
      {"call", ev::IncomingCall{kConvBob}, [](Ctx& c) {
         EXPECT_EQ(c.s.status_text, t("gui-call-incoming", {{"name", "bob"}}));
         // A call asks for attention more strongly than a message, which is only informational.
         EXPECT_EQ(c.f.window().attention.back(), Attention::Critical);
         EXPECT_EQ(c.f.notifier().shown.back().body, t("gui-call-incoming-body"));
       }},
      {"mute", ev::NotificationLevels{{{kConvCarl, "none"}}}, [](Ctx&) {}},
      {"muted call", ev::IncomingCall{kConvCarl}, [](Ctx& c) { EXPECT_EQ(c.f.notifier().shown.size(), 1U); }},
  });
}

TEST_F(Drain, RoomEventsApplyToTheJoinedRoomOnly) {
  RoomUiState room;
  // Only the conversation id is set. It is what the room events are matched against.
  room.conversation_id = kConvBob;
  f.chat().room = room;
  run_steps(f, {
      {"connected elsewhere", ev::RoomConnected{true, kConvCarl}, [](Ctx& c) { EXPECT_FALSE(c.s.room->connected); }},
      {"connected", ev::RoomConnected{false, kConvBob}, [](Ctx& c) {
         EXPECT_TRUE(c.s.room->connected);
         // The first field of the event says whether the call is encrypted, and false was sent for
         // this room.
         EXPECT_EQ(c.s.room->encrypted, false);
       }},
      {"update", ev::RoomUpdate{{{kBob, 0.5F, 1.0F, true}}, kConvBob, 0.25F}, [](Ctx& c) {
         EXPECT_EQ(c.s.room->participants.size(), 1U);
         EXPECT_EQ(c.s.room->own_level, 0.25F);
         // There were no participants before this update, so nobody can have left.
         EXPECT_TRUE(c.s.room->departed.empty());
       }},
      {"a participant leaves", ev::RoomUpdate{{}, kConvBob, 0.0F}, [](Ctx& c) {
         EXPECT_TRUE(c.s.room->participants.empty());
         // Bob was in the previous update and is missing from this one. Departures are worked out
         // from that difference, as the event does not list them.
         EXPECT_TRUE(c.s.room->departed.contains(kBob));
       }},
      {"left another room", ev::RoomLeft{std::nullopt, kConvCarl}, [](Ctx& c) {
         // Leaving carl's room does not touch bob's, which is the one joined, though the status
         // line still reports it.
         EXPECT_TRUE(c.s.room.has_value());
         EXPECT_EQ(c.s.status_text, t("gui-app-drain-events-11"));
       }},
      {"left with an error", ev::RoomLeft{"lost", kConvBob}, [](Ctx& c) {
         EXPECT_FALSE(c.s.room.has_value());
         EXPECT_EQ(c.s.status_text, "lost");
         // The reason sent with the event becomes the status text and marks it as an error.
         EXPECT_TRUE(c.s.status_is_error);
       }},
  });
}

// A room whose camera and screen threads run until their handles ask them to stop, and then take
// a moment to end, as a capture in the middle of a frame does.
RoomUiState room_with_captures(std::shared_ptr<std::atomic<int>> ended) {
  RoomUiState room;
  room.conversation_id = kConvBob;
  room.camera = voice::CameraShared::camera();
  room.screen = voice::CameraShared::screen();
  // The counter is captured by value as a shared pointer, so it stays alive as long as a thread
  // may still raise it.
  auto until_stopped = [ended](const std::atomic<bool>& stop) -> std::optional<std::string> {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The delay after the stop request tells joining from merely asking. If the application did
    // not wait, the check would run while both threads were still here and read 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Raised as the last act of the thread's work, so a count of 2 means that both captures got
    // through to their end.
    ++*ended;
    return std::nullopt;
  };
  room.camera_capture = capture_detail::spawn_capture("camera", nullptr, until_stopped);
  room.screen_capture = capture_detail::spawn_capture("screen", nullptr, until_stopped);
  return room;
}

TEST_F(Drain, RejoinStopsAndJoinsTheCaptureThreads) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  f.chat().room = room_with_captures(ended);
  // Makes sure both threads are running first. Otherwise the final count of 0 would prove nothing.
  ASSERT_EQ(capture_threads(), 2U);
  run_steps(f, {{"the room joined again after a change of its call mode",
                 ev::RoomJoined{nullptr, nullptr, voice::CameraShared::camera(), voice::CameraShared::screen(), kConvBob},
                 [&](Ctx& c) {
                   // The new room starts without captures, so the old handles must be stopped and
                   // joined before they are dropped.
                   EXPECT_FALSE(c.s.room->camera_capture.has_value());
                   EXPECT_FALSE(c.s.room->screen_capture.has_value());
                   // The check runs straight after one logic pass, so a value of 2 means that both
                   // threads were waited for within that pass.
                   EXPECT_EQ(*ended, 2);
                   EXPECT_EQ(capture_threads(), 0U);
                 }}});
}

TEST_F(Drain, LeavingTheRoomJoinsItsCaptureThreadsAtOnce) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  f.chat().room = room_with_captures(ended);
  ASSERT_EQ(capture_threads(), 2U);
  run_steps(f, {{"the room left", ev::RoomLeft{std::nullopt, kConvBob}, [&](Ctx& c) {
                   EXPECT_FALSE(c.s.room.has_value());
                   // Same proof as for joining again, but here the room goes away with no new one
                   // put in its place.
                   EXPECT_EQ(*ended, 2);
                   EXPECT_EQ(capture_threads(), 0U);
                 }}});
}

TEST_F(Drain, RemovedFromTheOpenConversationLeavesItsRoom) {
  f.chat().selected_conversation = kConvBob;
  RoomUiState room;
  room.conversation_id = kConvBob;
  f.chat().room = room;
  run_steps(f, {{"removed", ev::RemovedFromConversations{{kConvBob}}, [](Ctx& c) {
                   EXPECT_EQ(c.s.selected_conversation, std::nullopt);
                   // Losing the conversation does not end the call at the backend by itself, so
                   // the command to leave its room has to be sent too.
                   EXPECT_EQ(only<cmd::LeaveRoom>(c.sent).size(), 1U);
                   EXPECT_TRUE(c.s.status_is_error);
                 }}});
}

TEST_F(Drain, PasswordAndDevices) {
  // Sets up a change in progress with the form open and filled in, and a device waiting to be
  // disconnected, so that each step has something to clear or keep.
  f.chat().password_change_in_progress = true;
  f.chat().password_form_open = true;
  f.chat().password_new = "secret";
  f.chat().device_pending_disconnect = uid(9);
  run_steps(f, {
      {"failed", ev::PasswordChanged{"wrong"}, [](Ctx& c) {
         EXPECT_FALSE(c.s.password_change_in_progress);
         EXPECT_EQ(c.s.password_message, "wrong");
         EXPECT_TRUE(c.s.password_message_is_error);
         // After a failure the form stays open, so the user can try again.
         EXPECT_TRUE(c.s.password_form_open);
       }},
      {"changed", ev::PasswordChanged{std::nullopt}, [](Ctx& c) {
         EXPECT_FALSE(c.s.password_form_open);
         // The typed password is wiped once the change has gone through, and does not linger in
         // the state.
         EXPECT_TRUE(c.s.password_new.empty());
         EXPECT_EQ(c.s.password_message, t("gui-app-drain-events-9"));
       }},
      {"devices", ev::Devices{{}, uid(8)}, [](Ctx& c) {
         EXPECT_EQ(c.s.own_device_id, uid(8));
         // The new list is empty, so device 9 is not in it and the pending disconnect has nothing
         // left to act on.
         EXPECT_FALSE(c.s.device_pending_disconnect);
       }},
      {"deletion failed", ev::AccountDeleted{"no"}, [](Ctx& c) { EXPECT_EQ(c.s.deletion_message, "no"); }},
  });
}

TEST(DrainScreens, SignInResultsChangeTheScreen) {
  AppFixture f;
  // This reference points into the sign-in screen and is good only while that screen is shown. The
  // registration further down replaces it, so the form is not used after that.
  auto& form = std::get<LoginScreen>(f.app().screen).form;
  // The spaces around both entries are deliberate: the address and the link are expected without
  // them after registration.
  form.node_address = "  https://node.example/  ";
  form.invite_link = " https://node.example/c/00000000-0000-0000-0000-000000000001 ";
  form.busy = true;
  form.last_request = 2;
  form.probed_address = "https://node.example/";
  f.send(ev::NodeInfoLoaded{"https://node.example", wire::NodeInfo{}});
  // Both events are sent before one logic pass, which takes in everything waiting.
  f.send(ev::SignInRejected{});
  f.app().logic();
  // The answer is for the address without the final slash, while the form probed the one with it.
  // The two must match exactly, so a late answer for another address can't fill the form.
  EXPECT_FALSE(form.node_info.has_value());
  EXPECT_FALSE(form.busy);
  EXPECT_EQ(form.error, t("gui-app-drain-events-3"));

  f.send(ev::NodeInfoLoaded{"https://node.example/", wire::NodeInfo{}});
  f.send(ev::InfoText{"dropped on the sign-in screen"});
  f.app().logic();
  EXPECT_TRUE(form.node_info.has_value());

  f.send(ev::Registered{{}, "anna", "anna@node.example", kMe, "w1 w2 w3"});
  f.app().logic();
  EXPECT_EQ(f.app().node_address, "https://node.example/");
  auto* rp = std::get_if<RecoveryPhraseScreen>(&f.app().screen);
  ASSERT_NE(rp, nullptr);
  EXPECT_EQ(rp->recovery_phrase, "w1 w2 w3");
  // The phrase starts out as not saved, so saving it is left for the user to confirm.
  EXPECT_FALSE(rp->phrase_saved);
  // A link pasted into the form is kept for after sign-in (not an invite).
  EXPECT_EQ(f.app().pending_link, "https://node.example/c/00000000-0000-0000-0000-000000000001");
}

TEST(DrainScreens, SignedInBuildsTheChatStateAndAsksForNames) {
  AppFixture f;
  auto& s = f.sign_in("anna", {{kConvBob, "bob"}}, kMe);
  EXPECT_EQ(s.own_address, "anna@node");
  EXPECT_EQ(s.profile_key, profile_key(f.app().node_address, "anna"));
  // Kept in a variable because commands() empties the list, and two kinds of command are looked
  // for in it.
  auto sent = f.commands();
  ASSERT_EQ(only<cmd::FetchNodeInfo>(sent).size(), 1U);
  EXPECT_EQ(only<cmd::FetchDisplayNames>(sent).at(0).labels, std::vector<std::string>{"bob"});
  // A second sign-in result on the chat screen is dropped.
  f.send(ev::SignedIn{{}, "other", "o", uid(9)});
  f.app().logic();
  // The user name is still anna, so the late result has not rebuilt the chat state for another
  // account.
  EXPECT_EQ(f.chat().username, "anna");
}

TEST(DrainScreens, AccountDeletedReturnsToSignInAndLeavesTheDiskToTheBackend) {
  AppFixture f;
  // The reference is to the chat state, which goes away with its screen. The profile key is
  // therefore read before the event is sent.
  auto& s = f.sign_in("anna");
  // The backend removes the folder before it reports; the UI thread touches no disk for it.
  std::filesystem::path dir = profile_dir(s.profile_key);
  // A real folder with something in it makes the last check meaningful, as it would be gone if the
  // application deleted the profile itself.
  std::filesystem::create_directories(dir / "files");
  f.send(ev::AccountDeleted{std::nullopt});
  f.app().logic();
  auto* login = std::get_if<LoginScreen>(&f.app().screen);
  ASSERT_NE(login, nullptr);
  // The message names the account, so the user name has to be taken from the chat state before
  // that is replaced.
  EXPECT_EQ(login->form.error, t("gui-app-drain-events-10", {{"username", "anna"}}));
  EXPECT_TRUE(std::filesystem::exists(dir));
}

TEST(DrainScreens, AccountKeyChangedKeepsTheProfile) {
  AppFixture f;
  auto& s = f.sign_in("anna");
  std::filesystem::path dir = profile_dir(s.profile_key);
  std::filesystem::create_directories(dir);
  f.send(ev::AccountKeyChanged{});
  f.app().logic();
  auto* login = std::get_if<LoginScreen>(&f.app().screen);
  ASSERT_NE(login, nullptr);
  // The user name is carried over to the form, as the account still exists and the user is
  // expected to sign in again.
  EXPECT_EQ(login->form.username, "anna");
  EXPECT_EQ(login->form.error, t("gui-account-key-changed"));
  EXPECT_TRUE(std::filesystem::exists(dir));
}

}  // namespace drain_test
}  // namespace ravik::gui
