// Every screen of the window, drawn by the real renderer on SDL's offscreen driver, in English
// and in Russian; the pictures go to build/screenshots/.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "support/rendered_app.h"

namespace ravik::gui {
namespace screens_render_test {

using testing::RenderedApp;

// The array starts zeroed and just its last byte is set, so different values of n give different
// ids: uid(1) and uid(9) differ in byte 15 alone.
common::Uuid uid(std::uint8_t n) {
  common::Uuid u{};
  u.bytes[15] = n;
  return u;
}

TEST(ScreensRender, EveryScreenInBothLanguages) {
  for (std::string_view lang : {"en", "ru"}) {
    SCOPED_TRACE(std::string(lang));
    // A new app for each language, so that the Russian pass begins at the sign-in screen again
    // instead of in the chat where the English pass ended.
    RenderedApp r;
    ASSERT_TRUE(r.driver.ok());
    i18n::set_language(lang);
    r.frames(3);
    ASSERT_NE(r.driver.recorder().find(tr("gui-app-render-login-1")), nullptr);
    r.shot(fmt::format("sign-in-{}", lang));

    const std::string phrase =
        "wrist nephew cabin tragic giraffe orbit velvet pledge humble sunset mango ripple "
        "anchor fossil quarter meadow lyrics second canvas elbow timber noodle absorb kitten";
    r.events->send(backend::event::Registered{{{uid(1), "bob"}}, "anna", "anna@node", uid(9), phrase});
    r.frames(3);
    ASSERT_TRUE(std::holds_alternative<RecoveryPhraseScreen>(r.app->screen));
    r.shot(fmt::format("recovery-phrase-{}", lang));
    // Continue is disabled until the box is ticked.
    ASSERT_TRUE(r.driver.click(tr("gui-app-render-recovery-phrase-5"), WidgetRole::Button));
    r.frames(4);
    // The click above returned true although the button is disabled: its result tells that the
    // item was found, not that it acted. The unchanged screen is the real check.
    ASSERT_TRUE(std::holds_alternative<RecoveryPhraseScreen>(r.app->screen));
    ASSERT_TRUE(r.driver.click(tr("gui-app-render-recovery-phrase-4"), WidgetRole::Checkbox));
    r.frames(4);
    ASSERT_TRUE(r.driver.click(tr("gui-app-render-recovery-phrase-5"), WidgetRole::Button));
    r.frames(4);
    // get_if gives null when another screen is held, so a failed step stops at the assertion below
    // instead of reading a chat that isn't there.
    auto* chat = std::get_if<ChatScreen>(&r.app->screen);
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(chat->state->own_address, "anna@node");
    r.shot(fmt::format("signed-in-{}", lang));
  }
}

TEST(ScreensRender, LanguagePickerSwitchesTheNextFrame) {
  RenderedApp r;
  ASSERT_TRUE(r.driver.ok());
  i18n::set_language("en");
  r.frames(3);
  ASSERT_TRUE(r.driver.click("language_picker", WidgetRole::Combo));
  r.frames(4);
  ASSERT_TRUE(r.driver.click("Русский", WidgetRole::Selectable));
  r.frames(4);
  EXPECT_EQ(i18n::current_language(), "ru");
  // The expected text is asked for in Russian by name, so this check doesn't lean on the current
  // language that the line above has tested.
  EXPECT_NE(r.driver.recorder().find(format_message("ru", "gui-app-render-login-1")), nullptr);
}

TEST(ScreensRender, TexturesAreReplacedInPlaceWhileTheSizeHolds) {
  RenderedApp r;
  ASSERT_TRUE(r.driver.ok());
  // Four bytes to a pixel: 2 x 2 x 4 = 16 here, and 4 x 4 x 4 = 64 for the bigger picture below.
  backend::RgbaImage img{Bytes(16, 200), 2, 2};
  auto a = r.driver.window()->load_rgba_texture("user-avatar-x", img);
  auto b = r.driver.window()->load_rgba_texture("user-avatar-x", img);
  EXPECT_NE(a, 0U);
  EXPECT_EQ(a, b);
  backend::RgbaImage bigger{Bytes(64, 10), 4, 4};
  auto c = r.driver.window()->load_rgba_texture("user-avatar-x", bigger);
  EXPECT_NE(c, 0U);
  r.driver.window()->release_texture(c);
}

}  // namespace screens_render_test
}  // namespace ravik::gui
