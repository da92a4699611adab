#pragma once
// The node administrator's panel: statistics, health, registration settings, invitations,
// accounts and reports of the node, read together, and the commands of the panel.
#include <nlohmann/json.hpp>

#include "core/session/session.h"
#include "gui/backend/emit.h"
#include "gui/backend/loop.h"

namespace ravik::backend {

// The panel's six documents as the node sent them, each JSON null when its request failed.
struct AdminPanelData {
  nlohmann::json stats;
  nlohmann::json health;
  nlohmann::json settings;
  nlohmann::json invites;
  nlohmann::json users;
  nlohmann::json reports;
};

// Asks the node whether this user administers it and, when so, reads the six documents at the
// same time; AdminPanel with them, or without data for anyone else or when the node cannot say.
asio::awaitable<void> fetch_admin_panel(session::SessionPtr session, EmitPair out);

asio::awaitable<void> handle(LoopState& state, command::FetchAdminPanel c);
asio::awaitable<void> handle(LoopState& state, command::AdminAction c);

}  // namespace ravik::backend
