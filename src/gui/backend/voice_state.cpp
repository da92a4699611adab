/*
 * Reduces the times at which users were heard to one speaker list per room and emits a list when
 * it changed.
 */
#include "gui/backend/voice_state.h"

#include <algorithm>

namespace ravik::backend {

BackendVoiceState new_voice_state() { return BackendVoiceState{}; }

void publish_room_speakers(BackendVoiceState& voice, const EmitPair& out, SteadyTime now) {
  constexpr auto kHeardWithin = std::chrono::seconds(20);
  for (const auto& [room, heard] : voice.last_heard) {
    std::vector<Uuid> speakers;
    for (const auto& [user, at] : heard) {
      if (now - at <= kHeardWithin) speakers.push_back(user);
    }
    // Sorting makes lists with the same speakers compare equal, whatever order the map yields.
    std::sort(speakers.begin(), speakers.end(), [](const Uuid& a, const Uuid& b) { return a.bytes < b.bytes; });
    auto [it, fresh] = voice.published_speakers.try_emplace(room);
    // A room's first list is sent even when it is empty.
    if (!fresh && it->second == speakers) continue;
    it->second = speakers;
    emit(out, event::RoomSpeakers{room, std::move(speakers)});
  }
}

}  // namespace ravik::backend
