/*
 * Draws the parts of a bubble (reply quote, link card, reaction chips, file row, voice row) and
 * keeps the picture and voice state behind them. The render functions run every frame and mostly
 * report a click by their result, while the link card and the buttons of a stored file act at
 * once. asked_picture requests a decode, later uploads the pixels and records the texture in
 * ChatState against a byte budget. Voice starts in toggle_voice_playback, which sends a decode
 * request; tick_voice_playback must then be called repeatedly to take the clip, start it and end
 * it.
 */
#include "gui/screens/bubble_parts.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <system_error>

#include <fmt/core.h>
#include <imgui.h>

#include "base/channel.h"
#include "common/text.h"
#include "core/voice/audio_stream.h"
#include "core/voice/voice_message.h"
#include "core/wire/b64.h"
#include "core/wire/collections.h"
#include "gui/state/file_dialogs.h"
#include "gui/state/fonts.h"
#include "gui/state/platform.h"
#include "gui/backend/attachments.h"
#include "gui/backend/media_prep.h"
#include "gui/widgets/widgets.h"
#include "gui/widgets/emoji_images.h"
#include "gui/widgets/emoji_text.h"
#include "gui/widgets/paint.h"
#include "gui/screens/message_controls.h"
#include "gui/screens/status_line.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace {

namespace fs = std::filesystem;

constexpr float kTrackWidth = 170.0F;
constexpr float kTrackHeight = 4.0F;
// A clip is stopped this long after its length, so its last samples leave the device.
constexpr float kPlaybackTail = 0.3F;
// Thumbnails and preview pictures are decoded to fit this square: drawn at most 480 wide.
constexpr std::uint32_t kSmallPictureSide = 512;

Rgba faint_veil() { return Rgba{26, 26, 26, 26}; }

// A frame with a fill, inner margins and rounded corners around a body drawn in a group; the
// rectangle it took. The fill goes under the body at the size the frame had in the last frame
// (an immediate-mode body is measured only once drawn), so a new frame shows its fill from its
// second frame on.
template <class Body>
std::pair<ImVec2, ImVec2> framed(Rgba fill, float radius, ImVec4 margin /* left, right, top, bottom */, Body&& body) {
  // The storage is the current window's and the ids are hashed with the current id stack, so a
  // caller must push an id of its own first; otherwise two frames would share one remembered size.
  ImGuiStorage* memory = ImGui::GetStateStorage();
  ImGuiID w_id = ImGui::GetID("##frame-w"), h_id = ImGui::GetID("##frame-h");
  ImVec2 start = ImGui::GetCursorScreenPos();
  float last_w = memory->GetFloat(w_id, 0), last_h = memory->GetFloat(h_id, 0);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  // Goes to the draw list before the body, so the body lies on top. A width of 0 means no size is
  // remembered yet.
  if (last_w > 0) painter->AddRectFilled(start, ImVec2(start.x + last_w, start.y + last_h), im_colour(fill), radius);
  ImGui::SetCursorScreenPos(ImVec2(start.x + margin.x, start.y + margin.z));
  ImGui::BeginGroup();
  body();
  ImGui::EndGroup();
  // After EndGroup the whole group is the last item, so this is the far corner of what the body
  // drew. The right and bottom margins are added to it: a body ending at x 200 with a right margin
  // of 8 gives 208.
  ImVec2 inner_max = ImGui::GetItemRectMax();
  ImVec2 max(inner_max.x + margin.y, inner_max.y + margin.w);
  memory->SetFloat(w_id, max.x - start.x);
  memory->SetFloat(h_id, max.y - start.y);
  // The cursor returns to the corner and one Dummy takes the full size, so the layout around the
  // frame counts the margins as well as the body.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(max.x - start.x, max.y - start.y));
  return {start, max};
}

void open_outside(ChatState& s, std::string_view target) {
  // A callback set in the state takes the place of the real desktop call.
  if (s.open_in_desktop) {
    s.open_in_desktop(target);
  } else {
    (void)open_with_desktop(target);
  }
}

bool starts_with_video(std::string_view mime) { return mime.size() >= 6 && mime.starts_with("video/"); }

void tinted_label(std::string_view text, Rgba colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(colour));
  label(text);
  ImGui::PopStyleColor();
}

void small_label(std::string_view text, Rgba colour) {
  // With no small font the label is drawn in the current one; the flag keeps the pop matched to
  // the push.
  bool pushed = fonts().small != nullptr;
  if (pushed) ImGui::PushFont(fonts().small);
  tinted_label(text, colour);
  if (pushed) ImGui::PopFont();
}

