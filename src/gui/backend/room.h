#pragma once
// The backend's side of call rooms: joining (which replaces any joined room and raises the
// generation that tags the room's notices) and the commands that steer the joined room.
#include "crypto/signaling.h"
#include "gui/backend/loop.h"

namespace ravik::backend {

// Leaves the joined room, if any, and starts the room of `conversation_id` with a new
// generation; a rejoin of the same conversation keeps the microphone and sound switches.
void join_room(LoopState& state, Uuid conversation_id);

// A call signal fetched in `conversation_id` from another user: Presence and Leave keep the
// room's presence marks, an Invite or Answer counts only when addressed to this user, and what
// counts goes on to the joined room when it is that conversation's.
void take_call_signal(LoopState& state, Uuid conversation_id, const crypto::CallSignal& signal);

// Leaves the joined room and waits, up to the loop's room end limit, until every room task has
// closed its connections: the media stack's threads wake those tasks on the loop's executor,
// which may only go after that.
asio::awaitable<void> end_rooms(LoopState& state);

asio::awaitable<void> handle(LoopState& state, command::JoinRoom c);
asio::awaitable<void> handle(LoopState& state, command::LeaveRoom c);
asio::awaitable<void> handle(LoopState& state, command::SetMicOff c);
asio::awaitable<void> handle(LoopState& state, command::SetSoundOff c);
asio::awaitable<void> handle(LoopState& state, command::SetCamera c);
asio::awaitable<void> handle(LoopState& state, command::SetScreenShare c);
asio::awaitable<void> handle(LoopState& state, command::SetPeerVolume c);

}  // namespace ravik::backend
