#pragma once
// The server rail at the left edge: "Direct messages", one item per server with its unread
// badge, and the two server actions.
#include <cstdint>

#include "base/channel.h"
#include "gui/state/chat_state.h"
#include "gui/backend/commands.h"

namespace ravik::gui {

// Unread messages of the conversations that are no server channels (muted ones count nothing).
std::uint64_t direct_unread_total(const ChatState& state);
// Unread messages of a server's channels, muted channels skipped.
std::uint64_t server_unread_total(const ChatState& state, const Uuid& server_id);

void render_rail_panel(ChatState& state, const Sender<backend::BackendCommand>& commands);

}  // namespace ravik::gui
