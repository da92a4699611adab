#pragma once
// The screens before the chat: the sign-in form and the one-time recovery phrase.
#include <string>

#include "base/channel.h"
#include "gui/backend/commands.h"

namespace ravik::gui {

struct LoginForm;

void render_login_panel(LoginForm& form, const Sender<backend::BackendCommand>& commands);
void render_recovery_phrase_panel(const std::string& phrase, bool& phrase_saved, bool& continue_requested);
// The interface language as a choice list; a choice takes effect on the next frame.
void language_picker();

}  // namespace ravik::gui
