#pragma once
// Admission of this device to the media server of a conversation's voice room: a media token,
// the TURN configuration and (for encrypted calls) the media key, then the SFU connection with
// an offer posted to the server's join address and its answer applied.
#include <chrono>
#include <optional>

#include "base/async.h"
#include "base/timeout.h"
#include "common/uuid.h"
#include "core/rtc/sfu.h"
#include "core/session/session.h"

namespace ravik::session {

struct MediaJoinOptions {
  rtc::SfuOptions sfu;
  Duration gathering_limit = std::chrono::seconds(5);
};

// None when the node has no media server (the room then runs as a mesh).
AsyncResult<std::optional<rtc::SfuConnection>> media_join(SessionPtr session, common::Uuid room_id,
                                                          MediaJoinOptions options = {});

}  // namespace ravik::session
