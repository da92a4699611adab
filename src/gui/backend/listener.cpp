#include "gui/backend/listener.h"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/timeout.h"
#include "core/net/websocket.h"
#include "core/session/history.h"
#include "core/wire/node_errors.h"

namespace ravik::backend {

namespace {

// One connection: connect (again once after a successful re-login), then read notices until the
// stream ends. Success is a clean end.
AsyncResult<void> listen_once(session::SessionPtr session, Sender<BackendWake> wake, ListenOptions options,
                              asio::any_io_executor tasks) {
  std::string api_base = session->api.base;
  const net::WsConnectLimits limits = options.connect;
  auto connect = [api_base, limits](std::string token) { return net::connect_ws(api_base, std::move(token), limits); };
  auto connecting = session::with_token_retry<net::WsStream>(session, std::move(connect));
  CO_TRY(net::WsStream stream, co_await std::move(connecting));
  std::function<void(common::Uuid)> on_notice = [session, wake, tasks](common::Uuid conversation_id) {
    (void)session->tasks.spawn(tasks, conversation_fetch_task(session, wake, conversation_id));
  };
  auto reading = net::read_ws_notices(std::move(stream), std::move(on_notice), options.silence);
  co_return co_await std::move(reading);
}

}  // namespace

asio::awaitable<void> listen(session::SessionPtr session, Sender<BackendWake> wake, ListenOptions options,
                             asio::any_io_executor tasks) {
  // An ended session cancels this task; the check keeps a listener that was never cancelled
  // (one not spawned in the session's tasks) from signing in again after the end.
  while (!session->ended()) {
    auto attempt = listen_once(session, wake, options, tasks);
    Result<void> ended = co_await std::move(attempt);
    if (ended.has_value()) {
      co_await sleep_for(options.after_clean_end);
      continue;
    }
    // The error itself is not shown: it only picks the delay, or the end.
    if (wire::is_account_key_changed(ended.error())) co_return;
    co_await sleep_for(options.after_error);
  }
}

asio::awaitable<std::optional<std::vector<session::FetchedMessage>>> fetch_conversation_batch(
    session::SessionPtr session, common::Uuid conversation_id) {
  auto listing_blocked = session::blocked_user_ids(session);
  session::UserIdSet blocked = co_await std::move(listing_blocked);
  auto guard = co_await session->mls_lock.lock();
  auto taking = session::take_stashed_messages(session, conversation_id);
  std::vector<session::FetchedMessage> batch = co_await std::move(taking);
  auto fetching = session::fetch_new_messages(session, conversation_id);
  auto fetched = co_await std::move(fetching);
  if (!fetched.has_value()) co_return std::nullopt;
  for (auto& m : *fetched) batch.push_back(std::move(m));
  session::drop_blocked_senders(*session, blocked, batch);
  co_return batch;
}

asio::awaitable<void> conversation_fetch_task(session::SessionPtr session, Sender<BackendWake> wake,
                                              common::Uuid conversation_id) {
  auto fetching = fetch_conversation_batch(session, conversation_id);
  std::optional<std::vector<session::FetchedMessage>> batch = co_await std::move(fetching);
  if (!batch || session->ended()) co_return;
  (void)wake.send(wake::FetchedMessages{conversation_id, std::move(*batch), session});
}

}  // namespace ravik::backend
