/*
 * Maps a few emoji to PNGs embedded in the program, turns each into a texture on first use and
 * draws a clickable button from it. The button asks for the texture, which comes from the cache in
 * the chat state or is decoded and loaded; without one the button shows text. The cache is shared
 * with the font pictures, whose keys carry a "font:" prefix, while the keys here are the bare
 * emoji.
 */
#include "gui/widgets/emoji_images.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <imgui.h>

#include "base/embedded.h"
#include "gui/backend/media_prep.h"
#include "gui/widgets/widgets.h"
#include "gui/widgets/paint.h"

namespace ravik::embedded {
std::span<const EmbeddedFile> gui_resources();
}  // namespace ravik::embedded

namespace ravik::gui {

namespace {

struct Builtin {
  std::string_view emoji;
  std::string_view file;
};
// Matched byte for byte. The views point at string literals, so a file name handed out from here
// stays valid.
constexpr Builtin kBuiltins[] = {{"\u2764\uFE0F", "emoji/2764-fe0f.png"}, {"\U0001F44D", "emoji/1f44d.png"},
                                 {"\U0001F602", "emoji/1f602.png"},       {"\U0001F62E", "emoji/1f62e.png"},
                                 {"\U0001F622", "emoji/1f622.png"},       {"\U0001F642", "emoji/1f642.png"}};

std::optional<std::string_view> builtin_file(std::string_view emoji) {
  for (const auto& b : kBuiltins) {
    if (b.emoji == emoji) return b.file;
  }
  return std::nullopt;
}

}  // namespace

bool has_builtin_emoji(std::string_view emoji) { return builtin_file(emoji).has_value(); }

std::optional<backend::RgbaImage> builtin_emoji_picture(std::string_view emoji) {
  auto file = builtin_file(emoji);
  if (!file) return std::nullopt;
  for (const auto& f : embedded::gui_resources()) {
    if (f.name != *file) continue;
    auto image = backend::decode_image_rgba(ByteView(reinterpret_cast<const std::uint8_t*>(f.data.data()), f.data.size()));
    if (image) return std::move(*image);
  }
  // The pictures are part of the program: one that is missing or does not decode is a broken build.
  std::fputs("встроенный emoji PNG всегда валиден\n", stderr);
  std::abort();
}

std::optional<TextureId> emoji_texture(
    const std::function<TextureId(std::string_view, const backend::RgbaImage&)>& load,
    std::map<std::string, TextureId>& cache, std::string_view emoji) {
  if (!has_builtin_emoji(emoji)) return std::nullopt;
  // The cache comes before the loader check, so a texture already made is served even without a
  // loader. Without one nothing is stored, and a later call can still make the texture.
  if (auto it = cache.find(std::string(emoji)); it != cache.end()) return it->second;
  if (!load) return std::nullopt;
  // Needs no check: the text passed has_builtin_emoji, so this yields a picture or aborts.
  auto picture = builtin_emoji_picture(emoji);
  TextureId id = load("emoji-" + std::string(emoji), *picture);
  cache.emplace(std::string(emoji), id);
  return id;
}

bool emoji_image(ChatState& s, std::string_view emoji, std::optional<std::size_t> count, bool selected,
                 std::string_view id_salt) {
  // A count of 0 is shown as "0"; only an absent count leaves the text empty.
  std::string count_text = count ? std::to_string(*count) : std::string();
  auto texture = emoji_texture(s.load_texture, s.builtin_emoji, emoji);
  // Every picture button has the same "##emoji" label, so the salt and the emoji together make its
  // identity.
  ImGui::PushID(std::string(id_salt).c_str());
  ImGui::PushID(std::string(emoji).c_str());
  // Both branches take their resting fill from this colour slot, so a selected button looks
  // pressed either way.
  if (selected) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
  bool clicked = false;
  // The described label is the emoji and its count, as a reader would say it.
  std::string described = count ? std::string(emoji) + " " + count_text : std::string(emoji);
  if (texture) {
    // A button of the picture followed by the count, drawn as one widget.
    const ImGuiStyle& style = ImGui::GetStyle();
    ImVec2 text = ImGui::CalcTextSize(count_text.c_str());
    // Picture, gap and count: a count 14 wide gives 16 + 4 + 14 = 34, and the text starts 20 from
    // the picture's left edge.
    float inner_w = 16.0F + (count_text.empty() ? 0.0F : 4.0F + text.x);
    float inner_h = std::max(16.0F, ImGui::GetFontSize());
    ImVec2 size(inner_w + style.FramePadding.x * 2, inner_h + style.FramePadding.y * 2);
    // Only takes the space and the input. The rectangle and the hover state read below belong to
    // the last item, so no other widget may come in between.
    clicked = ImGui::InvisibleButton("##emoji", size);
    ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    ImGuiCol fill = ImGui::IsItemActive()    ? ImGuiCol_ButtonActive
                    : ImGui::IsItemHovered() ? ImGuiCol_ButtonHovered
                                             : ImGuiCol_Button;
    ImDrawList* painter = ImGui::GetWindowDrawList();
    painter->AddRectFilled(min, max, ImGui::GetColorU32(fill), style.FrameRounding);
    // Centres the picture vertically: in a button 26 high it starts 5 below the top.
    ImVec2 pic(min.x + style.FramePadding.x, min.y + (size.y - 16.0F) * 0.5F);
    painter->AddImage(im_texture(*texture), pic, ImVec2(pic.x + 16, pic.y + 16));
    if (!count_text.empty()) {
      painter->AddText(ImVec2(pic.x + 20.0F, min.y + (size.y - text.y) * 0.5F), last_item_text_colour(),
                       count_text.c_str());
    }
  } else {
    const std::string l = to_toolkit(described);
    clicked = with_hot_text(l, [&] { return ImGui::Button(l.c_str()); });
  }
  describe_last_item(WidgetRole::Button, described);
  if (selected) ImGui::PopStyleColor();
  ImGui::PopID();
  ImGui::PopID();
  return clicked;
}

}  // namespace ravik::gui