void strong_label(std::string_view text, Rgba colour) {
  // The result tells whether a font was pushed. Popping without a push would unbalance ImGui's
  // font stack.
  bool bold = push_bold_font();
  tinted_label(text, colour);
  if (bold) ImGui::PopFont();
}

}  // namespace

// --- reply quote ------------------------------------------------------------------------

bool render_reply_quote(std::string_view author, std::string_view quoted, bool own, const ThemePalette& palette) {
  Rgba fill = own ? faint_veil() : palette.color(9);
  Rgba accent = own ? palette.color(4) : palette.color(12);
  // Cut by characters first, so that a very long quoted message is not measured in full each
  // frame; the cut to the bubble's width follows in the body.
  std::string text = wire::take_chars(quoted, 80);
  // The frame remembers its size under the quote's identity: two quotes in one bubble list
  // scope must not share it.
  ImGui::PushID("reply-quote");
  // Both ends of the text are passed because a string_view need not end in a zero.
  ImGui::PushID(author.data(), author.data() + author.size());
  ImGui::PushID(quoted.data(), quoted.data() + quoted.size());
  auto [min, max] = framed(fill, 5.0F, ImVec4(9, 8, 3, 3), [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    if (!author.empty()) strong_label(author, accent);
    // One line: the toolkit cuts what does not fit.
    float room = std::max(40.0F, ImGui::GetContentRegionAvail().x);
    // The room is at least 40, so a very narrow bubble still shows the start of the quote.
    label(elide(text, ImGui::GetFontSize(), room));
    ImGui::PopStyleVar();
  });
  // The strip is drawn after the frame and so covers the left 3 units of its fill. It lies inside
  // the left margin of 9, clear of the text.
  ImGui::GetWindowDrawList()->AddRectFilled(min, ImVec2(min.x + 3, max.y), im_colour(accent), 5.0F,
                                            ImDrawFlags_RoundCornersLeft);
  // The quote's size is known once it is drawn, so the click area is laid over it afterwards, from
  // the same corner and with the same size. The layout therefore ends where the frame left it.
  ImGui::SetCursorScreenPos(min);
  bool clicked = ImGui::InvisibleButton("##quote", ImVec2(max.x - min.x, max.y - min.y));
  describe_last_item(WidgetRole::Button, std::string("quote: ") + text);
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  ImGui::PopID();
  ImGui::PopID();
  ImGui::PopID();
  return clicked;
}

// --- link preview -----------------------------------------------------------------------

std::pair<float, float> preview_picture_size(float w, float h, float width) {
  // The smallest of three limits wins: 180 high, the given width, and the picture's own size. 1200
  // x 600 in a width of 362 gets min(0.3, 0.3016, 1) and is drawn 360 x 180.
  float scale = std::min(180.0F / std::max(h, 1.0F), std::min(width / std::max(w, 1.0F), 1.0F));
  return {w * scale, h * scale};
}

