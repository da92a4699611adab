#pragma once
// The composer: the bottom panel of an open conversation. The message being answered, the
// picker when open, and the compose row (attachments, picker, message field, voice message,
// Send) or, while this conversation records, the recording bar.
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "gui/state/chat_state.h"
#include "gui/backend/commands.h"
#include "gui/backend/files_state.h"

namespace ravik::gui {

inline constexpr float kTypingNoticeSeconds = 2.0F;

// `title`: the author label of a replied message with no known author. `custom_emoji`: the
// emoji of the conversation's server (empty outside server channels).
void render_chat_input(const Uuid& conversation, const Sender<backend::BackendCommand>& commands, ChatState& state,
                       std::string_view title, const std::vector<backend::NamedId>& custom_emoji);

// The composer for the open conversation, with its title and server emoji taken from the state.
void render_composer(ChatState& state, const Sender<backend::BackendCommand>& commands, std::string_view title);

// One row for an outgoing file still being sent: progress, its name and Cancel.
void render_chat_pending_file(const backend::SentFile& file, const Sender<backend::BackendCommand>& commands);

// Sends the composer text (untrimmed) when it is not blank: true when sent.
bool send_composer_text(ChatState& state, const Sender<backend::BackendCommand>& commands, const Uuid& conversation);

// Sends the typing notice when the last one is at least two seconds old (or none was sent).
void note_typing(ChatState& state, const Sender<backend::BackendCommand>& commands, const Uuid& conversation);

// Files chosen in the dialogs since the last frame go out as photos or files.
void send_chosen_files(ChatState& state, const Sender<backend::BackendCommand>& commands);

// The reply frame's content: heading and quoted text, then the cancel button.
void render_chat_reply_preview(Rgba accent, std::string_view author, std::string_view preview,
                               std::optional<std::pair<Uuid, std::int64_t>>& reply_target);
void render_chat_reply_heading(std::string_view author, Rgba accent, std::string_view quoted);
void render_chat_cancel_reply_button(std::optional<std::pair<Uuid, std::int64_t>>& reply_target);

// The author label and preview of the replied message (empty label and "message" when it is
// not loaded).
std::pair<std::string, std::string> reply_author_and_preview(const ChatState& state, const Uuid& conversation,
                                                             std::int64_t message, std::string_view title);

}  // namespace ravik::gui
