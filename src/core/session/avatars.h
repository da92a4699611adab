#pragma once
// Avatar pictures of users and servers, kept in the session's avatar slots so that the screens,
// which ask whenever they lack a picture, cost one request per avatar until its slot is dropped
// (when the avatar changes); at most one fetch of one avatar runs at a time.
#include <cstdint>
#include <optional>

#include "base/async.h"
#include "base/bytes.h"
#include "common/uuid.h"
#include "core/session/session.h"

namespace ravik::session {

// Kind 0 is a user, any other value a server. The picture, or none when the node has none.
// The answer that there is no avatar is kept as well; errors are never kept: the next call asks
// the node again.
AsyncResult<std::optional<Bytes>> fetch_avatar(SessionPtr session, std::uint8_t kind, common::Uuid id);

}  // namespace ravik::session
