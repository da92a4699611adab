#pragma once
// Who belongs to a conversation and what a member may do: adding and removing members (each an
// MLS commit the node must accept first), the moderator role, invites and join requests.
#include <cstdint>
#include <optional>
#include <string>

#include "base/async.h"
#include "common/uuid.h"
#include "core/session/session.h"

namespace ravik::session {

AsyncResult<void> add_member(SessionPtr session, std::string username, common::Uuid conversation_id);

// Adds every device of the user that `username` names (as typed) that is not yet in the group,
// sends the Welcomes and registers the member. An add of the user that stopped after its commit
// (unfinished_adds.h) is finished instead, with no new claim. Needs the "moderator" role. Takes
// `mls_lock`.
// Removes all the member's devices from the group in one commit, then from the node's member
// list. A user the node does not list (an add that stopped half-way) but known by name from a
// member list seen before loses its leaves all the same. Needs the "moderator" role; only the
// owner removes a moderator. Takes `mls_lock`.
AsyncResult<void> remove_member(SessionPtr session, common::Uuid conversation_id, common::Uuid user_id);

// Takes the leaves of a user that the node does not list as a member out of the group, and
// forgets the user's unfinished add; a listed member is refused (remove_member is its way).
// Needs the "moderator" role. Takes `mls_lock`.
AsyncResult<void> remove_unlisted_member(SessionPtr session, common::Uuid conversation_id, std::string username);

// The node decides who may change a role.
AsyncResult<void> set_member_role(SessionPtr session, common::Uuid conversation_id, common::Uuid user_id,
                                  std::string role);

// Both need the "moderator" role.
AsyncResult<void> decline_join_request(SessionPtr session, common::Uuid conversation_id, std::int64_t request_id);
// The new invite's id; limits left out are sent as null.
AsyncResult<common::Uuid> create_conversation_invite(SessionPtr session, common::Uuid conversation_id,
                                                     std::optional<std::string> expires_at,
                                                     std::optional<std::int32_t> max_uses);

}  // namespace ravik::session
