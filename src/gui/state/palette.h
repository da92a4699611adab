#pragma once
// The four palettes of the signed-in window and the colours they give its style.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ravik::gui {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// Twelve premultiplied colours, by role: 1 the style's, 2 others' bubble, 3 own bubble, 4 own
// text, 5 and 6 secondary text in others' and own bubbles, 7 and 8 day-chip fill and text, 9 quote
// fill in others' bubbles, 10 reaction-chip fill in own bubbles, 11 reaction-chip fill in others'
// bubbles, 12 accent.
struct ThemePalette {
  std::string_view name;
  std::array<Rgba, 12> colors;
  // Colour by its role number, 1 to 12.
  Rgba color(int role) const { return colors.at(static_cast<std::size_t>(role - 1)); }
};

std::span<const ThemePalette> theme_palettes();
// The palette of that exact name; "classic" for any other.
const ThemePalette& palette_named(std::string_view name);

// The colour set that the style takes from a palette name.
struct StyleColors {
  Rgba weak, text, strong, selection, accent, widget, panel, window;
};
StyleColors style_colors(std::string_view palette, bool dark);

// WCAG relative luminance of the colour's red, green and blue.
double relative_luminance(Rgba c);
// The text colour for a fill of this colour.
Rgba text_on_fill(Rgba fill);

// Text sizes of the style: small, body, heading (points).
inline constexpr float kSmallTextSize = 11.0F;
inline constexpr float kBodyTextSize = 13.0F * 1.05F;
inline constexpr float kHeadingTextSize = 18.0F * 1.05F;

}  // namespace ravik::gui
