#pragma once
// A palette applied to the toolkit's style.
#include <string_view>

#include <imgui.h>

namespace ravik::gui {

// Spacing, corner radius and colours of the palette, set afresh (never accumulated).
void apply_theme_palette(ImGuiStyle& style, std::string_view palette, bool dark = true);

// Colours of the applied palette that the toolkit's style has no place for, for the current
// context's style; before any palette, the style's text and check-mark colours.
// The text of a hovered or held widget: the palette's strong colour.
ImVec4 hot_text_colour();
// The colour of a hyperlink's text: the palette's accent.
ImVec4 hyperlink_colour();

// The style's animation time in seconds, which the toolkit's own style has no place for: above 0
// the marks that move (typing dots, a growing unread badge) move and ask for repaints; at 0 they
// stand still. A style nobody set takes kDefaultAnimationTime.
inline constexpr float kDefaultAnimationTime = 1.0F / 12.0F;
void set_animation_time(const ImGuiStyle& style, float seconds);
// The current context's.
float animation_time();

}  // namespace ravik::gui
