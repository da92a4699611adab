#pragma once
// Text helpers shared by the settings window's groups.
#include <string_view>

#include "gui/state/chat_state.h"
#include "gui/state/palette.h"

namespace ravik::gui::settings_parts {

// A label in the bold face.
void strong_label(std::string_view text);
// A wrapped label in the small face.
void small_label(std::string_view text);
void coloured_label(std::string_view text, Rgba colour);
// One boolean member of the profile's appearance.json.
void save_bool(const ChatState& state, std::string_view member, bool value);

}  // namespace ravik::gui::settings_parts
