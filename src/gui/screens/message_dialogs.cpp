/*
 * Runs the photo viewer, the forward dialog and the report dialog as functions for every frame,
 * each driven by a slot in the chat state that names a conversation and a message. The message is
 * looked up anew each time, so no pointer into a list is kept between frames. The viewer's own
 * picture passes through stages held in the state: a decode is asked for, polled under a key, then
 * uploaded as a texture, and one release function undoes whichever stage was reached. Slots are
 * cleared after the layer has drawn the dialog, not inside its body.
 */
#include "gui/screens/message_dialogs.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <imgui.h>

#include "core/wire/file_ref.h"
#include "gui/state/file_dialogs.h"
#include "gui/state/markup.h"
#include "gui/backend/bodies.h"
#include "gui/backend/files_state.h"
#include "gui/widgets/modal.h"
#include "gui/widgets/widgets.h"
#include "gui/widgets/emoji_text.h"
#include "gui/widgets/paint.h"
#include "gui/screens/bubble_attachment.h"
#include "gui/screens/signed_in.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace {

namespace cmd = backend::command;

const ChatMessage* find_message(const ChatState& s, const Uuid& conversation, std::int64_t id) {
  auto list = s.chat_messages.find(conversation);
  if (list == s.chat_messages.end()) return nullptr;
  // Sorted by id.
  auto at = std::lower_bound(list->second.begin(), list->second.end(), id,
                             [](const ChatMessage& m, std::int64_t v) { return m.id < v; });
  // The search stops at the first id not below the wanted one: among 3, 5 and 9, looking for 6
  // stops at 9, and the comparison turns that into null. The pointer must not be kept past a
  // change of the list.
  return at != list->second.end() && at->id == id ? &*at : nullptr;
}

// Lets go of the viewer's own picture, and of its decode when that is still under way.
void release_viewer_picture(ChatState& s) {
  ChatState::ViewerPicture& v = s.viewer_picture;
  if (v.texture != 0) {
    if (s.release_texture) s.release_texture(v.texture);
    s.texture_sizes.erase(v.texture);
  }
  // The key is set from the request until the upload, so one still here means a decode that is
  // pending or came to nothing.
  if (!v.key.empty()) backend::files_state().forget_file_picture(v.key);
  v = {};
}

// The viewer's photo at full size, asked of the backend when the viewer opens on it; 0 until it
// is ready (and for good when it does not decode: the bubble's picture stays then).
TextureId viewer_picture(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conversation,
                         std::int64_t message) {
  ChatState::ViewerPicture& v = s.viewer_picture;
  const auto here = std::pair{conversation, message};
  if (v.message != here) {
    release_viewer_picture(s);
    // Only after the release, which empties the whole record: set earlier, the mark would be lost
    // and each frame would start over.
    v.message = here;
  }
  // Without a texture loader no decode is asked for, as its result could not be shown.
  if (v.texture != 0 || !s.load_texture) return v.texture;
  auto& files = backend::files_state();
  if (v.key.empty()) {
    const ChatMessage* m = find_message(s, conversation, message);
    if (m == nullptr) return 0;
    auto file = wire::parse_file_ref(backend::without_own_prefix(m->text));
    if (!file || !wire::is_image(*file)) return 0;
    v.key = "viewer:" + file->blob_id.to_string() + ":" + file->key;
    // When the command cannot be sent, the entry just begun is taken back. The key stays set, so
    // the request is not repeated while the viewer stays on this photo.
    if (files.begin_file_picture(v.key) && !commands.send(cmd::DecodePicture{v.key, *file, kPhotoSide})) {
      files.forget_file_picture(v.key);
    }
    return 0;
  }
  const std::optional<backend::FilePicture> known = files.file_picture(v.key);
  // Pending and failed look the same to the caller: 0, and the bubble's picture stays on screen.
  if (!known || known->kind != backend::FilePicture::Kind::kReady || !known->image) return 0;
  v.texture = s.load_texture("image-viewer", *known->image);
  // image_viewer reads the size from here to work out its scale. The decoded pixels are then
  // dropped, and the key is cleared last because forgetting them needs it.
  s.texture_sizes[v.texture] = {known->image->width, known->image->height};
  files.forget_file_picture(v.key);
  v.key.clear();
  return v.texture;
}

// The message a dialog is about; a message that vanished closes the dialog.
const ChatMessage* dialog_message(const ChatState& s, std::optional<std::pair<Uuid, std::int64_t>>& slot) {
  if (!slot) return nullptr;
  const ChatMessage* m = find_message(s, slot->first, slot->second);
  if (m == nullptr) slot.reset();
  return m;
}

