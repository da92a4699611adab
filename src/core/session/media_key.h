#pragma once
// The key from which every participant of a conversation's encrypted call derives its media
// keys: exported from the conversation's MLS group, so it is the same on every member device
// of one epoch and changes with the epoch.
#include <cstdint>
#include <optional>

#include "base/async.h"
#include "base/result.h"
#include "common/uuid.h"
#include "core/session/session.h"
#include "crypto/primitives.h"

namespace ravik::session {

struct CallMediaKey {
  std::uint64_t epoch = 0;  // of the conversation's group
  crypto::SecretBytes key;  // 16 bytes
};

// Loads the conversation's group from the session's MLS storage and exports the media key of
// its current epoch. Reads only: the group is not changed and `mls_lock` is not taken.
Result<CallMediaKey> load_conversation_group(Session& session, const common::Uuid& conversation_id);

// None when the conversation's calls are not end-to-end encrypted; otherwise the key of the
// current epoch.
AsyncResult<std::optional<CallMediaKey>> voice_media_key(SessionPtr session, common::Uuid conversation_id);

}  // namespace ravik::session
