/*
 * Checks the moving camera and screen pictures pixel by pixel, the environment variable that asks
 * for them, and the generator thread that feeds them to a video source. The picture functions
 * depend on the frame number alone, so the generator tests call them again to recognise what comes
 * out of the queue. In those tests a source is marked ready, given the sending end of a one-frame
 * queue and enabled, and the test reads the other end. Marking ready has to come before enabling.
 * Each generator test ends by dropping the source and waiting for the queue to close, so no thread
 * outlives it.
 */
#include "core/voice/test_pattern.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "core/voice/video_source.h"

namespace ravik::voice {
namespace test_pattern_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The assertion stops at the first wrong byte and leaves only this helper, not the calling test.
// An empty plane passes, so callers check the plane sizes first.
void expect_flat(const Bytes& plane, std::uint8_t value, const std::string& label) {
  for (std::size_t i = 0; i < plane.size(); ++i) ASSERT_EQ(plane[i], value) << label << " at " << i;
}

TEST(TestPattern, CameraStripesMoveFourPixelsAFrame) {
  struct Case {
    std::uint64_t n;
    std::size_t x;
    std::uint8_t want;
  };
  // A pixel is 200 where (x + 4n) / 40 is even and 60 where it is odd: for n=1, x=35 gives 39 / 40
  // = 0, so 200, and x=36 gives 40 / 40 = 1, so 60. The largest n catches a 64-bit overflow of 4n,
  // which would shift by 12 instead of 60 and make x=0 come out as 200.
  const Case cases[] = {
      {0, 0, 200},
      {0, 39, 200},
      {0, 40, 60},
      {0, 79, 60},
      {0, 80, 200},
      {0, 319, 60},
      {1, 35, 200},
      {1, 36, 60},
      {10, 0, 60},
      {10, 39, 60},
      {10, 40, 200},
      {80, 40, 60},
      {81, 36, 60},
      {79, 3, 60},
      {79, 4, 200},
      // 2^64 - 1 is 15 mod 80, a shift of 60 pixels.
      {std::numeric_limits<std::uint64_t>::max(), 0, 60},
      {std::numeric_limits<std::uint64_t>::max(), 20, 200},
  };
  for (const auto& c : cases) {
    const std::string label = "n=" + std::to_string(c.n) + " x=" + std::to_string(c.x);
    const I420Frame f = camera_test_pattern(c.n);
    ASSERT_EQ(f.width, 320u);
    ASSERT_EQ(f.height, 240u);
    // The sizes are asserted before the planes are indexed, as a short plane would be read past
    // its end. Each chroma plane has half the width and half the height.
    ASSERT_EQ(f.y.size(), 320u * 240u);
    ASSERT_EQ(f.u.size(), 160u * 120u);
    ASSERT_EQ(f.v.size(), 160u * 120u);
    for (std::size_t row = 0; row < 240; ++row)
      ASSERT_EQ(f.y[row * 320 + c.x], c.want) << label << " row " << row;
    expect_flat(f.u, 90, label);
    expect_flat(f.v, 170, label);
  }
}

TEST(TestPattern, ScreenBandsMoveThreeRowsAFrame) {
  struct Case {
    std::uint64_t n;
    std::size_t y;
    std::uint8_t want;
  };
  // A row is 180 where (y + 3n) / 30 is even and 50 where it is odd: for n=10, y=0 gives 30 / 30 =
  // 1, so 50, and y=30 gives 60 / 30 = 2, so 180.
  const Case cases[] = {
      {0, 0, 180}, {0, 29, 180}, {0, 30, 50},   {0, 359, 50},  {1, 26, 180},
      {1, 27, 50}, {10, 0, 50},  {10, 30, 180}, {120, 30, 50}, {121, 27, 50},
  };
  for (const auto& c : cases) {
    const std::string label = "n=" + std::to_string(c.n) + " y=" + std::to_string(c.y);
    const I420Frame f = screen_test_pattern(c.n);
    ASSERT_EQ(f.width, 640u);
    ASSERT_EQ(f.height, 360u);
    ASSERT_EQ(f.y.size(), 640u * 360u);
    ASSERT_EQ(f.u.size(), 320u * 180u);
    ASSERT_EQ(f.v.size(), 320u * 180u);
    for (std::size_t col = 0; col < 640; ++col)
      ASSERT_EQ(f.y[c.y * 640 + col], c.want) << label << " col " << col;
    expect_flat(f.u, 200, label);
    expect_flat(f.v, 100, label);
  }
}

TEST(TestPattern, SameFrameNumberGivesTheSameFrame) {
  for (std::uint64_t n : {0ull, 1ull, 7ull, 1000ull}) {
    EXPECT_EQ(camera_test_pattern(n), camera_test_pattern(n)) << n;
    // 80 frames move the stripes 320 pixels, four whole 80-pixel periods.
    EXPECT_EQ(camera_test_pattern(n), camera_test_pattern(n + 80)) << n;
    EXPECT_NE(camera_test_pattern(n), camera_test_pattern(n + 1)) << n;
    // 120 frames move the bands 360 rows, six whole 60-row periods.
    EXPECT_EQ(screen_test_pattern(n), screen_test_pattern(n + 120)) << n;
    EXPECT_NE(screen_test_pattern(n), screen_test_pattern(n + 1)) << n;
  }
}

TEST(TestPattern, EnvironmentSwitchIsExactlyOne) {
  const char* saved = std::getenv("RAVIK_VIDEO_TEST_PATTERN");
  // Copied because setenv may invalidate the pointer from getenv. The optional keeps unset apart
  // from set but empty, so the end of the test can restore either.
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    const char* value;  // nullptr: unset
    bool want;
  };
  // "1 " and "11" rule out a match on the first character alone.
  const Case cases[] = {{"1", true},   {nullptr, false}, {"", false},  {"0", false},
                        {"1 ", false}, {"true", false},  {"11", false}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("RAVIK_VIDEO_TEST_PATTERN", c.value, 1);
    } else {
      unsetenv("RAVIK_VIDEO_TEST_PATTERN");
    }
    EXPECT_EQ(video_test_pattern_requested(), c.want) << (c.value ? c.value : "(unset)");
  }
  if (keep) {
    setenv("RAVIK_VIDEO_TEST_PATTERN", keep->c_str(), 1);
  } else {
    unsetenv("RAVIK_VIDEO_TEST_PATTERN");
  }
}

