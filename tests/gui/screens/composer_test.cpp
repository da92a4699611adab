// The composer, the recording bar, the picker, chat search and the two confirmations on the
// logic tier: the application's real frame driven by label, the backend replaced by the test.
#include <imgui.h>

#include <gtest/gtest.h>

#include "core/wire/file_ref.h"
#include "core/wire/sticker.h"
#include "gui/state/platform.h"
#include "gui/screens/chat_search.h"
#include "gui/screens/composer.h"
#include "gui/screens/confirmations.h"
#include "gui/screens/emoji_picker.h"
#include "gui/screens/message_controls.h"
#include "gui/screens/recording.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/ui_driver.h"

namespace ravik::gui {
namespace composer_test {

using testing::AppFixture;
using testing::LogicDriver;
using testing::only;
namespace cmd = backend::command;
namespace ev = backend::event;
using namespace std::chrono_literals;

common::Uuid id(std::uint8_t n) { return testing::test_uuid(n); }

// A microphone of the test's own: the test pushes the byte chunks.
struct FakeMicrophone {
  // Empty until a recording is started, so push() needs a click on the microphone first. Each new
  // start replaces it, which closes the channel of the recording before.
  std::optional<Sender<voice::PcmFrame>> feed;
  int opened = 0;
  std::function<Result<voice::AudioCapture>()> starter() {
    // The closure keeps a pointer to this object, so the microphone must stay where it is for as
    // long as a recording can be started.
    return [this]() -> Result<voice::AudioCapture> {
      auto [tx, rx] = make_channel<voice::PcmFrame>();
      auto [stop_tx, stop_rx] = voice::make_bounded_queue<voice::StopMessage>(1);
      feed.emplace(std::move(tx));
      ++opened;
      // The capture gets an empty thread, so there is nothing to join when it is destroyed, and
      // the test's thread is the one that feeds it.
      return voice::AudioCapture(std::move(stop_tx), std::thread{}, std::move(rx));
    };
  }
  // `samples` little-endian samples of value 1.
  void push(std::size_t samples) {
    // Two bytes a sample, low byte first: push(2) sends 01 00 01 00. The zero fill supplies the
    // high bytes.
    voice::PcmFrame bytes(samples * 2, 0);
    for (std::size_t i = 0; i < samples; ++i) bytes[i * 2] = 1;
    ASSERT_TRUE(feed->send(std::move(bytes)));
  }
};

// The signed-in application without a node: events go in through the fixture, commands come out of
// it, and time and microphone belong to the test. The language is process-wide, so each window
// sets its own and does not inherit that of the test before.
struct Window {
  explicit Window(std::string language = "en") { i18n::set_language(language); }
  LogicDriver driver;
  AppFixture f;
  std::chrono::steady_clock::time_point now{std::chrono::seconds(5000)};
  FakeMicrophone mic;
  ChatState& open(std::vector<ConversationEntry> list = {{id(1), "bob"}, {id(2), "carol"}}) {
    // Read before the list is moved into sign_in() below, after which it must not be used.
    auto first = list.front().conversation_id;
    auto& s = f.sign_in("anna", std::move(list), id(9));
    s.composer.now = [this] { return now; };
    s.composer.start_capture = mic.starter();
    s.selected_conversation = first;
    frames();
    // Commands raised by signing in and opening the conversation are thrown away here, so that
    // each test counts just those it causes itself.
    f.commands();
    return s;
  }
  void frames(int n = 3) {
    driver.run_frames(n, [&] {
      f.app().logic();
      f.app().ui();
    });
  }
  // Null when no such item was drawn. The item belongs to the recorder, so the tests use it before
  // they run further frames.
  const RecordedItem* find(std::string_view label, std::optional<WidgetRole> role = std::nullopt) const {
    return driver.recorder().find(label, role);
  }
  // The frames after the click let the state change and the new layout be drawn before the next
  // lookup. They run even when the label was not found.
  bool click(std::string_view label, std::optional<WidgetRole> role = std::nullopt) {
    bool ok = driver.click(label, role);
    frames(4);
    return ok;
  }
  // Types into the message field through the text-input path of keyboard and input method.
  void type(const std::string& text) {
    frames(20);  // clicks in quick succession would read as a double click
    ASSERT_TRUE(click("composer", WidgetRole::TextField));
    driver.type(text);
    frames(2);
  }
  void enter(bool shift = false) {
    driver.press_key_with(ImGuiKey_Enter, false, shift);
    frames(3);
  }
  // Only queues the event: the history is in the state after the next frames(). A text that begins
  // with "(вы) " is one of the user's own messages.
  void message(std::uint8_t conversation, std::int64_t msg, std::string text) {
    f.send(ev::HistoryMessages{id(conversation), {{msg, std::move(text)}}});
  }
};

TEST(Composer, TypedTextIsSentUntrimmedByEnterShiftEnterOrSendAndBlankTextStays) {
  Window w;
  auto& s = w.open();
  struct Case {
    std::string text;
    int how;  // 0 Enter, 1 Shift+Enter, 2 the Send button
  };
  // Each text is sent a different way and two have spaces at the ends, so trimming on any of those
  // ways would show. The third mixes both scripts.
  const Case cases[] = {{" Hello, world ", 0}, {"  Привет, мир!  ", 1}, {"mixed текст", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    w.type(c.text);
    EXPECT_EQ(s.composer_text, c.text);
    if (c.how == 2) {
      ASSERT_TRUE(w.click(tr("gui-app-render-chat-41"), WidgetRole::Button));
    } else {
      w.enter(c.how == 1);
    }
    auto sent = only<cmd::SendText>(w.f.commands());
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].text, c.text);
    EXPECT_EQ(sent[0].conversation_id, id(1));
    EXPECT_FALSE(sent[0].reply_to.has_value());
    EXPECT_TRUE(s.composer_text.empty());
    // The field has the keyboard again: typing goes on without a click.
    w.frames(2);
    // No click comes before this, so the letter arrives only if sending gave the focus back to the
    // field. Sending it afterwards leaves the field empty for the next case.
    w.driver.type("x");
    w.frames(2);
    EXPECT_EQ(s.composer_text, "x");
    w.enter();
    EXPECT_EQ(only<cmd::SendText>(w.f.commands()).size(), 1U);
  }
  w.type("   ");
  w.enter();
  // The button must refuse blank text just as Enter does, and neither may clear it.
  ASSERT_TRUE(w.click(tr("gui-app-render-chat-41"), WidgetRole::Button));
  EXPECT_TRUE(only<cmd::SendText>(w.f.commands()).empty());
  EXPECT_EQ(s.composer_text, "   ");
}

TEST(Composer, TypingNoticeGoesAtMostEveryTwoSecondsWhicheverConversation) {
  Window w;
  auto& s = w.open();
  w.type("a");
  EXPECT_EQ(only<cmd::SendTyping>(w.f.commands()).size(), 1U);
  // The first notice went out at 5000 s. At 1.9 s after it the change to "ab" is too early; the
  // further 100 ms below make exactly 2 s, which is already enough.
  w.now += 1900ms;
  w.driver.type("b");
  w.frames();
  EXPECT_TRUE(only<cmd::SendTyping>(w.f.commands()).empty());
  w.frames(5);  // an unchanged text sends nothing
  w.now += 100ms;
  // The interval is shared by the conversations: the notice after the switch is due because two
  // seconds have passed, not because the conversation is new. It must name the one now open.
  s.selected_conversation = id(2);
  w.frames();
  w.type("c");
  auto sent = only<cmd::SendTyping>(w.f.commands());
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].conversation_id, id(2));
}

