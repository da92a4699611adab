#pragma once
// The call commands that ask the node: the call encryption of a conversation and the default of a
// server's new channels, and the member list of a conversation; and the restart of a joined room
// whose conversation changed its call encryption.
#include "gui/backend/loop.h"

namespace ravik::backend {

// Joins the room of `conversation_id` again when it is the joined one and its call mode is known
// and differs from `encrypted`; a room that has not learned its mode yet is left alone.
void restart_room_for_mode(LoopState& state, Uuid conversation_id, bool encrypted);

asio::awaitable<void> handle(LoopState& state, command::SetCallEncryption c);
asio::awaitable<void> handle(LoopState& state, command::SetServerVoiceDefault c);
asio::awaitable<void> handle(LoopState& state, command::FetchConversationMembers c);

}  // namespace ravik::backend
