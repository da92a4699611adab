/*
 * Turns one message body into a picture, sticker, play row, file row or line of text for the
 * current frame, and hands back at most one action the user asked for. The entry function first
 * looks for a texture held under the message's id and parses the body when there is none. A photo
 * goes from stored file to decode request to texture over several frames, with a thumbnail or a
 * line of text drawn meanwhile. Textures, their sizes and the marks that keep them from being
 * dropped live in ChatState; what is downloaded is asked of the backend's files state.
 */
#include "gui/screens/bubble_attachment.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/core.h>
#include <imgui.h>

#include "gui/state/markup.h"
#include "gui/backend/files_state.h"
#include "gui/backend/media_prep.h"
#include "gui/widgets/widgets.h"
#include "gui/screens/bubble.h"
#include "gui/screens/bubble_parts.h"
#include "gui/widgets/paint.h"
#include "i18n/i18n.h"

namespace ravik::gui {

// Helpers in a namespace of this file alone: units of the library are compiled together.
namespace bubble_attachment_parts {

constexpr float kPhotoRadius = 8.0F;

// Photos in bubbles are decoded no wider than the widest bubble in the display's pixels: a photo
// held at the size a camera made it would take many times the memory of what is drawn.
std::uint32_t bubble_photo_width() {
  // A reported scale below 1 counts as 1. The largest float stands for unlimited room, so the cap
  // is the widest a bubble gets: if that were 500, a scale of 2 would give 1000 pixels.
  const float scale = std::max(ImGui::GetIO().DisplayFramebufferScale.x, 1.0F);
  return static_cast<std::uint32_t>(std::ceil(max_bubble_width(std::numeric_limits<float>::max()) * scale));
}
// Thumbnails are drawn at most 480 wide.
constexpr std::uint32_t kThumbnailSide = 512;

// A texture with no recorded size is laid out as a square of the fallback, so 200 gives 200 x 200.
std::pair<float, float> size_of(const ChatState& s, TextureId texture, float fallback) {
  auto it = s.texture_sizes.find(texture);
  if (it == s.texture_sizes.end()) return {fallback, fallback};
  return {static_cast<float>(it->second.first), static_cast<float>(it->second.second)};
}

// A picture that senses clicks; true when clicked.
bool picture(TextureId texture, std::pair<float, float> size, ImU32 tint, std::string_view id) {
  // Read before the button is laid, since the button moves the cursor on.
  ImVec2 at = ImGui::GetCursorScreenPos();
  // ImGui does not accept an invisible button with a zero side, so each side is at least 1; the
  // image keeps the size it was given.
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

// Passes on a download and drops a command of another kind.
std::optional<BubbleAction> as_action(std::optional<backend::BackendCommand> command) {
  if (!command) return std::nullopt;
  if (auto* download = std::get_if<backend::command::DownloadFile>(&*command)) {
    return bubble_action::SendCommand{std::move(*download)};
  }
  return std::nullopt;
}

std::optional<BubbleAction> shown_photo(ChatState& s, TextureId texture, float max_width) {
  // Without this mark asked_picture could release the texture while it is on screen, once the byte
  // budget is passed.
  mark_picture_drawn(s, texture);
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

std::optional<BubbleAction> photo(ChatState& s, const Sender<backend::BackendCommand>& commands,
                                  const AttachmentRow& row, const wire::FileRef& file) {
  auto stored = backend::files_state().downloaded_file_path(file);
  if (!stored) {
    auto& thumbs = s.message_images[row.conversation_id];
    const std::int64_t thumb_at = thumbnail_picture_key(row.message_id);
    // Asks until the texture is in the map. asked_picture stores it there under this key, so the
    // search below can find it in the same frame.
    if (!thumbs.contains(thumb_at) && file.thumb) {
      // Called when no decode is known under the key, so the thumbnail is not unpacked in each
      // frame that waits.
      auto source = [&]() -> std::optional<PictureSource> {
        auto bytes = wire::thumb_bytes(file);
        if (!bytes) return std::nullopt;
        return PictureSource{std::move(*bytes)};
      };
      (void)asked_picture(s, commands, "thumb:" + file.blob_id.to_string(), source, kThumbnailSide,
                          fmt::format("chat-thumb-{}-{}", row.conversation_id.to_string(), row.message_id),
                          row.conversation_id, thumb_at);
    }
    if (auto t = thumbs.find(thumb_at); t != thumbs.end()) {
      auto [w, h] = size_of(s, t->second, 120.0F);
      // The thumbnail is darkened and its click ignored: the viewer opens from the full photo.
      mark_picture_drawn(s, t->second);
      (void)picture(t->second, thumbnail_size(w, h), IM_COL32(150, 150, 150, 255), "##thumb");
    }
    // Below the thumbnail goes the download's state; a retry pressed there becomes this bubble's
    // action.
    return as_action(render_file_status(file, row.text_colour));
  }
  // Read and decoded by the backend: the frame only uploads ready pixels. A file that does not
  // decode (or is past the bounds) stays failed: it is read once, not once a frame.
  AskedPicture got = asked_picture(
      s, commands, "photo:" + file.blob_id.to_string() + ":" + file.key,
      [&] { return std::optional<PictureSource>(file); }, kPhotoSide,
      fmt::format("chat-image-{}-{}", row.conversation_id.to_string(), row.message_id), row.conversation_id,
      row.message_id, bubble_photo_width());
  if (got.kind == AskedPicture::Kind::kWaiting) {
    coloured(tr("gui-app-render-bubble-content-6"), scaled(row.text_colour, 0.75F));
    return std::nullopt;
  }
  if (got.kind == AskedPicture::Kind::kFailed) {
    coloured(tr("gui-app-render-bubble-content-5"), row.text_colour);
    return std::nullopt;
  }
  // The texture now also sits under the message id, so the next frame draws it from there without
  // parsing the body.
  return shown_photo(s, got.texture, row.max_width);
}

void sticker(ChatState& s, const Sender<backend::BackendCommand>& commands, const AttachmentRow& row,
             const wire::StickerRef& ref) {
  // insert reports whether the id is new, so many bubbles with the same sticker lead to one
  // request.
  if (s.sticker_requested.insert(ref.id).second) (void)commands.send(backend::command::FetchSticker{ref.id});
  auto t = s.sticker_textures.find(ref.id);
  // A texture of 0 counts as none: the sticker's name stands in for it.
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
  // Playing needs the stored file, so until then the row is just the download's state.
  if (!backend::files_state().downloaded_file_path(file)) return as_action(render_file_status(file, row.text_colour));
  Rgba accent = row.own ? s.palette.color(4) : s.palette.color(12);
  Rgba icon = row.own ? s.palette.color(3) : voice_icon_colour(accent);
  // One playback state serves all messages; this picks out the part for this one, idle with
  // progress 0 if another message is playing.
  auto [shown, progress] = voice_playback_state(s, row.conversation_id, row.message_id, s.clock());
  std::string salt = fmt::format("voice{}{}", row.conversation_id.to_string(), row.message_id);
  if (render_voice_row(s, accent, icon, row.text_colour, shown, progress, file.name, salt)) {
    return bubble_action::ToggleVoicePlayback{};
  }
  return std::nullopt;
}

}  // namespace bubble_attachment_parts

std::pair<float, float> photo_size(float w, float h, float max_width) {
  // A 1000 x 500 photo in a bubble 400 wide gets 0.4 and is drawn 400 x 200; one 300 wide keeps
  // its size. The inner max avoids a division by zero.
  float scale = std::min(max_width / std::max(w, 1.0F), 1.0F);
  return {w * scale, h * scale};
}

std::pair<float, float> thumbnail_size(float w, float h) {
  // 60 x 40 meets the cap of 2 and becomes 120 x 80; 480 x 320 gets 0.5 and becomes 240 x 160.
  float scale = std::min(240.0F / std::max(w, 1.0F), 2.0F);
  return {w * scale, h * scale};
}

std::pair<float, float> sticker_size(float w, float h, float max_width) {
  // 320 x 640 gets 160 / 640 = 0.25 and becomes 80 x 160. Small stickers are enlarged: 80 x 80
  // becomes 160 x 160 if the bubble is that wide.
  float scale = std::min(160.0F / std::max(std::max(w, h), 1.0F), max_width / std::max(w, 1.0F));
  return {w * scale, h * scale};
}

void release_conversation_pictures(ChatState& s, const Uuid& conversation_id) {
  release_message_pictures(s, conversation_id);
  backend::files_state().forget_ready_pictures();
}

std::optional<BubbleAction> render_bubble_attachment(ChatState& s, const Sender<backend::BackendCommand>& commands,
                                                     const AttachmentRow& row) {
  using namespace bubble_attachment_parts;
  // Ids such as "##photo" repeat from bubble to bubble, so each message needs a scope of its own.
  // The branches set the action instead of returning, so that PopID is reached.
  ImGui::PushID(fmt::format("attachment{}{}", row.conversation_id.to_string(), row.message_id).c_str());
  std::optional<BubbleAction> action;
  auto cached = s.message_images.find(row.conversation_id);
  std::optional<TextureId> shown;
  if (cached != s.message_images.end()) {
    if (auto it = cached->second.find(row.message_id); it != cached->second.end()) shown = it->second;
  }
  // Thumbnails have a key of their own, so a texture under the plain message id is the full photo.
  if (shown) {
    action = shown_photo(s, *shown, row.max_width);
  } else if (auto ref = wire::parse_sticker_body(row.body)) {
    sticker(s, commands, row, *ref);
  } else if (auto file = wire::parse_file_ref(row.body)) {
    // The type decides the row: image, then audio, and the rest, video included, as a file row.
    if (wire::is_image(*file)) {
      action = photo(s, commands, row, *file);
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
