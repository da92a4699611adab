#include "gui/screens/bubble_attachment.h"

#include <algorithm>

#include <fmt/core.h>
#include <imgui.h>

#include "gui/state/markup.h"
#include "gui/backend/files_state.h"
#include "gui/backend/media_prep.h"
#include "gui/widgets/widgets.h"
#include "gui/screens/bubble_parts.h"
#include "gui/widgets/paint.h"
#include "i18n/i18n.h"

namespace ravik::gui {

// Helpers in a namespace of this file alone: units of the library are compiled together.
namespace bubble_attachment_parts {

constexpr float kPhotoRadius = 8.0F;

// The texture of the picture, made once and remembered with its size.
TextureId make_texture(ChatState& s, const std::string& name, const backend::RgbaImage& image) {
  TextureId id = s.load_texture(name, image);
  s.texture_sizes[id] = {image.width, image.height};
  return id;
}

std::pair<float, float> size_of(const ChatState& s, TextureId texture, float fallback) {
  auto it = s.texture_sizes.find(texture);
  if (it == s.texture_sizes.end()) return {fallback, fallback};
  return {static_cast<float>(it->second.first), static_cast<float>(it->second.second)};
}

// A picture that senses clicks; true when clicked.
bool picture(TextureId texture, std::pair<float, float> size, ImU32 tint, std::string_view id) {
  ImVec2 at = ImGui::GetCursorScreenPos();
  bool clicked = ImGui::InvisibleButton(std::string(id).c_str(), ImVec2(std::max(size.first, 1.0F), std::max(size.second, 1.0F)));
  ImGui::GetWindowDrawList()->AddImageRounded(im_texture(texture), at, ImVec2(at.x + size.first, at.y + size.second),
                                              ImVec2(0, 0), ImVec2(1, 1), tint, kPhotoRadius);
  return clicked;
}

void coloured(std::string_view text, Rgba colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(colour));
  label(text);
  ImGui::PopStyleColor();
}

std::optional<BubbleAction> as_action(std::optional<backend::BackendCommand> command) {
  if (!command) return std::nullopt;
  if (auto* download = std::get_if<backend::command::DownloadFile>(&*command)) {
    return bubble_action::SendCommand{std::move(*download)};
  }
  return std::nullopt;
}

std::optional<BubbleAction> shown_photo(ChatState& s, TextureId texture, float max_width) {
  auto [w, h] = size_of(s, texture, 200.0F);
  bool clicked = picture(texture, photo_size(w, h, max_width), IM_COL32_WHITE, "##photo");
  std::string_view hint = tr("gui-app-render-bubble-content-2");
  describe_last_item(WidgetRole::Button, hint);
  if (ImGui::IsItemHovered()) {
    // The toolkit has no magnifier pointer: the hand says the same.
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    tooltip(std::string(hint));
  }
  if (clicked) return bubble_action::OpenImage{};
  return std::nullopt;
}

std::optional<BubbleAction> photo(ChatState& s, const AttachmentRow& row, const wire::FileRef& file) {
  auto stored = backend::files_state().downloaded_file_path(file);
  if (!stored) {
    auto& thumbs = s.message_images[row.conversation_id];
    const std::int64_t thumb_at = thumbnail_picture_key(row.message_id);
    const std::string thumb_key = "thumb:" + file.blob_id.to_string();
    if (!thumbs.contains(thumb_at) && s.load_texture && !s.undecodable_pictures.contains(thumb_key)) {
      auto bytes = wire::thumb_bytes(file);
      auto image = bytes ? backend::decode_image_rgba(*bytes, backend::kSmallPictureLimits)
                         : Result<backend::RgbaImage>(fail("no thumbnail"));
      if (image) {
        thumbs[thumb_at] = make_texture(
            s, fmt::format("chat-thumb-{}-{}", row.conversation_id.to_string(), row.message_id), *image);
      } else if (bytes) {
        s.undecodable_pictures.insert(thumb_key);
      }
    }
    if (auto t = thumbs.find(thumb_at); t != thumbs.end()) {
      auto [w, h] = size_of(s, t->second, 120.0F);
      (void)picture(t->second, thumbnail_size(w, h), IM_COL32(150, 150, 150, 255), "##thumb");
    }
    return as_action(render_file_status(file, row.text_colour));
  }
  // A file that does not decode (or is past the bounds) is remembered: it is read once, not
  // once a frame.
  const std::string photo_key = "photo:" + file.blob_id.to_string();
  std::optional<backend::RgbaImage> image;
  if (s.load_texture && !s.undecodable_pictures.contains(photo_key)) {
    auto bytes = backend::read_image_file(stored->string());
    auto decoded = bytes ? backend::decode_image_rgba(*bytes, backend::kPhotoLimits)
                         : Result<backend::RgbaImage>(fail("unreadable"));
    if (decoded) {
      image = std::move(*decoded);
    } else {
      s.undecodable_pictures.insert(photo_key);
    }
  }
  if (!image) {
    coloured(tr("gui-app-render-bubble-content-5"), row.text_colour);
    return std::nullopt;
  }
  TextureId texture = make_texture(
      s, fmt::format("chat-image-{}-{}", row.conversation_id.to_string(), row.message_id), *image);
  s.message_images[row.conversation_id][row.message_id] = texture;
  return shown_photo(s, texture, row.max_width);
}

void sticker(ChatState& s, const Sender<backend::BackendCommand>& commands, const AttachmentRow& row,
             const wire::StickerRef& ref) {
  if (s.sticker_requested.insert(ref.id).second) (void)commands.send(backend::command::FetchSticker{ref.id});
  auto t = s.sticker_textures.find(ref.id);
  if (t == s.sticker_textures.end() || t->second == 0) {
    coloured(fmt::format("🖼 :{}:", ref.name), row.text_colour);
    return;
  }
  auto [w, h] = size_of(s, t->second, 160.0F);
  (void)picture(t->second, sticker_size(w, h, row.max_width), IM_COL32_WHITE, "##sticker");
  std::string name = fmt::format(":{}:", ref.name);
  describe_last_item(WidgetRole::Label, name);
  if (ImGui::IsItemHovered()) tooltip(name);
}

std::optional<BubbleAction> audio(ChatState& s, const AttachmentRow& row, const wire::FileRef& file) {
  if (!backend::files_state().downloaded_file_path(file)) return as_action(render_file_status(file, row.text_colour));
  Rgba accent = row.own ? s.palette.color(4) : s.palette.color(12);
  Rgba icon = row.own ? s.palette.color(3) : voice_icon_colour(accent);
  auto [shown, progress] = voice_playback_state(s, row.conversation_id, row.message_id, s.clock());
  std::string salt = fmt::format("voice{}{}", row.conversation_id.to_string(), row.message_id);
  if (render_voice_row(s, accent, icon, row.text_colour, shown, progress, file.name, salt)) {
    return bubble_action::ToggleVoicePlayback{};
  }
  return std::nullopt;
}

}  // namespace bubble_attachment_parts

