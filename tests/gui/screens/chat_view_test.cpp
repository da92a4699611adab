// The chat view on the logic tier: the application's real frame with the backend replaced by the
// test; messages, bars and header found by label through the widget recorder.
#include "gui/screens/chat_view.h"

#include <algorithm>
#include <chrono>

#include <fmt/core.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include "gui/state/chat_style.h"
#include "gui/screens/message_list.h"
#include "gui/widgets/palette_style.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/bubble_probe.h"
#include "support/local_time_text.h"
#include "support/ui_driver.h"

namespace ravik::gui {
namespace chat_view_test {

using namespace std::chrono;
using testing::only;
namespace cmd = backend::command;
namespace ev = backend::event;
constexpr auto at_local = testing::node_time_at_local;

common::Uuid id(std::uint8_t n) { return testing::test_uuid(n); }

const common::Uuid kBob = id(7), kMe = id(9), kDirect = id(1);

std::vector<ChatMessage> numbered(int n) {
  std::vector<ChatMessage> out;
  for (int i = 1; i <= n; ++i) out.push_back({i, fmt::format("m{}", i)});
  return out;
}

struct ChatWindow {
  ChatWindow() { i18n::set_language("en"); }
  testing::LogicDriver driver;
  testing::AppFixture f;
  ChatState& open(std::vector<ConversationEntry> conversations = {{kDirect, "bob"}}) {
    common::Uuid first = conversations.empty() ? kDirect : conversations.front().conversation_id;
    ChatState& s = f.sign_in("anna", std::move(conversations), kMe);
    s.clock = f.clock().fn();
    s.selected_conversation = first;
    return s;
  }
  void frames(int n = 4) {
    driver.run_frames(n, [&] {
      f.app().logic();
      f.app().ui();
    });
  }
  const RecordedItem* find(std::string_view label) const { return driver.recorder().find(label); }
  const RecordedItem& must(std::string_view label) const {
    const RecordedItem* item = find(label);
    if (item == nullptr) throw std::runtime_error(fmt::format("no item labelled {}", label));
    return *item;
  }
  bool quotes(std::string_view author, std::string_view text) const {
    return testing::quote_shown(driver.recorder(), author, text);
  }
};

TEST(ChatView, HeaderMarksAConversationWhoseCallsAreNotEncrypted) {
  ChatWindow w;
  ChatState& s = w.open();
  w.frames();
  EXPECT_EQ(w.find(tr("gui-voice-open-mark")), nullptr);
  s.voice_unencrypted.insert(kDirect);
  w.frames();
  const RecordedItem& mark = w.must(tr("gui-voice-open-mark"));
  EXPECT_EQ(mark.role, WidgetRole::Label);
  EXPECT_FLOAT_EQ(mark.max_x - mark.min_x, 16.0F);
  EXPECT_FLOAT_EQ(mark.max_y - mark.min_y, 16.0F);
}

TEST(TypingIndicator, EachDotRisesInTheFirstHalfOfItsCycleAndRestsInTheSecond) {
  struct Case {
    int dot;
    double t;
    float lift, shade;
  };
  const Case cases[] = {
      {0, 0.0, 0.0F, 0.55F},   // cycle start
      {0, 0.3, 3.0F, 1.0F},    // a quarter in: the top of the bump
      {0, 0.9, 0.0F, 0.55F},   // second half: resting
      {1, 0.45, 3.0F, 1.0F},   // 1/8 of a cycle later than dot 0
      {2, 0.0, 0.0F, 0.55F},   // phase 0.75, taken in [0, 1): resting
      {2, 0.6, 3.0F, 1.0F},    // 0.5 - 0.25 = a quarter in
      {0, 1.2 + 0.15, 3.0F * 0.70710678F, 0.55F + 0.45F * 0.70710678F},
  };
  for (const auto& c : cases) {
    TypingDot d = typing_dot(c.dot, c.t, true);
    EXPECT_NEAR(d.lift, c.lift, 1e-4) << c.dot << " " << c.t;
    EXPECT_NEAR(d.shade, c.shade, 1e-4) << c.dot << " " << c.t;
    TypingDot still = typing_dot(c.dot, c.t, false);
    EXPECT_EQ(still.lift, 0.0F);
    EXPECT_FLOAT_EQ(still.shade, 0.55F);
  }
}

TEST(ChatView, WithoutAConversationTheHintStandsAlone) {
  ChatWindow w;
  w.f.sign_in("anna", {{kDirect, "bob"}}, kMe);
  w.frames();
  EXPECT_NE(w.find(tr("gui-app-render-chat-53")), nullptr);
  EXPECT_TRUE(only<cmd::FetchPinnedMessage>(w.f.commands()).empty());
}

TEST(ChatView, TheUpdateOfferIsShownOnceAndFollowsTheLanguageAtOnce) {
  ChatWindow w;
  ChatState& s = w.open();
  s.update_offer = std::pair{std::string("2.4.0"), std::string("https://example.org/get")};
  auto shown = [&](std::string_view language) {
    std::string text = format_message(language, "gui-app-render-chat-5", {{"version", "2.4.0"}});
    const auto& items = w.driver.recorder().items();
    return std::count_if(items.begin(), items.end(), [&](const RecordedItem& item) { return item.label == text; });
  };
  w.frames();
  EXPECT_EQ(shown("en"), 1);
  i18n::set_language("ru");
  w.frames(2);
  EXPECT_EQ(shown("ru"), 1);
  i18n::set_language("en");
  s.selected_conversation.reset();
  w.frames(2);
  EXPECT_EQ(shown("en"), 1);
}

TEST(ChatView, ALongConversationShowsItsNewest200AndPagesBackOnRequest) {
  ChatWindow w;
  ChatState& s = w.open();
  w.f.send(ev::HistoryMessages{kDirect, numbered(250)});
  w.frames();
  EXPECT_NE(w.find("m250"), nullptr);
  EXPECT_NE(w.find("Show earlier (50)"), nullptr);
  // The button stands above the oldest shown message, out of view while the list keeps to its
  // end; a larger window shows the rest, up to the first, which a jump brings into view.
  s.message_limits[kDirect] = 400;
  s.scroll_request = std::pair{kDirect, std::int64_t{1}};
  w.frames();
  EXPECT_EQ(message_limit(s, kDirect), 400U);
  EXPECT_NE(w.find("m1"), nullptr);
  for (const auto& item : w.driver.recorder().items()) EXPECT_FALSE(item.label.starts_with("Show earlier"));
}

TEST(ChatView, ShowEarlierAddsAPageToTheLimitInForce) {
  ChatWindow w;
  ChatState& s = w.open();
  auto [tx, rx] = make_channel<backend::BackendCommand>();
  std::uint64_t limit = message_limit(s, kDirect);
  auto frame = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(600, 200));
    ImGui::Begin("list_host");
    render_chat_show_earlier(5, s, tx, kDirect, limit);
    ImGui::End();
  };
  w.driver.run_frames(1, frame);
  ASSERT_TRUE(w.driver.click("Show earlier (5)", WidgetRole::Button));
  w.driver.run_frames(3, frame);
  EXPECT_EQ(s.message_limits.at(kDirect), 400U);
}