TEST(Composer, ReplyShowsItsAuthorIsCancelledByCrossAndIsDroppedInAnotherConversation) {
  Window w;
  auto& s = w.open();
  w.message(1, 40, "(вы) my own words");
  w.message(1, 41, "from bob");
  s.display_names[id(7)] = "Bobby";
  // The author is found in two steps, from conversation and message to a user id and from there to
  // a display name. Without them the heading could not say "Bobby".
  s.message_authors[id(1)][41] = id(7);
  w.frames();
  struct Case {
    std::int64_t message;
    std::string heading, preview;
  };
  // Message 40 is the user's own, so its prefix is stripped and a fixed word stands for the name.
  // Message 41 takes the display name. Message 99 is not in the history, so both heading and
  // preview fall back to general texts.
  const Case cases[] = {
      {40, format_message("en", "gui-app-render-chat-37", {{"who", std::string(tr("gui-app-render-chat-34"))}}),
       "my own words"},
      {41, format_message("en", "gui-app-render-chat-37", {{"who", "Bobby"}}), "from bob"},
      {99, std::string(tr("gui-app-render-chat-36")), std::string(tr("gui-app-render-chat-35"))}};
  for (const auto& c : cases) {
    s.reply_target = std::pair{id(1), c.message};
    w.frames();
    EXPECT_NE(w.find(c.heading), nullptr) << c.heading;
    EXPECT_NE(w.find(c.preview), nullptr) << c.preview;
  }
  ASSERT_TRUE(w.click("×", WidgetRole::Button));
  EXPECT_FALSE(s.reply_target.has_value());

  s.reply_target = std::pair{id(1), std::int64_t{41}};
  w.type("answer");
  w.enter();
  auto sent = only<cmd::SendText>(w.f.commands());
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].reply_to, 41);

  s.reply_target = std::pair{id(1), std::int64_t{41}};
  // The reply target still names conversation 1. It must neither be shown nor sent along in
  // conversation 2, and the send there must also clear it, so that it cannot come back later.
  s.selected_conversation = id(2);
  w.frames();
  EXPECT_EQ(w.find(format_message("en", "gui-app-render-chat-37", {{"who", "Bobby"}})), nullptr);
  w.type("elsewhere");
  w.enter();
  sent = only<cmd::SendText>(w.f.commands());
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_FALSE(sent[0].reply_to.has_value());
  EXPECT_FALSE(s.reply_target.has_value());
}

