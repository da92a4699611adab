#include "gui/backend/fetched.h"

#include <iostream>

namespace ravik::backend {

asio::awaitable<void> handle_fetched_messages(LoopState& /*state*/, wake::FetchedMessages batch) {
  // The messages are already stored by the fetch; what the interface is told of them is not
  // served by this version, so the batch is only noted.
  std::cerr << "[backend] пакет сообщений беседы " << batch.conversation_id.to_string() << " ("
            << batch.messages.size() << ") пока не показывается\n";
  co_return;
}

}  // namespace ravik::backend