// Called frame after frame, it moves one key a step on: unknown asks for a decode, decoding waits,
// failed stays failed, ready is uploaded and recorded. The caller must look in message_images
// first: a successful call forgets the key, so calling again would start a new decode and a second
// texture for the same slot.
AskedPicture asked_picture(ChatState& s, const Sender<backend::BackendCommand>& commands, const std::string& key,
                           const std::function<std::optional<PictureSource>()>& source, std::uint32_t max_side,
                           std::string_view texture_name, const Uuid& conversation_id, std::int64_t slot,
                           std::uint32_t max_width) {
  using Kind = backend::FilePicture::Kind;
  auto& files = backend::files_state();
  std::optional<backend::FilePicture> known = files.file_picture(key);
  if (!known) {
    // With no way to make a texture a decode would be wasted, so none is asked for and no failure
    // is recorded; a later frame may try again.
    if (!s.load_texture) return {};
    std::optional<PictureSource> from = source();
    if (!from) {
      // Recorded as a failure, so that source is not run again in every frame for bytes that
      // cannot be had.
      files.set_file_picture(key, backend::FilePicture{Kind::kFailed, nullptr, "no picture bytes"});
      return {AskedPicture::Kind::kFailed};
    }
    // The key is begun before the command goes out. If sending fails it is forgotten, so that a
    // later frame asks again instead of waiting for a decode that was never passed on.
    if (files.begin_file_picture(key) && !commands.send(backend::command::DecodePicture{key, std::move(*from), max_side, max_width})) {
      files.forget_file_picture(key);
    }
    return {};
  }
  if (known->kind == Kind::kDecoding) return {};
  // A finished picture without an image also counts as failed, which makes the dereferences below
  // valid.
  if (known->kind == Kind::kFailed || !known->image) return {AskedPicture::Kind::kFailed};
  TextureId id = s.load_texture(texture_name, *known->image);
  // A texture is recorded in three places: its size, its slot in the conversation, and the budget
  // list. Code that releases one must clear all three, as the loop below and
  // release_message_pictures do.
  s.texture_sizes[id] = {known->image->width, known->image->height};
  s.message_images[conversation_id][slot] = id;
  const std::uint64_t bytes = known->image->pixels.size();
  s.message_pictures.push_back({conversation_id, slot, id, bytes, ImGui::GetFrameCount()});
  // The total stays the sum of the bytes in message_pictures: added with an entry here, taken off
  // where an entry is erased.
  s.message_picture_bytes += bytes;
  // The texture holds the picture now; asked again (its conversation reopened), it is decoded again.
  files.forget_file_picture(key);
  // Past the budget the oldest pictures off screen go; what the last frames drew stays, and so
  // does the photo the image viewer shows, however long ago its bubble was drawn.
  for (auto it = s.message_pictures.begin();
       s.message_picture_bytes > s.message_picture_budget && it != s.message_pictures.end();) {
    // The viewer is matched by conversation and key, so a thumbnail of the same message, kept
    // under another key, is not protected by it.
    const bool viewed = s.image_viewer && s.image_viewer->first == it->conversation_id && s.image_viewer->second == it->key;
    // In frame 100 a picture drawn in frame 99 or 100 stays and one drawn in 98 may go. The new
    // texture stays even if it is larger than the whole budget, so the total can remain above it
    // when the loop ends.
    if (it->texture == id || viewed || it->drawn + 2 > ImGui::GetFrameCount()) {
      ++it;
      continue;
    }
    if (s.release_texture) s.release_texture(it->texture);
    s.texture_sizes.erase(it->texture);
    // Left in the map, the released texture would be drawn again. With the entry gone, the bubble
    // asks for the picture anew when it is next drawn.
    if (auto c = s.message_images.find(it->conversation_id); c != s.message_images.end()) c->second.erase(it->key);
    s.message_picture_bytes -= it->bytes;
    // erase gives the next entry, so this path must not advance the iterator as well.
    it = s.message_pictures.erase(it);
  }
  return {AskedPicture::Kind::kReady, id};
}

// Writes the frame number that the trimming in asked_picture reads. The list stays in the order of
// upload, since drawing changes just the number; a texture that is not listed is passed over
// silently.
void mark_picture_drawn(ChatState& s, TextureId texture) {
  // The newest are drawn most: look from the back.
  for (auto it = s.message_pictures.rbegin(); it != s.message_pictures.rend(); ++it) {
    if (it->texture != texture) continue;
    it->drawn = ImGui::GetFrameCount();
    return;
  }
}

// With no conversation given it releases the pictures of all of them. The two passes must cover
// the same conversations: the first releases textures and drops sizes and slots, the second drops
// the budget entries for them.
void release_message_pictures(ChatState& s, const std::optional<Uuid>& conversation_id) {
  for (auto it = s.message_images.begin(); it != s.message_images.end();) {
    if (conversation_id && it->first != *conversation_id) {
      ++it;
      continue;
    }
    for (const auto& [key, texture] : it->second) {
      if (s.release_texture) s.release_texture(texture);
      s.texture_sizes.erase(texture);
    }
    it = s.message_images.erase(it);
  }
  // The test also takes the bytes off the total, which works because erase_if runs it once for
  // each entry.
  std::erase_if(s.message_pictures, [&](const ChatState::MessagePicture& p) {
    if (conversation_id && p.conversation_id != *conversation_id) return false;
    s.message_picture_bytes -= p.bytes;
    return true;
  });
}

