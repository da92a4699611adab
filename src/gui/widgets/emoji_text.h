#pragma once
// Texts with emoji above the toolkit's 16-bit characters: the plain runs go through the font,
// each emoji is drawn as a picture one line high (the built-in picture for the reaction emoji,
// the colour emoji font's for the rest). Labels, buttons and menu entries that carry such emoji
// use these.
#include <optional>
#include <string_view>

#include <imgui.h>

#include "gui/state/chat_state.h"

namespace ravik::gui {

// The picture of one emoji as a texture, made once per chat state; none when there is none.
std::optional<TextureId> emoji_picture_texture(ChatState& s, std::string_view emoji);

float emoji_text_width(std::string_view text, float font_size);
void paint_emoji_text(ChatState& s, ImDrawList* painter, ImVec2 top_left, float font_size, ImU32 colour,
                      std::string_view text);

// A label (described by its whole text); `font_size` 0 is the current size.
void emoji_label(ChatState& s, std::string_view text, float font_size = 0);
bool emoji_button(ChatState& s, std::string_view label);
bool emoji_selectable(ChatState& s, std::string_view label, bool selected);

}  // namespace ravik::gui
