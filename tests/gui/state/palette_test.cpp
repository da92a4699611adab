/*
 * Checks the lookup of colour sets by name and the colours derived from them for window, panel and
 * selection.
 */
#include "gui/state/palette.h"

#include <gtest/gtest.h>

namespace ravik::gui {
namespace palette_test {

TEST(ThemePalette, UnknownNamesFallBackToClassic) {
  // Names must match exactly: a capital letter or a trailing space already gives the classic set.
  for (std::string_view name : {"Blue", "", "CLASSIC", "blue "}) EXPECT_EQ(palette_named(name).name, "classic") << name;
  EXPECT_EQ(palette_named("blue").color(12), (Rgba{0x70, 0xb0, 0xee, 0xff}));
  EXPECT_EQ(palette_named("classic").color(6), (Rgba{0x9e, 0xa6, 0xa5, 0xad}));
  EXPECT_EQ(theme_palettes().size(), 4U);
}

TEST(ThemePalette, BlueUsesOneFillForWindowAndPanel) {
  auto s = style_colors("blue", true);
  EXPECT_EQ(s.window, s.panel);
  EXPECT_EQ(style_colors("Blue", true).window, style_colors("classic", true).window);
  EXPECT_EQ(style_colors("blue", false).window, style_colors("graphite", false).window);
}

TEST(ThemePalette, SelectionStrokeIsWhiteForEverySet) {
  for (const auto& p : theme_palettes()) {
    auto s = style_colors(p.name, true);
    // By the usual contrast formula, white on a fill of luminance 0.2 has a ratio of 1.05 / 0.25 =
    // 4.2, so darker fills do better.
    EXPECT_LT(relative_luminance(s.selection), 0.2) << p.name;
    EXPECT_EQ(text_on_fill(s.selection), (Rgba{255, 255, 255, 255}));
  }
  EXPECT_EQ(text_on_fill(Rgba{240, 240, 240, 255}), (Rgba{12, 31, 28, 255}));
}

}  // namespace palette_test
}  // namespace ravik::gui
