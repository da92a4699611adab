/*
 * Keeps the fixed colour tables of the window and looks them up by name. An unrecognised name
 * resolves to the first table entry, and the dark style colours go through that same lookup, so
 * both agree on the fallback; the light style is one set that ignores the name. Luminance decides
 * between dark and white text on a fill. The tables are constant with static storage, so
 * references and spans to them stay valid while the program runs.
 */
#include "gui/state/palette.h"

#include <cmath>

namespace ravik::gui {

namespace {

// Red comes from the top byte and alpha from the lowest; each cast keeps the low eight bits, so
// 0x9ea6a5ad gives 0x9e, 0xa6, 0xa5 and alpha 0xad.
constexpr Rgba hex(std::uint32_t rrggbbaa) {
  return Rgba{static_cast<std::uint8_t>(rrggbbaa >> 24), static_cast<std::uint8_t>(rrggbbaa >> 16),
              static_cast<std::uint8_t>(rrggbbaa >> 8), static_cast<std::uint8_t>(rrggbbaa)};
}

const std::array<ThemePalette, 4> kPalettes = {{
    {"classic",
     {hex(0x0f1413ff), hex(0x1f2726ff), hex(0x0e4744ff), hex(0xeaf6f4ff), hex(0x8a9895ff), hex(0x9ea6a5ad),
      hex(0x1c2323eb), hex(0xdfe6e4ff), hex(0x0810101a), hex(0x0c1a1929), hex(0x1f1f1f1f), hex(0x4fa69eff)}},
    {"graphite",
     {hex(0x211f1dff), hex(0x302e2bff), hex(0x283a36ff), hex(0xe8f0edff), hex(0xa09a92ff), hex(0xa3bdb6ff),
      hex(0x2c2a27eb), hex(0xe6e1daff), hex(0x0911101a), hex(0x0f1b1929), hex(0x1f1f1f1f), hex(0x5fae9fff)}},
    {"slate",
     {hex(0x1b1f22ff), hex(0x282d32ff), hex(0x164b47ff), hex(0xe6f3f1ff), hex(0x8f979fff), hex(0xa9cfcaff),
      hex(0x24292eeb), hex(0xdfe3e6ff), hex(0x0811101a), hex(0x0d1b1a29), hex(0x1f1f1f1f), hex(0x55aea5ff)}},
    {"blue",
     {hex(0x101824ff), hex(0x1a2736ff), hex(0x2d5580ff), hex(0xffffffff), hex(0x8c9daeff), hex(0xabc5e4ff),
      hex(0x16212dd9), hex(0xe6edf3ff), hex(0x0a12181a), hex(0x0e192224), hex(0x24242424), hex(0x70b0eeff)}},
}};

constexpr Rgba rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Rgba{r, g, b, 255}; }

}  // namespace

std::span<const ThemePalette> theme_palettes() { return kPalettes; }

const ThemePalette& palette_named(std::string_view name) {
  for (const auto& p : kPalettes) {
    if (p.name == name) return p;
  }
  return kPalettes[0];
}

StyleColors style_colors(std::string_view palette, bool dark) {
  if (!dark) {
    return {rgb(98, 103, 109),  rgb(74, 79, 86),    rgb(30, 33, 36),    rgb(14, 71, 68),
            rgb(39, 106, 98),   rgb(236, 238, 240), rgb(255, 255, 255), rgb(242, 243, 245)};
  }
  // Taking the name back from the found palette turns an unknown name into "classic", which has no
  // branch below and gets the final return. A palette added to the table without a branch here
  // would get those colours too.
  std::string_view name = palette_named(palette).name;
  if (name == "graphite") {
    return {rgb(160, 154, 146), rgb(189, 183, 175), rgb(238, 235, 230), rgb(40, 58, 54),
            rgb(95, 174, 159),  rgb(48, 46, 43),    rgb(36, 35, 33),    rgb(31, 30, 28)};
  }
  if (name == "slate") {
    return {rgb(143, 151, 159), rgb(179, 186, 193), rgb(233, 236, 239), rgb(22, 75, 71),
            rgb(85, 174, 165),  rgb(40, 45, 50),    rgb(30, 34, 38),    rgb(26, 29, 33)};
  }
  if (name == "blue") {
    return {rgb(134, 153, 174), rgb(170, 180, 190), rgb(245, 245, 245), rgb(43, 82, 120),
            rgb(100, 155, 208), rgb(36, 47, 61),    rgb(23, 33, 43),    rgb(23, 33, 43)};
  }
  return {rgb(138, 152, 149), rgb(176, 189, 186), rgb(232, 239, 237), rgb(14, 71, 68),
          rgb(79, 166, 158),  rgb(31, 39, 38),    rgb(22, 28, 27),    rgb(18, 23, 22)};
}

// Each channel is made linear before weighting; near black the curve is a straight line, hence the
// two cases. Alpha plays no part.
double relative_luminance(Rgba c) {
  auto channel = [](std::uint8_t v) {
    double x = v / 255.0;
    return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

// The classic accent (79, 166, 158) has a luminance of about 0.31 and gets the dark text; the
// classic selection colour (14, 71, 68) is at about 0.05 and gets white.
Rgba text_on_fill(Rgba fill) { return relative_luminance(fill) > 0.2 ? rgb(12, 31, 28) : rgb(255, 255, 255); }

}  // namespace ravik::gui
