// The two sides of a history transfer. The new device signs a request with the account key and
// keeps its private transfer key; the old device, once the user has compared the codes, seals
// its history document to the request's key; the new device's refreshes pick the blob up.
#include "gui/backend/history_transfer.h"

#include <iostream>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/text.h"
#include "core/net/endpoints_history.h"
#include "core/session/groups.h"
#include "core/session/history_transfers.h"
#include "core/store/store.h"
#include "core/wire/http_error.h"
#include "core/wire/node_errors.h"
#include "crypto/history_transfer.h"
#include "i18n/i18n.h"

namespace ravik::backend {

namespace {

using session::SessionPtr;

std::string formatted(std::string_view id, std::string name, std::string value) {
  return i18n::format_message(i18n::current_language(), id, {{std::move(name), std::move(value)}});
}

void emit_status(const EmitPair& out, std::string text, bool closable) {
  emit(out, event::HistoryTransferStatus{std::move(text), closable});
}

AsyncResult<void> put_kv(const SessionPtr& session, std::string_view key, Bytes value) {
  return store::kv_put(*session->store, std::string(key), std::move(value));
}

// The request and what the node handed over for it, gone together.
AsyncResult<void> clear_history_transfer(const SessionPtr& session) {
  store::WriteBatch batch;
  batch.kv_put(std::string(crypto::kHistoryTransferReceived), Bytes{});
  batch.kv_put(std::string(crypto::kHistoryTransferRequest), Bytes{});
  return store::write_batch(*session->store, std::move(batch));
}

asio::awaitable<void> emit_history_requests(const EmitPair& out, SessionPtr session) {
  auto asking = session::history_requests_with_codes(session);
  auto requests = co_await std::move(asking);
  if (requests.has_value()) emit(out, history_requests_event(std::move(*requests)));
}

}  // namespace

event::HistoryRequests history_requests_event(std::vector<session::HistoryRequestWithCode> requests) {
  event::HistoryRequests list;
  list.requests.reserve(requests.size());
  for (auto& r : requests) list.requests.push_back(HistoryRequestEntry{std::move(r.device_name), r.id, std::move(r.code)});
  return list;
}

AsyncResult<std::string> request_history_transfer(SessionPtr session) {
  CO_TRY(crypto::HistoryTransferKeys keys, crypto::new_transfer_keys());
  Bytes signature;
  {
    std::shared_lock lock(session->identity_mutex);
    signature = crypto::sign_history_request(session->identity, as_bytes(session->username),
                                             session->device_id.bytes, keys.public_key);
  }
  auto posting = session::with_token_retry<Uuid>(
      session, [session, key = keys.public_key, signature](std::string token) {
        return net::api_post_history_transfers(session->api, std::move(token), session->device_id, key, signature);
      });
  CO_TRY(Uuid request_id, co_await std::move(posting));
  std::string code = crypto::history_code(keys.public_key);
  std::string saved = crypto::write_saved_transfer_code({request_id, std::move(keys.private_key), code});
  // What an earlier request left received belongs to that one, never to this.
  store::WriteBatch batch;
  batch.kv_put(std::string(crypto::kHistoryTransferReceived), Bytes{});
  batch.kv_put(std::string(crypto::kHistoryTransferRequest), to_bytes(saved));
  crypto::wipe(saved.data(), saved.size());  // it holds the private key; the store has its own copy
  auto saving = store::write_batch(*session->store, std::move(batch));
  CO_TRYV(co_await std::move(saving));
  auto clearing = put_kv(session, session::kHistoryOffer, Bytes{});
  CO_TRYV(co_await std::move(clearing));
  co_return code;
}

AsyncResult<std::size_t> send_history(SessionPtr session, Uuid request_id) {
  auto verifying = session::verified_history_requests(session);
  CO_TRY(std::vector<wire::HistoryRequest> requests, co_await std::move(verifying));
  const wire::HistoryRequest* request = nullptr;
  for (const auto& r : requests) {
    if (r.id == request_id) request = &r;
  }
  if (request == nullptr) co_return fail(std::string(i18n::tr("core-send-history-1")));
  auto building = build_history_document(session, request->device_id);
  CO_TRY(HistoryDocumentBytes doc, co_await std::move(building));
  CO_TRY(Bytes blob, crypto::history_transfer::seal(request->hpke_pubkey, request_id.bytes, as_bytes(doc.document)));
  auto uploading = session::with_token_retry<void>(session, [session, request_id, blob](std::string token) {
    return net::api_put_history_transfer_blob(session->api, std::move(token), request_id, blob);
  });
  CO_TRYV(co_await std::move(uploading));
  co_return doc.messages;
}

asio::awaitable<HistoryOutcome> poll_history_transfer(SessionPtr session) {
  using history_outcome::Failed;
  auto reading = session::pending_history_request(session);
  auto pending = co_await std::move(reading);
  if (!pending.has_value()) co_return Failed{std::move(pending).error()};
  if (!*pending) co_return history_outcome::Nothing{};
  const crypto::SavedTransferCode& saved = **pending;

  // The node hands the sealed history over once: it is kept before anything is done with it,
  // and the request with it, until the import is done. An import that fails, or a program that
  // ends meanwhile, takes it up again at the next poll, skipping the rows already stored.
  auto reading_kept = store::kv_get(*session->store, std::string(crypto::kHistoryTransferReceived));
  auto kept = co_await std::move(reading_kept);
  if (!kept.has_value()) co_return Failed{std::move(kept).error()};
  Bytes sealed;
  if (*kept && !(*kept)->empty()) {
    sealed = std::move(**kept);
  } else {
    auto downloading = session::with_token_retry<std::optional<Bytes>>(
        session, [session, id = saved.id](std::string token) {
          return net::api_get_history_transfer_blob(session->api, std::move(token), id, session->device_id);
        });
    auto fetched = co_await std::move(downloading);
    if (!fetched.has_value()) {
      const wire::HttpError* http = wire::as_http_error(fetched.error());
      if (http == nullptr || http->status != 404) co_return Failed{std::move(fetched).error()};
      // The node forgot the request: cleared, so that the failure is shown once.
      auto clearing = put_kv(session, crypto::kHistoryTransferRequest, Bytes{});
      auto cleared = co_await std::move(clearing);
      if (!cleared.has_value()) co_return Failed{std::move(cleared).error()};
      co_return Failed{Error(std::string(i18n::tr("core-poll-history-transfer-1")))};
    }
    if (!*fetched) co_return history_outcome::Nothing{};
    sealed = std::move(**fetched);
    auto keeping = put_kv(session, crypto::kHistoryTransferReceived, sealed);
    auto stored = co_await std::move(keeping);
    if (!stored.has_value()) co_return Failed{std::move(stored).error()};
  }

  auto opened = crypto::history_transfer::open(saved.private_key, saved.id.bytes, sealed);
  if (!opened.has_value()) {
    // Bytes that never open will not open at the next poll either.
    auto dropping = clear_history_transfer(session);
    (void)co_await std::move(dropping);
    co_return Failed{std::move(opened).error()};
  }

  // The conversations the account joined elsewhere must be here before their history is.
  {
    std::lock_guard lock(session->last_membership_sync_mutex);
    session->last_membership_sync.reset();
  }
  auto welcoming = session::accept_pending_welcomes(session);
  auto welcomed = co_await std::move(welcoming);
  if (!welcomed.has_value()) {
    std::cerr << "[history] синхронизация разговоров перед переносом не удалась: "
              << common::escape_for_log(wire::error_text(welcomed.error())) << '\n';
  }

  auto importing = import_history(session, std::string(as_text(*opened)));
  auto imported = co_await std::move(importing);
  if (!imported.has_value()) co_return Failed{std::move(imported).error()};

  auto clearing = clear_history_transfer(session);
  auto cleared = co_await std::move(clearing);
  if (!cleared.has_value()) co_return Failed{std::move(cleared).error()};
  co_return history_outcome::Imported{*imported};
}

asio::awaitable<void> handle(LoopState& state, command::RequestHistoryTransfer) {
  if (!state.session) co_return;
  auto requesting = request_history_transfer(state.session);
  auto code = co_await std::move(requesting);
  if (!code.has_value()) {
    emit_status(state.emit, formatted("gui-backend-spawn-backend-15", "e", wire::error_text(code.error())), true);
    co_return;
  }
  emit_status(state.emit, formatted("gui-backend-spawn-backend-14", "code", *code), false);
}

asio::awaitable<void> handle(LoopState& state, command::DismissHistoryBanner) {
  if (!state.session) co_return;
  auto clearing = put_kv(state.session, session::kHistoryOffer, Bytes{});
  (void)co_await std::move(clearing);
}

asio::awaitable<void> handle(LoopState& state, command::SendHistory c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  auto sending = send_history(session, c.request_id);
  auto sent = co_await std::move(sending);
  if (sent.has_value()) {
    emit_status(state.emit, formatted("gui-backend-spawn-backend-16", "n", std::to_string(*sent)), false);
  } else {
    emit_status(state.emit, formatted("gui-backend-spawn-backend-17", "e", wire::error_text(sent.error())), true);
  }
  auto listing = emit_history_requests(state.emit, session);
  co_await std::move(listing);
}

}  // namespace ravik::backend