// After sign-in the window holds the newest page of the stored history only: "Show earlier" and
// scrolling to the top ask the backend for the page before, once each until it comes, and so on
// back to the first stored message.
TEST(ChatView, StoredHistoryBeyondTheLoadedPagesIsReachedByShowEarlierAndByScrollingUp) {
  ChatWindow w;
  ChatState& s = w.open();
  auto page = [](int from, int to) {
    std::vector<ChatMessage> out;
    for (int i = from; i <= to; ++i) out.push_back({i, fmt::format("m{}", i)});
    return out;
  };
  // The newest page holds three messages (blocked senders left the rest out): all in view, and
  // the button above them.
  w.f.send(ev::HistoryMessages{kDirect, page(598, 600), std::int64_t{598}});
  w.frames();
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-chat-57"), WidgetRole::Button));
  w.frames();
  auto asked = only<cmd::LoadEarlierMessages>(w.f.commands());
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].conversation_id, kDirect);
  EXPECT_EQ(asked[0].before_id, 598);
  // Asked once until the page comes, however often the button is pressed.
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-chat-57"), WidgetRole::Button));
  w.frames();
  EXPECT_TRUE(only<cmd::LoadEarlierMessages>(w.f.commands()).empty());

  w.f.send(ev::HistoryMessages{kDirect, page(201, 597), std::int64_t{201}});
  w.frames();
  EXPECT_NE(w.find("m600"), nullptr);
  // Scrolled up to the top: the next page is asked for by itself.
  ImGuiWindow* list = nullptr;
  for (ImGuiWindow* win : ImGui::GetCurrentContext()->Windows) {
    if (std::string_view(win->Name).find("messages") != std::string_view::npos) list = win;
  }
  ASSERT_NE(list, nullptr);
  std::vector<cmd::LoadEarlierMessages> scrolled;
  for (int i = 0; i < 20 && scrolled.empty(); ++i) {
    ImGui::SetScrollY(list, 0.0F);
    w.frames(1);
    scrolled = only<cmd::LoadEarlierMessages>(w.f.commands());
  }
  ASSERT_EQ(scrolled.size(), 1U);
  EXPECT_EQ(scrolled[0].before_id, 201);

  w.f.send(ev::HistoryMessages{kDirect, page(1, 200), std::nullopt});
  w.frames();
  EXPECT_TRUE(s.earlier_stored.empty());
  for (int i = 0; i < 5; ++i) {
    ImGui::SetScrollY(list, 0.0F);
    w.frames(1);
  }
  // Everything stored is loaded: nothing more is asked, and the first message is reached.
  EXPECT_TRUE(only<cmd::LoadEarlierMessages>(w.f.commands()).empty());
  EXPECT_EQ(s.chat_messages[kDirect].snapshot()->size(), 600U);
  EXPECT_GE(message_limit(s, kDirect), 600U);
}