// Copies the photo's stored file to a place the user picks; a failed copy goes to the status
// line, anything missing does nothing.
void save_viewed_photo(ChatState& s, const Uuid& conversation, std::int64_t message_id) {
  const ChatMessage* m = find_message(s, conversation, message_id);
  if (m == nullptr) return;
  auto file = wire::parse_file_ref(backend::without_own_prefix(m->text));
  if (!file || !wire::is_image(*file)) return;
  auto stored = backend::files_state().downloaded_file_path(*file);
  if (!stored) return;
  auto chosen = ask_save_path(s.file_dialogs.get(), screen_text("gui-app-render-image-viewer-2"), {{"JPEG", {"jpg"}}});
  // No path has two meanings: the user cancelled, which stays silent, or no dialog could run,
  // which the status line tells.
  if (!chosen) {
    if (no_dialog_could_run(s.file_dialogs.get())) {
      set_status(s, {"gui-file-dialog-none", {}}, true);
    }
    return;
  }
  // With an error code the copy reports a failure instead of throwing through the drawing code.
  std::error_code ec;
  std::filesystem::copy_file(*stored, *chosen, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    set_status(s, {"gui-app-render-image-viewer-3", {{"e", ec.message()}}}, true);
  } else {
    set_status(s, {"gui-file-saved", {{"path", *chosen}}}, false);
  }
}

void wrapped(std::string_view text, float width) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  label(text);
  ImGui::PopTextWrapPos();
}

}  // namespace

// The tightest of three limits wins. In a 1000 x 800 window a 2000 x 1000 photo gets min(0.425,
// 0.64, 3) and is drawn 850 x 425; a 100 x 100 one would allow 6.4 but stops at 3. Sides below 1
// count as 1, so a zero size does not divide by zero.
float image_viewer_scale(float w, float h, float window_w, float window_h) {
  return std::min({0.85F * window_w / std::max(w, 1.0F), 0.80F * window_h / std::max(h, 1.0F), 3.0F});
}

void image_viewer(ChatState& s, const Sender<backend::BackendCommand>& commands, ModalLayer& layer) {
  if (!s.image_viewer) {
    // The slot can be empty while a picture is still held; its message mark tells, and the release
    // clears the mark, so this happens once.
    if (s.viewer_picture.message) release_viewer_picture(s);
    return;
  }
  const auto [conversation, message] = *s.image_viewer;
  TextureId texture = 0;
  if (auto c = s.message_images.find(conversation); c != s.message_images.end()) {
    if (auto m = c->second.find(message); m != c->second.end()) texture = m->second;
  }
  // The photo is gone (or never loaded): nothing to show, and a viewer left open would pop up
  // unasked the next time that photo is drawn.
  if (texture == 0) {
    s.image_viewer.reset();
    release_viewer_picture(s);
    return;
  }
  if (TextureId full = viewer_picture(s, commands, conversation, message); full != 0) texture = full;
  ImVec2 screen = ImGui::GetIO().DisplaySize;
  auto size = s.texture_sizes.find(texture);
  // With no size recorded, half the window stands in; the scale then comes to 1.6 and the picture
  // fills 80 % of both sides.
  float w = size != s.texture_sizes.end() ? static_cast<float>(size->second.first) : screen.x * 0.5F;
  float h = size != s.texture_sizes.end() ? static_cast<float>(size->second.second) : screen.y * 0.5F;
  float scale = image_viewer_scale(w, h, screen.x, screen.y);
  auto out = layer.show("image_viewer", Rgba{0, 0, 0, 200}, true, [&](bool& close) {
    ImVec2 at = ImGui::GetCursorScreenPos();
    // Drawing through the draw list takes up no layout space, so an empty item reserves it and the
    // buttons land below the photo. The position is read before, as the item moves the cursor.
    ImGui::Dummy(ImVec2(w * scale, h * scale));
    ImGui::GetWindowDrawList()->AddImageRounded(im_texture(texture), at, ImVec2(at.x + w * scale, at.y + h * scale),
                                                ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, 6.0F);
    if (emoji_button(s, tr("gui-app-render-image-viewer-1"))) save_viewed_photo(s, conversation, message);
    ImGui::SameLine();
    if (button(std::string(tr("gui-app-render-history-banners-4")) + "##viewer")) close = true;
  });
  if (out.should_close) {
    s.image_viewer.reset();
    release_viewer_picture(s);
  }
}