TEST(VoiceRecording, SendTakesTheLastChunksCancelSendsNothingAndShortOnesAreRefused) {
  Window w;
  auto& s = w.open();
  ASSERT_TRUE(w.click("🎤", WidgetRole::Button));
  ASSERT_TRUE(s.recording.has_value());
  EXPECT_EQ(s.recording->conversation, id(1));
  // The bar takes its time from the composer's clock and not from the samples, of which there are
  // none yet: 65 seconds read 1:05.
  w.now += 65s;
  w.frames();
  EXPECT_NE(w.find(format_message("en", "gui-app-render-chat-40", {{"secs", "1"}, {"secs2", "05"}})), nullptr);
  EXPECT_EQ(w.find("composer", WidgetRole::TextField), nullptr);  // the bar stands in for the row
  const auto* send = w.find(tr("gui-app-render-chat-41"), WidgetRole::Button);
  const auto* cancel = w.find(tr("gui-app-render-chat-33"), WidgetRole::Button);
  ASSERT_NE(send, nullptr);
  ASSERT_NE(cancel, nullptr);
  EXPECT_FLOAT_EQ(send->max_x - send->min_x, 100.0F);
  EXPECT_FLOAT_EQ(cancel->max_x - cancel->min_x, 80.0F);
  w.mic.push(20000);
  w.frames();
  // Together 24000 samples, the shortest length that is accepted. Without the last 4000 the
  // recording would be refused, so Send has to empty the channel before it counts.
  w.mic.push(4000);  // still in the channel when Send is clicked
  ASSERT_TRUE(w.click(tr("gui-app-render-chat-41"), WidgetRole::Button));
  auto sent = only<cmd::SendVoiceMessage>(w.f.commands());
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].samples.size(), 24000U);
  EXPECT_EQ(sent[0].samples[0], 1);
  EXPECT_EQ(sent[0].conversation_id, id(1));
  EXPECT_FALSE(s.recording.has_value());

  // Ten seconds, then Cancel: nothing is sent and no status is set.
  std::string status = s.status_text;
  ASSERT_TRUE(w.click("🎤", WidgetRole::Button));
  // Ten seconds at 48000 samples a second, far above the minimum: nothing is sent because of
  // Cancel, not because of the length.
  w.mic.push(48000 * 10);
  w.now += 10s;
  w.frames();
  ASSERT_TRUE(w.click(tr("gui-app-render-chat-33"), WidgetRole::Button));
  EXPECT_TRUE(only<cmd::SendVoiceMessage>(w.f.commands()).empty());
  EXPECT_FALSE(s.recording.has_value());
  EXPECT_EQ(s.status_text, status);

  ASSERT_TRUE(w.click("🎤", WidgetRole::Button));
  // One sample below the minimum. The recording ends with nothing sent, and the status says so as
  // an error.
  w.mic.push(23999);
  ASSERT_TRUE(w.click(tr("gui-app-render-chat-41"), WidgetRole::Button));
  EXPECT_TRUE(only<cmd::SendVoiceMessage>(w.f.commands()).empty());
  EXPECT_EQ(s.status_text, tr("gui-app-finish-recording-1"));
  EXPECT_TRUE(s.status_is_error);
}

TEST(VoiceRecording, PastTheLimitItIsSentWithoutAClickAndGoesWhereItStarted) {
  Window w;
  auto& s = w.open();
  ASSERT_TRUE(w.click("🎤", WidgetRole::Button));
  w.mic.push(48000);
  // The recording keeps the conversation it was started in. Switching away neither stops it nor
  // changes where it will go.
  s.selected_conversation = id(2);
  w.frames();
  // The other conversation keeps its compose row.
  EXPECT_NE(w.find("composer", WidgetRole::TextField), nullptr);
  // Exactly 600 seconds is still within the limit; one millisecond more ends the recording, and a
  // single frame must be enough to send it.
  w.now += 600s;
  w.frames();
  EXPECT_TRUE(only<cmd::SendVoiceMessage>(w.f.commands()).empty());
  w.now += 1ms;
  w.frames(1);
  auto sent = only<cmd::SendVoiceMessage>(w.f.commands());
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].conversation_id, id(1));
  EXPECT_FALSE(s.recording.has_value());
}

