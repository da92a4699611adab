#pragma once
// Comparing decoded pictures with the test patterns they came from.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>

#include "core/voice/i420.h"
#include "core/voice/video_receive.h"

namespace ravik::voice::testing {

// Mean absolute difference of the RGB channels between a decoded RGBA picture and the exact
// conversion of `frame`, on every 4th pixel of every 4th row; huge when the sizes differ.
inline double mean_error(const Bytes& rgba, const I420Frame& frame) {
  const auto w = static_cast<std::uint32_t>(frame.width), h = static_cast<std::uint32_t>(frame.height);
  const Bytes want = i420_to_rgba(w, h, frame.y.data(), frame.y.size(), w, frame.u.data(), frame.u.size(), w / 2,
                                  frame.v.data(), frame.v.size(), w / 2);
  if (rgba.size() != want.size() || want.empty()) return 1e9;
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t y = 0; y < h; y += 4) {
    for (std::size_t x = 0; x < w; x += 4) {
      for (std::size_t c = 0; c < 3; ++c) {
        const std::size_t at = (y * w + x) * 4 + c;
        sum += std::abs(int{rgba[at]} - int{want[at]});
        ++n;
      }
    }
  }
  return sum / static_cast<double>(n);
}

// The smallest mean error against any of the first `phases` pictures of a moving pattern.
inline double best_pattern_error(const Bytes& rgba, const std::function<I420Frame(std::uint64_t)>& pattern,
                                 std::uint64_t phases) {
  double best = 1e9;
  for (std::uint64_t n = 0; n < phases; ++n) best = std::min(best, mean_error(rgba, pattern(n)));
  return best;
}

}  // namespace ravik::voice::testing
