#pragma once
// A palette applied to the toolkit's style.
#include <string_view>

struct ImGuiStyle;

namespace ravik::gui {

// Spacing, corner radius and colours of the palette, set afresh (never accumulated).
void apply_theme_palette(ImGuiStyle& style, std::string_view palette, bool dark = true);

}  // namespace ravik::gui