TEST(VoiceRecording, StartingStopsAPlayingVoiceMessage) {
  Window w;
  auto& s = w.open();
  auto [stop_tx, stop_rx] = voice::make_bounded_queue<voice::StopMessage>(1);
  auto handle = std::make_shared<voice::AudioPlayback>(std::move(stop_tx), std::thread{});
  // A weak pointer watches the playback without keeping it alive. The handle itself is moved into
  // the state, which is then its sole owner, so expired() shows that the object was destroyed.
  std::weak_ptr<voice::AudioPlayback> playing = handle;
  s.voice_playback = VoicePlayback{std::move(handle), id(1), 7, std::chrono::steady_clock::now(), 30.0F};
  w.frames();
  // Checked before the click to show that the playback does not end by itself during the frames;
  // its disappearance below is then due to the recording.
  ASSERT_TRUE(s.voice_playback.has_value());
  ASSERT_TRUE(w.click("🎤", WidgetRole::Button));
  EXPECT_TRUE(s.recording.has_value());
  EXPECT_FALSE(s.voice_playback.has_value());
  EXPECT_TRUE(playing.expired());  // the device is closed, not only forgotten
}

TEST(VoiceRecording, ASecondStartDropsTheFirstAndAMissingMicrophoneIsAnError) {
  Window w;
  auto& s = w.open();
  ASSERT_TRUE(w.click("🎤", WidgetRole::Button));
  w.mic.push(30000);
  w.frames();
  s.selected_conversation = id(2);
  // Enough frames to keep the second click on the microphone from counting as a double click with
  // the first.
  w.frames(20);
  ASSERT_TRUE(w.click("🎤", WidgetRole::Button));
  EXPECT_EQ(w.mic.opened, 2);
  EXPECT_EQ(s.recording->conversation, id(2));
  // The 30000 samples of the first recording must not leak into the second, nor be sent when it is
  // replaced.
  EXPECT_TRUE(s.recording->samples.empty());
  // Called directly with false, which ends the recording without sending it, as Cancel does.
  finish_recording(*w.f.app().commands, s, false);
  w.frames();
  EXPECT_TRUE(only<cmd::SendVoiceMessage>(w.f.commands()).empty());

  s.composer.start_capture = []() -> Result<voice::AudioCapture> { return fail("no input device"); };
  ASSERT_TRUE(w.click("🎤", WidgetRole::Button));
  EXPECT_FALSE(s.recording.has_value());
  EXPECT_EQ(s.status_text, format_message("en", "gui-app-render-chat-48", {{"e", "no input device"}}));
  EXPECT_TRUE(s.status_is_error);

  std::vector<std::int16_t> samples;
  // Low byte first: 34 12 gives 0x1234 and FF FF gives -1. The fifth byte has no partner and is
  // dropped; it is not kept for the next chunk, so the single byte appended below adds no sample
  // either.
  append_voice_chunk(samples, std::vector<std::uint8_t>{0x34, 0x12, 0xFF, 0xFF, 0x07});
  EXPECT_EQ(samples, (std::vector<std::int16_t>{0x1234, -1}));
  append_voice_chunk(samples, std::vector<std::uint8_t>{0x01});
  EXPECT_EQ(samples.size(), 2U);
}

TEST(EmojiPicker, EmojiGoIntoTheTextPicturesAreAskedOnceAndAStickerIsSentAtOnce) {
  Window w;
  auto& s = w.open({{id(3), "general"}});
  // This entry ties the conversation to a server. Without it the picker would have no server emoji
  // or stickers to show.
  s.channel_server[id(3)] = id(50);
  s.server_emojis[id(50)] = {{id(60), "party"}};
  s.server_stickers[id(50)] = {{id(70), "cat"}, {id(71), "dog"}};
  s.composer_text = "draft";
  s.reply_target = std::pair{id(3), std::int64_t{5}};
  w.frames();
  ASSERT_TRUE(w.click("😀", WidgetRole::Button));
  ASSERT_TRUE(s.picker_open);
  w.frames();  // the row below moves down once the picker has its height
  EXPECT_NE(w.find(tr("gui-app-render-chat-39")), nullptr);
  EXPECT_NE(w.find(tr("gui-stickers-title")), nullptr);
  ASSERT_TRUE(w.click(":party:", WidgetRole::Button));
  w.frames(20);  // a second click at once would be a double click
  ASSERT_TRUE(w.click(":party:", WidgetRole::Button));
  ASSERT_TRUE(w.click("👍", WidgetRole::Button));
  ASSERT_TRUE(w.click("🔥", WidgetRole::Button));
  // A server emoji is appended as its name with a space after it, a standard one with nothing
  // around it. No space is put before the first, hence "draft:party:".
  EXPECT_EQ(s.composer_text, "draft:party: :party: 👍🔥");
  ASSERT_TRUE(s.picker_open);
  ASSERT_TRUE(w.click("sticker:cat", WidgetRole::Button));
  // Fetching the commands empties the queue, so the list is kept and searched for each kind in
  // turn.
  auto sent = w.f.commands();
  auto texts = only<cmd::SendText>(sent);
  ASSERT_EQ(texts.size(), 1U);
  // A sticker is a message of its own: its body names server, sticker and title, and it takes
  // neither the draft nor the reply target with it. Both are still there afterwards, while the
  // picker closes.
  EXPECT_EQ(texts[0].text, wire::sticker_body(id(50), id(70), "cat"));
  EXPECT_EQ(texts[0].conversation_id, id(3));
  EXPECT_FALSE(texts[0].reply_to.has_value());
  EXPECT_FALSE(texts[0].link_preview);
  EXPECT_FALSE(s.picker_open);
  EXPECT_EQ(s.composer_text, "draft:party: :party: 👍🔥");
  EXPECT_TRUE(s.reply_target.has_value());
  // One request for each picture although the picker was drawn over many frames. The pictures
  // never arrive in this test, so it is the request that is remembered, also across closing and
  // opening again.
  EXPECT_EQ(only<cmd::FetchEmoji>(sent).size(), 1U);
  EXPECT_EQ(only<cmd::FetchSticker>(sent).size(), 2U);
  // A second opening asks for nothing again.
  ASSERT_TRUE(w.click("😀", WidgetRole::Button));
  sent = w.f.commands();
  EXPECT_TRUE(only<cmd::FetchEmoji>(sent).empty());
  EXPECT_TRUE(only<cmd::FetchSticker>(sent).empty());
}

