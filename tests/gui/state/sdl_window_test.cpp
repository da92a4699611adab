// The window and the voice layer share one SDL in the process: closing the window must not end
// the audio that voice messages and calls are playing through.
#include <SDL.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/voice/audio_device.h"
#include "support/render_harness.h"

namespace ravik::gui {
namespace sdl_window_test {

TEST(SdlWindowSubsystems, ClosingTheWindowLeavesTheAudioRunning) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  auto output = voice::sdl_audio_host()->default_device(voice::Direction::Output);
  ASSERT_NE(output, nullptr) << "SDL's dummy audio driver offers an output";
  ASSERT_NE(SDL_WasInit(SDL_INIT_AUDIO), 0u);
  {
    testing::RenderDriver driver(320, 200);
    EXPECT_NE(SDL_WasInit(SDL_INIT_VIDEO), 0u);
  }
  EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u) << "the window gives back what it started";
  EXPECT_NE(SDL_WasInit(SDL_INIT_AUDIO), 0u) << "and leaves the audio alone";
  auto again = voice::sdl_audio_host()->default_device(voice::Direction::Output);
  EXPECT_NE(again, nullptr);
}

// A wake takes in what came and draws nothing when that changed nothing; a repaint draws.
TEST(SdlWindowLoop, AWakeThatTakesInNothingNewDrawsNoFrame) {
  testing::RenderDriver driver(320, 200);
  ASSERT_TRUE(driver.ok());
  SdlWindow& window = *driver.window();
  // The window's own first frames settle the toolkit; they are not what this is about.
  int taken = 0;
  auto take_in_nothing = [&] {
    ++taken;
    return false;
  };
  for (int i = 0; i < 8; ++i) {
    window.request_repaint_after(std::chrono::milliseconds(1));
    ASSERT_TRUE(window.wait_for_frame());
    window.begin_frame();
    window.end_frame();
  }

  window.request_wake();
  std::thread other([&] { window.request_wake(); });
  other.join();
  int taken_at_repaint = -1;
  auto take_in_then_repaint = [&] {
    take_in_nothing();
    // Only once the wakes were taken in unchanged does a repaint come.
    if (taken_at_repaint < 0) {
      taken_at_repaint = taken;
      window.request_repaint();
    }
    return false;
  };
  window.request_repaint_after(std::chrono::seconds(5));  // a bound, should the wake be lost
  ASSERT_TRUE(window.wait_for_frame(take_in_then_repaint));
  EXPECT_GE(taken, 1) << "the wake was taken in instead of drawing at once";
  EXPECT_EQ(taken_at_repaint, 1) << "two wakes in a row are taken in once";
}

}  // namespace sdl_window_test
}  // namespace ravik::gui