void render_link_preview(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conversation_id,
                         std::int64_t message_id, const common::Preview& preview, Rgba text_colour, float max_width) {
  // asked_picture writes into this same map, so a picture uploaded during the call is found by the
  // card below in the same frame.
  auto& pictures = s.message_images[conversation_id];
  std::int64_t key = preview_picture_key(message_id);
  if (!pictures.contains(key) && preview.image) {
    auto source = [&]() -> std::optional<PictureSource> {
      // Data that does not decode as base64 gives no source; asked_picture records the failure and
      // the card is drawn without a picture.
      auto bytes = wire::from_b64(preview.image->data);
      if (!bytes) return std::nullopt;
      return PictureSource{std::move(*bytes)};
    };
    std::string name = fmt::format("link-preview-{}-{}", conversation_id.to_string(), message_id);
    (void)asked_picture(s, commands, fmt::format("preview:{}:{}", conversation_id.to_string(), message_id), source,
                        kSmallPictureSide, name, conversation_id, key);
  }
  float width = std::min(max_width, 380.0F);
  Rgba tint = scaled(text_colour, 0.08F);
  std::string salt = fmt::format("link-preview{}{}", conversation_id.to_string(), message_id);
  ImGui::PushID(salt.c_str());
  auto [min, max] = framed(tint, 6.0F, ImVec4(10, 8, 6, 6), [&] {
    // 18 is the left and right margins of the frame, 10 + 8: a card of 380 leaves 362 for text and
    // picture.
    float inner = width - 18.0F;
    // ImGui takes the wrap position in the window's own coordinates, so the cursor's x is added to
    // the width.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner);
    if (auto p = pictures.find(key); p != pictures.end()) {
      auto size = s.texture_sizes.find(p->second);
      // Without a recorded size the picture gets a box twice as wide as high, 362 x 181 in the
      // widest card.
      auto [w, h] = size != s.texture_sizes.end()
                        ? preview_picture_size(static_cast<float>(size->second.first),
                                               static_cast<float>(size->second.second), inner)
                        : std::pair{inner, inner * 0.5F};
      // Drawing through the draw list takes no room in the layout. The position is therefore read
      // first and a Dummy reserves the space, so the text starts below the picture.
      ImVec2 at = ImGui::GetCursorScreenPos();
      ImGui::Dummy(ImVec2(w, h));
      mark_picture_drawn(s, p->second);
      ImGui::GetWindowDrawList()->AddImageRounded(im_texture(p->second), at, ImVec2(at.x + w, at.y + h), ImVec2(0, 0),
                                                  ImVec2(1, 1), IM_COL32_WHITE, 4.0F);
    }
    if (!preview.site.empty()) small_label(preview.site, scaled(text_colour, 0.7F));
    strong_label(preview.title, text_colour);
    if (!preview.description.empty()) {
      small_label(wire::take_chars(preview.description, 160), scaled(text_colour, 0.85F));
    }
    ImGui::PopTextWrapPos();
  });
  ImGui::GetWindowDrawList()->AddRectFilled(min, ImVec2(min.x + 3, max.y), im_colour(s.palette.color(12)), 2.0F);
  // As with the quote, the button is laid over the finished card, which makes picture and text one
  // click area.
  ImGui::SetCursorScreenPos(min);
  bool clicked = ImGui::InvisibleButton("##card", ImVec2(max.x - min.x, max.y - min.y));
  describe_last_item(WidgetRole::Button, preview.title);
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    tooltip(preview.url);
  }
  // The link comes from the other side: only a web link goes to the browser, never a local file
  // or another program's scheme.
  if (clicked && is_web_link(preview.url)) open_outside(s, preview.url);
  ImGui::PopID();
}

// --- reactions --------------------------------------------------------------------------

std::vector<ReactionChip> reaction_chips(const std::map<std::string, UuidSet>* reactions, const Uuid& own_user_id) {
  std::vector<ReactionChip> out;
  if (reactions == nullptr) return out;
  // The order comes from the fixed list and not from the map's sorting, so chips do not change
  // places as reactions arrive. An emoji outside the list gets no chip, nor does one whose set of
  // users is empty.
  for (auto emoji : kQuickReactions) {
    auto it = reactions->find(std::string(emoji));
    if (it == reactions->end() || it->second.empty()) continue;
    out.push_back({std::string(emoji), it->second.size(), it->second.contains(own_user_id)});
  }
  return out;
}

Rgba reaction_chip_colour(const ThemePalette& palette, bool own_message, bool mine) {
  // The user's own reaction is decided first; the side of the message then picks the colour in
  // either case.
  if (mine) return own_message ? scaled(palette.color(4), 0.35F) : scaled(palette.color(12), 0.55F);
  return own_message ? palette.color(10) : palette.color(11);
}

