// The message context menu, the chat's More menu, the forward and report dialogs and the chat
// export, on the logic tier: what each offers and which commands its items produce.
#include "gui/screens/message_menu.h"

#include <filesystem>
#include <fstream>

#include <imgui.h>

#include <gtest/gtest.h>

#include "core/wire/file_ref.h"
#include "gui/screens/chat_export.h"
#include "gui/screens/chat_more_menu.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/attachment_support.h"
#include "support/stand_in_file_dialogs.h"
#include "support/temp_dir.h"
#include "support/test_popup.h"
#include "support/ui_driver.h"

namespace ravik::gui {
namespace message_menu_test {

using testing::AppFixture;
using testing::LogicDriver;
using testing::only;
using testing::StandInFileDialogs;
namespace cmd = backend::command;
using Kind = MessageAction::Kind;

common::Uuid id(std::uint8_t n) { return testing::test_uuid(n); }

// The signed-in window with a popup of the test's own: the menu bodies are drawn in it as the
// bubble's context menu and the header's More popup draw them.
struct Window {
  Window() { i18n::set_language("en"); }
  LogicDriver driver;
  AppFixture f;
  void frames(int n = 2) {
    // The popup is drawn after the application within the same frame, so a dialog opened by an
    // item in it first appears on the next frame. That is why a click on an item is followed by
    // further frames.
    driver.run_frames(n, [&] {
      f.app().logic();
      f.app().ui();
      popup.draw();
    });
  }
  // Opens the popup with that body and draws it.
  void show(std::function<void()> body) {
    popup.show(std::move(body));
    frames(3);
  }
  bool has(std::string_view label) const { return driver.recorder().find(label) != nullptr; }
  // Declared last and so destroyed first, before f, which the popup's body refers to.
  testing::TestPopup popup;
};

// The text of an attachment message is the JSON of its file reference. The name and type given
// here are what the menu and the export have to tell a photo from another file.
std::string file_body(std::string name, std::string mime) {
  return wire::file_ref_json(testing::test_file_ref(id(40), std::move(name), std::move(mime), 10));
}

// The context menu of one message, its action carried out as the message list does.
struct MenuRun {
  // The window is held by reference, but the message below is a copy, so a change to m, such as
  // its pinned flag, shows at the next open() without touching the chat's state.
  Window& w;
  MenuMessage m;
  std::optional<MessageAction> chosen = std::nullopt;
  // The popup keeps a body that captures this, so the object has to live as long as the popup is
  // drawn with it. A chosen action is remembered for the test and then carried out at once, in the
  // same frame.
  void open() {
    w.show([this] {
      if (auto a = render_message_context_menu(w.f.chat(), m)) {
        chosen = a;
        (void)carry_out_message_action(w.f.chat(), *w.f.app().commands, m, *a);
      }
    });
  }
  void pick(std::string_view label) {
    // Clears the earlier choice, so that an item which yields no action can't pass for the one
    // before.
    chosen.reset();
    open();
    ASSERT_TRUE(w.driver.click(label)) << label;
    w.frames(3);
  }
};

TEST(MessageMenu, ItemsFollowWhatTheMessageIsAndWhoseItIs) {
  Window w;
  auto& s = w.f.sign_in("anna", {{id(1), "bob"}}, id(9));
  s.reactions[id(1)][5]["\u2764"] = {id(9)};  // the heart without its selector is another text
  struct Case {
    std::string text;
    bool own, moderator;
    std::int64_t message_id;
    std::vector<std::string> shown, hidden;
  };
  const std::string reply = std::string(tr("gui-app-render-message-bubble-3")),
                    forward = std::string(tr("gui-app-render-message-bubble-4")),
                    save = std::string(tr("gui-app-render-message-bubble-5")),
                    copy = std::string(tr("gui-app-render-message-bubble-6")),
                    edit = std::string(tr("gui-app-render-message-bubble-7")),
                    pin = std::string(tr("gui-app-render-message-bubble-9")),
                    del = std::string(tr("gui-app-render-message-bubble-10")),
                    mod = std::string(tr("gui-app-render-message-bubble-11")),
                    report = std::string(tr("gui-app-render-message-bubble-12"));
  const std::string photo = file_body("p.jpg", "image/jpeg"), pdf = file_body("report.pdf", "application/pdf");
  // Own text can be edited and deleted, someone else's can be reported instead. The moderator flag
  // adds its own item to another's message. Message id 0 leaves copying but no report. Attachments
  // can't be copied or edited, and saving is offered for the PDF but not for the photo. An item in
  // neither list of a case isn't checked.
  for (const Case& c : {
           Case{"hi", true, false, 5, {reply, forward, copy, edit, pin, del}, {save, mod, report}},
           Case{"hi", false, false, 5, {reply, forward, copy, pin, report}, {edit, del, mod, save}},
           Case{"hi", false, true, 5, {mod, report}, {edit, del}},
           Case{"hi", false, false, 0, {copy}, {report}},
           Case{photo, true, false, 5, {reply, forward, pin, del}, {copy, edit, save}},
           Case{pdf, true, false, 5, {save, pin, del}, {copy, edit}},
       }) {
    SCOPED_TRACE(c.text + (c.own ? " own" : " other"));
    MenuRun run{w, {id(1), c.message_id, c.text, c.own, false, c.moderator}};
    run.open();
    for (const auto& label : c.shown) EXPECT_TRUE(w.has(label)) << label;
    for (const auto& label : c.hidden) EXPECT_FALSE(w.has(label)) << label;
    for (auto e : {"\U0001F44D", "\u2764\uFE0F", "\U0001F602", "\U0001F62E", "\U0001F622"}) EXPECT_TRUE(w.has(e)) << e;
    // The popup must be hidden before run goes out of scope, since its body still refers to run
    // and a later frame would call it.
    w.popup.hide();
    w.frames(2);
  }
  // The pinned flag, the fifth value, swaps the pin item for the unpin item.
  MenuRun pinned{w, {id(1), 5, "hi", true, true, false}};
  pinned.open();
  EXPECT_TRUE(w.has(tr("gui-app-render-message-bubble-8")));
  EXPECT_FALSE(w.has(tr("gui-app-render-message-bubble-9")));
}

TEST(MessageMenu, EachItemProducesItsCommandOrOpensItsDialog) {
  Window w;
  // The third conversation bears the user's own name, which makes it the notes conversation; the
  // forward dialog below lists it under another title.
  auto& s = w.f.sign_in("anna", {{id(1), "bob"}, {id(2), "carol"}, {id(3), "anna"}}, id(9));
  // The stored text of message 5 carries the own marker, while the menu gets it without. Message 6
  // has its author and that author's name filled in, because forwarding passes both on.
  s.chat_messages[id(1)] = {{5, "(вы) see you"}, {6, "hello there"}};
  s.message_authors[id(1)][6] = id(4);
  s.display_names[id(4)] = "bob";
  (void)w.f.commands();
  MenuRun own{w, {id(1), 5, "see you", true, false, false}};
  MenuRun other{w, {id(1), 6, "hello there", false, false, false}};

  // React: added, then taken back by a second choice of the same emoji.
  other.pick("\U0001F44D");
  auto reacts = only<cmd::React>(w.f.commands());
  ASSERT_EQ(reacts.size(), 1U);
  EXPECT_EQ(reacts[0].emoji, "\U0001F44D");
  EXPECT_EQ(reacts[0].message_id, 6);
  EXPECT_TRUE(reacts[0].add);
  // The reaction goes into the state at once, without waiting for the backend. The second pick
  // finds the user's id there and so sends add as false.
  EXPECT_TRUE(s.reactions[id(1)][6]["\U0001F44D"].contains(id(9)));
  other.pick("\U0001F44D");
  reacts = only<cmd::React>(w.f.commands());
  ASSERT_EQ(reacts.size(), 1U);
  EXPECT_FALSE(reacts[0].add);

  // Reply and edit are the composer's: the menu reports them.
  other.pick(tr("gui-app-render-message-bubble-3"));
  EXPECT_EQ(other.chosen, (MessageAction{Kind::StartReply, {}}));
  own.pick(tr("gui-app-render-message-bubble-7"));
  EXPECT_EQ(own.chosen, (MessageAction{Kind::StartEdit, {}}));

  // Pin, unpin, delete.
  other.pick(tr("gui-app-render-message-bubble-9"));
  auto pins = only<cmd::PinMessage>(w.f.commands());
  ASSERT_EQ(pins.size(), 1U);
  EXPECT_EQ(pins[0].message_id, 6);
  // Set by hand, because the pin command changes nothing in this copy of the message.
  other.m.pinned = true;
  other.pick(tr("gui-app-render-message-bubble-8"));
  EXPECT_EQ(only<cmd::UnpinMessage>(w.f.commands()).size(), 1U);
  own.pick(tr("gui-app-render-message-bubble-10"));
  auto deletes = only<cmd::DeleteMessage>(w.f.commands());
  ASSERT_EQ(deletes.size(), 1U);
  EXPECT_EQ(deletes[0].message_id, 5);
  // Deleting marks the message in the state before the backend has answered.
  EXPECT_TRUE(s.deleted_messages[id(1)].contains(5));

  // Copy text leaves out the own marker and writes no action.
  own.pick(tr("gui-app-render-message-bubble-6"));
  EXPECT_FALSE(own.chosen.has_value());
  EXPECT_STREQ(ImGui::GetClipboardText(), "see you");

  // Forward to two conversations: the dialog opens, two ticks, one command per target.
  w.popup.hide();
  other.pick(tr("gui-app-render-message-bubble-4"));
  // The test's popup is put away so that it doesn't lie over the dialog that is used next.
  w.popup.hide();
  w.frames(3);
  ASSERT_TRUE(w.has(tr("gui-app-render-forward-dialog-1")));
  const RecordedItem* go = w.driver.recorder().find(tr("gui-app-render-forward-dialog-2"), WidgetRole::Button);
  ASSERT_NE(go, nullptr);
  // With no target ticked yet there is nothing to send, so the button is disabled.
  EXPECT_FALSE(go->enabled);
  // The own notes conversation ("anna") is listed once, first, under its own title.
  int notes_rows = 0;
  for (const auto& item : w.driver.recorder().items()) {
    notes_rows += item.label == "anna" && item.role == WidgetRole::Checkbox ? 1 : 0;
  }
  EXPECT_EQ(notes_rows, 0);
  ASSERT_TRUE(w.driver.click("carol", WidgetRole::Checkbox));
  w.frames(3);
  ASSERT_TRUE(w.driver.click(tr("gui-self-notes-label"), WidgetRole::Checkbox));
  w.frames(3);
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-forward-dialog-2"), WidgetRole::Button));
  w.frames(3);
  auto forwards = only<cmd::ForwardMessage>(w.f.commands());
  ASSERT_EQ(forwards.size(), 2U);
  EXPECT_EQ(forwards[0].target_conversation_id, id(2));
  EXPECT_EQ(forwards[1].target_conversation_id, id(3));
  // The sender is the author of the message, bob, and not the user who forwards it: the id comes
  // from message_authors and the name from display_names.
  for (const auto& f : forwards) {
    EXPECT_EQ(f.body, "hello there");
    EXPECT_EQ(f.sender_name, "bob");
    EXPECT_EQ(f.source_conversation_id, id(1));
    EXPECT_EQ(f.sender_id, id(4));
  }
  EXPECT_FALSE(s.forward_dialog.message.has_value());

  // Report: the dialog names the node's administrator for a direct conversation and sends the
  // one-line preview.
  other.pick(tr("gui-app-render-message-bubble-12"));
  w.popup.hide();
  w.frames(3);
  EXPECT_TRUE(w.has(format_message("en", "gui-app-render-report-dialog-4",
                                   {{"to", tr("gui-app-render-report-dialog-2")}})));
  // Escape leaves it open.
  w.driver.press_key(ImGui::GetKeyIndex(ImGuiKey_Escape));
  w.frames(3);
  ASSERT_TRUE(s.report_dialog.has_value());
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-report-dialog-5"), WidgetRole::Button));
  w.frames(3);
  auto reports = only<cmd::ReportMessage>(w.f.commands());
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0].text, "hello there");
  EXPECT_EQ(reports[0].conversation_id, id(1));
  EXPECT_EQ(reports[0].message_id, 6);
  EXPECT_FALSE(s.report_dialog.has_value());
}

