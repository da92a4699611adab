#pragma once
// Disconnecting another device of the account: the node forgets it, and this device removes its
// leaf from every group they share, so that it reads nothing sent from then on.
#include "base/async.h"
#include "common/uuid.h"
#include "core/session/session.h"

namespace ravik::session {

// "core-revoke-device-1" for this device itself, with nothing sent. A group whose leaf cannot be
// removed (after the commit's retries) is only logged; the device is gone from the node by then.
// Takes `mls_lock` for the group changes.
AsyncResult<void> revoke_device(SessionPtr session, common::Uuid device_id);

}  // namespace ravik::session