TEST(EmojiPicker, ADirectConversationShowsOnlyTheStandardEmoji) {
  Window w;
  auto& s = w.open();
  // Opened through the state instead of a click. The conversation has no entry in channel_server,
  // so the server sections must be missing and nothing may be fetched.
  s.picker_open = true;
  w.frames();
  for (auto e : kStandardEmoji) EXPECT_NE(w.find(e, WidgetRole::Button), nullptr) << e;
  EXPECT_EQ(w.find(tr("gui-app-render-chat-39")), nullptr);
  EXPECT_EQ(w.find(tr("gui-stickers-title")), nullptr);
  EXPECT_TRUE(only<cmd::FetchSticker>(w.f.commands()).empty());
}

TEST(ChatSearch, FindsWordsInBothLanguagesSkipsDeletedAndPicturesAndCountsTheRest) {
  // A search for WORLD must find messages 2, 5 and 6. Message 3 is a picture and skipped despite
  // its name, and message 4 is deleted. In message 5 the last of the 500 letters w completes the
  // word.
  std::vector<ChatMessage> list = {
      {1, "привет мир"},
      {2, "(вы) Hello World from me"},
      {3, wire::file_ref_json(wire::new_file_ref(id(1), Bytes(32, 1), "world.png", "image/png", 3))},
      {4, "world deleted"},
      {5, std::string(500, 'w') + "orld"},
      {6, "(вы) " + wire::file_ref_json(wire::new_file_ref(id(2), Bytes(32, 2), "World-notes.txt", "text/plain", 9))},
  };
  std::set<std::int64_t> deleted = {4};
  // The query is trimmed and compared without regard to case, in Cyrillic too. One that is blank
  // after trimming finds nothing, where a plain substring search would find every message.
  auto r = search_messages(list, &deleted, "  ПРИВЕТ ");
  ASSERT_EQ(r.total, 1U);
  EXPECT_EQ(r.shown[0].message_id, 1);
  r = search_messages(list, &deleted, "WORLD");
  ASSERT_EQ(r.total, 3U);
  EXPECT_TRUE(r.shown[0].own);
  EXPECT_EQ(r.shown[0].snippet, "Hello World from me");
  // The snippet is the first 120 characters of the text and does not move to the hit, which lies
  // at the very end here.
  EXPECT_EQ(r.shown[1].snippet, std::string(120, 'w'));
  EXPECT_EQ(r.shown[2].snippet, "World-notes.txt");  // a file is found by its name
  EXPECT_TRUE(r.shown[2].own);
  EXPECT_EQ(search_messages(list, &deleted, "   ").total, 0U);

  std::vector<ChatMessage> many;
  // One message more than the list shows: the total counts all 21 while `shown` stops at 20.
  // Passing null for the deleted set means that none is deleted.
  for (int i = 0; i < 21; ++i) many.push_back({i, "same word"});
  r = search_messages(many, nullptr, "word");
  EXPECT_EQ(r.total, 21U);
  EXPECT_EQ(r.shown.size(), 20U);
}

