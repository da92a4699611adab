#pragma once
// Messages of the backend's own tasks back into its loop: batches the per-conversation fetch
// decrypted, and the notices of the joined call room, tagged with the room's generation.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/uuid.h"
#include "core/session/session.h"
#include "gui/backend/events.h"

namespace ravik::backend {

namespace wake {
struct FetchedMessages {
  Uuid conversation_id;
  std::vector<session::FetchedMessage> messages;
  // The session that fetched them: a batch of a session that has ended since is dropped.
  std::weak_ptr<session::Session> session{};
};
// A conversation's fetch could not keep what it fetched (the store's disk is full or the
// profile cannot be written): the user is told, and the fetch waits and tries again.
struct StoreTrouble {
  std::string text;  // already translated
  std::weak_ptr<session::Session> session{};
};
struct RoomConnected {};
struct RoomParticipants {
  std::vector<RoomParticipantEntry> participants;
  float own_level = 0.0F;
};
struct RoomFailed {
  std::optional<std::string> text;  // already translated; none after a requested leave
};
struct RoomNotice {
  std::uint64_t generation = 0;
  Uuid conversation_id;
  std::variant<RoomConnected, RoomParticipants, RoomFailed> notice;
};
}  // namespace wake

using BackendWake = std::variant<wake::FetchedMessages, wake::RoomNotice, wake::StoreTrouble>;

}  // namespace ravik::backend
