/*
 * Keeps at most one call room joined in state.voice and turns the window's commands into calls on
 * its handle. Each join takes a fresh generation number, and the callback given to the room task
 * stamps it on every notice sent back over the loop's wake channel. Fetched call signals update
 * the presence marks in last_heard, which seed the next join, and those that pass the filter go to
 * the joined room. Left rooms stay in room_tasks until they close, so end_rooms can wait for them
 * too.
 */
#include "gui/backend/room.h"
#include "gui/backend/report.h"

#include <chrono>
#include <type_traits>
#include <utility>

#include "core/voice/room.h"
#include "i18n/i18n.h"

namespace ravik::backend {

namespace {

std::vector<RoomParticipantEntry> entries_of(std::vector<voice::RoomParticipant> list) {
  std::vector<RoomParticipantEntry> out;
  out.reserve(list.size());
  for (const auto& p : list) out.push_back({p.user_id, p.level, p.gain, p.active});
  return out;
}

// The room task's reports as wake messages of this join.
voice::RoomWake wake_of(Sender<BackendWake> wake, Uuid room, std::uint64_t generation) {
  // The closure owns its sender and copies both ids, because the room task calls it after
  // join_room has returned.
  return [wake = std::move(wake), room, generation](voice::RoomReport report) {
    // RoomConnected is the starting value: a report that is neither Participants nor Ended goes
    // out as a connected notice, so a new kind of report needs its own branch here.
    wake::RoomNotice notice{generation, room, wake::RoomConnected{}};
    if (auto* list = std::get_if<voice::room_report::Participants>(&report)) {
      notice.notice = wake::RoomParticipants{entries_of(std::move(list->participants)), list->own_level};
    } else if (auto* ended = std::get_if<voice::room_report::Ended>(&report)) {
      notice.notice = wake::RoomFailed{std::move(ended->error)};
    }
    (void)wake.send(std::move(notice));
  };
}

// The handle, or null when no room is recorded or the record has no handle. The pointer is
// borrowed from state.voice.room, so it must not be used after that record is reset or replaced.
voice::RoomHandle* joined(LoopState& state) {
  return state.voice.room && state.voice.room->handle ? state.voice.room->handle.get() : nullptr;
}

}  // namespace

void join_room(LoopState& state, Uuid conversation_id) {
  std::optional<JoinedRoom> previous = std::exchange(state.voice.room, std::nullopt);
  if (previous && previous->handle) voice::leave(*previous->handle);
  // Raised before the room starts, so its first notice already has the new number: after a join
  // with 4, this one sends 5, and a late notice of the old room still says 4.
  const std::uint64_t generation = ++state.voice.room_generation;
  std::vector<Uuid> initial;
  if (auto it = state.voice.last_heard.find(conversation_id); it != state.voice.last_heard.end()) {
    // Users heard from recently in this conversation, handed to the new room as its starting set;
    // without any marks the set is empty.
    initial = voice::recent_ids(it->second, std::chrono::steady_clock::now());
  }
  voice::RoomOptions options = state.context.options.room ? *state.context.options.room : voice::RoomOptions{};
  auto handle = std::make_shared<voice::RoomHandle>(voice::spawn_room(state.context.tasks, state.session,
                                                                      conversation_id, std::move(initial),
                                                                      wake_of(state.wake, conversation_id, generation),
                                                                      std::move(options)));
  // The switches are read from the old handle, so this has to come before previous is reset.
  // JoinRoom returns early for the conversation already joined, so only a direct call of join_room
  // gets here with equal ids.
  if (previous && previous->handle && previous->conversation_id == conversation_id) {
    voice::copy_room_flags(*handle, *previous->handle);
  }
  previous.reset();
  std::erase_if(state.voice.room_tasks, [](const auto& over) { return over->closed(); });
  state.voice.room_tasks.push_back(handle->task_over);
  emit(state.emit, event::RoomJoined{handle->video, nullptr, handle->camera, handle->screen, conversation_id});
  state.voice.room = JoinedRoom{conversation_id, handle->media_encrypted, handle};
}

asio::awaitable<void> end_rooms(LoopState& state) {
  if (auto* room = joined(state)) voice::leave(*room);
  state.voice.room.reset();
  // One deadline for all rooms together, not one for each: with a limit of 5 seconds, a first task
  // that takes 3 leaves 2 for the next, and once nothing is left the remaining tasks are not
  // waited for.
  const auto deadline = std::chrono::steady_clock::now() + state.context.options.room_end_limit;
  for (const auto& over : state.voice.room_tasks) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) break;
    // Nothing is ever sent: the receive ends when the task drops its sender.
    auto waiting = with_timeout(over->recv(), left);
    (void)co_await std::move(waiting);
  }
  state.voice.room_tasks.clear();
}