TEST(ChatSearch, RowShowsHitsAndAClickAsksToScrollToTheMessage) {
  Window w;
  auto& s = w.open();
  w.message(1, 10, "Доброе утро");
  w.message(1, 11, "(вы) good morning");
  w.frames();
  s.search_open = true;
  // Draws the search row in a window of its own after the application's frame. Clicks in this test
  // go through the driver and are followed by draw(), because w.click() would run frames without
  // that window.
  auto draw = [&] {
    w.driver.run_frames(1, [&] {
      w.f.app().logic();
      w.f.app().ui();
      ImGui::Begin("search_host");
      render_chat_search(s, id(1), "bob");
      ImGui::End();
    });
  };
  // A blank query is not an unsuccessful one, so the "nothing found" text must stay away.
  s.search_query = "   ";
  draw();
  EXPECT_EQ(w.find(tr("gui-app-render-chat-28")), nullptr);
  s.search_query = "УТРО";
  draw();
  // The row reads author, colon, text. The author is the name passed to render_chat_search; for
  // the user's own messages it is a fixed word, as checked further down.
  const auto* hit = w.find("bob: Доброе утро", WidgetRole::Selectable);
  ASSERT_NE(hit, nullptr);
  w.driver.click_at(*hit);
  for (int i = 0; i < 4; ++i) draw();
  // The open chat's list takes the request: it scrolls to the message and tints it.
  EXPECT_FALSE(s.scroll_request.has_value());
  ASSERT_TRUE(s.flash.has_value());
  EXPECT_EQ(s.flash->conversation_id, id(1));
  EXPECT_EQ(s.flash->message_id, 10);
  s.search_query = "Morning";
  draw();
  EXPECT_NE(w.find(format_message("en", "gui-app-render-chat-27", {}) + ": good morning", WidgetRole::Selectable),
            nullptr);
  s.search_query = "nowhere";
  draw();
  EXPECT_NE(w.find(tr("gui-app-render-chat-28")), nullptr);
  ASSERT_TRUE(w.driver.click("×", WidgetRole::Button));
  for (int i = 0; i < 4; ++i) draw();
  EXPECT_FALSE(s.search_open);
  EXPECT_TRUE(s.search_query.empty());
}

TEST(Confirmations, PastePreviewFitsAndCancelOrEscapeSendNothingAndFreeThePicture) {
  // Wide pictures are scaled to a width of 520 with the ratio kept, so 3000 × 2000 becomes 520 ×
  // about 346.7. Smaller ones are not enlarged.
  EXPECT_EQ(paste_preview_size(3000, 2000), (std::pair{520.0F, 2000.0F * 520.0F / 3000.0F}));
  EXPECT_EQ(paste_preview_size(200, 100), (std::pair{200.0F, 100.0F}));
  Window w;
  auto& s = w.open();
  for (int way = 0; way < 2; ++way) {
    // Pending is the stage of a picture that waits to be offered; the frames below show it. The
    // buffer holds 1920 × 2 pixels of four bytes, in line with the width and height set next to
    // it.
    s.paste_confirm.stage = PasteConfirmState::Stage::Pending;
    s.paste_confirm.rgba = Bytes(1920 * 4 * 2, 1);
    s.paste_confirm.width = 1920;
    s.paste_confirm.height = 2;
    s.paste_confirm.conversation_id = id(1);
    w.frames();
    EXPECT_NE(w.find("1920 × 2"), nullptr);
    if (way == 0) {
      ASSERT_TRUE(w.click(tr("gui-app-render-chat-33"), WidgetRole::Button));
    } else {
      w.driver.press_key(ImGuiKey_Escape);
      w.frames();
    }
    EXPECT_EQ(s.paste_confirm.stage, PasteConfirmState::Stage::None);
    EXPECT_TRUE(s.paste_confirm.rgba.empty());
    // One release for each way out: Cancel brings the count to 1 and Escape to 2. The window's
    // picture must be given back as well as the bytes in memory.
    EXPECT_EQ(w.f.window().released.size(), static_cast<std::size_t>(way + 1));
  }
  EXPECT_TRUE(only<cmd::SendPastedImage>(w.f.commands()).empty());
}

TEST(Confirmations, TurnOffSendsTheModeChangeOnceAndCloses) {
  Window w;
  auto& s = w.open();
  s.voice_confirm_off = {true, id(1)};
  w.frames();
  EXPECT_NE(w.find(tr("gui-voice-mode-confirm-title")), nullptr);
  EXPECT_NE(w.find(tr("gui-voice-mode-confirm-text")), nullptr);
  ASSERT_TRUE(w.click(tr("gui-voice-mode-confirm-ok"), WidgetRole::Button));
  // More frames after the click, so that a dialog which stayed open or sent its command again
  // would show up in the count.
  w.frames(4);
  auto sent = only<cmd::SetCallEncryption>(w.f.commands());
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_FALSE(sent[0].encrypted);
  EXPECT_EQ(sent[0].conversation_id, id(1));
  EXPECT_FALSE(s.voice_confirm_off.open);
}

}  // namespace composer_test
}  // namespace ravik::gui

