#pragma once
// Painting helpers of the signed-in screens: colours and textures in the toolkit's types, text
// centred on a point and text cut to a width.
#include <cstdint>
#include <string>
#include <string_view>

#include <imgui.h>

#include "gui/state/palette.h"
#include "gui/state/window.h"
#include "i18n/i18n.h"

namespace ravik::gui {

// The catalogue text in the current language.
std::string screen_text(std::string_view id, std::initializer_list<MessageArg> args = {});

// Our colours are premultiplied; the toolkit blends straight alpha, so a see-through colour is
// divided by its alpha on the way (else a 35 % veil comes out as a 35 % darkening).
ImVec4 im_vec4(Rgba c);
ImU32 im_colour(Rgba c);
inline ImTextureID im_texture(TextureId id) {
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id));  // NOLINT(performance-no-int-to-ptr)
}
// The style colour as an 8-bit colour.
Rgba style_rgba(ImGuiCol which);
// Each of the four channels times the factor, rounded.
Rgba scaled(Rgba c, float factor);

ImVec2 text_size(float font_size, std::string_view text);
void paint_text(ImDrawList* painter, ImVec2 top_left, float font_size, ImU32 colour, std::string_view text);
void paint_text_centred(ImDrawList* painter, ImVec2 centre, float font_size, ImU32 colour, std::string_view text);
// Icons drawn from shapes where the font atlas holds no glyph (its characters stop at U+FFFF).
void paint_chat_icon(ImDrawList* painter, ImVec2 centre, float size, ImU32 colour);
void paint_refresh_icon(ImDrawList* painter, ImVec2 centre, float size, ImU32 colour);
// The struck-through handset of a conversation whose calls are not encrypted.
void paint_calls_off_icon(ImDrawList* painter, ImVec2 min, float size, ImU32 colour);

// A label in the heading face (the body face scaled when there is none).
void heading_label(std::string_view text);
// Pushes the bold face when there is one; true when pushed (the caller pops it).
bool push_bold_font();
// The text, cut at a character boundary and ended with "…" when wider than `max_width`.
std::string elide(std::string_view text, float font_size, float max_width);

}  // namespace ravik::gui
