/*
 * Draws avatars, rail items and a few small controls with ImGui, frame by frame. An id is hashed
 * to one of a fixed set of colour pairs, so its colours need no storage. Pictures come from caches
 * in the chat state: the first paint of an id sends a fetch command, and a glyph stands in until
 * the cache holds a texture.
 */
#include "gui/screens/avatars.h"

#include <array>
#include <cmath>

#include <fmt/core.h>
#include <imgui.h>

#include "common/text.h"
#include "gui/widgets/widgets.h"
#include "gui/widgets/paint.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace {

constexpr Rgba avatar_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Rgba{r, g, b, 255}; }

// The length is tied to the three-bit mask in avatar_palette_index: a shorter table would make
// at() throw for some ids, and entries past the eighth would not be reached.
constexpr std::array<AvatarColors, 8> kAvatarPalette = {{
    {avatar_rgb(36, 64, 60), avatar_rgb(196, 227, 221)},
    {avatar_rgb(47, 63, 42), avatar_rgb(211, 227, 200)},
    {avatar_rgb(38, 58, 77), avatar_rgb(201, 220, 239)},
    {avatar_rgb(58, 50, 73), avatar_rgb(221, 210, 238)},
    {avatar_rgb(70, 48, 58), avatar_rgb(239, 211, 221)},
    {avatar_rgb(67, 57, 42), avatar_rgb(237, 220, 192)},
    {avatar_rgb(51, 58, 66), avatar_rgb(214, 221, 229)},
    {avatar_rgb(69, 51, 44), avatar_rgb(238, 215, 204)},
}};

constexpr Rgba kBadgeFill = avatar_rgb(217, 63, 63);

void paint_avatar(const UuidMap<TextureId>& cache, const Uuid& id, float size) {
  if (auto it = cache.find(id); it != cache.end()) {
    ImGui::Image(im_texture(it->second), ImVec2(size, size));
    return;
  }
  ImVec2 at = ImGui::GetCursorScreenPos();
  // Reserves the same square as the picture would take, so the layout does not shift when the
  // texture arrives.
  ImGui::Dummy(ImVec2(size, size));
  paint_text_centred(ImGui::GetWindowDrawList(), ImVec2(at.x + size * 0.5F, at.y + size * 0.5F), size * 0.8F,
                     ImGui::GetColorU32(ImGuiCol_Text), "👤");
}

}  // namespace

std::size_t avatar_palette_index(const Uuid& id) {
  std::string text = id.to_string();
  std::uint32_t h = 0;  // unsigned arithmetic wraps as the signed hash would
  // Each step multiplies by 31 and adds the byte: the characters "ab" give 97, then 97 * 31 + 98 =
  // 3105.
  for (unsigned char c : text) h = h * 31U + c;  // the text is ASCII: one UTF-16 unit per byte
  auto signed_h = static_cast<std::int32_t>(h);
  // The absolute value wraps, so the smallest value stays itself; its low three bits are 0.
  std::uint32_t magnitude = signed_h < 0 ? 0U - h : h;
  // The mask keeps the index between 0 and 7. A hash of 0xFFFFFFFD reads as -3, so its magnitude 3
  // picks entry 3, while masking the raw bits would pick 5.
  return magnitude & 7U;
}

AvatarColors avatar_palette_entry(const Uuid& id) { return kAvatarPalette.at(avatar_palette_index(id)); }

Rgba avatar_colors(const Uuid& id) { return avatar_palette_entry(id).fill; }

// Takes the first code point of up to two words and upper-cases the result: "anna maria lee" gives
// "AM", and a name that is empty or all white space gives "?".
std::string avatar_initials_or_mark(std::string_view name) {
  std::string out;
  int words = 0;
  std::size_t pos = 0;
  while (pos < name.size() && words < 2) {
    auto d = common::decode_utf8(name, pos);
    // At least one byte is consumed, so the loop moves on even if the decoder reports a length of
    // 0.
    std::size_t len = std::max<std::size_t>(1, d.length);
    if (common::is_white_space(d.code)) {
      pos += len;
      continue;
    }
    out += name.substr(pos, len);
    ++words;
    // Skip to the end of the word.
    while (pos < name.size()) {
      auto w = common::decode_utf8(name, pos);
      if (common::is_white_space(w.code)) break;
      pos += std::max<std::size_t>(1, w.length);
    }
  }
  return out.empty() ? std::string("?") : common::unicode_upper(out);
}

bool first_avatar_request(UuidSet& requested, const Uuid& id) { return requested.insert(id).second; }

void paint_user_avatar(ChatState& state, const Sender<backend::BackendCommand>& commands, const Uuid& user_id,
                       float size) {
  // The id is marked at the first paint, not when the picture arrives, so the frames in between do
  // not send the command again.
  if (first_avatar_request(state.user_avatars_requested, user_id)) {
    (void)commands.send(backend::command::FetchUserAvatar{user_id});
  }
  paint_avatar(state.user_avatars, user_id, size);
}

void paint_server_avatar(ChatState& state, const Sender<backend::BackendCommand>& commands,
                         const Uuid& server_id, float size) {
  if (first_avatar_request(state.server_avatars_requested, server_id)) {
    (void)commands.send(backend::command::FetchServerAvatar{server_id});
  }
  paint_avatar(state.server_avatars, server_id, size);
}