void forward_dialog(ChatState& s, const Sender<backend::BackendCommand>& commands, ModalLayer& layer) {
  auto& dialog = s.forward_dialog;
  const ChatMessage* m = dialog_message(s, dialog.message);
  if (m == nullptr) return;
  const auto [source, message_id] = *dialog.message;
  // A view into the stored message, so the list must stay unchanged until the commands below have
  // copied the text. The own-message prefix is cut off and does not travel along.
  std::string_view text = m->text;
  bool own = text.starts_with(backend::kOwnMessagePrefix);
  if (own) text.remove_prefix(backend::kOwnMessagePrefix.size());
  // Stays empty when the author is not known, and the name too when there is none to show; the
  // message can be forwarded all the same.
  std::optional<Uuid> author;
  if (auto a = s.message_authors.find(source); a != s.message_authors.end()) {
    if (auto it = a->second.find(message_id); it != a->second.end()) author = it->second;
  }
  std::string author_name;
  if (own) {
    author_name = s.username;
  } else if (author) {
    if (auto n = s.display_names.find(*author); n != s.display_names.end()) author_name = n->second;
  }
  auto targets = forward_targets(s);
  bool send = false, cancel = false;
  layer.show("forward_dialog", std::nullopt, false, [&](bool& done) {
    heading_label(tr("gui-app-render-forward-dialog-1"));
    float row = ImGui::GetFrameHeightWithSpacing();
    // Grows with the targets up to 320 pixels and scrolls beyond: at 25 pixels a row, 8 targets
    // take 200 and 20 are held at 320.
    float height = std::min(320.0F, row * static_cast<float>(targets.size()));
    ImGui::BeginChild("forward-targets", ImVec2(320, height), false);
    for (const auto& t : targets) {
      auto at = std::find(dialog.chosen.begin(), dialog.chosen.end(), t.conversation_id);
      bool on = at != dialog.chosen.end();
      ImGui::PushID(t.conversation_id.to_string().c_str());
      if (checkbox(t.label, "target", on)) {
        // `on` already holds the new state here. Adding or erasing invalidates `at`, which is why
        // it is looked up anew for each target.
        if (on) {
          dialog.chosen.push_back(t.conversation_id);
        } else {
          dialog.chosen.erase(at);
        }
      }
      ImGui::PopID();
    }
    ImGui::EndChild();
    ImGui::BeginDisabled(dialog.chosen.empty());
    if (button(tr("gui-app-render-forward-dialog-2"))) send = true;
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (button(std::string(tr("gui-app-render-chat-33")) + "##forward")) cancel = true;
    done = send || cancel;
  });
  if (send) {
    // One command for each ticked conversation, in the order of ticking; the disabled button keeps
    // this list from being empty.
    for (const auto& target : dialog.chosen) {
      (void)commands.send(cmd::ForwardMessage{std::string(text), author_name, target, source, author});
    }
    dialog.chosen.clear();
    dialog.message.reset();
  } else if (cancel) {
    // The ticks may stay: opening the dialog from a bubble clears them.
    dialog.message.reset();
  }
}

void report_dialog(ChatState& s, const Sender<backend::BackendCommand>& commands, ModalLayer& layer) {
  const ChatMessage* m = dialog_message(s, s.report_dialog);
  if (m == nullptr) return;
  const auto [conversation, message_id] = *s.report_dialog;
  std::string preview = message_preview(backend::without_own_prefix(m->text));
  // A conversation listed in `channel_server` belongs to a server, and the dialog names another
  // recipient for it than for the rest.
  std::string to = s.channel_server.contains(conversation) ? screen_text("gui-app-render-report-dialog-1")
                                                             : screen_text("gui-app-render-report-dialog-2");
  bool close = false;
  layer.show("report_dialog", std::nullopt, false, [&](bool& done) {
    heading_label(tr("gui-app-render-report-dialog-3"));
    wrapped(screen_text("gui-app-render-report-dialog-4", {{"to", to}}), 380.0F);
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 380.0F);
    weak_label(preview);
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(0, 8));
    if (button(tr("gui-app-render-report-dialog-5"))) {
      // The recipients get the one-line preview, as the dialog showed it.
      (void)commands.send(cmd::ReportMessage{preview, conversation, message_id});
      close = true;
    }
    ImGui::SameLine();
    if (button(std::string(tr("gui-app-render-chat-33")) + "##report")) close = true;
    done = close;
  });
  // Sending and cancelling both end here, so the message is reported at most once per opening.
  if (close) s.report_dialog.reset();
}

}  // namespace ravik::gui