namespace ravik::gui {
namespace composer_test {

// A clipboard of the test's own.
class HeldClipboard final : public Clipboard {
 public:
  std::optional<std::string> held_text;
  std::optional<backend::RgbaImage> held_image;
  std::optional<std::string> text() override { return held_text; }
  void set_text(std::string_view t) override { held_text = std::string(t); }
  std::optional<backend::RgbaImage> image() override { return held_image; }
};

TEST(ClipboardPicture, TextThatIsNotBlankComesFirst) {
  struct Case {
    std::optional<std::string> text;
    bool holds_text;
  };
  // The clipboard holds a picture in every case, so the answer depends on the text alone. Spaces,
  // tabs and line breaks count as no text; a file name counts as text and so goes before the
  // picture.
  const Case cases[] = {
      {std::string(" \t\n "), false},
      {std::string("holiday.png"), true},
      {std::nullopt, false},
      {std::string(""), false},
  };
  for (const auto& c : cases) {
    HeldClipboard clipboard;
    clipboard.held_text = c.text;
    clipboard.held_image = backend::RgbaImage{Bytes(4, 9), 1, 1};
    EXPECT_EQ(clipboard_holds_text(clipboard), c.holds_text) << c.text.value_or("(no text)");
  }
}

}  // namespace composer_test
}  // namespace ravik::gui

namespace ravik::gui {
namespace composer_test {

// Stand for the action types of a message row. The controls are templates over them: the save
// action is built from the edited text, the retry action from a backend command.
struct SaveEdit {
  std::string text;
};
struct CancelEdit {};
struct SendCommand {
  backend::BackendCommand command;
};
using RowAction = std::variant<SaveEdit, CancelEdit, SendCommand>;

TEST(MessageControls, EditButtonsAndRetryWriteTheRowsSlot) {
  LogicDriver driver;
  i18n::set_language("en");
  std::optional<RowAction> slot;
  std::string buffer;
  wire::FileRef file;
  file.name = "report.pdf";
  file.size = 77;
  file.thumb = std::string("AAAA");
  // One frame with both controls writing to the same slot. The slot is not cleared between clicks,
  // so each check sees the action written last.
  auto draw = [&] {
    driver.run_frames(1, [&] {
      ImGui::Begin("row");
      render_inline_edit_buttons<RowAction, SaveEdit, CancelEdit>(slot, buffer);
      render_file_status_retry<RowAction, SendCommand>(Rgba{200, 60, 60, 255}, slot, file);
      ImGui::End();
    });
  };
  // The driver clicks on what was recorded, so the buttons have to be drawn once before the first
  // click.
  draw();
  auto click = [&](std::string_view label) {
    ASSERT_TRUE(driver.click(label, WidgetRole::Button));
    for (int i = 0; i < 4; ++i) draw();
  };
  click(tr("gui-app-render-home-menu-3"));
  ASSERT_TRUE(slot && std::holds_alternative<SaveEdit>(*slot));
  EXPECT_EQ(std::get<SaveEdit>(*slot).text, "");  // an empty buffer is saved as it is
  click(tr("gui-app-render-chat-33"));
  EXPECT_TRUE(slot && std::holds_alternative<CancelEdit>(*slot));
  EXPECT_NE(driver.recorder().find(tr("gui-app-render-file-status-3")), nullptr);
  click(tr("gui-app-render-file-status-4"));
  ASSERT_TRUE(slot && std::holds_alternative<SendCommand>(*slot));
  // Retry does not reach the backend by itself. It leaves a download of the same file in the slot
  // for whoever reads it, here compared as a whole, thumbnail included.
  const auto& sent = std::get<cmd::DownloadFile>(std::get<SendCommand>(*slot).command);
  EXPECT_EQ(sent.file, file);
}

}  // namespace composer_test
}  // namespace ravik::gui

