#include "gui/widgets/palette_style.h"
#include "gui/widgets/paint.h"

#include <imgui.h>

#include <gtest/gtest.h>

namespace ravik::gui {
namespace palette_style_test {

TEST(ThemePalette, ApplyingTwiceChangesNothing) {
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGuiStyle once;
  apply_theme_palette(once, "slate");
  ImGuiStyle twice = once;
  apply_theme_palette(twice, "slate");
  for (int i = 0; i < ImGuiCol_COUNT; ++i) {
    EXPECT_EQ(once.Colors[i].x, twice.Colors[i].x) << i;
    EXPECT_EQ(once.Colors[i].w, twice.Colors[i].w) << i;
  }
  EXPECT_EQ(once.FramePadding.x, twice.FramePadding.x);
  EXPECT_EQ(once.WindowPadding.y, 12.0F);
  EXPECT_EQ(once.ItemSpacing.x, 8.0F);
  EXPECT_EQ(once.FrameRounding, 8.0F);
  EXPECT_FLOAT_EQ(once.Colors[ImGuiCol_WindowBg].x, 26 / 255.0F);
  EXPECT_FLOAT_EQ(once.Colors[ImGuiCol_ButtonHovered].w, 0.35F);
  ImGui::DestroyContext(ctx);
}

TEST(PremultipliedColours, ReachTheToolkitAsStraightAlphaAndComeBack) {
  struct Case {
    Rgba premultiplied;
    ImVec4 straight;
  };
  const Case cases[] = {
      {{26, 26, 26, 26}, {1.0F, 1.0F, 1.0F, 26 / 255.0F}},  // the faint white veil of a quote
      {{28, 58, 55, 89}, {28 / 89.0F, 58 / 89.0F, 55 / 89.0F, 89 / 255.0F}},
      {{79, 166, 158, 255}, {79 / 255.0F, 166 / 255.0F, 158 / 255.0F, 1.0F}},  // opaque: unchanged
      {{0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  ImGuiContext* ctx = ImGui::CreateContext();
  for (const auto& c : cases) {
    ImVec4 got = im_vec4(c.premultiplied);
    EXPECT_NEAR(got.x, c.straight.x, 1e-4) << int(c.premultiplied.a);
    EXPECT_NEAR(got.y, c.straight.y, 1e-4) << int(c.premultiplied.a);
    EXPECT_NEAR(got.z, c.straight.z, 1e-4) << int(c.premultiplied.a);
    EXPECT_NEAR(got.w, c.straight.w, 1e-4) << int(c.premultiplied.a);
    EXPECT_EQ(im_colour(c.premultiplied), ImGui::ColorConvertFloat4ToU32(c.straight));
    // A style colour read back is premultiplied again.
    ImGui::GetStyle().Colors[ImGuiCol_Button] = got;
    EXPECT_EQ(style_rgba(ImGuiCol_Button), c.premultiplied);
  }
  ImGui::DestroyContext(ctx);
}

}  // namespace palette_style_test
}  // namespace ravik::gui