std::optional<std::string> render_reaction_row(ChatState& s, const std::map<std::string, UuidSet>* reactions,
                                               bool own, std::string_view id_salt) {
  auto chips = reaction_chips(reactions, s.own_user_id);
  if (chips.empty()) return std::nullopt;
  std::optional<std::string> clicked;
  ImGui::PushID(std::string(id_salt).c_str());
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, ImGui::GetStyle().ItemSpacing.y));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 10.0F);
  // The right edge is taken before the first chip, while the cursor still stands at the start of
  // the row.
  float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  for (std::size_t i = 0; i < chips.size(); ++i) {
    const auto& chip = chips[i];
    ImVec4 colour = im_vec4(reaction_chip_colour(s.palette, own, chip.mine));
    // One colour for all three button states, so a chip does not change its fill when hovered or
    // pressed.
    ImGui::PushStyleColor(ImGuiCol_Button, colour);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colour);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, colour);
    if (emoji_image(s, chip.emoji, chip.count, false, "chip")) clicked = chip.emoji;
    ImGui::PopStyleColor(3);
    // Wrap: the next chip goes on this line while a chip of this one's width still fits.
    if (i + 1 < chips.size()) {
      // The 4 is the item spacing pushed above. A chip that ends at x 200 and is 50 wide puts the
      // next end at 254, so the row goes on if the right edge is at 254 or beyond.
      float next_end = ImGui::GetItemRectMax().x + 4 + ImGui::GetItemRectSize().x;
      if (next_end <= right) ImGui::SameLine();
    }
  }
  ImGui::PopStyleVar(2);
  ImGui::PopID();
  return clicked;
}

// --- files ------------------------------------------------------------------------------

std::string format_file_size(std::uint64_t bytes) {
  // Steps of 1024: 1023 stays in bytes, 1536 becomes 1.5 in the second unit and 5242880 becomes
  // 5.0 in the third. There is no larger unit, so bigger files just get a longer number.
  if (bytes < 1024) return screen_text("gui-app-format-file-size-1", {{"bytes", std::to_string(bytes)}});
  if (bytes < 1024 * 1024) {
    return screen_text("gui-app-format-file-size-2", {{"bytes", fmt::format("{:.1f}", static_cast<double>(bytes) / 1024.0)}});
  }
  return screen_text("gui-app-format-file-size-3",
                     {{"bytes", fmt::format("{:.1f}", static_cast<double>(bytes) / 1024.0 / 1024.0)}});
}

std::string file_missing_text(const std::optional<backend::FileStatus>& status) {
  using Kind = backend::FileStatus::Kind;
  // An unknown state reads the same as a running download. What is left after the two tests is a
  // failure, whose error goes into the text.
  if (!status || status->kind == Kind::kProgress) return screen_text("gui-app-file-missing-text-3");
  if (status->kind == Kind::kGone) return screen_text("gui-app-file-missing-text-1");
  return screen_text("gui-app-file-missing-text-2", {{"e", status->error}});
}

// Draws one state of the download and returns a command in a single case, a press on retry after a
// failure. The command is not sent here: the caller has to pass it on.
std::optional<backend::BackendCommand> render_file_status(const wire::FileRef& file, Rgba colour) {
  using Kind = backend::FileStatus::Kind;
  Rgba c = scaled(colour, 0.75F);
  auto status = backend::files_state().file_status(file.blob_id);
  if (!status) {
    tinted_label(tr("gui-app-render-file-status-5"), c);
    return std::nullopt;
  }
  switch (status->kind) {
    case Kind::kProgress: {
      // A total of 0 shows 0 percent instead of dividing by zero. The division rounds down, so 500
      // of 1500 shows 33.
      std::uint64_t pct = status->total == 0 ? 0 : status->done * 100 / status->total;
      tinted_label(screen_text("gui-app-render-file-status-1", {{"pct", std::to_string(pct)}}), c);
      return std::nullopt;
    }
    case Kind::kGone:
      tinted_label(tr("gui-app-render-file-status-2"), c);
      return std::nullopt;
    // A failure leaves the switch to reach the retry row; the other states have returned by then.
    case Kind::kFailed:
      break;
  }
  // The blob's id keeps the retry buttons of different files apart.
  ImGui::PushID(file.blob_id.to_string().c_str());
  bool retry = file_status_retry_row(c);
  ImGui::PopID();
  if (retry) return backend::BackendCommand{backend::command::DownloadFile{file}};
  return std::nullopt;
}

