#include "gui/widgets/emoji_text.h"

#include <algorithm>
#include <string>
#include <vector>

#include <imgui_internal.h>

#include "gui/state/emoji_font.h"
#include "gui/widgets/widgets.h"
#include "gui/widgets/emoji_images.h"
#include "gui/widgets/paint.h"

namespace ravik::gui {

namespace {

// Pictures from the emoji font are made at this size and scaled to the line.
constexpr int kPictureSize = 48;
// The cache key of a font picture, apart from the built-in pictures' keys.
std::string font_key(std::string_view emoji) { return "font:" + std::string(emoji); }

// The visible part of a widget label ("text##salt").
std::string_view visible(std::string_view label) { return label.substr(0, label.find("##")); }

}  // namespace

std::optional<TextureId> emoji_picture_texture(ChatState& s, std::string_view emoji) {
  if (auto builtin = emoji_texture(s.load_texture, s.builtin_emoji, emoji)) return builtin;
  std::string key = font_key(emoji);
  if (auto it = s.builtin_emoji.find(key); it != s.builtin_emoji.end()) {
    return it->second == 0 ? std::nullopt : std::optional(it->second);
  }
  if (!s.load_texture) return std::nullopt;
  TextureId id = 0;
  // A missing glyph is remembered too, so the font is asked once per emoji.
  if (auto picture = render_emoji_picture(emoji, kPictureSize)) id = s.load_texture("emoji-font-" + std::string(emoji), *picture);
  s.builtin_emoji.emplace(key, id);
  return id == 0 ? std::nullopt : std::optional(id);
}

float emoji_text_width(std::string_view text, float font_size) {
  float w = 0;
  for (const auto& run : split_emoji_runs(text)) w += run.emoji ? font_size : text_size(font_size, run.text).x;
  return w;
}

void paint_emoji_text(ChatState& s, ImDrawList* painter, ImVec2 at, float font_size, ImU32 colour,
                      std::string_view text) {
  for (const auto& run : split_emoji_runs(text)) {
    if (!run.emoji) {
      paint_text(painter, at, font_size, colour, run.text);
      at.x += text_size(font_size, run.text).x;
      continue;
    }
    if (auto t = emoji_picture_texture(s, run.text)) {
      painter->AddImage(im_texture(*t), at, ImVec2(at.x + font_size, at.y + font_size));
    }
    at.x += font_size;
  }
}

namespace {

// The width a wrapped text may take from the cursor on, or none when no wrap position is set.
std::optional<float> wrap_width() {
  const float pos = ImGui::GetCurrentWindow()->DC.TextWrapPos;
  if (pos < 0) return std::nullopt;
  const float right = pos == 0 ? ImGui::GetContentRegionMax().x : pos;
  return std::max(right - ImGui::GetCursorPosX(), 1.0F);
}

// The text broken at spaces into lines no wider than `width` (a single word wider stays whole).
std::vector<std::string_view> wrapped_lines(std::string_view text, float size, float width) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.size();
    if (emoji_text_width(text, size) > width) {
      std::size_t fit = std::string_view::npos;
      for (std::size_t at = text.find(' '); at != std::string_view::npos; at = text.find(' ', at + 1)) {
        if (emoji_text_width(text.substr(0, at), size) > width) break;
        fit = at;
      }
      if (fit != std::string_view::npos) end = fit;
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(std::min(text.size(), end + 1));
  }
  return lines;
}

}  // namespace

void emoji_label(ChatState& s, std::string_view text, float font_size) {
  float size = font_size > 0 ? font_size : ImGui::GetFontSize();
  if (!has_emoji_runs(text) && font_size <= 0) {
    label(text);
    return;
  }
  // Under a wrap position the text breaks into lines as the toolkit's own text would.
  const std::optional<float> width = wrap_width();
  const std::vector<std::string_view> lines =
      width ? wrapped_lines(text, size, *width) : std::vector<std::string_view>{text};
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2.0F));
  for (std::string_view line : lines) {
    ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(emoji_text_width(line, size), size));
    paint_emoji_text(s, ImGui::GetWindowDrawList(), at, size, ImGui::GetColorU32(ImGuiCol_Text), line);
  }
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  describe_last_item(WidgetRole::Label, text);
}

bool emoji_button(ChatState& s, std::string_view label) {
  std::string_view shown = visible(label);
  if (!has_emoji_runs(shown)) return button(label);
  const ImGuiStyle& style = ImGui::GetStyle();
  float size = ImGui::GetFontSize();
  ImVec2 frame(emoji_text_width(shown, size) + style.FramePadding.x * 2, size + style.FramePadding.y * 2);
  std::string id = "##" + std::string(label);
  HotText hot(id);
  bool clicked = ImGui::Button(id.c_str(), frame);
  ImVec2 min = ImGui::GetItemRectMin();
  paint_emoji_text(s, ImGui::GetWindowDrawList(), ImVec2(min.x + style.FramePadding.x, min.y + style.FramePadding.y),
                   size, ImGui::GetColorU32(ImGuiCol_Text), shown);
  describe_last_item(WidgetRole::Button, shown);
  return clicked;
}

bool emoji_selectable(ChatState& s, std::string_view label, bool selected) {
  std::string_view shown = visible(label);
  if (!has_emoji_runs(shown)) return selectable(label, selected);
  float size = ImGui::GetFontSize();
  std::string id = "##" + std::string(label);
  ImVec2 at = ImGui::GetCursorScreenPos();
  HotText hot(id);
  bool clicked = ImGui::Selectable(id.c_str(), selected, 0, ImVec2(0, size));
  paint_emoji_text(s, ImGui::GetWindowDrawList(), at, size, ImGui::GetColorU32(ImGuiCol_Text), shown);
  describe_last_item(WidgetRole::Selectable, shown);
  return clicked;
}

}  // namespace ravik::gui
