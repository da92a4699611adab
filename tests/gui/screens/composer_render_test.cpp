// The composer's picker, the recording bar and chat search on the real renderer, in English and
// Russian; the pictures go to build/screenshots/.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "support/rendered_app.h"

namespace ravik::gui {
namespace composer_render_test {

using testing::RenderedApp;

// Only the last byte is set, so different arguments give different ids and zero gives the nil id.
common::Uuid uid(std::uint8_t n) {
  common::Uuid u{};
  u.bytes[15] = n;
  return u;
}

TEST(ComposerRender, PickerRecordingBarAndSearchInBothLanguages) {
  for (std::string_view lang : {"en", "ru"}) {
    SCOPED_TRACE(std::string(lang));
    // A new application for each language, so that no draft, search or recording of the first pass
    // shows in the second.
    RenderedApp r;
    ASSERT_TRUE(r.driver.ok());
    i18n::set_language(lang);
    r.events->send(backend::event::SignedIn{{{uid(1), "bob"}}, "anna", "anna@node", uid(9)});
    r.frames(2);
    ChatState& s = r.chat();
    // The channel is entered in both directions: the server's list of channels, and the channel's
    // way back to its server. The emoji and stickers below are keyed by that server, so the picker
    // needs the second entry to find them.
    s.server_channels[uid(50)] = {{uid(3), "general", false}};
    s.channel_server[uid(3)] = uid(50);
    s.server_emojis[uid(50)] = {{uid(60), "party"}, {uid(61), "wave"}};
    s.server_stickers[uid(50)] = {{uid(70), "cat"}, {uid(71), "dog"}};
    s.selected_conversation = uid(3);
    r.frames(2);
    s.composer_text = lang == "en" ? "Good morning " : "Доброе утро ";
    r.frames(2);
    ASSERT_TRUE(r.driver.click("😀", WidgetRole::Button));
    r.frames(4);
    ASSERT_TRUE(s.picker_open);
    r.frames(3);
    EXPECT_NE(r.driver.recorder().find(tr("gui-stickers-title")), nullptr);
    r.shot(fmt::format("composer-picker-{}", lang));

    s.picker_open = false;
    r.events->send(backend::event::HistoryMessages{
        uid(3),
        {{1, "Morning, everyone"}, {2, "(вы) Доброе утро!"}, {3, "утро вечера мудренее"}, {4, "evening plans"}}});
    s.search_open = true;
    // The capitals check that case is ignored in both scripts: MORNING matches message 1, УТРО
    // matches messages 2 and 3, and message 4 matches neither.
    s.search_query = lang == "en" ? "MORNING" : "УТРО";
    r.frames(3);
    EXPECT_NE(r.driver.recorder().find(tr("gui-app-render-chat-26")), nullptr);
    r.shot(fmt::format("composer-search-{}", lang));
    s.search_query = "nothing like it";
    r.frames(2);
    EXPECT_NE(r.driver.recorder().find(tr("gui-app-render-chat-28")), nullptr);
    r.shot(fmt::format("composer-search-empty-{}", lang));
    s.search_open = false;
    s.search_query.clear();

    // Message 1 is in the history sent above, so the reply bar has a text to quote.
    s.reply_target = std::pair{uid(3), std::int64_t{1}};
    r.frames(2);
    r.shot(fmt::format("composer-reply-{}", lang));

    // A microphone that gives nothing, and a clock 65 seconds on.
    auto start = std::chrono::steady_clock::now();
    // The clock is fixed before the click so that the recording starts exactly at `start`; 65
    // seconds later the bar must read 1:05.
    s.composer.now = [start] { return start; };
    s.composer.start_capture = []() -> Result<voice::AudioCapture> {
      // The sender dies when this function returns, so the channel closes without a single chunk.
      // The recording must stay open all the same, as the check after the click shows.
      auto [tx, rx] = make_channel<voice::PcmFrame>();
      auto [stop_tx, stop_rx] = voice::make_bounded_queue<voice::StopMessage>(1);
      return voice::AudioCapture(std::move(stop_tx), std::thread{}, std::move(rx));
    };
    ASSERT_TRUE(r.driver.click("🎤", WidgetRole::Button));
    r.frames(4);
    ASSERT_TRUE(s.recording.has_value());
    s.composer.now = [start] { return start + std::chrono::seconds(65); };
    r.frames(2);
    EXPECT_NE(r.driver.recorder().find(format_message(lang, "gui-app-render-chat-40", {{"secs", "1"}, {"secs2", "05"}})),
              nullptr);
    r.shot(fmt::format("composer-recording-{}", lang));
  }
}

}  // namespace composer_render_test
}  // namespace ravik::gui
