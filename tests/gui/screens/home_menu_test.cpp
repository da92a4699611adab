// The "≡" menu and the help window on the logic tier: the signed-in frame of the application
// object, the menu opened and its entries clicked by label, the backend replaced by the test.
#include "gui/screens/home_menu.h"

#include <algorithm>

#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include "gui/state/platform.h"
#include "i18n/i18n.h"
#include "support/logic_window.h"

namespace ravik::gui {
namespace home_menu_test {

using testing::only;
namespace cmd = backend::command;
namespace ev = backend::event;

common::Uuid id(std::uint8_t n) { return testing::test_uuid(n); }

// What the toolkit was asked to put on the clipboard.
std::string g_clipboard;
// The toolkit takes plain function pointers, which can capture nothing, so the text lives in a
// variable at namespace scope.
void record_clipboard(void*, const char* text) { g_clipboard = text; }
// The pointer stays good only until g_clipboard is next written.
const char* read_clipboard(void*) { return g_clipboard.c_str(); }

// A picture picker that answers when the test says so, on the test's thread.
struct FakeDialogs final : FileDialogs {
  // Nothing is answered here: the callback is kept until the test calls it, which lets frames run
  // while the picker is still open. A second call replaces the callback kept from the first.
  void open_file(std::vector<FileFilter> f, std::function<void(std::optional<std::string>)> done) override {
    filters = std::move(f);
    answer = std::move(done);
  }
  // Answers at once as if cancelled, and keeps nothing.
  void save_file(std::string, std::vector<FileFilter>, std::function<void(std::optional<std::string>)> done) override {
      done(std::nullopt);
    }
  std::vector<FileFilter> filters;
  std::function<void(std::optional<std::string>)> answer;
};

struct Window : testing::LogicWindow {
  // The base class is built first, so the toolkit's context is there for GetIO(). The text is
  // cleared because it outlives a window and would carry over from one test to the next.
  Window() {
    ImGuiIO& io = ImGui::GetIO();
    io.SetClipboardTextFn = record_clipboard;
    io.GetClipboardTextFn = read_clipboard;
    g_clipboard.clear();
  }
  // A failed assertion leaves only this helper, not the test that called it, so tests look for
  // something inside the menu afterwards.
  void open_menu() {
    frames();
    ASSERT_TRUE(driver.click(tr("gui-app-render-home-sidebar-1"), WidgetRole::Button));
    frames();
  }
  // A click far from the menu closes it.
  void close_menu() {
    RecordedItem away;
    away.min_x = away.max_x = 900;
    away.min_y = away.max_y = 600;
    driver.click_at(away);
    frames();
  }
  // Opens the menu and clicks one of its entries.
  void choose(std::string_view entry) {
    open_menu();
    ASSERT_TRUE(driver.click(tr(entry)));
    frames();
  }
};

// Without a display name the account name stands in for it, so the header has "anna" as well as
// "@anna". Once a display name arrives, it takes the first place and "@anna" stays.
TEST(HomeMenu, HeaderShowsTheAccountNameTwiceWithoutADisplayNameAndAsksForTheAvatarOnce) {
  Window w;
  w.f.sign_in("anna", {{id(1), "bob"}}, id(9));
  w.open_menu();
  EXPECT_NE(w.find("@anna"), nullptr);
  const auto& items = w.driver.recorder().items();
  // Labels are compared whole, so "@anna" is not counted.
  EXPECT_EQ(std::count_if(items.begin(), items.end(), [](const RecordedItem& i) { return i.label == "anna"; }), 1);
  EXPECT_EQ(w.find(tr("gui-app-render-home-menu-8")), nullptr);  // no picture of one's own yet
  w.close_menu();
  ASSERT_EQ(w.find("@anna"), nullptr);
  w.open_menu();
  ASSERT_NE(w.find("@anna"), nullptr);
  // The commands are read only after the second opening, so a single fetch here covers both:
  // reopening the menu does not ask again, even though no picture has arrived yet.
  auto avatars = only<cmd::FetchUserAvatar>(w.f.commands());
  ASSERT_EQ(avatars.size(), 1U);
  EXPECT_EQ(avatars[0].user_id, id(9));

  w.f.send(ev::OwnDisplayName{"Anna K"});
  // A picture of 4 by 4 pixels with four bytes each, 64 in all. Its arrival brings up the entry
  // that removes it.
  w.f.send(ev::UserAvatar{backend::RgbaImage{Bytes(4 * 4 * 4, 200), 4, 4}, id(9)});
  w.frames();
  EXPECT_NE(w.find("Anna K"), nullptr);
  EXPECT_NE(w.find("@anna"), nullptr);
  ASSERT_NE(w.find(tr("gui-app-render-home-menu-8")), nullptr);
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-home-menu-8")));
  w.frames();
  EXPECT_EQ(only<cmd::RemoveAvatar>(w.f.commands()).size(), 1U);
}

TEST(HomeMenu, SaveFollowsTheTrimmedFieldAndSendsTheTextAsTyped) {
  ChatState s;
  struct Case {
    std::string confirmed;
    std::optional<std::string> field;
    bool savable;
  };
  // The trimmed field must differ from the confirmed name. " Anna " trims to "Anna", which is new
  // against an empty name but not against "Anna"; three spaces trim to nothing, which equals an
  // empty name; an empty field against "Anna" is a change, the removal. A field never filled in
  // cannot be saved.
  const Case cases[] = {
      {"", std::nullopt, false}, {"", "", false},        {"", "   ", false},     {"", " Anna ", true},
      {"Anna", "Anna", false},   {"Anna", " Anna ", false}, {"Anna", "", true}, {"Anna", "Ann", true},
  };
  for (const auto& c : cases) {
    // One state serves all the cases, so both values are set each time. The check needs no window.
    s.own_display_name = c.confirmed;
    s.display_name_edit = c.field;
    EXPECT_EQ(display_name_savable(s), c.savable) << "\"" << c.confirmed << "\" / \"" << c.field.value_or("-") << "\"";
  }

  Window w;
  w.f.sign_in("anna", {{id(1), "bob"}}, id(9));
  w.f.send(ev::OwnDisplayName{"Anna"});
  w.open_menu();
  const RecordedItem* save = w.find(tr("gui-app-render-home-menu-3"));
  ASSERT_NE(save, nullptr);
  EXPECT_FALSE(save->enabled);
  // The field is emptied: saving removes the display name.
  w.f.chat().display_name_edit = "";
  w.frames();
  // Looked up again after the frames, because the recorder holds what the latest frame drew and
  // the pointer from before may be stale.
  ASSERT_TRUE(w.find(tr("gui-app-render-home-menu-3"))->enabled);
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-home-menu-3")));
  w.frames();
  // The confirmed name is still "Anna" after the first save, so this Cyrillic name counts as a
  // change. Trimming only decides whether it can be saved; the command keeps the spaces.
  w.f.chat().display_name_edit = "  Анна ";
  w.frames();
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-home-menu-3")));
  w.frames();
  auto sent = only<cmd::SetDisplayName>(w.f.commands());
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].name, "");
  EXPECT_EQ(sent[1].name, "  Анна ");
  EXPECT_EQ(w.f.chat().own_display_name, "Anna");  // only the node's answer changes it
  // Saving leaves the menu open: its field is still drawn after two saves.
  EXPECT_NE(w.find(tr("gui-app-render-home-menu-2")), nullptr);
}

