// A language switch reaches every text the interface keeps: with each screen open in English,
// Russian is chosen in Settings, and the same screens then show no English text of the
// interface — role labels, the notices in a conversation, the status line, the server settings
// tabs, the members window and the server lists alike.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "support/rendered_app.h"

namespace ravik::gui {
namespace language_switch_render_test {

namespace ev = backend::event;

// Collects the texts of six screens in English, switches the language by clicking through
// Settings, then opens the same screens again and looks for English texts that remain. One
// SwitchApp lives through both passes, so texts stored before the switch have to change with it.
// Its events are sent once at the start, with the language already set to English. Pictures of the
// Russian server screens follow at the end.
common::Uuid uid(std::uint8_t n) {
  common::Uuid u{};
  // The product is cut to one byte: uid(50) gives 2150, which leaves 102. Byte 15 keeps n itself,
  // so different n never share an id.
  u.bytes[0] = static_cast<std::uint8_t>(n * 43);
  u.bytes[15] = n;
  return u;
}

struct SwitchApp : testing::RenderedApp {
  // A failed ASSERT here leaves only this helper, not the test that called it.
  void send(backend::BackendEvent e) { ASSERT_TRUE(events->send(std::move(e))); }
  void populate() {
    send(ev::SignedIn{{{uid(1), "bob"}, {uid(2), "team"}, {uid(20), "general"}}, "anna", "anna@node", uid(9)});
    // The sign-in is drawn first, so the conversations exist when the events about them arrive.
    frames(1);
    send(ev::UsernameDisplayNames{{{"bob", "Bob Stone"}}});
    send(ev::HistoryMessages{uid(1), {{1, "see you"}}});
    send(ev::NewDevice{"bob", uid(1), false});
    send(ev::ConversationMembers{{{"anna", uid(9), "owner"}, {"bob", uid(8), "member"}}, uid(1)});
    send(ev::Servers{{{uid(50), "Book club", "member", false, true}}});
    send(ev::ServerChannels{{{uid(20), "general", false}}, uid(50)});
    send(ev::ReportSent{});
    frames(3);
  }
  void server_panel(ServerSettingsTab tab) {
    // An open panel is kept and only its tab changes, so the second pass sees the same stored
    // members and roles unless the panel was reset in between.
    if (!chat().server_settings || !chat().server_settings->open) {
      ServerSettingsPanel panel;
      panel.server_id = uid(50);
      panel.open = true;
      chat().server_settings = std::move(panel);
      frames(2);
      send(ev::ServerMembers{{{uid(9), "anna", std::nullopt, uid(70), "member", 31, 0, false},
                              {uid(8), "bob", std::nullopt, uid(71), "moderator", 0, 0, false}},
                             uid(50)});
      send(ev::ServerRoles{{{uid(70), "member", 31, 0, true}, {uid(71), "moderator", 0, 1, false}}, uid(50)});
    }
    // No frame is run here; the caller has to run some before the new tab and the last events
    // show.
    chat().server_settings->tab = tab;
  }
  std::vector<std::string> texts() {
    // Gives events still waiting time to be handled and drawn before the items are read.
    frames(6);
    std::vector<std::string> out;
    for (const auto& item : driver.recorder().items()) {
      // A field without a visible label is described by its identifier.
      const bool field = item.role == WidgetRole::TextField || item.role == WidgetRole::Combo;
      // A field label made only of small letters, underscores and hyphens, such as
      // language_picker, is taken for an identifier and skipped; so is an empty one. One capital
      // or space is enough to keep it.
      if (field && item.label.find_first_not_of("abcdefghijklmnopqrstuvwxyz_-") == std::string::npos) continue;
      out.push_back(item.label);
    }
    return out;
  }
};

// Each `open` has to work after whichever screen came before it, because the list is run twice.
struct Screen {
  std::string name;
  std::function<void(SwitchApp&)> open;
};

TEST(LanguageSwitchRender, EveryKeptTextFollowsTheLanguageChosenInSettings) {
  SwitchApp r;
  ASSERT_TRUE(r.driver.ok());
  // Set before populate, so the notices are first made in English.
  i18n::set_language("en");
  r.populate();
  const std::vector<Screen> screens = {
      {"conversation with a notice and the status line",
       [](SwitchApp& a) {
         // Clears what later screens leave open, since this one is opened again after the server
         // settings.
         a.chat().open_server.reset();
         a.chat().server_settings.reset();
         a.chat().members_panel.reset();
         a.chat().selected_conversation = uid(1);
       }},
      {"members window",
       [](SwitchApp& a) {
         a.chat().selected_conversation = uid(1);
         MembersPanel panel;
         panel.conversation_id = uid(1);
         panel.members = {{"anna", uid(9), "owner"}, {"bob", uid(8), "member"}};
         a.chat().members_panel = std::move(panel);
       }},
      {"server mode",
       [](SwitchApp& a) {
         // The members window of the screen before would otherwise still be open.
         a.chat().members_panel.reset();
         a.chat().open_server = uid(50);
         a.chat().selected_conversation = uid(20);
       }},
      {"server settings, members", [](SwitchApp& a) { a.server_panel(ServerSettingsTab::Members); }},
      {"server settings, roles", [](SwitchApp& a) { a.server_panel(ServerSettingsTab::Roles); }},
      {"server settings, overview", [](SwitchApp& a) { a.server_panel(ServerSettingsTab::Overview); }},
  };
  // Names, user texts and the node's own words are the same in both languages.
  const std::set<std::string> same_in_both = {"bob",   "Bob Stone", "anna", "team", "general", "# general",
                                              "Book club", "see you", "English", "Русский", "Ravik", "·"};
  // Keyed by screen name, so the names in the list have to differ.
  std::map<std::string, std::vector<std::string>> english;
  for (const auto& screen : screens) {
    screen.open(r);
    english[screen.name] = r.texts();
  }
  // The kept texts are among what was shown.
  auto shown = [&](const std::string& screen, std::string_view text) {
    // The text has to equal a whole label; a part of one doesn't count.
    const auto& t = english[screen];
    return std::find(t.begin(), t.end(), text) != t.end();
  };
  // Either the display name or the username is accepted in the notice. The indexes here and below
  // depend on the order of `screens`.
  EXPECT_TRUE(shown(screens[0].name, format_message("en", "gui-app-drain-events-7", {{"username", "Bob Stone"}})) ||
              shown(screens[0].name, format_message("en", "gui-app-drain-events-7", {{"username", "bob"}})));
  EXPECT_TRUE(shown(screens[0].name, format_message("en", "gui-app-drain-events-6")));
  EXPECT_TRUE(shown(screens[2].name, "member"));

  // Russian, chosen as a person would: Settings, Appearance, the language list.
  r.chat().server_settings.reset();
  r.chat().settings_open = true;
  r.chat().settings_group = SettingsGroup::Appearance;
  r.frames(4);
  // The list is found by its identifier, which doesn't change with the language; its entries can
  // be clicked only after it has opened and been drawn.
  ASSERT_TRUE(r.driver.click("language_picker", WidgetRole::Combo));
  r.frames(4);
  ASSERT_TRUE(r.driver.click("Русский", WidgetRole::Selectable));
  r.frames(4);
  // Without this stop a failed switch would show up as a long list of texts left in English.
  ASSERT_EQ(i18n::current_language(), "ru");
  r.chat().settings_open = false;

  for (const auto& screen : screens) {
    SCOPED_TRACE(screen.name);
    screen.open(r);
    std::vector<std::string> russian = r.texts();
    for (const auto& text : english[screen.name]) {
      // Times, counts and marks without a Latin letter read the same in both.
      const bool latin = std::any_of(text.begin(), text.end(), [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; });
      // Names are compared as whole labels, which is why "general" and "# general" are both in the
      // set.
      if (same_in_both.contains(text) || !latin) continue;
      // An EXPECT, so one run reports every text left over on every screen.
      EXPECT_EQ(std::count(russian.begin(), russian.end(), text), 0) << "left in English: " << text;
    }
  }
  // From here on only pictures are taken. The reset makes the first server_panel call below build
  // a new panel and send its members and roles again.
  r.chat().server_settings.reset();
  r.chat().open_server = uid(50);
  r.chat().selected_conversation = uid(20);
  r.frames(4);
  r.shot("language-switch-server-ru");
  // Invites and Moderation appear only in these pictures; their texts are not compared above.
  for (ServerSettingsTab tab : {ServerSettingsTab::Members, ServerSettingsTab::Roles, ServerSettingsTab::Invites,
                                ServerSettingsTab::Moderation, ServerSettingsTab::Overview}) {
    r.server_panel(tab);
    r.frames(4);
    // The tab goes into the file name as its enum number, so reordering the enum renames the
    // pictures.
    r.shot(fmt::format("language-switch-server-settings-{}-ru", static_cast<int>(tab)));
  }
}

}  // namespace language_switch_render_test
}  // namespace ravik::gui