// Switches the source off, lets go of it and waits until the generator has ended with it: the
// encoder's queue closes only when the source (and so its sink) is gone.
void stop_and_wait_for_generator(std::shared_ptr<CameraShared> source, BoundedReceiver<I420Frame>& encoder) {
  set_video_enabled(source, false);
  // Closes the queue only if this was the last reference, so callers move their pointer in.
  source.reset();
  for (;;) {
    // The ten seconds start anew for each frame received.
    auto got = encoder.recv_until(Clock::now() + 10s);
    if (got) continue;  // a frame made before the switch-off
    ASSERT_EQ(got.error(), QueueEnd::Closed) << "the generator thread did not end";
    return;
  }
}

TEST(PatternGenerator, FeedsNumberedFramesUntilSwitchedOff) {
  for (bool screen : {false, true}) {
    auto source = screen ? CameraShared::screen() : CameraShared::camera();
    auto [sink, encoder] = make_bounded_queue<I420Frame>(1);
    mark_video_ready(source);
    connect_video_sink(source, std::move(sink));
    set_video_enabled(source, true);

    auto pattern = [&](std::uint64_t n) { return screen ? screen_test_pattern(n) : camera_test_pattern(n); };
    auto first = encoder.recv_until(Clock::now() + 10s);
    ASSERT_TRUE(first) << screen;
    EXPECT_EQ(*first, pattern(0)) << screen;
    // Later frames may be dropped if this thread is slow to take them, so only their order is fixed.
    std::uint64_t last = 0;
    for (int k = 0; k < 2; ++k) {
      auto next = encoder.recv_until(Clock::now() + 10s);
      ASSERT_TRUE(next) << screen;
      // Tries the 39 numbers after the last match and takes the first that draws this picture.
      // With no match n stops at last + 40, which the assertion below rejects.
      std::uint64_t n = last + 1;
      while (n < last + 40 && *next != pattern(n)) ++n;
      ASSERT_LT(n, last + 40) << "not a later pattern frame, screen " << screen;
      last = n;
    }
    stop_and_wait_for_generator(std::move(source), encoder);
  }
}

TEST(PatternGenerator, StartsOnlyForAnEnabledConnectedTestPatternSource) {
  enum Step { Ready, Connect, Enable, Disable };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool thread;  // a generator thread runs afterwards
  };
  // Connecting and enabling work in either order, but readiness counts only if it was set before
  // enabling: a late connect still starts the thread, a late ready does not.
  const Case cases[] = {
      {"ready, connect, enable", {Ready, Connect, Enable}, true},
      {"ready, enable, connect", {Ready, Enable, Connect}, true},
      {"enabled twice", {Ready, Connect, Enable, Enable}, true},
      {"not marked ready", {Connect, Enable}, false},
      {"no sink", {Ready, Enable}, false},
      {"ready after enable", {Connect, Enable, Ready}, false},
      {"switched off before connecting", {Ready, Enable, Disable, Connect}, false},
  };
  for (const auto& c : cases) {
    auto source = CameraShared::camera();
    auto [sink, encoder] = make_bounded_queue<I420Frame>(1);
    // Holds the sink until a Connect step takes it, since some cases have none.
    std::optional<VideoFrameSink> pending(std::move(sink));
    for (Step s : c.steps) {
      switch (s) {
        case Ready:
          mark_video_ready(source);
          break;
        case Connect:
          connect_video_sink(source, std::move(*pending));
          pending.reset();
          break;
        case Enable:
          set_video_enabled(source, true);
          break;
        case Disable:
          set_video_enabled(source, false);
          break;
      }
    }
    // A generator ends only after a switch-off (or with its source).
    EXPECT_EQ(pattern_thread_running(source), c.thread) << c.name;
    // Without a Connect step the sink is still here and would keep the queue open, so the wait
    // below would time out.
    pending.reset();
    stop_and_wait_for_generator(std::move(source), encoder);
  }
}

}  // namespace test_pattern_test
}  // namespace ravik::voice
