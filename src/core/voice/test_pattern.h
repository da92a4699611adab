#pragma once
// The built-in moving pictures that stand in for a camera or a shared screen.
#include <cstdint>

#include "core/voice/i420.h"

namespace ravik::voice {

// 320 x 240: vertical stripes 40 pixels wide moving 4 pixels a frame; U 90, V 170.
I420Frame camera_test_pattern(std::uint64_t n);

// 640 x 360: horizontal bands 30 rows high moving 3 rows a frame; U 200, V 100.
I420Frame screen_test_pattern(std::uint64_t n);

// Whether RAVIK_VIDEO_TEST_PATTERN is exactly "1".
bool video_test_pattern_requested();

}  // namespace ravik::voice