TEST(HomeMenu, CopyMyNamePutsTheAccountNameNotTheDisplayNameOnTheClipboard) {
  Window w;
  w.f.sign_in("anna", {{id(1), "bob"}}, id(9));
  // The two names must differ here, or the check could not tell which of them was copied.
  w.f.send(ev::OwnDisplayName{"Anna Karenina"});
  w.choose("gui-app-render-home-menu-5");
  EXPECT_EQ(g_clipboard, "anna");
}

TEST(HomeMenu, AvatarIsSentOnlyWhenAPictureIsPicked) {
  Window w;
  w.f.sign_in("anna", {{id(1), "bob"}}, id(9));
  auto dialogs = std::make_shared<FakeDialogs>();
  // The dialogs are set after the sign-in, on the chat state it creates. The test keeps its own
  // pointer to reach the callback.
  w.f.chat().file_dialogs = dialogs;
  w.choose("gui-app-render-home-menu-7");
  ASSERT_TRUE(dialogs->answer);
  ASSERT_EQ(dialogs->filters.size(), 1U);
  EXPECT_EQ(dialogs->filters[0].name, tr("gui-app-render-chat-43"));
  EXPECT_EQ(dialogs->filters[0].extensions, (std::vector<std::string>{"png", "jpg", "jpeg"}));
  // Taking the callback out leaves it empty, so the check after the second choice proves that a
  // new picker was opened. No path stands for a cancelled picker and must send nothing.
  std::exchange(dialogs->answer, {})(std::nullopt);
  w.frames();
  EXPECT_TRUE(only<cmd::SetAvatar>(w.f.commands()).empty());

  w.choose("gui-app-render-home-menu-7");
  ASSERT_TRUE(dialogs->answer);
  std::exchange(dialogs->answer, {})("/home/anna/me.png");  // the answer comes after the menu closed
  w.frames();
  auto sent = only<cmd::SetAvatar>(w.f.commands());
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].path, "/home/anna/me.png");
}

