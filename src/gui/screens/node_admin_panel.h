#pragma once
// The node administrator's panel in the settings window: the node's figures and health, the
// registration mode, node invites, the accounts and the reports on direct messages, all drawn
// from the last snapshot the backend read. The panel keeps nothing of its own and never waits:
// every change is one administration request, after which the backend reads the node again.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/channel.h"
#include "gui/state/chat_state.h"
#include "gui/backend/commands.h"

namespace ravik::backend {
struct AdminPanelData;
}

namespace ravik::gui {

// The panel while the chat state holds a snapshot; nothing otherwise.
void render_node_admin(const ChatState& state, const Sender<backend::BackendCommand>& commands);

// The panel's content for one snapshot and the invite link created last, if any.
void render_node_admin_body(const backend::AdminPanelData& data, const std::optional<std::string>& invite_link,
                            const Sender<backend::BackendCommand>& commands);

// One administration request on the command channel; whether it could be sent is not asked.
void send_admin_request(const Sender<backend::BackendCommand>& commands, std::string_view method, std::string path,
                        const std::optional<nlohmann::json>& body);

}  // namespace ravik::gui
