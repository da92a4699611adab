/*
 * Holds one process-wide quality byte and maps a quality and source kind to frame rate, width
 * limit and bitrate.
 */
#include "core/voice/video_quality.h"

#include <atomic>

namespace ravik::voice {
namespace {

std::atomic<std::uint8_t> g_video_quality{1};

}  // namespace

VideoQuality video_quality() {
  switch (g_video_quality.load(std::memory_order_relaxed)) {
    case 0:
      return VideoQuality::Low;
    case 2:
      return VideoQuality::High;
    default:
      return VideoQuality::Medium;
  }
}

// Stored unchecked, since the read sorts out odd values. Relaxed order suffices because the byte
// guards no other data.
void set_video_quality(std::uint8_t level) { g_video_quality.store(level, std::memory_order_relaxed); }

VideoPreset video_preset(VideoQuality quality, bool screen) {
  switch (quality) {
    case VideoQuality::Low:
      return screen ? VideoPreset{5, 960, 500000} : VideoPreset{10, 320, 250000};
    case VideoQuality::High:
      return screen ? VideoPreset{15, 1920, 2500000} : VideoPreset{24, 1280, 1500000};
    case VideoQuality::Medium:
      break;
  }
  // Medium, and also any value outside the enumerators.
  return screen ? VideoPreset{10, 1280, 1200000} : VideoPreset{15, 640, 600000};
}

std::chrono::milliseconds video_frame_interval(VideoQuality quality, bool screen) {
  // Integer division: 24 fps gives 41 ms. No preset has zero fps.
  return std::chrono::milliseconds(1000 / video_preset(quality, screen).fps);
}

}  // namespace ravik::voice
