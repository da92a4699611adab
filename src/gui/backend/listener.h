#pragma once
// The push listener of a signed-in session and the fetch it starts for every notice.
#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/channel.h"
#include "core/net/websocket.h"
#include "core/session/session.h"
#include "gui/backend/wake.h"

namespace ravik::backend {

struct ListenOptions {
  std::chrono::milliseconds silence{std::chrono::seconds(60)};
  // A connection attempt that stalls in one of its steps counts as an error.
  net::WsConnectLimits connect;
  std::chrono::milliseconds after_error{std::chrono::seconds(3)};
  std::chrono::milliseconds after_clean_end{500};
};

// Keeps the node's WebSocket open for the session, starting one conversation_fetch_task on
// `tasks` for every notice, and reconnects after errors and clean ends; returns only when the
// node says the account key changed or the session has ended. Reports nothing. Spawned in the
// session's tasks, it and its fetches are cancelled when the session ends.
asio::awaitable<void> listen(session::SessionPtr session, Sender<BackendWake> wake, ListenOptions options,
                             asio::any_io_executor tasks);

// Starts a conversation_fetch_task for each conversation.
void fetch_every_conversation(session::SessionPtr session, Sender<BackendWake> wake, asio::any_io_executor tasks,
                              const std::vector<common::Uuid>& conversations);

// The conversation's stashed messages, then its newly fetched ones, both without those of
// blocked senders. The node is asked without the MLS lock (at most a few conversations at once
// in the process); the answer is processed under it, which is released on return. The fetch's
// error when it failed; the stashed ones then wait for the next fetch.
AsyncResult<std::vector<session::FetchedMessage>> fetch_conversation_batch(session::SessionPtr session,
                                                                         common::Uuid conversation_id);

// Fetches the conversation's new messages (fetch_conversation_batch), puts the stashed ones first,
// drops those of blocked senders and sends the batch (also an empty one) on the wake channel.
// One runs per conversation: a notice that comes meanwhile makes the running one fetch once
// more. A fetch that fails for want of the node or of disk space is tried again after a growing
// wait (a store that cannot write is said once, as a StoreTrouble wake); a refusal ends it.
asio::awaitable<void> conversation_fetch_task(session::SessionPtr session, Sender<BackendWake> wake,
                                              common::Uuid conversation_id);

}  // namespace ravik::backend