SaveResult save_attachment_as(ChatState& s, std::string_view suggested_name, const wire::FileRef& file) {
  auto& files = backend::files_state();
  auto stored = files.downloaded_file_path(file);
  // Checked before the dialog opens, so the user is not asked for a place when there is no file to
  // copy.
  if (!stored) return {SaveResult::Kind::Failed, file_missing_text(files.file_status(file.blob_id)), {}};
  auto chosen = ask_save_path(s.file_dialogs.get(), std::string(suggested_name));
  // No path has two meanings: no dialog could be run, which is reported as a failure, or the user
  // closed it, which is not an error.
  if (!chosen) {
    if (no_dialog_could_run(s.file_dialogs.get())) return {SaveResult::Kind::Failed, screen_text("gui-file-dialog-none"), {}};
    return {SaveResult::Kind::Cancelled, {}, {}};
  }
  std::error_code ec;
  // With an error code, a full disk or a forbidden folder comes back as a value and not as an
  // exception in the middle of a frame. A file already at the chosen path is replaced.
  fs::copy_file(*stored, *chosen, fs::copy_options::overwrite_existing, ec);
  if (ec) return {SaveResult::Kind::Failed, ec.message(), {}};
  return {SaveResult::Kind::Saved, {}, *chosen};
}

std::optional<backend::BackendCommand> render_file_row(ChatState& s, const Uuid& conversation_id,
                                                       std::int64_t message_id, const wire::FileRef& file,
                                                       Rgba text_colour) {
  std::optional<backend::BackendCommand> action;
  bool video = starts_with_video(file.mime);
  auto stored = backend::files_state().downloaded_file_path(file);
  ImGui::PushID(fmt::format("file{}{}", conversation_id.to_string(), message_id).c_str());
  // The inner group stacks name, size and state beside the icon; the outer one makes icon and text
  // a single item, so the buttons land below both.
  ImGui::BeginGroup();
  emoji_label(s, video ? "\U0001F3AC" : "\U0001F4CE", 22.0F);
  ImGui::SameLine();
  ImGui::BeginGroup();
  strong_label(file.name, text_colour);
  tinted_label(format_file_size(file.size), scaled(text_colour, 0.7F));
  if (!stored) {
    // The command is kept and not returned at once, because both groups and the id scope still
    // have to be closed.
    if (auto c = render_file_status(file, text_colour)) action.emplace(std::move(*c));
  }
  ImGui::EndGroup();
  ImGui::EndGroup();
  if (stored) {
    auto& errors = s.save_errors[conversation_id];
    if (video) {
      if (button(tr("gui-app-render-bubble-content-3"))) open_outside(s, stored->string());
      ImGui::SameLine();
    }
    if (button(tr("gui-app-render-home-menu-3"))) {
      SaveResult r = save_attachment_as(s, file.name, file);
      // The error is kept by message and drawn in later frames until a save succeeds. A cancelled
      // dialog leaves an earlier error in place.
      if (r.kind == SaveResult::Kind::Failed) {
        errors[message_id] = r.error;
      } else if (r.kind == SaveResult::Kind::Saved) {
        errors.erase(message_id);
        set_status(s, {"gui-file-saved", {{"path", r.path}}}, false);
      }
    }
    if (auto e = errors.find(message_id); e != errors.end()) {
      ImGui::SameLine();
      tinted_label(screen_text("gui-app-render-bubble-content-4", {{"e", e->second}}), Rgba{220, 90, 90, 255});
    }
  }
  ImGui::PopID();
  return action;
}

// --- voice messages ---------------------------------------------------------------------

std::optional<std::string> voice_message_duration_label(std::string_view name) {
  // The last opening bracket counts, so "note (a) (0:07).ogg" gives "0:07". The colon asked for
  // below rules out names such as "song (1).mp3".
  auto open = name.rfind('(');
  if (open == std::string_view::npos) return std::nullopt;
  auto close = name.find(')', open);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view inside = name.substr(open + 1, close - open - 1);
  if (inside.find(':') == std::string_view::npos) return std::nullopt;
  return std::string(inside);
}

Rgba voice_icon_colour(Rgba accent) {
  // A dark accent gets a white icon and a light one a nearly black icon; a luminance of exactly
  // 0.2 still counts as dark.
  return relative_luminance(accent) <= 0.2 ? Rgba{255, 255, 255, 255} : Rgba{12, 31, 28, 255};
}

float voice_progress_width(bool playing, float progress) {
  // The progress passed in can go beyond 1 while a clip's tail runs out, so it is clamped: 0.5
  // gives 85 of 170, and 1.1 the full track.
  return playing ? std::clamp(progress, 0.0F, 1.0F) * kTrackWidth : 0.0F;
}

