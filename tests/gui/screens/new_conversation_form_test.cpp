// The new conversation form on the logic tier, drawn on its own with a clock of the test's: the
// existence check's pause, the status mark, "Create" and its reset, own notes and the open field.
#include "gui/screens/new_conversation_form.h"

#include <imgui.h>

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/ui_driver.h"

namespace ravik::gui {
namespace new_conversation_form_test {

using namespace std::chrono_literals;
using testing::LogicDriver;
using testing::only;
namespace cmd = backend::command;

// Holds what the form works on: its state, the command channel and the time. A test changes the
// state or the clock, draws with frames(), then reads the recorded items and the commands sent.
struct Form {
  // The language is fixed because tests look buttons up by their translated text. "anna" is the
  // user's own name, which matters for lists that contain it and for own notes.
  Form() {
    i18n::set_language("en");
    s.username = "anna";
    s.new_conversation_open = true;
  }
  LogicDriver driver;
  ChatState s;
  std::pair<Sender<backend::BackendCommand>, Receiver<backend::BackendCommand>> channel =
      make_channel<backend::BackendCommand>();
  // Moves only when a test adds to it, so pauses are exact and do not depend on how fast the test
  // runs.
  SteadyTime now{std::chrono::seconds(100)};

  // All n frames of one call see the same time. Whatever depends on a pause needs the clock moved
  // first and a frame drawn after it.
  void frames(int n = 3) {
    driver.run_frames(n, [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(300, 500));
      ImGui::Begin("form");
      render_new_conversation_form(s, channel.first, now);
      ImGui::End();
    });
  }
  // Empties the channel: each call returns the commands sent since the call before.
  std::vector<backend::BackendCommand> sent() { return channel.second.drain(); }
  const RecordedItem* find(std::string_view label) const { return driver.recorder().find(label); }
  // The button must have been drawn already, since the pointer is used without a check; call
  // frames() first.
  bool create_enabled() const { return find(tr("gui-app-render-new-conversation-form-6"))->enabled; }
  // Types into the name field as a user does; the clock stands still meanwhile.
  void type_name(std::string text) {
    frames(20);  // no double click with an earlier click
    ASSERT_TRUE(driver.click("new_conversation_input", WidgetRole::TextField));
    frames();
    // Added to what the field holds: "x" typed after "bob" makes "bobx".
    driver.type(std::move(text));
    frames();
  }
};

TEST(NewConversationForm, OneCheckPerNameOnceTheTypingHasPaused) {
  Form f;
  f.frames();
  // Each letter starts the pause again. After the loop 600 ms have gone by since the first letter
  // but 200 ms since the last, so a pause counted from the first would already have sent a check.
  for (const char* letter : {"b", "o", "b"}) {
    f.type_name(letter);
    f.now += 200ms;
    f.frames();
  }
  EXPECT_EQ(f.s.new_conversation_input, "bob");
  EXPECT_TRUE(only<cmd::CheckUserExists>(f.sent()).empty());
  // 200 + 249 = 449 ms since the last letter, just short of the pause.
  f.now += 249ms;
  f.frames();
  EXPECT_TRUE(only<cmd::CheckUserExists>(f.sent()).empty());
  f.now += 2ms;  // 451 ms since the last letter
  f.frames();
  auto checks = only<cmd::CheckUserExists>(f.sent());
  ASSERT_EQ(checks.size(), 1U);
  EXPECT_EQ(checks[0].user_ref, "bob");
  // More waiting brings no second check, as this name has been asked about.
  f.now += 5s;
  f.frames();
  EXPECT_TRUE(f.sent().empty());

  // Spaces around the name change nothing that is looked up.
  f.type_name(" ");
  f.now += 1s;
  f.frames();
  EXPECT_TRUE(only<cmd::CheckUserExists>(f.sent()).empty());
  // The field keeps the space as typed; only the name used for the lookup is trimmed.
  EXPECT_EQ(f.s.new_conversation_input, "bob ");
}

TEST(NewConversationForm, MarkAndCreateFollowTheAnswerAboutTheNameInTheField) {
  Form f;
  f.frames();
  EXPECT_FALSE(f.create_enabled());  // empty
  f.type_name("bob");
  // The clock has not moved since the typing, so there is neither a check nor an answer yet.
  EXPECT_EQ(name_status(f.s), NameStatus::Undecided);
  EXPECT_TRUE(f.create_enabled());  // an open question does not block
  f.s.user_exists["bob"] = false;
  f.frames();
  EXPECT_NE(f.find("❌"), nullptr);
  EXPECT_FALSE(f.create_enabled());
  // The refusal of "bob" is still in the map, but the field now says "bobx", which has no answer.
  f.type_name("x");
  EXPECT_EQ(f.find("❌"), nullptr);
  EXPECT_EQ(name_status(f.s), NameStatus::Undecided);
  EXPECT_TRUE(f.create_enabled());
  f.s.user_exists["bobx"] = true;
  f.frames();
  EXPECT_NE(f.find("✅"), nullptr);
}

TEST(NewConversationForm, EachNameOfAListIsLookedUpOnceAndTheMarkFollowsThemAll) {
  Form f;
  f.frames();
  // Four parts between the commas, but the repeated "bob" and the empty part after the last comma
  // are dropped, which leaves two lookups.
  f.type_name("bob, carol, bob,");
  f.now += 1s;
  f.frames();
  auto checks = only<cmd::CheckUserExists>(f.sent());
  ASSERT_EQ(checks.size(), 2U);
  EXPECT_EQ(checks[0].user_ref, "bob");
  EXPECT_EQ(checks[1].user_ref, "carol");
  // While one answer is awaited, the spinner turns and "Create" stays open.
  f.s.user_exists["bob"] = true;
  // Cleared first, so that the value read below was set by the single frame drawn next.
  f.s.repaint_soon = false;
  f.frames(1);
  EXPECT_EQ(name_status(f.s), NameStatus::Undecided);
  EXPECT_TRUE(f.s.repaint_soon);
  EXPECT_TRUE(f.create_enabled());
  f.s.user_exists["carol"] = true;
  f.frames();
  EXPECT_NE(f.find("✅"), nullptr);
  EXPECT_TRUE(f.create_enabled());

  // A name added is asked alone; the names that stay are not asked again.
  RecordedItem away;  // the field lets go of its text once another place is clicked
  // A box without size is a point: (290, 490) lies in the corner of the 300 by 500 window, away
  // from the name field.
  away.min_x = away.max_x = 290;
  away.min_y = away.max_y = 490;
  f.frames(20);
  f.driver.click_at(away);
  f.frames();
  f.s.new_conversation_input = "bob, carol, dave";
  // Text put straight into the state does not pass through the field, so the time of the edit has
  // to be set by hand for the pause to be counted.
  f.s.new_conversation_edited_at = f.now;
  f.now += 1s;
  f.frames();
  checks = only<cmd::CheckUserExists>(f.sent());
  ASSERT_EQ(checks.size(), 1U);
  EXPECT_EQ(checks[0].user_ref, "dave");
  // One missing name is enough for the cross, although "bob" and "carol" both exist.
  f.s.user_exists["dave"] = false;
  f.frames();
  const RecordedItem* cross = f.find("❌");
  ASSERT_NE(cross, nullptr);
  EXPECT_FALSE(f.create_enabled());
  EXPECT_EQ(name_status(f.s), NameStatus::Missing);
}

TEST(NewConversationForm, OwnNameInAListIsNotLookedUpAsAMember) {
  Form f;
  f.frames();
  f.type_name("anna, bob");
  f.now += 1s;
  f.frames();
  auto checks = only<cmd::CheckUserExists>(f.sent());
  ASSERT_EQ(checks.size(), 1U);
  EXPECT_EQ(checks[0].user_ref, "bob");
}

TEST(NewConversationForm, CreateSendsTheTrimmedNamesWithTheCallModeAndResetsTheForm) {
  struct Case {
    std::optional<bool> saved_default;
    bool node_default;
    bool ticked;
    bool sent_encrypted, unencrypted_after;
  };
  // The request carries the opposite of the tick. Afterwards the box returns to the default: the
  // saved one if there is one, else the node's. In the third case the saved false wins over the
  // node's true, so the box ends up ticked.
  const Case cases[] = {
      {std::nullopt, true, true, false, false},
      {std::nullopt, true, false, true, false},
      {false, true, false, true, true},
      {std::nullopt, false, false, true, true},
  };
  for (const auto& c : cases) {
    Form f;
    f.s.voice_encrypted_default = c.saved_default;
    f.s.node_voice_default = c.node_default;
    f.s.calls_unencrypted_default = c.ticked;
    f.s.new_conversation_input = "  bob, carol ,dave ";
    f.s.new_conversation_edited_at = f.now;
    // Puts the form in the state after a check that was sent and answered, so "Create" is open at
    // once and no lookup is due.
    f.s.user_check_sent = "bob,carol,dave";
    f.s.user_exists = {{"bob", true}, {"carol", true}, {"dave", true}};
    f.frames();
    ASSERT_TRUE(f.driver.click(tr("gui-app-render-new-conversation-form-6"), WidgetRole::Button));
    f.frames();
    auto starts = only<cmd::StartConversation>(f.sent());
    ASSERT_EQ(starts.size(), 1U);
    // Only the outer spaces are cut; those around the inner commas go out as typed.
    EXPECT_EQ(starts[0].usernames, "bob, carol ,dave");
    EXPECT_EQ(starts[0].voice_encrypted, c.sent_encrypted);
    EXPECT_EQ(f.s.calls_unencrypted_default, c.unencrypted_after);
    EXPECT_TRUE(f.s.new_conversation_input.empty());
    EXPECT_FALSE(f.s.new_conversation_edited_at || f.s.user_check_sent);
    EXPECT_TRUE(f.s.user_exists.empty());
    EXPECT_FALSE(f.s.new_conversation_open);
    EXPECT_TRUE(f.s.conversation_start_pending);  // the new conversation opens once listed
  }
}

TEST(NewConversationForm, OwnNotesAreAlwaysEncryptedAndKeepTheNameField) {
  Form f;
  // The box is ticked on purpose: own notes must go out encrypted in spite of it.
  f.s.calls_unencrypted_default = true;
  f.s.new_conversation_input = "half typed";
  f.frames();
  ASSERT_TRUE(f.driver.click(tr("gui-app-render-new-conversation-form-9"), WidgetRole::Button));
  f.frames();
  auto starts = only<cmd::StartConversation>(f.sent());
  ASSERT_EQ(starts.size(), 1U);
  EXPECT_EQ(starts[0].usernames, "anna");
  EXPECT_TRUE(starts[0].voice_encrypted);
  EXPECT_FALSE(f.s.new_conversation_open);
  EXPECT_TRUE(f.s.conversation_start_pending);
  // Unlike "Create", this button leaves a half-typed name in place for later.
  EXPECT_EQ(f.s.new_conversation_input, "half typed");
}

TEST(NewConversationForm, OpenSendsTheTextAsEnteredAndIgnoresBlanks) {
  Form f;
  f.s.open_link_input = "   ";
  f.frames();
  ASSERT_TRUE(f.driver.click(tr("gui-app-render-new-conversation-form-14"), WidgetRole::Button));
  f.frames();
  EXPECT_TRUE(only<cmd::OpenLink>(f.sent()).empty());
  // Blank text sends nothing and is not cleared either.
  EXPECT_EQ(f.s.open_link_input, "   ");
  f.s.open_link_input = "  https://node.example/join/abc ";
  f.frames();
  ASSERT_TRUE(f.driver.click(tr("gui-app-render-new-conversation-form-14"), WidgetRole::Button));
  f.frames();
  auto opened = only<cmd::OpenLink>(f.sent());
  ASSERT_EQ(opened.size(), 1U);
  // The outer spaces stay in the command, though the same kind of spaces alone counted as blank
  // above.
  EXPECT_EQ(opened[0].link, "  https://node.example/join/abc ");
  EXPECT_TRUE(f.s.open_link_input.empty());
  EXPECT_TRUE(f.s.new_conversation_open);
}

}  // namespace new_conversation_form_test
}  // namespace ravik::gui
