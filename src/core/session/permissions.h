#pragma once
// This account's own standing in a conversation or on a server, asked of the node afresh on
// every call and tested before moderation work, so the user gets a translated refusal before
// any change is attempted. The node enforces the same rules on every change.
#include <cstdint>
#include <string>

#include "base/async.h"
#include "common/uuid.h"
#include "core/session/session.h"
#include "core/wire/server_records.h"

namespace ravik::session {

// Server permission bits as roles carry them.
inline constexpr std::uint32_t kInvitePermission = 0x01;
inline constexpr std::uint32_t kKickPermission = 0x02;
inline constexpr std::uint32_t kChannelsPermission = 0x04;
inline constexpr std::uint32_t kRolesPermission = 0x08;

// The own role text in the conversation when its rank ("owner" 2, "moderator" 1, any other
// text 0, compared byte for byte) reaches that of `required`. Not a member:
// "core-require-own-role-at-least-2"; too low: "core-require-own-role-at-least-1".
AsyncResult<std::string> require_own_role_at_least(SessionPtr session, common::Uuid conversation_id,
                                                   std::string required);

// The own authority on the server when it owns the server or holds `permission` (one bit of
// the server permission set). Not a member: "core-require-own-server-permission-2"; lacking the
// bit: "core-require-own-server-permission-1".
AsyncResult<wire::MemberAuthority> require_own_server_permission(SessionPtr session, common::Uuid server_id,
                                                                 std::uint32_t permission);

}  // namespace ravik::session