// Draws the row from the state it is given and reports a click; starting and stopping are left to
// the caller.
bool render_voice_row(ChatState& s, Rgba accent, Rgba icon, Rgba label_colour, VoiceRowState state, float progress,
                      std::string_view file_name, std::string_view id_salt) {
  const bool playing = state == VoiceRowState::kPlaying;
  ImGui::PushID(std::string(id_salt).c_str());
  // The button comes first to sense clicks and reserve the room. The circle and its sign are then
  // painted over its rectangle, with the centre 20 in from each side.
  bool clicked = ImGui::InvisibleButton("##voice", ImVec2(40, 40));
  std::string_view hover = playing                            ? tr("gui-app-render-voice-row-1")
                           : state == VoiceRowState::kLoading ? tr("gui-app-render-voice-row-4")
                                                              : tr("gui-app-render-voice-row-2");
  describe_last_item(WidgetRole::Button, hover);
  ImVec2 min = ImGui::GetItemRectMin();
  float cx = min.x + 20, cy = min.y + 20;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->AddCircleFilled(ImVec2(cx, cy), 20.0F, im_colour(accent), 32);
  ImU32 ic = im_colour(icon);
  if (playing) {
    painter->AddRectFilled(ImVec2(cx - 6.5F, cy - 7), ImVec2(cx - 2.5F, cy + 7), ic, 1.0F);
    painter->AddRectFilled(ImVec2(cx + 2.5F, cy - 7), ImVec2(cx + 6.5F, cy + 7), ic, 1.0F);
  } else if (state == VoiceRowState::kLoading) {
    for (float dx : {-7.0F, 0.0F, 7.0F}) painter->AddCircleFilled(ImVec2(cx + dx, cy), 2.5F, ic, 12);
  } else {
    painter->AddTriangleFilled(ImVec2(cx - 4.5F, cy - 8), ImVec2(cx - 4.5F, cy + 8), ImVec2(cx + 8.5F, cy), ic);
  }
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    tooltip(std::string(hover));
  }
  ImGui::SameLine();
  ImGui::BeginGroup();
  // Moves the track down from the top edge of the round button, so that track and caption stand
  // beside it.
  ImGui::Dummy(ImVec2(0, 8));
  ImVec2 track = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(kTrackWidth, kTrackHeight));
  painter->AddRectFilled(track, ImVec2(track.x + kTrackWidth, track.y + kTrackHeight),
                         im_colour(scaled(label_colour, 0.3F)), 2.0F);
  float done = voice_progress_width(playing, progress);
  if (done > 0) {
    painter->AddRectFilled(track, ImVec2(track.x + done, track.y + kTrackHeight), im_colour(accent), 2.0F);
  }
  // A file name that holds no length gets a general caption instead.
  auto duration = voice_message_duration_label(file_name);
  ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(label_colour));
  emoji_label(s, duration ? "\U0001F3A4 " + *duration : std::string(tr("gui-app-render-voice-row-3")), kSmallTextSize);
  ImGui::PopStyleColor();
  ImGui::EndGroup();
  ImGui::PopID();
  return clicked;
}

namespace {

// Clearing both keeps at most one clip loading or playing. No command is sent to the backend: the
// answer to an abandoned request is simply no longer asked for.
void stop_voice_playback(ChatState& s) {
  s.voice_playback.reset();
  s.voice_loading.reset();
}

void voice_error(ChatState& s, std::string_view why) {
  set_status(s, {"gui-app-render-chat-52", {{"e", why}}}, true);
}

// The stored voice file of the message, or the text of why there is none (empty: nothing to
// say). Memory only: the file itself is read by the backend.
Result<wire::FileRef> stored_voice_file(const ChatState& s, const Uuid& conversation_id, std::int64_t message_id) {
  const ChatMessage* message = nullptr;
  if (auto list = s.chat_messages.find(conversation_id); list != s.chat_messages.end()) {
    for (const auto& m : list->second) {
      if (m.id == message_id) message = &m;
    }
  }
  // An empty error, for a message not in the list or a body without a file, makes the caller stop
  // silently. A file that is not stored gets a text the user sees.
  if (message == nullptr) return fail("");
  auto file = backend::displayed_file_ref(message->text);
  if (!file) return fail("");
  if (!backend::files_state().downloaded_file_path(*file)) return fail(screen_text("gui-app-start-voice-playback-1"));
  return *file;
}

void start_voice_samples(ChatState& s, const VoiceLoading& loading, const std::vector<std::int16_t>& samples,
                         std::chrono::steady_clock::time_point now) {
  auto [tx, rx] = make_channel<voice::PcmFrame>();
  // The whole clip is queued before playback starts, and the last piece may be shorter: with 960
  // samples a frame, 2000 samples would go out as 960, 960 and 80.
  for (std::size_t at = 0; at < samples.size(); at += voice::kFrameSamples) {
    std::size_t n = std::min<std::size_t>(voice::kFrameSamples, samples.size() - at);
    (void)tx.send(voice::bytes_of(std::span<const std::int16_t>(samples.data() + at, n)));
  }
  auto playing = voice::start_playback(std::move(rx));
  if (!playing) {
    voice_error(s, playing.error().text());
    return;
  }
  // The length in seconds is the sample count divided by the rate, both as floats so that
  // fractions survive: half as many samples as the rate gives 0.5. The start is the caller's time,
  // so later calls must use the same clock.
  s.voice_playback = VoicePlayback{std::make_shared<voice::AudioPlayback>(std::move(*playing)), loading.conversation_id,
                                   loading.message_id, now,
                                   static_cast<float>(samples.size()) / static_cast<float>(voice::kSampleRate)};
}

}  // namespace

