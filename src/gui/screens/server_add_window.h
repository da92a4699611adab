#pragma once
// The two small floating windows of the signed-in screen: creating or joining a server, and the
// four steps of how to start talking to a friend.
#include "base/channel.h"
#include "gui/state/chat_state.h"
#include "gui/backend/commands.h"

namespace ravik::gui {

// The contents of the server add window; true when a request was sent and the window should close.
// The fields keep their text until their own request is sent.
bool render_server_add_window_body(ServerAddFields& fields, const Sender<backend::BackendCommand>& commands);
// The window itself, shown while `server_add_open`.
void render_server_add_window(ChatState& state, const Sender<backend::BackendCommand>& commands);

void render_help_window_body();
// Shown while `help_open`; its close button clears the flag.
void render_help_window(ChatState& state);

}  // namespace ravik::gui
