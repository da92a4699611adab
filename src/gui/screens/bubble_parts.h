#pragma once
// The pieces of a message bubble around and instead of its text: the quote of the message it
// answers, the link preview card, the reaction chips, the file attachment row with its download
// status and saving, and the voice-message row with its playback. Drawn by the bubble every
// frame on the interface thread; what the user asks for comes back as a return value.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.h"
#include "common/link_preview.h"
#include "core/wire/file_ref.h"
#include "gui/state/chat_state.h"
#include "gui/backend/commands.h"
#include "gui/backend/files_state.h"

namespace ravik::gui {

// The key of a message's preview picture among the message pictures.
inline std::int64_t preview_picture_key(std::int64_t message_id) { return -message_id - (std::int64_t{1} << 62); }

// A picture of someone else's bytes, decoded by the backend off the interface thread: asked for
// once under `key`; its pixels, once ready, become the texture of that name and leave FilesState;
// a failure stays there and is never asked for again.
struct AskedPicture {
  enum class Kind : std::uint8_t { kWaiting, kReady, kFailed };
  Kind kind = Kind::kWaiting;
  TextureId texture = 0;  // kReady only
};
using PictureSource = std::variant<wire::FileRef, Bytes>;
// A ready picture's texture is put in the conversation's message pictures under `slot`. It is
// decoded to fit `max_side` square and, when `max_width` is not 0, no wider than that.
AskedPicture asked_picture(ChatState& s, const Sender<backend::BackendCommand>& commands, const std::string& key,
                           const std::function<std::optional<PictureSource>()>& source, std::uint32_t max_side,
                           std::string_view texture_name, const Uuid& conversation_id, std::int64_t slot,
                           std::uint32_t max_width = 0);
// Notes that the message picture is drawn in this frame.
void mark_picture_drawn(ChatState& s, TextureId texture);
// Releases the message picture textures of the conversation, all of them when `conversation_id`
// is none.
void release_message_pictures(ChatState& s, const std::optional<Uuid>& conversation_id);

// The quote block; true when clicked this frame (the bubble then jumps to the quoted message).
bool render_reply_quote(std::string_view author, std::string_view quoted, bool own, const ThemePalette& palette);

// The size a preview picture of w x h is drawn at in a card whose contents are `width` wide:
// at most 180 high and `width` wide, never enlarged.
std::pair<float, float> preview_picture_size(float w, float h, float width);
// The card of a link preview; its picture is decoded once, off the interface thread, into the
// message pictures. A click opens the link in the browser.
void render_link_preview(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conversation_id, std::int64_t message_id,
                         const common::Preview& preview, Rgba text_colour, float max_width);

struct ReactionChip {
  std::string emoji;
  std::size_t count = 0;
  bool mine = false;
  friend bool operator==(const ReactionChip&, const ReactionChip&) = default;
};
// The chips of a message's reactions: only the quick reactions, in their fixed order, and only
// those someone chose.
std::vector<ReactionChip> reaction_chips(const std::map<std::string, UuidSet>* reactions, const Uuid& own_user_id);
// The chip colour by whose message it is and whether the user chose it: a chip the user did not
// choose takes colour 10 in an own bubble and 11 in another's (palette.h).
Rgba reaction_chip_colour(const ThemePalette& palette, bool own_message, bool mine);
// The row of chips; the emoji of the chip clicked this frame (the last one when several).
std::optional<std::string> render_reaction_row(ChatState& s, const std::map<std::string, UuidSet>* reactions,
                                               bool own, std::string_view id_salt);

// A byte count for people: B, KB and MB with one decimal, a point as separator.
std::string format_file_size(std::uint64_t bytes);
// Why a file that is not on this computer cannot be saved.
std::string file_missing_text(const std::optional<backend::FileStatus>& status);
// The status line of an attachment that is not on disk; a DownloadFile command when Retry was
// clicked.
std::optional<backend::BackendCommand> render_file_status(const wire::FileRef& file, Rgba colour);

struct SaveResult {
  enum class Kind : std::uint8_t { Saved, Cancelled, Failed };
  Kind kind = Kind::Cancelled;
  std::string error;  // Failed only
  std::string path;   // Saved only: where the copy went
};
// Asks where to put a received attachment and copies it there; explains a file that is not
// on this computer. The dialog holds the frame until the user answers.
SaveResult save_attachment_as(ChatState& s, std::string_view suggested_name, const wire::FileRef& file);

// The file attachment row: icon, name, size, status, and Open (videos) and Save once stored.
std::optional<backend::BackendCommand> render_file_row(ChatState& s, const Uuid& conversation_id,
                                                       std::int64_t message_id, const wire::FileRef& file,
                                                       Rgba text_colour);

// The length that the voice message's file name carries: the inside of its last "(...)" group
// when that holds a colon.
std::optional<std::string> voice_message_duration_label(std::string_view file_name);
// The icon colour on a voice button of someone else's message: by contrast with the accent.
Rgba voice_icon_colour(Rgba accent);
// How far the progress bar of a voice row reaches (0 to 170 points).
float voice_progress_width(bool playing, float progress);
// What a voice row shows of its message.
enum class VoiceRowState : std::uint8_t { kIdle, kLoading, kPlaying };
// The voice row: a round play, wait or pause button, the track and the length; true when the
// button was clicked (the list then toggles the playback).
bool render_voice_row(ChatState& s, Rgba accent, Rgba icon, Rgba label_colour, VoiceRowState state, float progress,
                      std::string_view file_name, std::string_view id_salt);

// Playback of voice messages through the audio layer. Toggling a message that plays (or is
// being made ready) stops it; any other stops what plays and, when its file is on this
// computer, asks the backend to read and decode it: it plays once a later frame has its samples.
void toggle_voice_playback(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conversation_id,
                           std::int64_t message_id);
// What the row of that message shows, and how far it has played (0 to 1).
std::pair<VoiceRowState, float> voice_playback_state(const ChatState& s, const Uuid& conversation_id,
                                                     std::int64_t message_id, std::chrono::steady_clock::time_point now);
// Starts the clip whose samples the backend has handed over, or says why it cannot play; ends a
// playback whose clip is over (its length and 0.3 s). True while one is being made ready or
// plays.
bool tick_voice_playback(ChatState& s, std::chrono::steady_clock::time_point now);

}  // namespace ravik::gui
