// The home menu, the server add and help windows, the new conversation form and the server's
// channel block drawn by the real renderer in English and Russian; the pictures go to
// build/screenshots/.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "i18n/i18n.h"
#include "support/rendered_app.h"

namespace ravik::gui {
namespace forms_render_test {

namespace ev = backend::event;

// The last byte alone keeps ids apart, and the first differs too because the product wraps at 256:
// 1 gives 41, 9 gives 369 - 256 = 113, and 21 gives 861 - 768 = 93.
common::Uuid uid(std::uint8_t n) {
  common::Uuid u{};
  u.bytes[0] = static_cast<std::uint8_t>(n * 41);
  u.bytes[15] = n;
  return u;
}

struct FormsApp : testing::RenderedApp {
  void send(backend::BackendEvent e) { ASSERT_TRUE(events->send(std::move(e))); }
  // The sign-in gets a frame of its own, so the events after it meet a signed-in window. The ids
  // tie them together: 20 and 21 are conversations first and then channels of server 50, and the
  // slow mode of 60 names channel 21.
  void populate() {
    send(ev::SignedIn{{{uid(1), "bob"}, {uid(2), "carol"}, {uid(20), "general"}, {uid(21), "plans"}},
                      "anna",
                      "anna@node",
                      uid(9)});
    frames(1);
    send(ev::OwnDisplayName{"Anna Lind"});
    send(ev::UsernameDisplayNames{{{"bob", "Bob Stone"}, {"carol", "Carol Diaz"}}});
    send(ev::Servers{{{uid(50), "Book club", "", true, true}}});
    send(ev::ServerChannels{{{uid(20), "general", false}, {uid(21), "plans", true}}, uid(50)});
    send(ev::ChannelSlowModes{{{uid(21), 60}}, uid(50)});
    frames(3);
  }
  bool click(std::string_view label, std::optional<WidgetRole> role = std::nullopt) {
    frames(20);
    bool ok = driver.click(label, role);
    frames(4);
    return ok;
  }
  bool shows(std::string_view label) const { return driver.recorder().find(label) != nullptr; }
};

TEST(FormsRender, MenuWindowsFormAndChannelBlockInBothLanguages) {
  for (std::string_view lang : {"en", "ru"}) {
    SCOPED_TRACE(std::string(lang));
    FormsApp r;
    ASSERT_TRUE(r.driver.ok());
    i18n::set_language(lang);
    // The language is set before this, and tr() looks labels up in that same language, so one set
    // of keys serves both passes.
    r.populate();

    ASSERT_TRUE(r.click(tr("gui-app-render-home-sidebar-1"), WidgetRole::Button));
    // With something unread the menu's entry that marks all as read is enabled in the picture.
    r.chat().unread_counts[uid(1)] = 2;
    r.frames(2);
    ASSERT_TRUE(r.shows(tr("gui-app-render-home-menu-15")));
    ASSERT_TRUE(r.shows("Anna Lind"));
    r.shot(fmt::format("home-menu-{}", lang));
    RecordedItem away;  // a click far from the menu closes it
    away.min_x = away.max_x = 900;
    away.min_y = away.max_y = 600;
    r.driver.click_at(away);
    r.frames(4);

    ASSERT_TRUE(r.click(tr("gui-app-render-home-sidebar-2"), WidgetRole::Button));
    r.chat().new_conversation_input = "bob, carol";
    // The answers about the names are written straight into the state. Both names exist here, so
    // the form shows the good mark; below, carl and dave do not, and the bad mark takes its place.
    r.chat().user_exists = {{"bob", true}, {"carol", true}};
    r.frames(3);
    ASSERT_TRUE(r.shows("✅"));
    r.shot(fmt::format("new-conversation-form-{}", lang));
    r.chat().new_conversation_input = "bob, carl, dave";
    r.chat().user_exists = {{"bob", true}, {"carl", false}, {"dave", false}};
    r.frames(3);
    ASSERT_TRUE(r.shows("❌"));
    r.shot(fmt::format("new-conversation-form-missing-{}", lang));
    // Each form or window is closed before the next opens, so that a picture shows one at a time.
    r.chat().new_conversation_open = false;

    r.chat().server_add_open = true;
    r.chat().server_add.server_name = "Hiking";
    r.frames(3);
    ASSERT_TRUE(r.shows(tr("gui-app-render-server-add-window-4")));
    r.shot(fmt::format("server-add-window-{}", lang));
    r.chat().server_add_open = false;

    r.chat().help_open = true;
    r.frames(3);
    ASSERT_TRUE(r.shows(tr("gui-app-render-help-window-9")));
    // Every line, emoji and all, wraps inside the window.
    {
      // The rightmost edge of what the help window drew. It stays 0 if no item matched, which the
      // check for more than 0 catches; otherwise the limit below would pass with nothing measured.
      float right = 0;
      for (const auto& item : r.driver.recorder().items()) {
        if (item.window.find("help_window") == std::string::npos) continue;
        right = std::max(right, item.max_x);
      }
      // The toolkit hashes a name only from "###" on, so the window is found under either
      // translated title.
      const ImGuiWindow* help = ImGui::FindWindowByName((std::string(tr("gui-app-render-help-window-1")) + "###help_window").c_str());
      ASSERT_NE(help, nullptr);
      EXPECT_GT(right, 0.0F);
      // The limit is the window's right edge less its padding, with one pixel of tolerance: at x
      // 100, 400 wide and padded by 8, an item may reach 493.
      EXPECT_LE(right, help->Pos.x + help->Size.x - help->WindowPadding.x + 1.0F);
    }
    r.shot(fmt::format("help-window-{}", lang));
    r.chat().help_open = false;

    r.chat().open_server = uid(50);
    r.chat().may_manage_channels[uid(50)] = true;
    r.chat().new_channel_name = "trips";
    r.frames(3);
    ASSERT_TRUE(r.shows(tr("gui-app-render-server-sidebar-4")));
    // The label carries the channel's state: the lock from its true flag in the channel list and
    // the turtle from its slow mode. A change to either in populate() changes the text to look
    // for.
    ASSERT_TRUE(r.driver.secondary_click("🔒 plans 🐢", WidgetRole::Selectable));
    r.frames(4);
    ASSERT_TRUE(r.shows(tr("gui-app-render-server-sidebar-11")));
    r.shot(fmt::format("server-channels-slow-mode-{}", lang));
  }
}

}  // namespace forms_render_test
}  // namespace ravik::gui