TEST(MessageMenu, ModeratorDeleteGoesToTheChannelsServer) {
  Window w;
  auto& s = w.f.sign_in("anna", {}, id(9));
  // This entry makes id(5) a channel by tying the conversation to server id(6). The deletion takes
  // its server from here, and the report dialog goes by it when it names who receives the report.
  s.channel_server[id(5)] = id(6);
  s.chat_messages[id(5)] = {{8, "spam"}};
  (void)w.f.commands();
  MenuRun run{w, {id(5), 8, "spam", false, false, true}};
  run.pick(tr("gui-app-render-message-bubble-11"));
  auto sent = only<cmd::ModeratorDelete>(w.f.commands());
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].server_id, id(6));
  EXPECT_EQ(sent[0].conversation_id, id(5));
  EXPECT_EQ(sent[0].message_id, 8);
  // In a channel the report goes to the server's moderators.
  run.pick(tr("gui-app-render-message-bubble-12"));
  w.popup.hide();
  w.frames(3);
  EXPECT_TRUE(w.has(format_message("en", "gui-app-render-report-dialog-4",
                                   {{"to", tr("gui-app-render-report-dialog-1")}})));
}

TEST(MoreMenu, MembersEncryptionAndNotificationLevels) {
  Window w;
  auto& s = w.f.sign_in("anna", {{id(1), "bob"}}, id(9));
  s.channel_server[id(5)] = id(6);
  (void)w.f.commands();
  // The conversation id is captured by value, because the popup calls the body on later frames,
  // when the argument may be gone.
  auto more = [&](const Uuid& c) {
    w.show([&w, c] { render_chat_more_menu(w.f.chat(), *w.f.app().commands, c, std::nullopt, "bob"); });
  };

  more(id(1));
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-chat-16")));
  w.frames(3);
  EXPECT_EQ(only<cmd::FetchConversationMembers>(w.f.commands()).size(), 1U);
  ASSERT_TRUE(s.members_panel.has_value());
  EXPECT_EQ(s.members_panel->conversation_id, id(1));

  // For a channel the same item opens the server's settings and asks for the server's members, in
  // place of the members panel.
  more(id(5));
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-chat-16")));
  w.frames(3);
  auto server_members = only<cmd::FetchServerMembers>(w.f.commands());
  ASSERT_FALSE(server_members.empty());
  EXPECT_EQ(server_members.back().server_id, id(6));
  ASSERT_TRUE(s.server_settings.has_value());
  EXPECT_TRUE(s.server_settings->open);
  EXPECT_EQ(s.server_settings->server_id, id(6));
  // The settings are removed and the commands drained, so neither gets in the way of the next
  // check.
  s.server_settings.reset();
  (void)w.f.commands();

  // A channel whose server the user may not manage: the switch is disabled.
  more(id(5));
  const RecordedItem* toggle = w.driver.recorder().find(tr("gui-voice-mode-toggle"), WidgetRole::Checkbox);
  ASSERT_NE(toggle, nullptr);
  EXPECT_FALSE(toggle->enabled);
  w.popup.hide();
  w.frames(2);

  // Unticking asks first; ticking sends at once.
  more(id(1));
  // The box starts ticked, because id(1) isn't in voice_unencrypted, so this click would turn
  // encryption off. It opens the question and sends no command yet.
  ASSERT_TRUE(w.driver.click(tr("gui-voice-mode-toggle"), WidgetRole::Checkbox));
  w.frames(3);
  EXPECT_TRUE(only<cmd::SetCallEncryption>(w.f.commands()).empty());
  EXPECT_TRUE(s.voice_confirm_off.open);
  EXPECT_EQ(s.voice_confirm_off.conversation_id, id(1));
  s.voice_confirm_off.open = false;
  // Puts the conversation into the unencrypted state, so the box is now unticked and the next
  // click ticks it. The question was closed by hand just before.
  s.voice_unencrypted.insert(id(1));
  more(id(1));
  ASSERT_TRUE(w.driver.click(tr("gui-voice-mode-toggle"), WidgetRole::Checkbox));
  w.frames(3);
  auto set = only<cmd::SetCallEncryption>(w.f.commands());
  ASSERT_EQ(set.size(), 1U);
  EXPECT_TRUE(set[0].encrypted);

  // Levels: the current one sends nothing; in both sets the level is "none".
  s.muted_conversations.insert(id(1));
  s.mention_only_conversations.insert(id(1));
  EXPECT_EQ(notification_level(s, id(1)), "none");
  more(id(1));
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-chat-24")));
  w.frames(3);
  EXPECT_TRUE(only<cmd::SetNotificationLevel>(w.f.commands()).empty());
  more(id(1));
  // The id is already in the mentions set, but the level in force is "none", so choosing mentions
  // is a change and is sent.
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-chat-23")));
  w.frames(3);
  auto levels = only<cmd::SetNotificationLevel>(w.f.commands());
  ASSERT_EQ(levels.size(), 1U);
  EXPECT_EQ(levels[0].level, "mentions");
}

