#pragma once
// Emoji as pictures: the toolkit's characters stop at U+FFFF, so every emoji above that is drawn
// from the system's colour emoji font (Noto Color Emoji) as a small RGBA picture.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/backend/events.h"

namespace ravik::gui {

// A piece of a text: plain text, or one emoji (its code points, U+FE0F left out).
struct TextRun {
  bool emoji = false;
  std::string text;
  friend bool operator==(const TextRun&, const TextRun&) = default;
};
// The text split into plain runs and emoji that the font atlas cannot draw.
std::vector<TextRun> split_emoji_runs(std::string_view text);
// Whether the text holds such an emoji; cheap for the usual text without any, as every label of
// a frame asks.
bool has_emoji_runs(std::string_view text);

// The emoji's picture at `size` x `size` pixels (unpremultiplied RGBA), or none when the
// colour emoji font is missing or has no glyph for it. A grapheme the font joins (a ZWJ
// sequence, a skin tone, a flag) is one picture; one it does not join is its parts side by side.
std::optional<backend::RgbaImage> render_emoji_picture(std::string_view emoji, int size);

// A glyph for the font atlas: unpremultiplied RGBA (white with coverage for a glyph the text
// colour tints), placed `left` pixels right of the pen and `top` pixels above the baseline.
struct GlyphPicture {
  backend::RgbaImage image;
  float left = 0;
  float top = 0;
  float advance = 0;
  bool coloured = false;
};
// The emoji grapheme as a picture one line high (`line_height` pixels) standing on the baseline.
std::optional<GlyphPicture> render_emoji_glyph(std::string_view emoji, float line_height);
// One character from the first system font that has it, at a line height of `line_height`; none
// when no font has it.
std::optional<GlyphPicture> render_fallback_glyph(char32_t code, float line_height);

}  // namespace ravik::gui
