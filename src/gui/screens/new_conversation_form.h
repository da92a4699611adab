#pragma once
// The new conversation form of the home sidebar: a friend's exact name (or several, separated by
// commas, for a group) with a live check that such a user exists, the call mode, the way to one's
// own notes, and a field that opens any pasted link, id or name.
#include <chrono>

#include "base/channel.h"
#include "gui/state/chat_state.h"
#include "gui/backend/commands.h"

namespace ravik::gui {

using SteadyTime = std::chrono::steady_clock::time_point;

// The existence check waits this long after the last change of the name.
inline constexpr std::chrono::nanoseconds kUserCheckPause{450'000'000};

enum class NameStatus : std::uint8_t { Undecided, Exists, Missing };
// What the backend last said about the trimmed name in the field.
NameStatus name_status(const ChatState& state);
// The call mode a new conversation gets unless the user changes it: the saved default, else the
// node's.
bool calls_encrypted_by_default(const ChatState& state);

// The form itself, drawn into the space available; `now` decides the existence check's pause.
void render_new_conversation_form(ChatState& state, const Sender<backend::BackendCommand>& commands, SteadyTime now);
// The form in its rounded frame, as the sidebar shows it while the form is open.
void render_new_conversation_frame(ChatState& state, const Sender<backend::BackendCommand>& commands, SteadyTime now);

}  // namespace ravik::gui
