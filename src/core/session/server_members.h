#pragma once
// Adding a user to a server and removing (kicking or banning) a member: every public channel's
// MLS group is changed first, one commit per channel, then the node's server membership.
#include <string>

#include "base/async.h"
#include "common/uuid.h"
#include "core/net/endpoints_servers.h"
#include "core/session/session.h"

namespace ravik::session {

// Makes `username` a member of every public channel group of the server it is not yet in
// (Welcomes sent, channel memberships registered), then of the server. Takes `mls_lock`.
AsyncResult<void> add_server_member(SessionPtr session, common::Uuid server_id, std::string username);

// Removes every device of the member from the groups of the server's public channels it is in,
// drops its channel entries, then removes it from the server with `ban`. Takes `mls_lock`.
AsyncResult<void> remove_server_member_impl(SessionPtr session, common::Uuid server_id, common::Uuid user_id,
                                            net::BanChoice ban);

}  // namespace ravik::session
