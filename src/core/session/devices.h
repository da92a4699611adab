#pragma once
// Disconnecting another device of the account: the node forgets it, and this device removes its
// leaf from every group they share, so that it reads nothing sent from then on.
#include "base/async.h"
#include "common/uuid.h"
#include "core/session/session.h"

namespace ravik::session {

// "core-revoke-device-1" for this device itself, with nothing sent. The device's leaves are
// removed first, then the node deletes it. A group whose leaf cannot be removed (after the
// commit's retries) is only logged: once the node no longer lists the device, the next refresh
// removes that leaf. Takes `mls_lock` for the group changes.
AsyncResult<void> revoke_device(SessionPtr session, common::Uuid device_id);

}  // namespace ravik::session
