#pragma once
// The loop's handling of a batch the per-conversation fetch delivered.
#include "gui/backend/loop.h"

namespace ravik::backend {

asio::awaitable<void> handle_fetched_messages(LoopState& state, wake::FetchedMessages batch);

}  // namespace ravik::backend
