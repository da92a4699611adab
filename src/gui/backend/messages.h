#pragma once
// The handlers of the commands that start conversations and put text-like content into them.
#include <string>
#include <string_view>
#include <vector>

#include "core/session/history.h"
#include "gui/backend/loop.h"

namespace ravik::backend {

asio::awaitable<void> handle(LoopState& state, command::StartConversation c);
asio::awaitable<void> handle(LoopState& state, command::SendText c);
asio::awaitable<void> handle(LoopState& state, command::ForwardMessage c);
asio::awaitable<void> handle(LoopState& state, command::React c);
asio::awaitable<void> handle(LoopState& state, command::EditMessage c);
asio::awaitable<void> handle(LoopState& state, command::DeleteMessage c);
asio::awaitable<void> handle(LoopState& state, command::Refresh c);
asio::awaitable<void> handle(LoopState& state, command::ResendMessage c);
asio::awaitable<void> handle(LoopState& state, command::DropQueuedMessage c);

// The messages left queued by an earlier run, shown as being sent and posted again in order.
asio::awaitable<void> resume_queued_messages(LoopState& state, session::SessionPtr session);

// The local conversation list as the interface gets it.
std::vector<ConversationEntry> conversation_entries(const std::vector<session::LocalConversation>& rows);

}  // namespace ravik::backend
