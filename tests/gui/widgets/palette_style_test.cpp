/*
 * Checks that the theme palettes reach ImGui's style and that premultiplied colours convert to
 * ImGui's straight alpha and back. The first two tests create a bare ImGui context and compare
 * style values and converted colours directly. The last one draws a real button through
 * LogicDriver and reads the text colours from the vertices of the window's draw list, first at
 * rest and then under the pointer.
 */
#include "gui/widgets/palette_style.h"
#include "gui/widgets/paint.h"

#include <algorithm>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include "gui/widgets/widgets.h"
#include "support/ui_driver.h"

namespace ravik::gui {
namespace palette_style_test {

TEST(ThemePalette, ApplyingTwiceChangesNothing) {
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGuiStyle once;
  apply_theme_palette(once, "slate");
  // The copy is already themed, so a second call that scaled or blended the current values would
  // show up as a difference.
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
  // Straight colour is the premultiplied channel divided by alpha: 28 with alpha 89 gives 28 / 89,
  // about 0.315, while alpha becomes 89 / 255. With alpha 0 the result is all zeros instead of a
  // division by zero.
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
    // The way back multiplies again and must hit the same bytes: 28 / 89 times 89 is 28.
    EXPECT_EQ(style_rgba(ImGuiCol_Button), c.premultiplied);
  }
  ImGui::DestroyContext(ctx);
}

// The colours of the text drawn inside the item's rectangle in this frame's draw list.
std::vector<ImU32> text_colours_in(const ImDrawList& list, const RecordedItem& item) {
  // Holds a colour once, in order of first appearance, so one evenly coloured label gives a vector
  // of one element.
  std::vector<ImU32> out;
  const ImVec2 white = ImGui::GetDrawListSharedData()->TexUvWhitePixel;
  for (const ImDrawVert& v : list.VtxBuffer) {
    if (v.pos.x < item.min_x || v.pos.x > item.max_x || v.pos.y < item.min_y || v.pos.y > item.max_y) continue;
    // Shapes (the frame's fill) sample the atlas's white pixel; glyphs sample elsewhere.
    if (v.uv.x == white.x && v.uv.y == white.y) continue;
    if (std::find(out.begin(), out.end(), v.col) == out.end()) out.push_back(v.col);
  }
  return out;
}

TEST(ThemePalette, AHoveredWidgetTakesTheStrongTextColourAndLinksTheAccent) {
  for (std::string_view palette : {"classic", "blue"}) {
    SCOPED_TRACE(palette);
    testing::LogicDriver d;
    // LogicDriver must exist first, because GetStyle needs a current context.
    apply_theme_palette(ImGui::GetStyle(), palette);
    const StyleColors want = style_colors(palette, true);
    const ImU32 text = ImGui::ColorConvertFloat4ToU32(ImVec4(want.text.r / 255.0F, want.text.g / 255.0F,
                                                             want.text.b / 255.0F, 1.0F));
    const ImU32 strong = ImGui::ColorConvertFloat4ToU32(ImVec4(want.strong.r / 255.0F, want.strong.g / 255.0F,
                                                               want.strong.b / 255.0F, 1.0F));
    std::vector<ImU32> colours;
    auto frame = [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::Begin("panel");
      button("Press me");
      // The rectangle is looked up once the button has been drawn, and the draw list is read
      // before End. colours is overwritten in later frames, so the checks see the last one.
      if (const RecordedItem* at = d.recorder().find("Press me")) {
        colours = text_colours_in(*ImGui::GetWindowDrawList(), *at);
      }
      ImGui::End();
    };
    d.run_frames(3, frame);
    EXPECT_EQ(colours, std::vector<ImU32>{text});
    ASSERT_TRUE(d.click("Press me", WidgetRole::Button));
    d.run_frames(4, frame);  // pressed, released, the pointer still on it
    EXPECT_EQ(colours, std::vector<ImU32>{strong});

    ImVec4 link = hyperlink_colour();
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(link),
              ImGui::ColorConvertFloat4ToU32(ImVec4(want.accent.r / 255.0F, want.accent.g / 255.0F,
                                                    want.accent.b / 255.0F, 1.0F)));
  }
}

}  // namespace palette_style_test
}  // namespace ravik::gui
