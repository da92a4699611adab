#pragma once
// The signed-in window: every frame's bookkeeping, the dialogs and windows that are open, and the
// panels (rail, sidebar, status line, banners, the chat in the centre).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "gui/state/chat_state.h"
#include "gui/state/window.h"
#include "gui/backend/commands.h"

namespace ravik::gui {

void render_signed_in(WindowShell& window, const Sender<backend::BackendCommand>& commands, ChatState& state);

// Keeps an error status for the problem report: once per text in a row, at most 20.
void record_recent_error(ChatState& state, const DateTime& now);
// Saves the composer text of the conversation left and restores that of the one opened.
void swap_unsent_texts(ChatState& state);
// Sends dropped files to the open conversation: pictures as photos, the rest as files.
void handle_dropped_files(const std::vector<std::string>& paths, ChatState& state,
                          const Sender<backend::BackendCommand>& commands);

struct ForwardTarget {
  Uuid conversation_id;  // nil: the own notes conversation was not found
  std::string label;
};
// "Notes to Self" first, then every other conversation in list order.
std::vector<ForwardTarget> forward_targets(const ChatState& state);

// What the user may do in the server whose settings are open.
struct ServerRights {
  bool owner = false, invite = false, kick = false, channels = false, roles = false, messages = false;
  bool moderation = false;
  std::int32_t rank = 0;
};
ServerRights server_rights(const ChatState& state, const Uuid& server_id);

}  // namespace ravik::gui
