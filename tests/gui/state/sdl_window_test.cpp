// The window and the voice layer share one SDL in the process: closing the window must not end
// the audio that voice messages and calls are playing through.
#include <SDL.h>

#include <cstdlib>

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

}  // namespace sdl_window_test
}  // namespace ravik::gui
