#pragma once
// Avatar pictures of users and servers, kept for a short while so that the screens, which ask
// whenever they lack a picture, cost one request per avatar and lifetime; at most one fetch of
// one avatar runs at a time.
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/async.h"
#include "base/bytes.h"
#include "common/uuid.h"
#include "core/session/session.h"

namespace ravik::session {

// An answer younger than this (whole seconds elapsed at most 299) is served without a request,
// also the answer that there is no avatar.
inline constexpr std::chrono::seconds kAvatarCacheLifetime{300};

// Kind 0 is a user, any other value a server. The picture, or none when the node has none.
// Errors are never kept: the next call asks the node again.
AsyncResult<std::optional<Bytes>> fetch_avatar(SessionPtr session, std::uint8_t kind, common::Uuid id);

}  // namespace ravik::session
