#pragma once
// Messages that arrived before the commit that makes their epoch, kept per conversation in the
// key-value table until that commit is merged.
#include <chrono>
#include <cstdint>
#include <vector>

#include "core/session/session.h"

namespace ravik::session {

struct AheadMessage {
  wire::NodeMessage message;
  std::uint64_t epoch = 0;
  std::int64_t kept_at = 0;  // Unix seconds when it was first put aside
  friend bool operator==(const AheadMessage&, const AheadMessage&) = default;
};

// The kept messages in ascending id order; an unreadable value counts as none (logged).
AsyncResult<std::vector<AheadMessage>> load_ahead_messages(SessionPtr session, common::Uuid conversation_id);
// Adds the write that replaces the kept list to `batch`; an empty list clears the key.
void put_ahead_messages(store::WriteBatch& batch, common::Uuid conversation_id,
                        const std::vector<AheadMessage>& messages);
// Drops, with a log line each, the messages kept longer than the age bound and then the latest
// past the count bound. True when any was dropped.
bool bound_ahead_messages(std::vector<AheadMessage>& messages, const FetchSettings& settings,
                          std::chrono::system_clock::time_point now);

}  // namespace ravik::session
