#pragma once
// The key comparison window's body and the invite link's copy row: texts the user reads out or
// copies, drawn in the monospace face and selectable with the pointer.
#include <string>
#include <string_view>

#include "gui/state/chat_state.h"

namespace ravik::gui {

// The digits cut into groups of five from the start (the last group may be shorter), joined by
// single spaces.
std::string grouped_safety_number(std::string_view number);

// A spinner while the answer is awaited, "No such user." when there is no number, else the
// grouped number with the advice under it.
void render_safety_number_popup_body(ChatState& state);

// A read-only line in the monospace face at `size` points (0: the face's own) that the pointer
// can select; described as a label with the text. Wider than `max_width` (0: no limit), it
// scrolls within that width.
void selectable_mono_label(std::string_view text, std::string_view id, float size, float max_width = 0);

// The link, selectable, and a button that copies it to the clipboard.
void render_invite_link_copy(std::string_view link);

}  // namespace ravik::gui
