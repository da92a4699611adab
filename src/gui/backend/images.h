#pragma once
// The pictures the interface paints that come from the node: custom emoji and stickers of a
// server, and the avatars of users and servers, which the user can also set and remove.
#include "gui/backend/loop.h"

namespace ravik::backend {

asio::awaitable<void> handle(LoopState& state, command::FetchEmoji c);
asio::awaitable<void> handle(LoopState& state, command::FetchSticker c);
asio::awaitable<void> handle(LoopState& state, command::FetchUserAvatar c);
asio::awaitable<void> handle(LoopState& state, command::FetchServerAvatar c);
asio::awaitable<void> handle(LoopState& state, command::FetchConversationPeer c);
asio::awaitable<void> handle(LoopState& state, command::SetAvatar c);
asio::awaitable<void> handle(LoopState& state, command::RemoveAvatar c);
asio::awaitable<void> handle(LoopState& state, command::SetServerAvatar c);
asio::awaitable<void> handle(LoopState& state, command::RemoveServerAvatar c);

}  // namespace ravik::backend
