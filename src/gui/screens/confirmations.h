#pragma once
// The two confirmations of steps that cannot be taken back: sending a picture pasted from the
// clipboard, and turning off the encryption of a conversation's calls.
#include "base/channel.h"
#include "gui/state/chat_state.h"
#include "gui/state/window.h"
#include "gui/backend/commands.h"
#include "gui/widgets/modal.h"

namespace ravik::gui {

// The preview size of a pasted picture: shrunk to fit 520 x 380, never enlarged.
std::pair<float, float> paste_preview_size(std::uint32_t width, std::uint32_t height);

// The dialog contents; each sets its flag when its button was clicked in this frame.
void render_paste_confirm_body(TextureId texture, std::uint32_t width, std::uint32_t height);
void render_paste_confirm_buttons(bool& send, bool& close);
void render_voice_mode_confirm_body();
void render_voice_mode_confirm_buttons(bool& confirm, bool& close);

// Each frame while a pasted picture waits: the dialog, and the picture sent on "Send image".
void paste_confirm_dialog(ChatState& state, WindowShell& window, const Sender<backend::BackendCommand>& commands,
                          ModalLayer& layer);
// Each frame while the call-encryption confirmation is open.
void voice_confirm_off_dialog(ChatState& state, const Sender<backend::BackendCommand>& commands, ModalLayer& layer);

}  // namespace ravik::gui