void take_call_signal(LoopState& state, Uuid conversation_id, const crypto::CallSignal& signal) {
  if (!state.session) return;
  const Uuid own = state.session->user_id;
  bool keep = true;
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        // This user's own signals are dropped whatever their kind, so they neither leave a
        // presence mark nor reach the room.
        if (s.from == own) {
          keep = false;
        } else if constexpr (std::is_same_v<S, crypto::CallSignal::Presence>) {
          state.voice.last_heard[conversation_id][s.from] = std::chrono::steady_clock::now();
        } else if constexpr (std::is_same_v<S, crypto::CallSignal::Leave>) {
          if (auto it = state.voice.last_heard.find(conversation_id); it != state.voice.last_heard.end()) {
            it->second.erase(s.from);
          }
        } else {
          keep = s.to == own;
        }
      },
      signal.value);
  auto* room = joined(state);
  if (keep && room && room->room_id == conversation_id) voice::deliver_signal(*room, signal);
}

asio::awaitable<void> handle(LoopState& state, command::JoinRoom c) {
  if (!state.session) co_return;
  // One device of an account in a room at a time: another one announced itself there lately.
  if (auto it = state.voice.own_device_calls.find(c.conversation_id); it != state.voice.own_device_calls.end()) {
    const auto since = std::chrono::steady_clock::now() - it->second;
    // The cast drops the fraction: a mark 19.9 seconds old counts as 19 and refuses the join, one
    // of 20 seconds lets it through.
    if (std::chrono::duration_cast<std::chrono::seconds>(since).count() <= 19) {
      emit(state.emit, error_status("gui-backend-spawn-backend-25"));
      co_return;
    }
  }
  if (state.voice.room && state.voice.room->conversation_id == c.conversation_id) co_return;
  join_room(state, c.conversation_id);
}

asio::awaitable<void> handle(LoopState& state, command::LeaveRoom) {
  // Only asks the room to leave. The record stays in state.voice.room, so JoinRoom for the same
  // conversation does nothing until the record is cleared.
  if (auto* room = joined(state)) voice::leave(*room);
  co_return;
}

asio::awaitable<void> handle(LoopState& state, command::SetMicOff c) {
  if (auto* room = joined(state)) voice::set_muted(*room, c.off);
  co_return;
}

asio::awaitable<void> handle(LoopState& state, command::SetSoundOff c) {
  if (auto* room = joined(state)) voice::set_deafened(*room, c.off);
  co_return;
}

asio::awaitable<void> handle(LoopState& state, command::SetCamera c) {
  if (auto* room = joined(state)) voice::set_camera(*room, c.on);
  co_return;
}

asio::awaitable<void> handle(LoopState& state, command::SetScreenShare c) {
  if (auto* room = joined(state)) voice::set_screen_share(*room, c.on);
  co_return;
}

asio::awaitable<void> handle(LoopState& state, command::SetPeerVolume c) {
  if (auto* room = joined(state)) voice::set_peer_volume(*room, c.user_id, c.volume);
  co_return;
}

}  // namespace ravik::backend
