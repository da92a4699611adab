#pragma once
// Changes to servers that this account makes from the server settings: creating a server or a
// channel (the channel's MLS group is made here, with the server's members already in it, before
// the node hears of it), slow mode, invites, bans, join requests, roles, leaving, deleting and
// handing over a server; and the sidebar's lists of categories, emoji and stickers.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async.h"
#include "common/uuid.h"
#include "core/session/session.h"
#include "core/wire/server_records.h"
#include "core/wire/uuid_hash.h"

namespace ravik::session {

// The new server's and its first channel's ids; the channel is named "general" when no name is
// given. Takes `mls_lock`.
AsyncResult<std::pair<common::Uuid, common::Uuid>> create_server(SessionPtr session, std::string name,
                                                                std::optional<std::string> first_channel);
// Needs the channels permission. A public channel's group holds every other member's devices
// from the start. Takes `mls_lock`.
AsyncResult<common::Uuid> create_channel(SessionPtr session, common::Uuid server_id, std::string name,
                                         bool is_private, bool voice_encrypted);
// The node decides who may.
AsyncResult<void> set_slow_mode(SessionPtr session, common::Uuid server_id, common::Uuid channel_id,
                                std::int32_t seconds);

AsyncResult<std::vector<wire::Category>> server_categories(SessionPtr session, common::Uuid server_id);
// Channel id to category id, for the channels that have one.
AsyncResult<wire::UuidMap<common::Uuid>> channel_categories(SessionPtr session, common::Uuid server_id);
AsyncResult<std::vector<wire::ServerEmoji>> server_emojis(SessionPtr session, common::Uuid server_id);
AsyncResult<std::vector<wire::ServerEmoji>> server_stickers(SessionPtr session, common::Uuid server_id);

// The node decides who may lift a ban or revoke a link.
AsyncResult<void> unban_server_member(SessionPtr session, common::Uuid server_id, common::Uuid user_id);
AsyncResult<void> revoke_server_invite(SessionPtr session, common::Uuid invite_id);
// Both need the invite permission.
AsyncResult<common::Uuid> create_server_invite(SessionPtr session, common::Uuid server_id,
                                               std::optional<std::string> expires_at,
                                               std::optional<std::int32_t> max_uses);
AsyncResult<void> decline_server_join_request(SessionPtr session, common::Uuid server_id, std::int64_t request_id);

// After the node agreed, the stored messages of every channel the server listed before are
// deleted; conversation rows and MLS groups stay for the membership sync to put in order.
AsyncResult<void> leave_server(SessionPtr session, common::Uuid server_id);
AsyncResult<void> delete_server(SessionPtr session, common::Uuid server_id);
// The node decides who may.
AsyncResult<void> transfer_server_ownership(SessionPtr session, common::Uuid server_id, common::Uuid user_id);

// Need the roles permission. Creating a role, and assigning one, below the own rank only (an
// owner is bound by no rank); nobody assigns the owner a role.
AsyncResult<common::Uuid> create_server_role(SessionPtr session, common::Uuid server_id, std::string name,
                                             std::int32_t permissions, std::int32_t rank);
AsyncResult<void> delete_server_role(SessionPtr session, common::Uuid server_id, common::Uuid role_id);
AsyncResult<void> set_server_member_role(SessionPtr session, common::Uuid server_id, common::Uuid user_id,
                                         common::Uuid role_id);

}  // namespace ravik::session
