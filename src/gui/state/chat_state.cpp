/*
 * Builds the chat state for a profile that has just been opened and keeps its status line,
 * language-dependent texts and unread totals right afterwards. Creation reads the profile's
 * settings files, applies the device and quality choices to the voice module, and moves the rest
 * into the new state. The status is kept both as a message and as the text shown, so
 * follow_language can redo it when the language changes. The unread functions only read the state
 * and leave muted conversations out.
 */
#include "gui/state/chat_state.h"

#include "core/voice/audio_stream.h"
#include "core/voice/opus_codec.h"
#include "core/voice/video_quality.h"
#include "common/text.h"
#include "gui/state/file_dialogs.h"
#include "gui/state/platform.h"
#include "gui/state/profiles.h"
#include "gui/state/settings_files.h"
#include "i18n/i18n.h"

namespace ravik::gui {

std::unique_ptr<ChatState> ChatState::create(std::string username, std::string profile_key, Uuid own_user_id,
                                             std::vector<ConversationEntry> conversations) {
  std::string notes_label(tr("gui-self-notes-label"));
  std::filesystem::path dir = profile_dir(profile_key);
  auto devices = read_audio_devices(dir);
  auto appearance = read_appearance(dir);
  if (devices) {
    voice::set_preferred_devices(devices->input, devices->output);
  } else {
    // The preference is held by the voice module, not by the state, so one set for an earlier
    // profile has to be cleared.
    voice::set_preferred_devices(std::nullopt, std::nullopt);
  }
  set_current_profile(profile_key);
  auto quality = read_quality(dir);
  voice::set_video_quality(quality.video);
  voice::set_voice_quality(quality.audio);

  auto s = std::make_unique<ChatState>();
  set_status(*s, {"gui-app-new-1", {{"username", username}}}, false);
  s->shown_language = i18n::current_language();
  s->own_address = username;
  // Uses of username up to here copy it; the moves come after, since a moved-from string would
  // give an empty key.
  s->display_names_by_username[username] = notes_label;
  s->username = std::move(username);
  s->profile_key = std::move(profile_key);
  s->own_user_id = own_user_id;
  s->empty_start = conversations.empty();
  s->help_open = s->empty_start;  // a new user sees how to begin at once
  s->conversation_list = std::move(conversations);
  s->palette = palette_named(appearance.palette);
  s->notify = appearance.notify;
  s->notify_text = appearance.notify_text;
  s->link_preview = appearance.link_preview;
  s->voice_encrypted_default = appearance.voice_encrypted_default;
  // With no stored choice calls start encrypted, so this is false.
  s->calls_unencrypted_default = !appearance.voice_encrypted_default.value_or(true);
  // Text that is not blank is pasted as text by the focused field; only then a picture counts.
  s->clipboard_holds_text = [] { return gui::clipboard_holds_text(*system_clipboard()); };
  s->clipboard_image = []() -> std::optional<backend::RgbaImage> { return system_clipboard()->image(); };
  s->file_dialogs = desktop_file_dialogs();
  return s;
}

void set_status(ChatState& state, KeptText text, bool error) {
  // Taken before the move below empties `text`.
  state.status_text = text.shown();
  state.status_message = std::move(text);
  state.status_is_error = error;
}

void follow_language(ChatState& state) {
  std::string_view now = i18n::current_language();
  if (state.shown_language == now) return;
  // Keeps the old language, which is needed to work out what the texts looked like before the
  // switch.
  const std::string before = std::exchange(state.shown_language, std::string(now));
  if (before.empty()) return;
  // A text that replaced the kept one since stays as it came.
  if (state.status_message) {
    // Equal only if nothing has written status_text directly since set_status; otherwise the kept
    // message is stale and is dropped, so later switches leave the text alone.
    if (state.status_text == state.status_message->shown_in(before)) {
      state.status_text = state.status_message->shown();
    } else {
      state.status_message.reset();
    }
  }
  auto own = state.display_names_by_username.find(state.username);
  // Renamed only while it is still the default label of the old language, so a different name
  // stored there survives.
  if (own != state.display_names_by_username.end() && own->second == i18n::format_plain(before, "gui-self-notes-label")) {
    own->second = tr("gui-self-notes-label");
  }
}

std::uint64_t unread_count(const ChatState& state, const Uuid& conversation) {
  // Muting hides the count without clearing it, so it shows again after unmuting.
  if (state.muted_conversations.contains(conversation)) return 0;
  auto it = state.unread_counts.find(conversation);
  return it == state.unread_counts.end() ? 0 : it->second;
}

std::uint64_t title_unread_count(const ChatState& state) {
  std::uint64_t n = 0;
  for (const auto& [id, count] : state.unread_counts) {
    if (!state.muted_conversations.contains(id)) n += count;
  }
  return n;
}

}  // namespace ravik::gui
