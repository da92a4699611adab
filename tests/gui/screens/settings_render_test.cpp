// The settings window on the real renderer, every group in English and in Russian, filled the
// way a signed-in account sees it; the pictures go to build/screenshots/.
#include <fmt/core.h>
#include <imgui.h>

#include <gtest/gtest.h>
#include <SDL.h>

#include "gui/state/profiles.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/rendered_app.h"

namespace ravik::gui {
namespace settings_render_test {

using testing::RenderedApp;
using testing::test_uuid;

// Draws the settings window with the real renderer and keeps pictures of it. Both tests build a
// RenderedApp, send a SignedIn event and run frames, because the window's state belongs to the
// chat screen that follows sign-in. The picture test then writes sample data straight into that
// state, so lists, open forms and links show with no backend answering. The other test goes
// through the menu and watches the GL context, the command queue and the frame counter.
void fill(ChatState& s) {
  s.own_address = "anna@node.example";
  s.audio_inputs = {"Built-in microphone", "USB headset"};
  s.audio_outputs = {"Built-in speakers"};
  s.own_device_id = test_uuid(20);
  s.devices = {{test_uuid(20), "laptop", "", "2026-12-16T09:30:00Z", false, false},
               {test_uuid(21), "phone", "", "2026-10-01T18:05:00Z", false, false},
               {test_uuid(22), "", "", "2026-12-15T08:00:00Z", true, false}};
  s.history_requests = {{"tablet", test_uuid(23), "482913"}};
  s.blocked_users = {{test_uuid(24), "mallory"}};
  s.node_doc_links =
      std::pair<std::string, std::string>{"https://node.example/rules", "https://node.example/privacy"};
  // Counted from the real clock because an end that has passed is treated as no end, and the
  // picture would lose its "on until" row.
  s.dnd_until = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::hours(1);
  s.password_form_open = true;
  s.deletion_form_open = true;
  s.report_copied = true;
  s.settings_open = true;
}

TEST(SettingsRender, EveryGroupInBothLanguages) {
  const std::pair<SettingsGroup, const char*> groups[] = {
      {SettingsGroup::Profile, "profile"},     {SettingsGroup::Appearance, "appearance"},
      {SettingsGroup::AudioVideo, "av"},       {SettingsGroup::Notifications, "notifications"},
      {SettingsGroup::Devices, "devices"},     {SettingsGroup::Security, "security"},
  };
  for (std::string_view lang : {"en", "ru"}) {
    SCOPED_TRACE(std::string(lang));
    RenderedApp r;
    ASSERT_TRUE(r.driver.ok());
    i18n::set_language(lang);
    r.events->send(backend::event::SignedIn{{{test_uuid(1), "bob"}}, "anna", "anna@node.example", test_uuid(9)});
    r.frames(3);
    // Checked before fill, which writes through the chat state and needs this screen to be the
    // current one.
    ASSERT_TRUE(std::holds_alternative<ChatScreen>(r.app->screen));
    fill(r.chat());
    for (const auto& [group, name] : groups) {
      r.chat().settings_group = group;
      r.frames(4);
      // The group list is drawn beside whichever group is chosen, so its Security entry proves
      // that the window is open and in the current language before the picture is taken.
      ASSERT_NE(r.driver.recorder().find(tr("gui-settings-group-security"), WidgetRole::Selectable), nullptr);
      r.shot(fmt::format("settings-{}-{}", name, lang));
    }
  }
}

// The Settings entry of the menu on a window whose thread owns a real GL context: the context
// stays current and frames go on drawing; the device lists arrive from the backend as data.
TEST(SettingsRender, OpeningSettingsKeepsTheWindowsGlContext) {
  RenderedApp r;
  ASSERT_TRUE(r.driver.ok());
  i18n::set_language("en");
  r.events->send(backend::event::SignedIn{{{test_uuid(1), "bob"}}, "anna", "anna@node.example", test_uuid(9)});
  r.frames(3);
  SDL_GLContext context = SDL_GL_GetCurrentContext();
  ASSERT_NE(context, nullptr);
  ASSERT_TRUE(r.driver.click(tr("gui-app-render-home-sidebar-1"), WidgetRole::Button));
  r.frames(3);
  ASSERT_TRUE(r.driver.click(tr("gui-app-render-home-menu-14")));
  r.frames(4);
  EXPECT_TRUE(r.chat().settings_open);
  EXPECT_EQ(SDL_GL_GetCurrentContext(), context);
  // The loop empties the whole queue and the flag stays true once set, so the request may stand
  // anywhere among the commands sent so far.
  bool asked = false;
  while (auto c = r.commands->try_recv()) asked = asked || std::holds_alternative<backend::command::FetchDevices>(*c);
  EXPECT_TRUE(asked);
  r.events->send(backend::event::AudioDevices{{"USB headset"}, {"Built-in speakers"}});
  // ImGui raises this counter by one for each new frame, so a difference of three shows that no
  // frame was skipped after the lists arrived.
  const int before = ImGui::GetFrameCount();
  r.frames(3);
  EXPECT_EQ(ImGui::GetFrameCount(), before + 3);
  EXPECT_EQ(SDL_GL_GetCurrentContext(), context);
  EXPECT_EQ(r.chat().audio_inputs, std::vector<std::string>{"USB headset"});
  EXPECT_EQ(r.chat().audio_outputs, std::vector<std::string>{"Built-in speakers"});
  r.chat().settings_group = SettingsGroup::AudioVideo;
  r.shot("settings-opened-from-menu-en");
}

}  // namespace settings_render_test
}  // namespace ravik::gui