TEST(HomeMenu, MarkAllAsReadIsOffWithoutUnreadAndClearsEveryCount) {
  Window w;
  w.f.sign_in("anna", {{id(1), "bob"}, {id(2), "carol"}}, id(9));
  w.open_menu();
  EXPECT_FALSE(w.find(tr("gui-app-render-home-menu-9"))->enabled);
  // The counts are put in while the menu is open; the entry follows them at the next frame,
  // without reopening.
  w.f.chat().unread_counts[id(1)] = 3;
  w.f.chat().unread_counts[id(2)] = 1;
  w.frames();
  ASSERT_TRUE(w.find(tr("gui-app-render-home-menu-9"))->enabled);
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-home-menu-9")));
  w.frames();
  // The entries are erased from the map, not set to zero.
  EXPECT_TRUE(w.f.chat().unread_counts.empty());
}

TEST(HomeMenu, KeysInvitesAndSettingsSendTheirCommands) {
  Window w;
  w.f.sign_in("anna", {{id(1), "bob"}}, id(9));
  w.choose("gui-app-render-home-menu-10");
  w.choose("gui-app-render-home-menu-12");
  w.choose("gui-app-render-home-menu-14");
  // The commands are taken once and filtered three times, since reading them also empties the
  // queue.
  auto sent = w.f.commands();
  EXPECT_EQ(only<cmd::RefreshKeyPackages>(sent).size(), 1U);
  EXPECT_EQ(only<cmd::AcceptPendingInvites>(sent).size(), 1U);
  EXPECT_EQ(only<cmd::FetchDevices>(sent).size(), 1U);
  EXPECT_TRUE(w.f.chat().settings_open);
}

// Help opens by itself for an account without conversations and stays shut for one that has a
// conversation. The inner block ends the first window before the second is built.
TEST(HomeMenu, HelpOpensAtTheFirstSignInAndTheEntryToggles) {
  {
    Window w;
    w.f.sign_in("newcomer", {}, id(9));
    EXPECT_TRUE(w.f.chat().help_open);
    w.frames();
    EXPECT_NE(w.find(tr("gui-app-render-help-window-3")), nullptr);
  }
  Window w;
  w.f.sign_in("anna", {{id(1), "bob"}}, id(9));
  EXPECT_FALSE(w.f.chat().help_open);
  w.choose("gui-app-render-home-menu-15");
  EXPECT_TRUE(w.f.chat().help_open);
  EXPECT_NE(w.find(tr("gui-app-render-help-window-11")), nullptr);
  // The same entry closes the help window again. Both the flag and the drawn text are checked, so
  // neither can change without the other.
  w.choose("gui-app-render-home-menu-15");
  EXPECT_FALSE(w.f.chat().help_open);
  EXPECT_EQ(w.find(tr("gui-app-render-help-window-11")), nullptr);
}

// A menu opens under the button that opened it (the header's More menu ends at its button's
// right edge, the button being at the window's right end), not where the pointer clicked.
TEST(HomeMenu, TheMenuAndTheChatHeadersMoreMenuOpenUnderTheirButtons) {
  // The second key names an entry inside the menu, by which its window is found; the flag tells
  // which edge of the button the menu lines up with.
  struct Case {
    const char* button;
    const char* inside;
    bool from_right;
  };
  const Case cases[] = {{"gui-app-render-home-sidebar-1", "gui-app-render-home-menu-3", false},
                        {"gui-app-render-chat-15", "gui-app-render-chat-16", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    Window w;
    auto& s = w.f.sign_in("anna", {{id(1), "bob"}}, id(9));
    // The chat header, and with it the More button, needs a selected conversation.
    s.selected_conversation = id(1);
    w.frames();
    const RecordedItem* button = w.find(tr(c.button));
    ASSERT_NE(button, nullptr);
    // A copy, because the click and the frames after it record the items anew.
    const RecordedItem at = *button;
    ASSERT_TRUE(w.driver.click(tr(c.button), WidgetRole::Button));
    w.frames();
    const RecordedItem* entry = w.find(tr(c.inside));
    ASSERT_NE(entry, nullptr);
    ImGuiWindow* inner = ImGui::FindWindowByName(to_toolkit(entry->window).c_str());
    ASSERT_NE(inner, nullptr);
    // The entry may sit in a child window of the menu, so the position is taken from the root. The
    // popup flag then shows that this root is a menu and not the main window.
    ImGuiWindow* menu = inner->RootWindow;
    EXPECT_TRUE((menu->Flags & ImGuiWindowFlags_Popup) != 0) << entry->window;
    EXPECT_FLOAT_EQ(menu->Pos.y, at.max_y);
    if (c.from_right) {
      // The right edges meet: for a button that ends at x 1270, a menu 220 wide starts at 1050.
      EXPECT_FLOAT_EQ(menu->Pos.x + menu->Size.x, at.max_x);
    } else {
      EXPECT_FLOAT_EQ(menu->Pos.x, at.min_x);
    }
  }
}

}  // namespace home_menu_test
}  // namespace ravik::gui
