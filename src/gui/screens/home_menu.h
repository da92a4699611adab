#pragma once
// The contents of the "≡" menu of the home sidebar.
#include "base/channel.h"
#include "gui/app/chat_state.h"
#include "gui/backend/commands.h"

namespace ravik::gui {

void render_home_menu(ChatState& state, const Sender<backend::BackendCommand>& commands);

}  // namespace ravik::gui