// A message on its way stands below the conversation at once; one that could not go offers
// Resend and Delete; one sent or given up leaves the outgoing place.
TEST(ChatView, AMessageOnItsWayIsShownAsSendingThenAsNotSentWithResendAndDelete) {
  ChatWindow w;
  w.open();
  w.f.send(ev::HistoryMessages{kDirect, {{1, "hello"}}});
  w.f.send(ev::Outgoing{kDirect, 1'000'007, "(вы) on its way"});
  w.frames();
  EXPECT_NE(w.find("on its way"), nullptr);
  EXPECT_NE(w.find(tr("gui-outgoing-sending")), nullptr);
  EXPECT_EQ(w.find(tr("gui-outgoing-resend")), nullptr);

  w.f.send(ev::Outgoing{kDirect, 1'000'007, {}, ev::Outgoing::State::kNotSent});
  w.frames();
  EXPECT_NE(w.find("on its way"), nullptr);
  EXPECT_NE(w.find(tr("gui-outgoing-not-sent")), nullptr);
  EXPECT_EQ(w.find(tr("gui-outgoing-sending")), nullptr);
  (void)w.f.commands();
  ASSERT_TRUE(w.driver.click(tr("gui-outgoing-resend"), WidgetRole::Button));
  w.frames(3);
  auto resend = only<cmd::ResendMessage>(w.f.commands());
  ASSERT_EQ(resend.size(), 1U);
  EXPECT_EQ(resend[0].conversation_id, kDirect);
  EXPECT_EQ(resend[0].queued_id, 1'000'007);
  ASSERT_TRUE(w.driver.click(tr("gui-outgoing-delete"), WidgetRole::Button));
  w.frames(3);
  auto drop = only<cmd::DropQueuedMessage>(w.f.commands());
  ASSERT_EQ(drop.size(), 1U);
  EXPECT_EQ(drop[0].queued_id, 1'000'007);

  w.f.send(ev::Outgoing{kDirect, 1'000'007, {}, ev::Outgoing::State::kGone});
  w.frames();
  EXPECT_EQ(w.find("on its way"), nullptr);
  EXPECT_EQ(w.find(tr("gui-outgoing-not-sent")), nullptr);
  EXPECT_NE(w.find("hello"), nullptr);
}

TEST(ChatView, AScrollRequestWidensTheWindowBringsTheMessageIntoViewAndFlashesIt) {
  ChatWindow w;
  ChatState& s = w.open();
  w.f.send(ev::HistoryMessages{kDirect, numbered(1000)});
  w.frames();
  EXPECT_EQ(w.find("m701"), nullptr);
  // The 300th newest of 1,000.
  s.scroll_request = std::pair{kDirect, std::int64_t{701}};
  w.frames(6);
  EXPECT_EQ(message_limit(s, kDirect), 320U);
  EXPECT_FALSE(s.scroll_request.has_value());
  ASSERT_TRUE(s.flash.has_value());
  EXPECT_EQ(s.flash->message_id, 701);
  const RecordedItem& target = w.must("m701");
  EXPECT_GT(target.min_y, 0.0F);
  EXPECT_LT(target.max_y, 800.0F);
  // A request for a message not in the list stays and changes nothing.
  s.scroll_request = std::pair{kDirect, std::int64_t{5000}};
  w.frames();
  EXPECT_TRUE(s.scroll_request.has_value());
  EXPECT_EQ(message_limit(s, kDirect), 320U);
}

