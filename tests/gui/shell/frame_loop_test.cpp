// The frame loop of a signed-in window on the logic tier: the window's pacing and the
// application's real intake, with time, input and the backend's events scripted by the test.
#include "gui/state/frame_pacer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "gui/shell/app.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/ui_driver.h"

namespace ravik::gui {
namespace frame_loop_test {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;
namespace ev = backend::event;

const common::Uuid kConversation = testing::test_uuid(1);

// A loop on a made-up clock: waiting moves the clock on to the next deadline or scripted step,
// and every frame drawn is noted with its time.
struct IdleWindow {
  IdleWindow() {
    i18n::set_language("en");
    f.window().pacer = &pacer;
    f.window().pacer_now = [this] { return now; };
    ChatState& s = f.sign_in("anna", {{kConversation, "bob"}}, testing::test_uuid(9));
    s.selected_conversation = kConversation;
    s.clock = [this] { return now; };
  }

  // Runs the loop until `end`; `step` runs when the clock reaches `at`.
  void run_until(Clock::time_point end, std::optional<Clock::time_point> at = std::nullopt,
                 std::function<void()> step = {}) {
    FramePacer::Platform platform{
        [this] { return now; },
        [this] {
          const bool came = std::exchange(input, false);
          if (came) pacer.input();
          return came;
        },
        [&](std::optional<Clock::time_point> until) {
          Clock::time_point next = until ? std::min(*until, end) : end;
          if (at && *at <= next) {
            now = std::max(now, *at);
            at.reset();
            step();
            return;
          }
          now = std::max(now, next);
        }};
    auto take_in = [this] {
      ++wakes;
      return f.app().take_in();
    };
    while (pacer.wait(platform, take_in, [&] { return now >= end; })) {
      driver.run_frames(1, [&] {
        f.app().logic();
        f.app().ui();
      });
      drawn.push_back(now);
    }
  }
  // The first frames lay the window out, and the notice of the sign-in expires; the time after.
  Clock::time_point settle() {
    const auto start = now;
    input = true;
    run_until(start + 12s);
    return now;
  }
  std::size_t frames_between(Clock::time_point from, Clock::time_point to) const {
    return static_cast<std::size_t>(
        std::count_if(drawn.begin(), drawn.end(), [&](Clock::time_point t) { return t >= from && t <= to; }));
  }

  testing::LogicDriver driver;
  testing::AppFixture f;
  FramePacer pacer;
  Clock::time_point now{std::chrono::hours(1000)};
  bool input = false;
  int wakes = 0;
  std::vector<Clock::time_point> drawn;
};

TEST(FrameLoop, AnIdleWindowDrawsNoFrameWhileNothingChanges) {
  IdleWindow w;
  const auto t0 = w.settle();
  ASSERT_GE(w.drawn.size(), 1U);
  w.f.commands();

  // Ten seconds with nothing new: the events are still taken in about three times a second, a
  // typing answer like the last one included, and no frame is drawn.
  w.f.send(ev::TypingUsers{{}, kConversation});
  w.run_until(t0 + 1s);
  const int wakes = w.wakes;
  const std::size_t frames = w.drawn.size();
  w.run_until(t0 + 11s, t0 + 6s, [&] { w.f.send(ev::TypingUsers{{}, kConversation}); });
  EXPECT_EQ(w.drawn.size(), frames);
  EXPECT_GE(w.wakes - wakes, 30);
  EXPECT_LE(w.wakes - wakes, 35);
  // The open conversation's typing is still asked for meanwhile.
  EXPECT_GE(testing::only<backend::command::FetchTyping>(w.f.commands()).size(), 1U);
}

// The periodic refresh's answers, taken in like any event: those like the last ones draw nothing
// (the list of conversations still asks for the display names again), one that differs draws.
TEST(FrameLoop, RefreshAnswersLikeTheLastOnesDrawNoFrame) {
  IdleWindow w;
  auto answers = [](std::string level) {
    std::vector<backend::BackendEvent> out;
    out.emplace_back(ev::Conversations{{{kConversation, "bob"}}});
    out.emplace_back(ev::NotificationLevels{{{kConversation, std::move(level)}}});
    out.emplace_back(ev::DoNotDisturb{std::nullopt});
    out.emplace_back(ev::VoiceUnencryptedConversations{{}});
    out.emplace_back(ev::UsernameDisplayNames{{{"bob", "Bob"}}});
    out.emplace_back(ev::DisplayNames{{{testing::test_uuid(7), "Bob"}}});
    return out;
  };
  for (auto& e : answers("all")) w.f.send(std::move(e));
  const auto t0 = w.settle();
  w.f.commands();

  const std::size_t frames = w.drawn.size();
  w.run_until(t0 + 3s, t0 + 1s, [&] {
    for (auto& e : answers("all")) w.f.send(std::move(e));
  });
  EXPECT_EQ(w.drawn.size(), frames);
  EXPECT_EQ(testing::only<backend::command::FetchDisplayNames>(w.f.commands()).size(), 1U);

  const auto changed_at = t0 + 4s;
  w.run_until(t0 + 6s, changed_at, [&] {
    for (auto& e : answers("none")) w.f.send(std::move(e));
  });
  EXPECT_GE(w.frames_between(changed_at, changed_at + 300ms), 1U);
}

TEST(FrameLoop, AnEventInputOrRepaintRequestDrawsAFrameAtOnce) {
  IdleWindow w;
  const auto t0 = w.settle();

  // An event that came without a repaint request is drawn at the next wake.
  const auto event_at = t0 + 1s + 10ms;
  w.run_until(t0 + 2s, event_at,
              [&] { w.f.send(ev::HistoryMessages{kConversation, {{1, "hello from bob"}}}); });
  ASSERT_EQ(w.frames_between(t0, event_at - 1ms), 0U);
  ASSERT_GE(w.frames_between(event_at, event_at + 300ms), 1U);
  EXPECT_EQ(w.frames_between(event_at + 400ms, t0 + 2s), 0U);
  EXPECT_NE(w.driver.recorder().find("hello from bob"), nullptr);

  // Input: a frame at that moment, and the few after it that let the toolkit settle; then none.
  const auto input_at = t0 + 3s;
  w.run_until(t0 + 6s, input_at, [&] { w.input = true; });
  EXPECT_EQ(w.frames_between(input_at, input_at), 1U + FramePacer::kSettleFrames);
  EXPECT_EQ(w.frames_between(input_at + 1ms, t0 + 6s), 0U);

  // A repaint asked for from elsewhere (the backend, a notification's click).
  const auto repaint_at = t0 + 7s;
  w.run_until(t0 + 9s, repaint_at, [&] { w.f.window().request_repaint(); });
  EXPECT_EQ(w.frames_between(repaint_at, repaint_at), 1U);
  EXPECT_EQ(w.frames_between(repaint_at + 1ms, t0 + 9s), 0U);
}

}  // namespace frame_loop_test
}  // namespace ravik::gui
