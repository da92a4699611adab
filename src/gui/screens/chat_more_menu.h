#pragma once
// The More menu of the chat header: members, the call-encryption switch, the history export and
// the conversation's notification level. Drawn inside the popup that the header's More button
// opens.
#include <optional>
#include <string>

#include "base/channel.h"
#include "gui/state/chat_state.h"
#include "gui/backend/commands.h"

namespace ravik::gui {

// The conversation's notification level word: "none", "mentions" or "all".
std::string notification_level(const ChatState& s, const Uuid& conversation);

// The menu body for the open conversation. `display_title`: the title the header shows, when
// it has one; `name`: the conversation's name.
void render_chat_more_menu(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conversation,
                           const std::optional<std::string>& display_title, const std::string& name);

}  // namespace ravik::gui