namespace ravik::gui {
namespace composer_test {

TEST(Composer, OutgoingFilesShowTheirProgressAndCancelStopsTheirTransfer) {
  Window w;
  w.open();
  backend::SentFile starting{"plan.pdf", id(80), id(1), 0, 0};
  // Belongs to conversation 2 while conversation 1 is open, so it must not be listed there.
  backend::SentFile elsewhere{"other.txt", id(81), id(2), 5, 10};
  backend::files_state().add_sent_file(starting);
  backend::files_state().add_sent_file(elsewhere);
  w.frames();
  EXPECT_NE(w.find(format_message("en", "gui-app-render-chat-32", {{"name", "plan.pdf"}})), nullptr);
  EXPECT_EQ(w.find(format_message("en", "gui-app-render-chat-32", {{"name", "other.txt"}})), nullptr);
  ASSERT_TRUE(w.click(tr("gui-app-render-chat-33"), WidgetRole::Button));
  auto sent = only<cmd::CancelTransfer>(w.f.commands());
  ASSERT_EQ(sent.size(), 1U);
  // Clicking Cancel only asks for the transfer to stop. The entry stays in the files state, and
  // the loop below goes on using it.
  EXPECT_EQ(sent[0].transfer_id, id(80));
  // An upload that meets an outage says that it waits for the node, in either language, and
  // says no more once it goes on.
  for (const char* language : {"en", "ru"}) {
    i18n::set_language(language);
    // The last argument says whether the upload is waiting. While it is set the waiting line
    // replaces the progress line; with false the waiting line must be gone.
    backend::files_state().set_sent_progress(id(80), 0, 100, true);
    w.frames();
    EXPECT_NE(w.find(format_message(language, "gui-app-render-chat-58", {{"name", "plan.pdf"}})), nullptr) << language;
    EXPECT_EQ(w.find(format_message(language, "gui-app-render-chat-32", {{"name", "plan.pdf"}})), nullptr) << language;
    backend::files_state().set_sent_progress(id(80), 50, 100, false);
    w.frames();
    EXPECT_EQ(w.find(format_message(language, "gui-app-render-chat-58", {{"name", "plan.pdf"}})), nullptr) << language;
  }
  i18n::set_language("en");
  // The files state is shared by the whole process, so entries left here would appear in the
  // windows of later tests.
  backend::files_state().remove_sent_file(id(80));
  backend::files_state().remove_sent_file(id(81));
}

TEST(Composer, AChosenPictureGoesOutAsAPhotoAndAnyOtherFileAsAFile) {
  // Dialogs that answer at once, as a user who picks a file would.
  class Answering final : public FileDialogs {
   public:
    std::vector<std::vector<FileFilter>> asked;
    std::optional<std::string> answer;
    // The answer is given before open_file() returns, inside the frame that handled the click, so
    // the composer must cope with a callback that runs at once.
    void open_file(std::vector<FileFilter> filters, std::function<void(std::optional<std::string>)> done) override {
      asked.push_back(std::move(filters));
      done(answer);
    }
    void save_file(std::string, std::vector<FileFilter>, std::function<void(std::optional<std::string>)> done) override {
      done(std::nullopt);
    }
  };
  Window w;
  auto& s = w.open();
  // The test keeps its own pointer to the dialogs given to the composer, so it can change the
  // answer between clicks and read the filters afterwards.
  auto dialogs = std::make_shared<Answering>();
  s.composer.dialogs = dialogs;
  dialogs->answer = "/tmp/a.png";
  ASSERT_TRUE(w.click("📎", WidgetRole::Button));
  w.frames(20);
  dialogs->answer = "/tmp/notes.txt";
  ASSERT_TRUE(w.click("📄", WidgetRole::Button));
  w.frames(20);
  dialogs->answer.reset();  // cancelled
  ASSERT_TRUE(w.click("📄", WidgetRole::Button));
  w.frames();
  // Three dialogs were opened but just one photo and one file are sent, so the cancelled one
  // caused no command. The photo dialog limits the extensions, while the file dialog has no
  // filter.
  ASSERT_EQ(dialogs->asked.size(), 3U);
  ASSERT_EQ(dialogs->asked[0].size(), 1U);
  EXPECT_EQ(dialogs->asked[0][0].name, tr("gui-app-render-chat-43"));
  EXPECT_EQ(dialogs->asked[0][0].extensions, (std::vector<std::string>{"png", "jpg", "jpeg"}));
  EXPECT_TRUE(dialogs->asked[1].empty());
  auto sent = w.f.commands();
  auto photos = only<cmd::SendPhoto>(sent);
  auto files = only<cmd::SendFile>(sent);
  ASSERT_EQ(photos.size(), 1U);
  EXPECT_EQ(photos[0].path, "/tmp/a.png");
  EXPECT_EQ(photos[0].conversation_id, id(1));
  ASSERT_EQ(files.size(), 1U);
  EXPECT_EQ(files[0].path, "/tmp/notes.txt");
  // A closed dialog is not taken for a missing one.
  EXPECT_NE(s.status_text, tr("gui-file-dialog-none"));
}

TEST(Composer, AttachWithNoDialogToShowSaysSoAndSendsNothing) {
  // As the desktop's dialogs answer when neither the portal nor zenity can run.
  class Unavailable final : public FileDialogs {
   public:
    void open_file(std::vector<FileFilter>, std::function<void(std::optional<std::string>)> done) override {
      // A cancelled dialog also answers with nullopt, so this flag alone tells the two apart. It
      // is set before done() runs, because the callback may already look at it.
      none_available_->store(true);
      done(std::nullopt);
    }
    void save_file(std::string, std::vector<FileFilter>, std::function<void(std::optional<std::string>)> done) override {
      none_available_->store(true);
      done(std::nullopt);
    }
  };
  Window w;
  auto& s = w.open();
  s.composer.dialogs = std::make_shared<Unavailable>();
  ASSERT_TRUE(w.click("📄", WidgetRole::Button));
  w.frames(4);
  EXPECT_EQ(s.status_text, tr("gui-file-dialog-none"));
  EXPECT_TRUE(s.status_is_error);
  EXPECT_TRUE(only<cmd::SendFile>(w.f.commands()).empty());
}

}  // namespace composer_test
}  // namespace ravik::gui
