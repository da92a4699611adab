#pragma once
// The process-wide outgoing video quality and the presets of the camera and screen sources.
#include <chrono>
#include <cstdint>

namespace ravik::voice {

enum class VideoQuality : std::uint8_t { Low = 0, Medium = 1, High = 2 };

// VIDEO_QUALITY: one byte shared by every call of the process; 1 (medium) at start.
// 0 reads as low, 2 as high and any other value as medium.
VideoQuality video_quality();
void set_video_quality(std::uint8_t level);

struct VideoPreset {
  std::uint32_t fps = 0;
  std::uint32_t width_limit = 0;
  std::uint32_t bitrate = 0;  // bit/s
};

VideoPreset video_preset(VideoQuality quality, bool screen);

// Time between two frames of a source: 1000 div fps milliseconds.
std::chrono::milliseconds video_frame_interval(VideoQuality quality, bool screen);

}  // namespace ravik::voice
