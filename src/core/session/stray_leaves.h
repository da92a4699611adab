#pragma once
// Leaves that no longer belong in a conversation's group: a device the node no longer lists for
// its user (disconnected, or a removal that stopped half-way), or a user the node no longer lists
// as a member. The node is not trusted to keep ciphertext from them, so a member allowed to
// takes them out; until then the conversation shows who they are.
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "common/uuid.h"
#include "core/session/session.h"

namespace ravik::session {

// Users' device signature keys as the node lists them, read once per round of checks; none:
// the list could not be read, and that user's leaves are not judged.
using DeviceKeysCache = std::unordered_map<std::string, std::optional<std::vector<Bytes>>>;

// Finishes the removals of this device's that stopped half-way (unfinished_adds.h), then
// compares the group's leaves with the node's member list and each member's devices. A leaf of
// an unlisted device goes at once; a leaf of an unlisted user goes once it was found unlisted by
// the check before too (an add of another member's may be between its commit and its
// registration), unless this device holds that user's unfinished add (a retry finishes it).
// Leaves of the own account's devices may go by any member, others by a moderator. The names
// of the users whose stray leaves are still there afterwards, sorted; empty when the group does
// not load here. Failures to remove are logged. Takes `mls_lock`.
AsyncResult<std::vector<std::string>> tidy_group_leaves(SessionPtr session, common::Uuid conversation_id,
                                                        std::shared_ptr<DeviceKeysCache> devices);

}  // namespace ravik::session
