#pragma once
// The signed-in window: the panels and dialogs drawn from the chat state.
#include "base/channel.h"
#include "gui/backend/commands.h"

namespace ravik::gui {

struct ChatState;

void render_signed_in(const Sender<backend::BackendCommand>& commands, ChatState& state);

}  // namespace ravik::gui
