#pragma once
// The contents of the "≡" menu of the home sidebar: who is signed in, the display name, sharing
// the account name, the avatar, read marks, the two key and invite actions, settings and help.
#include "base/channel.h"
#include "gui/state/chat_state.h"
#include "gui/backend/commands.h"

namespace ravik::gui {

void render_home_menu(ChatState& state, const Sender<backend::BackendCommand>& commands);
// Whether "Save" may send the display-name field: it differs from the confirmed name, and a
// first name is not blank.
bool display_name_savable(const ChatState& state);
// Sends the picture the avatar dialog handed over since the last frame, if any. Called every
// frame: the dialog answers after its menu has closed.
void send_picked_avatar(ChatState& state, const Sender<backend::BackendCommand>& commands);

}  // namespace ravik::gui
