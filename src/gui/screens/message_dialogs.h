#pragma once
// The dialogs that act on one message: the image viewer of a photo, the report dialog and the
// forward dialog. Each is shown while its slot in the chat state is set and clears it when done.
#include <utility>

#include "base/channel.h"
#include "gui/state/chat_state.h"
#include "gui/backend/commands.h"
#include "gui/widgets/modal.h"

namespace ravik::gui {

// The scale of a w x h photo in a window of the given size: at most 85 % of its width, 80 % of
// its height and three times enlarged.
float image_viewer_scale(float w, float h, float window_w, float window_h);

// Each is shown in `layer`, above the dialogs shown in it before.
// The viewer shows the bubble's picture of the photo until its own, decoded at full size when it
// opens, is ready; that one is let go when it closes.
void image_viewer(ChatState& s, const Sender<backend::BackendCommand>& commands, ModalLayer& layer);
void forward_dialog(ChatState& s, const Sender<backend::BackendCommand>& commands, ModalLayer& layer);
void report_dialog(ChatState& s, const Sender<backend::BackendCommand>& commands, ModalLayer& layer);

}  // namespace ravik::gui