void toggle_voice_playback(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conversation_id,
                           std::int64_t message_id) {
  auto is_this = [&](const auto& current) {
    return current && current->conversation_id == conversation_id && current->message_id == message_id;
  };
  // Read before the stop below, which clears what it looks at. A second press on the same message
  // therefore just stops it, while a press on another stops the first and goes on to start the new
  // one.
  const bool again = is_this(s.voice_playback) || is_this(s.voice_loading);
  stop_voice_playback(s);
  if (again) return;
  auto file = stored_voice_file(s, conversation_id, message_id);
  if (!file) {
    if (!file.error().text().empty()) voice_error(s, file.error().text());
    return;
  }
  // The growing number makes each key new, so a late answer to an abandoned request for the same
  // message is not taken for this one.
  std::string key = fmt::format("voice:{}:{}:{}", conversation_id.to_string(), message_id, ++s.voice_requests);
  // The loading state is set after a successful send; otherwise the row would wait for a clip that
  // was never requested.
  if (!commands.send(backend::command::DecodeVoice{key, *file})) return;
  s.voice_loading = VoiceLoading{conversation_id, message_id, std::move(key)};
}

std::pair<VoiceRowState, float> voice_playback_state(const ChatState& s, const Uuid& conversation_id,
                                                     std::int64_t message_id, std::chrono::steady_clock::time_point now) {
  if (const auto& l = s.voice_loading; l && l->conversation_id == conversation_id && l->message_id == message_id) {
    return {VoiceRowState::kLoading, 0.0F};
  }
  const auto& p = s.voice_playback;
  if (!p || p->conversation_id != conversation_id || p->message_id != message_id) return {VoiceRowState::kIdle, 0.0F};
  float elapsed = std::chrono::duration<float>(now - p->started).count();
  // Three seconds into a clip of twelve gives 0.25. The floor of 0.01 avoids dividing by zero for
  // an empty clip, and the result is not capped at 1.
  return {VoiceRowState::kPlaying, elapsed / std::max(p->duration, 0.01F)};
}

// Returns true while a clip is loading or playing. One call can take the decoded clip, start it
// and go on to the end check.
bool tick_voice_playback(ChatState& s, std::chrono::steady_clock::time_point now) {
  if (s.voice_loading) {
    auto clip = backend::files_state().take_voice_clip(s.voice_loading->key);
    // The backend has no answer under this key yet, so the loading state stays for the next call.
    if (!clip) return true;
    // Moved out and cleared before the start, so that a clip that fails to start leaves the row
    // idle and not loading for good.
    VoiceLoading loading = std::move(*s.voice_loading);
    s.voice_loading.reset();
    if (clip->kind == backend::VoiceClip::Kind::kReady && clip->samples) {
      start_voice_samples(s, loading, *clip->samples, now);
    } else {
      voice_error(s, clip->error);
    }
  }
  if (!s.voice_playback) return false;
  // The end is judged by the clock and not by the device: a clip of 5 seconds is dropped once more
  // than 5.3 seconds have passed.
  float elapsed = std::chrono::duration<float>(now - s.voice_playback->started).count();
  if (elapsed > s.voice_playback->duration + kPlaybackTail) {
    s.voice_playback.reset();
    return false;
  }
  return true;
}

}  // namespace ravik::gui
