#include "gui/backend/listener.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/timeout.h"
#include "core/net/websocket.h"
#include "core/session/history.h"
#include "core/wire/http_error.h"
#include "core/wire/node_errors.h"
#include "gui/backend/files_state.h"
#include "i18n/i18n.h"

namespace ravik::backend {

void fetch_every_conversation(session::SessionPtr session, Sender<BackendWake> wake, asio::any_io_executor tasks,
                              const std::vector<common::Uuid>& conversations) {
  for (const common::Uuid& id : conversations) (void)session->tasks.spawn(tasks, conversation_fetch_task(session, wake, id));
}

namespace {

// The notices sent while no connection was open are lost: once one is open, every conversation
// is fetched.
asio::awaitable<void> catch_up(session::SessionPtr session, Sender<BackendWake> wake, asio::any_io_executor tasks) {
  auto listing = session::local_conversations(session);
  auto rows = co_await std::move(listing);
  if (!rows.has_value()) co_return;
  std::vector<common::Uuid> ids;
  for (const auto& row : *rows) ids.push_back(row.id);
  fetch_every_conversation(session, wake, tasks, ids);
}

// One connection: connect (again once after a successful re-login), then read notices until the
// stream ends. Success is a clean end.
AsyncResult<void> listen_once(session::SessionPtr session, Sender<BackendWake> wake, ListenOptions options,
                              asio::any_io_executor tasks) {
  std::string api_base = session->api.base;
  const net::WsConnectLimits limits = options.connect;
  auto connect = [api_base, limits](std::string token) { return net::connect_ws(api_base, std::move(token), limits); };
  auto connecting = session::with_token_retry<net::WsStream>(session, std::move(connect));
  CO_TRY(net::WsStream stream, co_await std::move(connecting));
  auto catching_up = catch_up(session, wake, tasks);
  co_await std::move(catching_up);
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

namespace {

// Conversations whose node answer is awaited at once: enough that the round trips of a catch-up
// overlap the processing of the batches before them, and few enough that one of hundreds of
// conversations does not open hundreds of requests.
constexpr int kFetchesAtOnce = 4;

AsyncSemaphore& fetch_permits() {
  static AsyncSemaphore permits(kFetchesAtOnce);
  return permits;
}

// A permit taken, given back however the task ends (a session's end destroys its tasks).
class FetchPermit {
 public:
  explicit FetchPermit(AsyncSemaphore& permits) : permits_(permits) {}
  FetchPermit(const FetchPermit&) = delete;
  FetchPermit& operator=(const FetchPermit&) = delete;
  ~FetchPermit() { permits_.release(); }

 private:
  AsyncSemaphore& permits_;
};

AsyncResult<session::NewMessages> get_with_permit(session::SessionPtr session, common::Uuid conversation_id) {
  AsyncSemaphore& permits = fetch_permits();
  auto acquiring = permits.acquire();
  co_await std::move(acquiring);
  FetchPermit permit(permits);
  auto getting = session::get_new_messages(session, conversation_id);
  co_return co_await std::move(getting);
}

}  // namespace

AsyncResult<std::vector<session::FetchedMessage>> fetch_conversation_batch(session::SessionPtr session,
                                                                         common::Uuid conversation_id) {
  auto listing_blocked = session::blocked_user_ids(session);
  session::UserIdSet blocked = co_await std::move(listing_blocked);
  // The node is asked without the MLS lock, so that other conversations' batches are processed
  // meanwhile; the processing itself goes one batch at a time under the lock.
  auto getting = get_with_permit(session, conversation_id);
  Result<session::NewMessages> got = co_await std::move(getting);
  // A failure leaves the stashed messages where they are, for the next fetch that succeeds.
  if (!got.has_value()) co_return std::unexpected(std::move(got).error());
  auto guard = co_await session->mls_lock.lock();
  auto taking = session::take_stashed_messages(session, conversation_id);
  std::vector<session::FetchedMessage> batch = co_await std::move(taking);
  auto processing = session::process_new_messages(session, conversation_id, std::move(*got));
  auto fetched = co_await std::move(processing);
  if (!fetched.has_value()) {
    // They were shown nowhere yet: they wait for the next fetch that succeeds.
    if (!batch.empty()) {
      auto stashing = session::stash_messages(session, conversation_id, std::move(batch));
      co_await std::move(stashing);
    }
    co_return std::unexpected(std::move(fetched).error());
  }
  for (auto& m : *fetched) batch.push_back(std::move(m));
  session::drop_blocked_senders(*session, blocked, batch);
  co_return batch;
}

namespace {

// True when this task is to fetch; false when one runs already, which is then told to fetch
// once more when it is done.
bool begin_fetch(session::Session& session, const common::Uuid& conversation_id) {
  std::lock_guard lock(session.fetch_retries_mutex);
  auto [it, fresh] = session.fetches_running.try_emplace(conversation_id, false);
  if (!fresh) it->second = true;
  return fresh;
}

// True when a notice came during the fetch just done (another fetch is due); else the task ends.
bool fetch_again(session::Session& session, const common::Uuid& conversation_id) {
  std::lock_guard lock(session.fetch_retries_mutex);
  auto it = session.fetches_running.find(conversation_id);
  if (it == session.fetches_running.end()) return false;
  if (it->second) {
    it->second = false;
    return true;
  }
  session.fetches_running.erase(it);
  return false;
}

void end_fetch(session::Session& session, const common::Uuid& conversation_id) {
  std::lock_guard lock(session.fetch_retries_mutex);
  session.fetches_running.erase(conversation_id);
}

bool store_failed(const Error& error) { return error.is<store::FailedWrite>() || error.is<store::sql::SqlError>(); }

// A fetch that failed for want of the node or of disk space is tried again; a refusal (the
// conversation gone, this account no longer in it) is left to the periodic refresh.
bool fetch_worth_retrying(const Error& error) {
  if (store_failed(error)) return true;
  const wire::HttpError* http = error.find<wire::HttpError>();
  if (http == nullptr) return error.is<net::TransportError>();
  return http->status >= 500 || http->status == 408 || http->status == 429;
}

}  // namespace

asio::awaitable<void> conversation_fetch_task(session::SessionPtr session, Sender<BackendWake> wake,
                                              common::Uuid conversation_id) {
  if (!begin_fetch(*session, conversation_id)) co_return;
  const session::FetchSettings& settings = session->fetch_settings;
  std::chrono::milliseconds wait = settings.fetch_retry_first;
  bool told = false;
  for (;;) {
    auto fetching = fetch_conversation_batch(session, conversation_id);
    Result<std::vector<session::FetchedMessage>> batch = co_await std::move(fetching);
    if (session->ended()) co_return;
    if (batch.has_value()) {
      (void)wake.send(wake::FetchedMessages{conversation_id, std::move(*batch), session});
      wait = settings.fetch_retry_first;
      told = false;
      if (!fetch_again(*session, conversation_id)) co_return;
      continue;
    }
    if (!fetch_worth_retrying(batch.error())) {
      end_fetch(*session, conversation_id);
      co_return;
    }
    const bool store = store_failed(batch.error());
    if (store && !told) {
      // Said once per run of failures, not at every retry.
      told = true;
      (void)wake.send(wake::StoreTrouble{i18n::format_message(i18n::current_language(), "gui-store-write-failed",
                                                              {{"e", batch.error().text()}}),
                                         session});
    }
    co_await sleep_for(store ? settings.fetch_retry_longest : wait);
    wait = std::min(wait * 2, settings.fetch_retry_longest);
  }
}

}  // namespace ravik::backend
