#pragma once
// Adding a user to a server and removing (kicking or banning) a member, one commit per public
// channel. An add asks the node first and a removal tells it last, so that no refusal of the
// node leaves a device in a channel's group that does not belong there.
#include <string>

#include "base/async.h"
#include "common/uuid.h"
#include "core/net/endpoints_servers.h"
#include "core/session/session.h"

namespace ravik::session {

// Makes the user that `username` names (as typed) a member of the server, then of every public
// channel group it is not yet in (Welcomes sent, channel memberships registered). The first
// channel's key packages are claimed before the node is asked, so a user without devices is not
// registered; the node's refusal (a banned user) comes before any commit. A channel whose add stopped
// half-way is finished without a new claim. Takes `mls_lock`.
AsyncResult<void> add_server_member(SessionPtr session, common::Uuid server_id, std::string username);

// Removes every device of the member from the groups of the server's public channels it is in
// (also where an add stopped before the channel listed it), drops its channel entries, then removes it from the server with `ban`. Takes `mls_lock`.
AsyncResult<void> remove_server_member_impl(SessionPtr session, common::Uuid server_id, common::Uuid user_id,
                                            net::BanChoice ban);

}  // namespace ravik::session