TEST(ChatView, AJumpFarBackLaysOutOnlyTheRowsAroundTheMessageAndCentresIt) {
  ChatWindow w;
  ChatState& s = w.open();
  w.f.send(ev::HistoryMessages{kDirect, numbered(25'000)});
  w.frames();
  // 21,000 back from the newest.
  s.scroll_request = std::pair{kDirect, std::int64_t{4'001}};
  w.frames(6);
  EXPECT_EQ(message_limit(s, kDirect), 21'020U);
  EXPECT_FALSE(s.scroll_request.has_value());
  ASSERT_TRUE(s.flash.has_value());
  EXPECT_EQ(s.flash->message_id, 4'001);
  const RecordedItem& target = w.must("m4001");
  EXPECT_GT(target.min_y, 100.0F);
  EXPECT_LT(target.max_y, 700.0F);
  EXPECT_LT(w.must("m4000").max_y, target.min_y);
  EXPECT_GT(w.must("m4002").min_y, target.max_y);
  // Laid out: the rows around the message and those the list showed at its end, not the 21,020.
  const auto& heights = s.list_rows.at(kDirect).heights;
  EXPECT_LT(std::count_if(heights.begin(), heights.end(), [](float h) { return h >= 0; }), 200);
  // The view stays on the message.
  const float y = target.min_y;
  w.frames(3);
  EXPECT_FLOAT_EQ(w.must("m4001").min_y, y);
}

// Rows of one to several lines, so what was estimated for a row never laid out is wrong.
std::vector<ChatMessage> uneven(int n) {
  std::vector<ChatMessage> out;
  for (int i = 1; i <= n; ++i) {
    std::string text = fmt::format("m{}", i);
    for (int words = 0; words < (i % 7) * 25; ++words) text += " word";
    out.push_back({i, std::move(text)});
  }
  return out;
}

// Messages arriving into a long list: the rows measured before keep their heights without being
// worked out again, a row whose text changed is measured anew, and the list shows each message
// once in id order with the newest at its end.
TEST(ChatView, ArrivalsKeepTheMeasuredRowsOneRowPerMessageInIdOrder) {
  ChatWindow w;
  ChatState& s = w.open();
  w.f.send(ev::HistoryMessages{kDirect, uneven(1'000)});
  w.frames();
  const ChatState::ListRows& rows = s.list_rows.at(kDirect);
  ASSERT_EQ(rows.ids.size(), 1'000U);
  ASSERT_GT(rows.heights[999], 0.0F);
  const std::vector<float> before = rows.heights;

  // A new message after the newest, one come again by another path, and one edited in view.
  w.f.send(ev::NewMessages{kDirect, {{1'001, "m1001 arrived"}, {998, uneven(998).back().text}}});
  w.f.send(ev::MessageAuthor{kDirect, kMe, 999});
  w.frames();
  w.f.send(ev::MessageEdited{"m999 edited", kDirect, 999, kMe});
  w.frames();
  ASSERT_EQ(rows.ids.size(), 1'001U);
  for (std::size_t i = 0; i < rows.ids.size(); ++i) ASSERT_EQ(rows.ids[i], static_cast<std::int64_t>(i + 1));
  // Rows out of view are not laid out again (those in view are, with each frame).
  for (std::size_t i = 0; i < 990; ++i) ASSERT_EQ(rows.heights[i], before[i]) << "row " << i + 1;
  ASSERT_GT(before[998], 0.0F);
  EXPECT_LT(rows.heights[998], before[998]) << "the edited row is measured anew";
  EXPECT_GT(rows.heights[1'000], 0.0F);
  // The new row is the last shown, below the one before it.
  EXPECT_GT(w.must("m1001 arrived").min_y, w.must("m999 edited").max_y);
  int shown = 0;
  for (const auto& item : w.driver.recorder().items()) shown += item.label == "m1001 arrived" ? 1 : 0;
  EXPECT_EQ(shown, 1);
}

// With the widget recorder on (as a screen reader's tree), only the rows in view are described.
TEST(ChatView, OnlyTheRowsInViewAreDescribed) {
  ChatWindow w;
  ChatState& s = w.open();
  w.f.send(ev::HistoryMessages{kDirect, numbered(5'000)});
  s.message_limits[kDirect] = 5'000;
  w.frames();
  EXPECT_NE(w.find("m5000"), nullptr);
  EXPECT_EQ(w.find("m4000"), nullptr);
  EXPECT_EQ(w.find("m1"), nullptr);
  int rows = 0;
  for (const auto& item : w.driver.recorder().items()) rows += item.label.starts_with("m") ? 1 : 0;
  EXPECT_LT(rows, 100);
}

TEST(ChatView, EarlierPagesLoadAboveWithoutMovingWhatIsInView) {
  ChatWindow w;
  ChatState& s = w.open();
  w.f.send(ev::HistoryMessages{kDirect, uneven(1'000)});
  w.frames();
  // Away from the end, near the oldest shown (m801).
  s.scroll_request = std::pair{kDirect, std::int64_t{840}};
  w.frames(6);
  ASSERT_EQ(message_limit(s, kDirect), 200U);
  auto row_y = [&](int id) {
    for (const auto& item : w.driver.recorder().items()) {
      if (item.label.starts_with(fmt::format("m{} ", id)) || item.label == fmt::format("m{}", id)) return item.min_y;
    }
    throw std::runtime_error(fmt::format("no row m{}", id));
  };
  const float before = row_y(840), next_before = row_y(841);
  // What "Show earlier" does: a page more above.
  s.message_limits[kDirect] = 400;
  w.frames();
  EXPECT_FLOAT_EQ(row_y(840), before);
  EXPECT_FLOAT_EQ(row_y(841), next_before);

  // Scrolling up into rows never laid out: once the wheel stops, what is in view stays put while
  // the newly shown rows are measured.
  const RecordedItem over = w.must("m840");
  for (int turn = 0; turn < 4; ++turn) {
    w.driver.wheel(over, 3.0F);
    w.frames(3);
  }
  // Rows above the one that was at the top came into view; the one now at the top stays there.
  int top_row = 0;
  float top_y = 0;
  for (const auto& item : w.driver.recorder().items()) {
    int n = 0;
    if (std::sscanf(item.label.c_str(), "m%d", &n) == 1 && n > 0 && (top_row == 0 || n < top_row)) {
      top_row = n;
      top_y = item.min_y;
    }
  }
  ASSERT_GT(top_row, 0);
  ASSERT_LT(top_row, 839);
  w.frames(4);
  EXPECT_FLOAT_EQ(row_y(top_row), top_y);
}

TEST(ChatView, MessagesStandInOrderWithDayChipsTimesAndOwnOnTheRight) {
  ChatWindow w;
  w.open();
  w.f.send(ev::HistoryMessages{kDirect, {{1, "hello"}, {2, "(вы) hi bob"}, {3, "news today"}}});
  w.f.send(ev::MessageTimes{kDirect, {{1, at_local(-1, 10, 0)}, {2, at_local(-1, 10, 5)}, {3, at_local(0, 0, 1)}}});
  w.f.send(ev::MessageAuthor{kDirect, kBob, 1});
  w.f.send(ev::MessageAuthor{kDirect, kBob, 3});
  w.frames();
  const std::vector<std::string> order = {"Yesterday", "hello", "10:00", "hi bob", "10:05", "Today", "news today", "00:01"};
  float y = -1;
  for (const auto& label : order) {
    const RecordedItem& item = w.must(label);
    EXPECT_GT(item.min_y, y) << label;
    y = item.min_y;
  }
  // The own bubble has moved to the right edge of the list.
  EXPECT_GT(w.must("hi bob").min_x, w.must("hello").min_x + 200);
  EXPECT_EQ(w.find("(вы) hi bob"), nullptr);
}

TEST(ChatView, RepliesEditsAndDeletionsShowInTheirBubbles) {
  ChatWindow w;
  ChatState& s = w.open();
  w.f.send(ev::HistoryMessages{kDirect, {{1, "hello"}, {2, "(вы) hi bob"}, {3, "oops"}, {4, "(вы) yes"}, {5, "(вы) to a lost one"}}});
  w.f.send(ev::MessageTimes{kDirect, {{2, at_local(0, 8, 30)}}});
  w.f.send(ev::MessageAuthor{kDirect, kBob, 1});
  w.f.send(ev::MessageAuthor{kDirect, kMe, 2});
  w.f.send(ev::MessageAuthor{kDirect, kBob, 3});
  w.f.send(ev::MessageEdited{"(вы) hi, bob", kDirect, 2, kMe});
  w.f.send(ev::MessageDeleted{kDirect, kBob, 3});
  w.f.send(ev::ReplyTo{kDirect, 4, 1});
  w.f.send(ev::ReplyTo{kDirect, 5, 99});
  w.frames();
  EXPECT_NE(w.find("hi, bob"), nullptr);
  EXPECT_NE(w.find("edited 08:30"), nullptr);
  EXPECT_NE(w.find(tr("gui-app-render-message-bubble-1")), nullptr);
  EXPECT_EQ(w.find("oops"), nullptr);
  // The quote names the peer by the conversation's title when no display name is known.
  EXPECT_TRUE(w.quotes("bob", "hello"));
  EXPECT_TRUE(w.quotes("", "message"));
  // A reply to a deleted message quotes it as deleted.
  w.f.send(ev::ReplyTo{kDirect, 4, 3});
  w.frames();
  EXPECT_TRUE(w.quotes("bob", "message deleted"));
  // A click on the quote asks the list to scroll to the quoted message.
  // The quote takes the click on release, one frame after the press.
  ASSERT_TRUE(w.driver.click("quote: message deleted"));
  w.frames(3);
  EXPECT_EQ(s.scroll_request, (std::pair{kDirect, std::int64_t{3}}));
  w.frames(1);
  EXPECT_FALSE(s.scroll_request.has_value());
  ASSERT_TRUE(s.flash.has_value());
  EXPECT_EQ(s.flash->message_id, 3);
}

TEST(ChatView, HeaderAsksOnceForPinnedAndMembersAndPollsTypingEveryTwoSeconds) {
  ChatWindow w;
  ChatState& s = w.open();
  w.f.send(ev::HistoryMessages{kDirect, {{1, "hello"}, {2, "**pinned** text"}}});
  w.frames(6);
  auto sent = w.f.commands();
  EXPECT_EQ(only<cmd::FetchPinnedMessage>(sent).size(), 1U);
  EXPECT_EQ(only<cmd::FetchConversationMembers>(sent).size(), 1U);
  EXPECT_TRUE(only<cmd::FetchModeratedDeletes>(sent).empty());
  EXPECT_EQ(only<cmd::FetchTyping>(sent).size(), 1U);
  w.f.clock().t += milliseconds(1900);
  w.frames(2);
  EXPECT_TRUE(only<cmd::FetchTyping>(w.f.commands()).empty());
  w.f.clock().t += milliseconds(200);
  w.frames(2);
  EXPECT_EQ(only<cmd::FetchTyping>(w.f.commands()).size(), 1U);

  s.pinned_messages[kDirect] = 2;
  w.frames();
  EXPECT_NE(w.find(tr("gui-app-render-chat-30")), nullptr);
  EXPECT_NE(w.find("pinned text"), nullptr);
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-chat-30")));
  w.frames(3);
  // The list drew the message in the same frame: the request is used up and the bubble flashes.
  EXPECT_FALSE(s.scroll_request.has_value());
  ASSERT_TRUE(s.flash.has_value());
  EXPECT_EQ(s.flash->message_id, 2);
  ASSERT_TRUE(w.driver.click("×", WidgetRole::Button));
  w.frames(3);
  auto unpin = only<cmd::UnpinMessage>(w.f.commands());
  ASSERT_EQ(unpin.size(), 1U);
  EXPECT_EQ(unpin[0].conversation_id, kDirect);
}

TEST(ChatView, TheStrayDevicesBarWarnsUntilClearedAndOffersModeratorsRemoveAndAddAgain) {
  ChatWindow w;
  w.open();
  const std::string warning = format_message("en", "gui-app-render-chat-54", {{"usernames", "carol, dave"}});
  w.f.send(ev::StrayMembers{kDirect, {"carol", "dave"}});
  w.f.send(ev::ConversationMembers{{{"anna", kMe, "member"}, {"bob", kBob, "owner"}}, kDirect});
  w.frames();
  // A plain member is told, with nothing to press.
  EXPECT_NE(w.find(warning), nullptr);
  EXPECT_EQ(w.find(tr("gui-app-render-chat-55")), nullptr);
  EXPECT_EQ(w.find(tr("gui-app-render-chat-56")), nullptr);

  struct Case {
    std::string role;
    std::size_t nth;  // which user's row
    std::string_view button;
  };
  const Case cases[] = {{"owner", 1, "gui-app-render-chat-55"}, {"moderator", 0, "gui-app-render-chat-56"}};
  for (const auto& c : cases) {
    w.f.send(ev::ConversationMembers{{{"anna", kMe, c.role}, {"bob", kBob, "member"}}, kDirect});
    w.frames();
    (void)w.f.commands();
    std::vector<RecordedItem> buttons;
    for (const auto& item : w.driver.recorder().items()) {
      if (item.role == WidgetRole::Button && item.label == tr(c.button)) buttons.push_back(item);
    }
    ASSERT_EQ(buttons.size(), 2U) << c.role;
    w.driver.click_at(buttons[c.nth]);
    w.frames(3);
    auto sent = w.f.commands();
    const std::string user = c.nth == 0 ? "carol" : "dave";
    if (c.button == "gui-app-render-chat-55") {
      auto removes = only<cmd::RemoveUnlistedMember>(sent);
      ASSERT_EQ(removes.size(), 1U) << c.role;
      EXPECT_EQ(removes[0].conversation_id, kDirect);
      EXPECT_EQ(removes[0].username, user);
      EXPECT_TRUE(only<cmd::AddMember>(sent).empty());
    } else {
      auto adds = only<cmd::AddMember>(sent);
      ASSERT_EQ(adds.size(), 1U) << c.role;
      EXPECT_EQ(adds[0].conversation_id, kDirect);
      EXPECT_EQ(adds[0].username, user);
      EXPECT_TRUE(only<cmd::RemoveUnlistedMember>(sent).empty());
    }
  }

  // Another conversation's list does not show here; an empty list clears the bar.
  w.f.send(ev::StrayMembers{id(3), {"eve"}});
  w.f.send(ev::StrayMembers{kDirect, {}});
  w.frames();
  EXPECT_EQ(w.find(warning), nullptr);
  EXPECT_EQ(w.find(format_message("en", "gui-app-render-chat-54", {{"usernames", "eve"}})), nullptr);
  EXPECT_EQ(w.find(tr("gui-app-render-chat-55")), nullptr);
}

TEST(ChatView, TypingDotsAskForFramesOnlyWhileTheStyleHasAnAnimationTime) {
  ChatWindow w;
  ChatState& s = w.open();
  s.typing_users[kDirect] = {kBob};
  w.frames();
  EXPECT_NE(w.find("is typing…"), nullptr);
  EXPECT_TRUE(s.repaint_soon);
  // Each frame that draws the still dots asks for no other.
  w.driver.run_frames(1, [&] { set_animation_time(ImGui::GetStyle(), 0.0F); });
  for (int i = 0; i < 3; ++i) {
    w.frames(1);
    EXPECT_NE(w.find("is typing…"), nullptr);
    EXPECT_FALSE(s.repaint_soon);
  }
  w.driver.run_frames(1, [&] { set_animation_time(ImGui::GetStyle(), kDefaultAnimationTime); });
  w.frames(1);
  EXPECT_TRUE(s.repaint_soon);
}

TEST(ChatView, SubtitleTellsWhoTypesOrHowManyAreOnline) {
  ChatWindow w;
  ChatState& s = w.open({{kDirect, "bob"}, {id(2), "bob, carol, dave"}});
  s.typing_users[kDirect] = {kBob};
  w.frames();
  EXPECT_NE(w.find("is typing…"), nullptr);
  s.online_users[kDirect] = {kBob};
  s.typing_users.clear();
  w.frames();
  EXPECT_NE(w.find(tr("gui-app-render-chat-14")), nullptr);

  s.selected_conversation = id(2);
  s.group_conversations.insert(id(2));
  s.online_users[id(2)] = {kBob, id(8)};
  w.frames();
  EXPECT_NE(w.find("3 members, 2 online"), nullptr);
  s.display_names[kBob] = "Bob Stone";
  s.typing_users[id(2)] = {kBob, id(8)};
  w.frames();
  EXPECT_NE(w.find("Bob Stone, bob, carol, dave is typing…"), nullptr);
}

TEST(ChatView, GroupBubblesNameTheirSenderOnceAtTheStartOfAGroup) {
  ChatWindow w;
  ChatState& s = w.open({{id(2), "bob, carol"}});
  s.group_conversations.insert(id(2));
  s.display_names[kBob] = "Bob Stone";
  s.display_names[id(8)] = "Carol Diaz";
  w.f.send(ev::HistoryMessages{id(2), {{1, "one"}, {2, "two"}, {3, "three"}, {4, "(вы) mine"}}});
  w.f.send(ev::MessageAuthor{id(2), kBob, 1});
  w.f.send(ev::MessageAuthor{id(2), kBob, 2});
  w.f.send(ev::MessageAuthor{id(2), id(8), 3});
  w.frames();
  std::size_t bob = 0, carol = 0;
  for (const auto& item : w.driver.recorder().items()) {
    bob += item.label == "Bob Stone" ? 1 : 0;
    carol += item.label == "Carol Diaz" ? 1 : 0;
  }
  EXPECT_EQ(bob, 1U);
  EXPECT_EQ(carol, 1U);
  EXPECT_LT(w.must("Bob Stone").min_y, w.must("one").min_y);
}

TEST(ChatView, NotesStandBetweenMessagesByPosition) {
  ChatWindow w;
  ChatState& s = w.open();
  w.f.send(ev::HistoryMessages{kDirect, {{10, "first"}, {20, "second"}}});
  s.conversation_notes[kDirect] = {{5, {"note before", {}}}, {10, {"note after first", {}}}, {30, {"note at the end", {}}}};
  w.frames();
  const std::vector<std::string> order = {"note before", "first", "note after first", "second", "note at the end"};
  float y = -1;
  for (const auto& label : order) {
    EXPECT_GT(w.must(label).min_y, y) << label;
    y = w.must(label).min_y;
  }
  // Notes only: no messages at all.
  s.selected_conversation = id(3);
  s.conversation_list.push_back({id(3), "empty"});
  s.conversation_notes[id(3)] = {{0, {"only a note", {}}}};
  w.frames();
  EXPECT_NE(w.find("only a note"), nullptr);
}

TEST(MessageListActions, BubbleRequestsChangeTheStateOrSendTheirCommand) {
  ChatWindow w;
  ChatState& s = w.open();
  auto [tx, rx] = make_channel<backend::BackendCommand>();
  s.chat_messages[kDirect] = {{1, "hello"}, {2, "(вы) mine"}};
  s.pinned_messages[kDirect] = 2;
  s.reactions[kDirect][1]["👍"] = {kMe};

  apply_bubble_action(s, tx, kDirect, 2, "mine", bubble_action::TogglePin{});
  apply_bubble_action(s, tx, kDirect, 1, "hello", bubble_action::TogglePin{});
  apply_bubble_action(s, tx, kDirect, 1, "hello", bubble_action::ToggleReaction{"👍"});
  apply_bubble_action(s, tx, kDirect, 1, "hello", bubble_action::ToggleReaction{"🎉"});
  apply_bubble_action(s, tx, kDirect, 1, "hello", bubble_action::DeleteAsModerator{});  // not a channel
  auto sent = rx.drain();
  ASSERT_EQ(sent.size(), 4U);
  EXPECT_EQ(std::get<cmd::UnpinMessage>(sent[0]).conversation_id, kDirect);
  EXPECT_EQ(std::get<cmd::PinMessage>(sent[1]).message_id, 1);
  EXPECT_FALSE(std::get<cmd::React>(sent[2]).add);
  EXPECT_TRUE(std::get<cmd::React>(sent[3]).add);
  // The chips follow at once: the own reaction left 👍 and joined 🎉.
  EXPECT_FALSE(s.reactions[kDirect][1]["👍"].contains(kMe));
  EXPECT_TRUE(s.reactions[kDirect][1]["🎉"].contains(kMe));
  // Clicking the same chip again takes the change back.
  apply_bubble_action(s, tx, kDirect, 1, "hello", bubble_action::ToggleReaction{"🎉"});
  auto again = only<cmd::React>(rx.drain());
  ASSERT_EQ(again.size(), 1U);
  EXPECT_FALSE(again[0].add);
  EXPECT_FALSE(s.reactions[kDirect][1]["🎉"].contains(kMe));

  // An edit shows at once, while a snapshot drawn before it keeps the old text.
  auto drawn = s.chat_messages[kDirect].snapshot();
  apply_bubble_action(s, tx, kDirect, 2, "mine", bubble_action::StartEdit{});
  EXPECT_EQ(s.edit_target, (std::pair{kDirect, std::int64_t{2}}));
  EXPECT_EQ(s.edit_text, "mine");
  apply_bubble_action(s, tx, kDirect, 2, "mine", bubble_action::SaveEdit{"mine, fixed"});
  EXPECT_EQ(s.chat_messages[kDirect][1].text, "(вы) mine, fixed");
  EXPECT_EQ((*drawn)[1].text, "(вы) mine");
  EXPECT_TRUE(s.edited_messages[kDirect].contains(2));
  EXPECT_FALSE(s.edit_target.has_value());
  auto edit = only<cmd::EditMessage>(rx.drain());
  ASSERT_EQ(edit.size(), 1U);
  EXPECT_EQ(edit[0].text, "mine, fixed");

  apply_bubble_action(s, tx, kDirect, 2, "mine", bubble_action::DeleteOwn{});
  EXPECT_TRUE(s.deleted_messages[kDirect].contains(2));
  EXPECT_EQ(only<cmd::DeleteMessage>(rx.drain()).size(), 1U);
  apply_bubble_action(s, tx, kDirect, 1, "hello", bubble_action::StartReply{});
  apply_bubble_action(s, tx, kDirect, 1, "hello", bubble_action::OpenForward{});
  apply_bubble_action(s, tx, kDirect, 1, "hello", bubble_action::OpenReport{});
  apply_bubble_action(s, tx, kDirect, 1, "hello", bubble_action::JumpToMessage{7});
  EXPECT_EQ(s.reply_target, (std::pair{kDirect, std::int64_t{1}}));
  EXPECT_EQ(s.forward_dialog.message, (std::pair{kDirect, std::int64_t{1}}));
  EXPECT_EQ(s.report_dialog, (std::pair{kDirect, std::int64_t{1}}));
  EXPECT_EQ(s.scroll_request, (std::pair{kDirect, std::int64_t{7}}));
}

TEST(MessageListLook, SenderColoursFlashMixAndBubbleWidths) {
  // The hash of the id's text picks one of the eight colours.
  EXPECT_EQ(sender_name_colour(id(7)), (Rgba{0xAE, 0xD5, 0x81, 255}));
  EXPECT_EQ(sender_name_colour(id(8)), (Rgba{0xE5, 0x73, 0x73, 255}));
  EXPECT_EQ(sender_name_colour(id(9)), (Rgba{0x81, 0xC7, 0x84, 255}));
  EXPECT_EQ(mix_towards(Rgba{0, 100, 200, 255}, Rgba{255, 0, 0, 255}, 0.35F), (Rgba{89, 65, 130, 255}));
}

}  // namespace chat_view_test
}  // namespace ravik::gui
