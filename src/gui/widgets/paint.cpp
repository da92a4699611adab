/*
 * Converts colours between the program's premultiplied bytes and the toolkit's straight-alpha
 * floats, and paints text and small icons into a draw list. Text goes through to_toolkit before it
 * is measured or drawn, so both steps see the same characters. Sizes come from the toolkit's
 * current font, so a face pushed by the caller changes what text_size, elide and the paint
 * functions give.
 */
#include "gui/widgets/paint.h"

#include <algorithm>
#include <cmath>

#include "common/text.h"
#include "gui/state/fonts.h"
#include "gui/state/toolkit_text.h"
#include "gui/widgets/widgets.h"

namespace ravik::gui {

namespace {

// Clamped first, since a value outside 0 to 1 would wrap in the byte; rounded, so 0.5 gives 128
// and not 127.
std::uint8_t byte_of(float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0F, 1.0F) * 255.0F)); }

}  // namespace

std::string screen_text(std::string_view id, std::initializer_list<MessageArg> args) {
  return format_message(i18n::current_language(), id, args);
}

ImVec4 im_vec4(Rgba c) {
  float a = c.a / 255.0F;
  // A fully clear colour leaves here, before its channels would be divided by an alpha of zero.
  if (c.a == 0) return ImVec4(0, 0, 0, 0);
  // A channel of 64 at alpha 128 comes out as 0.5. The cap holds a channel larger than its alpha
  // at 1.
  auto straight = [a](std::uint8_t v) { return std::min(v / 255.0F / a, 1.0F); };
  return ImVec4(straight(c.r), straight(c.g), straight(c.b), a);
}

ImU32 im_colour(Rgba c) { return ImGui::ColorConvertFloat4ToU32(im_vec4(c)); }

Rgba style_rgba(ImGuiCol which) {
  const ImVec4& c = ImGui::GetStyle().Colors[which];
  // The style holds straight alpha, so the channels are multiplied by it: white at 0.5 becomes 128
  // in all four bytes.
  return Rgba{byte_of(c.x * c.w), byte_of(c.y * c.w), byte_of(c.z * c.w), byte_of(c.w)};
}

Rgba scaled(Rgba c, float f) {
  // A factor above 1 saturates: 200 times 1.5 is 300 and is kept at 255.
  auto ch = [f](std::uint8_t v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v * f), 0L, 255L)); };
  return Rgba{ch(c.r), ch(c.g), ch(c.b), ch(c.a)};
}

ImVec2 text_size(float font_size, std::string_view text) {
  std::string shown = to_toolkit(text);
  // The huge width limit and the wrap width of 0 measure the text uncut and unwrapped.
  return ImGui::GetFont()->CalcTextSizeA(font_size, 1e9F, 0.0F, shown.data(), shown.data() + shown.size());
}

void paint_text(ImDrawList* painter, ImVec2 top_left, float font_size, ImU32 colour, std::string_view text) {
  std::string shown = to_toolkit(text);
  painter->AddText(ImGui::GetFont(), font_size, top_left, colour, shown.data(), shown.data() + shown.size());
}

void paint_text_centred(ImDrawList* painter, ImVec2 centre, float font_size, ImU32 colour, std::string_view text) {
  ImVec2 size = text_size(font_size, text);
  paint_text(painter, ImVec2(centre.x - size.x * 0.5F, centre.y - size.y * 0.5F), font_size, colour, text);
}

void paint_chat_icon(ImDrawList* painter, ImVec2 c, float size, ImU32 colour) {
  float w = size * 0.5F, h = size * 0.36F;
  painter->AddRectFilled(ImVec2(c.x - w, c.y - h), ImVec2(c.x + w, c.y + h * 0.7F), colour, size * 0.18F);
  // The tail starts at 0.6 h, above the body's lower edge at 0.7 h, so the two shapes overlap
  // without a gap.
  painter->AddTriangleFilled(ImVec2(c.x - w * 0.45F, c.y + h * 0.6F), ImVec2(c.x - w * 0.05F, c.y + h * 0.6F),
                             ImVec2(c.x - w * 0.55F, c.y + h * 1.25F), colour);
}

void paint_refresh_icon(ImDrawList* painter, ImVec2 c, float size, ImU32 colour) {
  constexpr float kPi = 3.14159265F;
  float r = size * 0.38F;
  // Angles run clockwise on screen because y points down. The arc covers 306 degrees and leaves 54
  // open at the top.
  painter->PathArcTo(c, r, -kPi * 0.35F, kPi * 1.35F, 20);
  painter->PathStroke(colour, 0, size * 0.12F);
  // The arrow head at the start of the arc.
  ImVec2 tip(c.x + r * std::cos(-kPi * 0.35F), c.y + r * std::sin(-kPi * 0.35F));
  float a = size * 0.22F;
  painter->AddTriangleFilled(ImVec2(tip.x - a, tip.y - a * 0.6F), ImVec2(tip.x + a * 0.6F, tip.y - a * 0.9F),
                             ImVec2(tip.x + a * 0.2F, tip.y + a * 0.7F), colour);
}

void paint_calls_off_icon(ImDrawList* painter, ImVec2 min, float size, ImU32 colour) {
  // A handset: two ear pieces joined by a bar, tilted; a stroke across it.
  ImVec2 a(min.x + size * 0.22F, min.y + size * 0.3F), b(min.x + size * 0.78F, min.y + size * 0.7F);
  painter->AddLine(a, b, colour, size * 0.16F);
  painter->AddCircleFilled(a, size * 0.17F, colour, 12);
  painter->AddCircleFilled(b, size * 0.17F, colour, 12);
  painter->AddLine(ImVec2(min.x + size * 0.1F, min.y + size * 0.9F), ImVec2(min.x + size * 0.9F, min.y + size * 0.1F),
                   colour, size * 0.1F);
}

void heading_label(std::string_view text) {
  if (ImFont* heading = fonts().heading; heading != nullptr) {
    ImGui::PushFont(heading);
    label(text);
    ImGui::PopFont();
    return;
  }
  // The scale belongs to the window and would stay on for the text after the heading, so it is set
  // back to 1.
  ImGui::SetWindowFontScale(kHeadingTextSize / kBodyTextSize);
  label(text);
  ImGui::SetWindowFontScale(1.0F);
}

bool push_bold_font() {
  ImFont* bold = fonts().bold;
  if (bold == nullptr) return false;
  ImGui::PushFont(bold);
  return true;
}

std::string elide(std::string_view text, float font_size, float max_width) {
  if (text_size(font_size, text).x <= max_width) return std::string(text);
  static constexpr std::string_view kEllipsis = "…";
  // When even "…" is wider than max_width this is negative, the first character already fails the
  // test, and the result is "…" alone.
  float budget = max_width - text_size(font_size, kEllipsis).x;
  // Cut between the toolkit's characters, so that an emoji grapheme is kept or left out whole.
  std::string shown = to_toolkit(text);
  std::string_view view = shown;
  ImFont* font = ImGui::GetFont();
  std::size_t end = 0;
  while (end < view.size()) {
    auto d = common::decode_utf8(view, end);
    // At least one byte forward, so the loop ends even if a decode reports length 0.
    std::size_t next = end + std::max<std::size_t>(1, d.length);
    if (font->CalcTextSizeA(font_size, 1e9F, 0.0F, view.data(), view.data() + next).x > budget) break;
    end = next;
  }
  // Back to the user's own bytes, since the paint functions map the text again.
  return from_toolkit(view.substr(0, end)) + std::string(kEllipsis);
}

}  // namespace ravik::gui