TEST(MoreMenu, ExportWritesTheFileOrLeavesTheStatusWhenCancelled) {
  Window w;
  ravik::testing::TempDir dir;
  auto& s = w.f.sign_in("anna", {{id(1), "alice"}}, id(9));
  auto dialogs = std::make_shared<StandInFileDialogs>();
  s.file_dialogs = dialogs;
  s.chat_messages[id(1)] = {{1, "(вы) hello"}, {2, "hi"}};
  s.status_text = "before";
  auto more = [&] {
    w.show([&w] { render_chat_more_menu(w.f.chat(), *w.f.app().commands, id(1), std::nullopt, "alice"); });
  };
  more();
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-chat-17")));
  w.frames(3);
  EXPECT_EQ(s.status_text, "before");
  ASSERT_EQ(dialogs->asked().size(), 1U);
  EXPECT_EQ(dialogs->asked()[0].suggested_name, "ravik-alice.txt");

  auto path = dir.path() / "out.txt";
  dialogs->answer(path.string());
  // One answer serves one dialog, so a path is prepared before each export that is meant to get
  // past it.
  more();
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-chat-17")));
  w.frames(3);
  EXPECT_EQ(s.status_text, tr("gui-app-render-chat-19"));
  EXPECT_FALSE(s.status_is_error);
  std::ifstream in(path, std::ios::binary);
  // Messages are joined with a newline between them and none at the end. The own marker turns into
  // "you", and the other side gets the name passed to the menu.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "you: hello\nalice: hi");

  // The folders in this path don't exist, so the file can't be created and the status turns into
  // an error.
  dialogs->answer((dir.path() / "no" / "such" / "dir.txt").string());
  more();
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-chat-17")));
  w.frames(3);
  EXPECT_TRUE(s.status_is_error);
  EXPECT_TRUE(s.status_text.starts_with("could not save the history: ")) << s.status_text;
}

