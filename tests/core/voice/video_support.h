#pragma once
// Comparing decoded pictures with the test patterns they came from.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include "core/voice/i420.h"
#include "core/voice/video_receive.h"

namespace ravik::voice::testing {

// The exact RGBA conversion of an I420 frame.
inline Bytes rgba_of(const I420Frame& frame) {
  const auto w = static_cast<std::uint32_t>(frame.width), h = static_cast<std::uint32_t>(frame.height);
  return i420_to_rgba(w, h, frame.y.data(), frame.y.size(), w, frame.u.data(), frame.u.size(), w / 2, frame.v.data(),
                      frame.v.size(), w / 2);
}

// Mean absolute difference of the RGB channels of two RGBA pictures of `width`, on every 4th
// pixel of every 4th row; huge when the sizes differ.
inline double mean_error(const Bytes& rgba, const Bytes& want, std::size_t width) {
  if (rgba.size() != want.size() || want.empty() || width == 0) return 1e9;
  const std::size_t h = want.size() / 4 / width;
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t y = 0; y < h; y += 4) {
    for (std::size_t x = 0; x < width; x += 4) {
      for (std::size_t c = 0; c < 3; ++c) {
        const std::size_t at = (y * width + x) * 4 + c;
        sum += std::abs(int{rgba[at]} - int{want[at]});
        ++n;
      }
    }
  }
  return sum / static_cast<double>(n);
}

inline double mean_error(const Bytes& rgba, const I420Frame& frame) {
  return mean_error(rgba, rgba_of(frame), frame.width);
}

// Every phase of a moving test pattern, converted once.
struct PatternPhases {
  PatternPhases(const std::function<I420Frame(std::uint64_t)>& pattern, std::uint64_t phases) {
    for (std::uint64_t n = 0; n < phases; ++n) {
      const I420Frame f = pattern(n);
      width = f.width;
      pictures.push_back(rgba_of(f));
    }
  }
  // The smallest mean error against any phase.
  double best_error(const Bytes& rgba) const {
    double best = 1e9;
    for (const auto& p : pictures) best = std::min(best, mean_error(rgba, p, width));
    return best;
  }
  std::vector<Bytes> pictures;
  std::size_t width = 0;
};

}  // namespace ravik::voice::testing
