#pragma once
// Pictures for interface tests that show in screenshots where and how they are drawn.
#include <cstdint>

#include "gui/backend/events.h"

namespace ravik::gui::testing {

// A sky with a gradient, a sun and a green ground.
inline backend::RgbaImage landscape(std::uint32_t w, std::uint32_t h) {
  backend::RgbaImage img{Bytes(static_cast<std::size_t>(w) * h * 4), w, h};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
      float dx = static_cast<float>(x) - w * 0.7F, dy = static_cast<float>(y) - h * 0.35F;
      bool sun = dx * dx + dy * dy < (h * 0.15F) * (h * 0.15F);
      bool ground = y > h * 0.65F;
      p[0] = sun ? 250 : ground ? 60 : static_cast<std::uint8_t>(90 + y * 100 / h);
      p[1] = sun ? 210 : ground ? static_cast<std::uint8_t>(120 + x * 60 / w) : static_cast<std::uint8_t>(140 + y * 80 / h);
      p[2] = sun ? 80 : ground ? 70 : 230;
      p[3] = 255;
    }
  }
  return img;
}

}  // namespace ravik::gui::testing
