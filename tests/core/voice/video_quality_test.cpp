/*
 * Checks how a stored byte becomes a quality level, and how a level plus camera or screen becomes
 * a frame rate, width limit, bitrate and frame interval; only the first test sets the shared byte,
 * the second passes levels in directly.
 */
#include "core/voice/video_quality.h"

#include <gtest/gtest.h>

namespace ravik::voice {
namespace video_quality_test {

using std::chrono::milliseconds;

// Tests share one process-wide byte; each puts back the starting value.
struct RestoreQuality {
  ~RestoreQuality() { set_video_quality(1); }
};

TEST(VideoQuality, StartsMediumAndReadsUnknownBytesAsMedium) {
  // The destructor puts the byte back to 1 however the test ends. The check below holds only while
  // no earlier test has left another value behind.
  RestoreQuality restore;
  EXPECT_EQ(video_quality(), VideoQuality::Medium);
  struct Case {
    std::uint8_t byte;
    VideoQuality want;
  };
  const Case cases[] = {{0, VideoQuality::Low},
                        {1, VideoQuality::Medium},
                        {2, VideoQuality::High},
                        {3, VideoQuality::Medium},
                        {255, VideoQuality::Medium}};
  for (const auto& c : cases) {
    set_video_quality(c.byte);
    // The cast makes a failure print a number; a uint8_t would print as a character.
    EXPECT_EQ(video_quality(), c.want) << int(c.byte);
  }
}

TEST(VideoQuality, PresetsAndFrameIntervals) {
  struct Case {
    VideoQuality quality;
    bool screen;
    VideoPreset want;
    milliseconds interval;
  };
  // Each interval is 1000 ms divided by the frame rate, rounded down: 1000 / 24 gives 41 and 1000
  // / 15 gives 66.
  const Case cases[] = {
      {VideoQuality::Low, false, {10, 320, 250000}, milliseconds(100)},
      {VideoQuality::Medium, false, {15, 640, 600000}, milliseconds(66)},
      {VideoQuality::High, false, {24, 1280, 1500000}, milliseconds(41)},
      {VideoQuality::Low, true, {5, 960, 500000}, milliseconds(200)},
      {VideoQuality::Medium, true, {10, 1280, 1200000}, milliseconds(100)},
      {VideoQuality::High, true, {15, 1920, 2500000}, milliseconds(66)},
  };
  for (const auto& c : cases) {
    const auto got = video_preset(c.quality, c.screen);
    const auto label = ::testing::Message() << int(c.quality) << (c.screen ? " screen" : " camera");
    EXPECT_EQ(got.fps, c.want.fps) << label;
    EXPECT_EQ(got.width_limit, c.want.width_limit) << label;
    EXPECT_EQ(got.bitrate, c.want.bitrate) << label;
    EXPECT_EQ(video_frame_interval(c.quality, c.screen), c.interval) << label;
  }
}

}  // namespace video_quality_test
}  // namespace ravik::voice