// A radius of 0 means no badge. An unread count of 7 gives radius 8, 42 gives the wider radius 10,
// and anything from 100 up shows "99+".
RailBadge rail_badge(std::uint64_t unread) {
  if (unread == 0) return {};
  if (unread >= 100) return {10.0F, "99+"};
  return {unread < 10 ? 8.0F : 10.0F, std::to_string(unread)};
}

bool rail_item(std::string_view label, bool selected, TextureId texture, std::string_view initials_text, Rgba fill,
               std::uint64_t unread, float column_left) {
  constexpr float kSize = 48.0F;
  std::string described =
      unread == 0 ? std::string(label)
                  : format_message(i18n::current_language(), "gui-app-rail-item-1",
                                   {{"label", std::string(label)}, {"unread", std::to_string(unread)}});
  ImVec2 min = ImGui::GetCursorScreenPos();
  std::string id = "##rail:" + to_toolkit_label(label);
  // The invisible button takes the space and the click before anything is painted, because the
  // shape drawn below depends on whether the item is hovered.
  bool clicked = ImGui::InvisibleButton(id.c_str(), ImVec2(kSize, kSize));
  bool hovered = ImGui::IsItemHovered();
  describe_last_item(WidgetRole::Button, described);
  ImVec2 max(min.x + kSize, min.y + kSize);
  ImVec2 centre(min.x + kSize * 0.5F, min.y + kSize * 0.5F);
  // A rounding of 24 is half the item's side and makes a circle; a selected or hovered item
  // becomes a square with rounded corners.
  float rounding = selected || hovered ? 14.0F : 24.0F;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  if (texture != 0) {
    painter->AddImageRounded(im_texture(texture), min, max, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, rounding);
  } else {
    painter->AddRectFilled(min, max, im_colour(fill), rounding);
    ImU32 ink = im_colour(text_on_fill(fill));
    if (initials_text == "💬") {
      paint_chat_icon(painter, centre, 22.0F, ink);  // beyond the glyphs the atlas can hold
    } else {
      paint_text_centred(painter, centre, 18.0F, ink, initials_text);
    }
  }
  if (selected) {
    // The bar stands in the margin left of the item, level with its centre.
    float left = std::max(column_left, min.x - 6.0F);
    // With the item at x 12 and the column at 0, the bar runs from 6 to 10. The clamp above stops
    // it from starting left of the column when the margin is under 6.
    painter->AddRectFilled(ImVec2(left, centre.y - 14.0F), ImVec2(left + 4.0F, centre.y + 14.0F),
                           ImGui::GetColorU32(ImGuiCol_TextSelectedBg), 2.0F);
  }
  if (RailBadge badge = rail_badge(unread); badge.radius > 0) {
    ImVec2 at(max.x - 6.0F, max.y - 6.0F);
    // Painted last, so the badge lies over the picture and the selection bar.
    painter->AddCircleFilled(at, badge.radius, im_colour(kBadgeFill), 24);
    paint_text_centred(painter, at, 11.0F, IM_COL32_WHITE, badge.text);
  }
  return clicked;
}

bool accent_button(std::string_view text, float width, float height) {
  constexpr Rgba kFill{79, 166, 158, 255};
  ImGui::PushStyleColor(ImGuiCol_Button, im_vec4(kFill));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, im_vec4(scaled(kFill, 1.1F)));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, im_vec4(scaled(kFill, 0.9F)));
  ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(Rgba{12, 31, 28, 255}));
  std::string l(text);
  bool clicked = ImGui::Button(to_toolkit(l).c_str(), ImVec2(width, height));
  // Must match the four colours pushed above, or the style stack is left unbalanced for the
  // widgets that follow.
  ImGui::PopStyleColor(4);
  // ImGui uses what follows "##" for the id without showing it, so the description drops it:
  // "Save##dialog" is described as "Save". Without the mark, find gives npos and substr keeps the
  // whole text.
  auto hash = l.find("##");
  describe_last_item(WidgetRole::Button, l.substr(0, hash));
  return clicked;
}

void paint_badge_icon(ImDrawList* painter, float min_x, float min_y, float max_x, float max_y, Rgba colour) {
  ImVec2 centre((min_x + max_x) * 0.5F, (min_y + max_y) * 0.5F);
  float radius = (max_x - min_x) * 0.5F;
  painter->AddCircleFilled(centre, radius, im_colour(colour), 48);
  float unit = radius / 24.0F;
  // Maps a 24 by 24 grid centred on (12, 12) onto the badge. The grid spans one radius, so the
  // shape stays well inside the circle: at radius 24 the point (6, 3.5) lies 6 left of and 8.5
  // above the centre.
  auto at = [&](float x, float y) { return ImVec2(centre.x + (x - 12.0F) * unit, centre.y + (y - 12.0F) * unit); };
  // The notch at (12, 16.4) makes the bookmark concave, so it is filled as two convex pieces that
  // share the edge from the top left corner to the notch.
  painter->AddQuadFilled(at(6, 3.5F), at(18, 3.5F), at(18, 21), at(12, 16.4F), IM_COL32_WHITE);
  painter->AddTriangleFilled(at(6, 3.5F), at(12, 16.4F), at(6, 21), IM_COL32_WHITE);
}

void load_audio_devices_once(const Sender<backend::BackendCommand>& commands, ChatState& state) {
  if (state.settings_open) return;
  // Set before the command goes out, so further calls while the settings are open return early and
  // request nothing.
  state.settings_open = true;
  (void)commands.send(backend::command::FetchDevices{});
}

}  // namespace ravik::gui
