/*
 * Draws synthetic I420 pictures from a frame number alone, so equal numbers give equal pictures.
 * Each pattern takes a blank frame with flat chroma and writes only its luma.
 */
#include "core/voice/test_pattern.h"

#include <cstdlib>
#include <cstring>

namespace ravik::voice {
namespace {

I420Frame blank(std::size_t width, std::size_t height, std::uint8_t u, std::uint8_t v) {
  I420Frame f;
  f.width = width;
  f.height = height;
  f.y.assign(width * height, 0);
  // Halves round down, so width and height should be even, as both patterns' are.
  f.u.assign((width / 2) * (height / 2), u);
  f.v.assign((width / 2) * (height / 2), v);
  return f;
}

}  // namespace

I420Frame camera_test_pattern(std::uint64_t n) {
  constexpr std::size_t kWidth = 320, kHeight = 240;
  I420Frame f = blank(kWidth, kHeight, 90, 170);
  // 4n mod 320 taken as 4 (n mod 80) so that a huge n cannot overflow.
  const std::size_t shift = 4 * static_cast<std::size_t>(n % 80);
  for (std::size_t x = 0; x < kWidth; ++x) {
    // At n = 0 columns 0 to 39 get 200 and 40 to 79 get 60; at n = 10 they have swapped.
    const std::uint8_t value = ((x + shift) / 40) % 2 == 1 ? 60 : 200;
    for (std::size_t y = 0; y < kHeight; ++y) f.y[y * kWidth + x] = value;
  }
  return f;
}

I420Frame screen_test_pattern(std::uint64_t n) {
  constexpr std::size_t kWidth = 640, kHeight = 360;
  I420Frame f = blank(kWidth, kHeight, 200, 100);
  // Wraps at 360 rows, six whole 60-row cycles, so the motion has no jump.
  const std::size_t shift = 3 * static_cast<std::size_t>(n % 120);
  for (std::size_t y = 0; y < kHeight; ++y) {
    const std::uint8_t value = ((y + shift) / 30) % 2 == 1 ? 50 : 180;
    std::memset(f.y.data() + y * kWidth, value, kWidth);
  }
  return f;
}

bool video_test_pattern_requested() {
  const char* value = std::getenv("RAVIK_VIDEO_TEST_PATTERN");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace ravik::voice