std::pair<float, float> photo_size(float w, float h, float max_width) {
  float scale = std::min(max_width / std::max(w, 1.0F), 1.0F);
  return {w * scale, h * scale};
}

std::pair<float, float> thumbnail_size(float w, float h) {
  float scale = std::min(240.0F / std::max(w, 1.0F), 2.0F);
  return {w * scale, h * scale};
}

std::pair<float, float> sticker_size(float w, float h, float max_width) {
  float scale = std::min(160.0F / std::max(std::max(w, h), 1.0F), max_width / std::max(w, 1.0F));
  return {w * scale, h * scale};
}

void release_conversation_pictures(ChatState& s, const Uuid& conversation_id) {
  if (auto it = s.message_images.find(conversation_id); it != s.message_images.end()) {
    for (const auto& [key, texture] : it->second) {
      if (s.release_texture) s.release_texture(texture);
      s.texture_sizes.erase(texture);
    }
    s.message_images.erase(it);
  }
  backend::files_state().forget_ready_pictures();
}

std::optional<BubbleAction> render_bubble_attachment(ChatState& s, const Sender<backend::BackendCommand>& commands,
                                                     const AttachmentRow& row) {
  using namespace bubble_attachment_parts;
  ImGui::PushID(fmt::format("attachment{}{}", row.conversation_id.to_string(), row.message_id).c_str());
  std::optional<BubbleAction> action;
  auto cached = s.message_images.find(row.conversation_id);
  std::optional<TextureId> shown;
  if (cached != s.message_images.end()) {
    if (auto it = cached->second.find(row.message_id); it != cached->second.end()) shown = it->second;
  }
  if (shown) {
    action = shown_photo(s, *shown, row.max_width);
  } else if (auto ref = wire::parse_sticker_body(row.body)) {
    sticker(s, commands, row, *ref);
  } else if (auto file = wire::parse_file_ref(row.body)) {
    if (wire::is_image(*file)) {
      action = photo(s, row, *file);
    } else if (file->mime.starts_with("audio/")) {
      action = audio(s, row, *file);
    } else {
      action = as_action(render_file_row(s, row.conversation_id, row.message_id, *file, row.text_colour));
    }
  } else {
    coloured(message_preview(row.body), row.text_colour);
  }
  ImGui::PopID();
  return action;
}

}  // namespace ravik::gui