TEST(ChatExport, LinesForEveryKindOfMessage) {
  i18n::set_language("en");
  // An own message begins with the marker and a space. The second entry lacks the space, so it
  // counts as text from alice, marker included. In the fourth the marker comes off and the rest is
  // still recognised as a file.
  std::vector<ChatMessage> messages = {
      {1, "(вы) hello"},
      {2, "(вы)"},  // shorter than the marker: not own
      {3, file_body("p.jpg", "image/jpeg")},
      {4, "(вы) " + file_body("report.pdf", "application/pdf")},
      {5, "two\nlines"},
      {6, R"({"kind":"ravik.reply.v1","reply_to":1,"text":"x"})"},
  };
  auto lines = export_chat_to_file(messages, "alice");
  // A photo is exported without its name, the PDF with it. A line break inside a message stays, so
  // one entry can span several lines of the file, and the reply's JSON is written out as it is.
  std::vector<std::string> want = {"you: hello",          "alice: (вы)",     "alice: [photo]",
                                   "you: [file: report.pdf]", "alice: two\nlines",
                                   std::string("alice: ") + R"({"kind":"ravik.reply.v1","reply_to":1,"text":"x"})"};
  EXPECT_EQ(lines, want);
  EXPECT_TRUE(export_chat_to_file({}, "alice").empty());
}

TEST(ChatExport, AnEmptyConversationWritesAnEmptyFile) {
  i18n::set_language("en");
  ravik::testing::TempDir dir;
  StandInFileDialogs dialogs;
  auto path = dir.path() / "empty.txt";
  dialogs.answer(path.string());
  // A conversation without messages still counts as written, with a file of 0 bytes, and not as
  // cancelled or failed.
  auto r = save_chat_export(&dialogs, "alice", "alice", {});
  EXPECT_EQ(r.kind, ExportResult::Kind::Written);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0U);
  // The prepared path was used up by the first call, so this time the dialog comes back without
  // one.
  EXPECT_EQ(save_chat_export(&dialogs, "alice", "alice", {}).kind, ExportResult::Kind::Cancelled);
}

}  // namespace message_menu_test
}  // namespace ravik::gui
