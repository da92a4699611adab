#include "gui/widgets/palette_style.h"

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

}  // namespace palette_style_test
}  // namespace ravik::gui
