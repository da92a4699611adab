#pragma once
// The loop's bookkeeping of call rooms: who was heard in which room, the speaker lists last
// published, when this client began joining each room, and the joined room with its generation.
// Only the loop's task touches it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "gui/backend/emit.h"
#include "gui/backend/events.h"

namespace ravik::voice {
struct RoomHandle;
}  // namespace ravik::voice

namespace ravik::backend {

using SteadyTime = std::chrono::steady_clock::time_point;

// What the loop needs of the joined room: its conversation and its call mode as the room task
// learns it (0 not yet known, 1 encrypted, 2 unencrypted).
struct JoinedRoom {
  Uuid conversation_id;
  std::shared_ptr<std::atomic<std::uint8_t>> call_mode = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::shared_ptr<voice::RoomHandle> handle;  // the running room; dropping it closes its control channel
};

struct BackendVoiceState {
  UuidMap<UuidMap<SteadyTime>> last_heard;
  UuidMap<std::vector<Uuid>> published_speakers;
  UuidMap<SteadyTime> join_times;
  // When another device of the own account last announced itself in each conversation's call.
  UuidMap<SteadyTime> own_device_calls;
  std::optional<JoinedRoom> room;
  std::uint64_t room_generation = 0;
  // Of each room task started and not yet seen over (a left room still closes its connections).
  std::vector<std::shared_ptr<Receiver<std::monostate>>> room_tasks;
};

BackendVoiceState new_voice_state();

// For each room with presence marks, the participants heard within the last 20 s, sorted; sent
// as RoomSpeakers when that list differs from the one last sent for the room.
void publish_room_speakers(BackendVoiceState& voice, const EmitPair& emit, SteadyTime now);

}  // namespace ravik::backend
