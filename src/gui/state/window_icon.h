#pragma once
// The program's own icon, built into it as a PNG and decoded at start for the window.
#include "base/result.h"
#include "gui/backend/events.h"

namespace ravik::gui {

inline constexpr std::uint32_t kWindowIconSize = 256;

// The built-in icon as 8-bit RGBA pixels, 256 x 256.
Result<backend::RgbaImage> builtin_window_icon();

}  // namespace ravik::gui
