/*
 * Answers three questions about moving history between the account's devices: whether to offer a
 * fetch, which request this device waits on, and which requests of other devices may be shown. The
 * first two start from the local key-value store, and the offer check asks the node for the device
 * list only when the local answers leave it open. Requests from the node are decoded, then
 * filtered by signature, and only then given codes, so no code is made for a request that failed
 * verification.
 */
#include "core/session/history_transfers.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/net/endpoints_history.h"
#include "core/session/servers.h"
#include "core/wire/collections.h"

namespace ravik::session {

AsyncResult<std::optional<crypto::SavedTransferCode>> pending_history_request(SessionPtr session) {
  auto reading = store::kv_get(*session->store, std::string(crypto::kHistoryTransferRequest));
  CO_TRY(std::optional<Bytes> value, co_await std::move(reading));
  if (!value || value->empty()) co_return std::optional<crypto::SavedTransferCode>();
  std::string text(value->begin(), value->end());
  // The result is held whole, error included, and returned only at the end: unwrapping it here
  // with CO_TRY could leave before both wipes.
  Result<std::optional<crypto::SavedTransferCode>> saved = crypto::read_saved_transfer_code(text);
  // Both copies hold the request's private key.
  crypto::wipe(text.data(), text.size());
  crypto::wipe(value->data(), value->size());
  co_return saved;
}

AsyncResult<bool> should_offer_history(SessionPtr session) {
  auto reading = store::kv_get(*session->store, std::string(kHistoryOffer));
  CO_TRY(std::optional<Bytes> offer, co_await std::move(reading));
  // An empty value counts as no flag, which is how the clearing below works: it stores zero bytes
  // instead of deleting the key.
  if (!offer || offer->empty()) co_return false;
  auto pending = pending_history_request(session);
  CO_TRY(std::optional<crypto::SavedTransferCode> waiting, co_await std::move(pending));
  if (waiting) co_return false;
  auto listing = list_devices(session);
  CO_TRY(std::vector<wire::MyDevice> devices, co_await std::move(listing));
  if (wire::has_other_active_device(devices, session->device_id)) co_return true;
  // No other device to fetch from: the offer is never shown again on this profile.
  auto clearing = store::kv_put(*session->store, std::string(kHistoryOffer), Bytes{});
  CO_TRYV(co_await std::move(clearing));
  co_return false;
}

AsyncResult<std::vector<wire::HistoryRequest>> verified_history_requests(SessionPtr session) {
  net::NodeApi api = session->api;
  auto call = [api](std::string token) { return net::api_get_history_transfers(api, std::move(token)); };
  auto listing = with_token_retry<std::vector<wire::RawHistoryRequest>>(session, call);
  CO_TRY(std::vector<wire::RawHistoryRequest> raw, co_await std::move(listing));
  CO_TRY(std::vector<wire::HistoryRequest> requests, wire::decode_raw_records(raw));
  Bytes identity_key;
  {
    // The shared lock covers just the copy of the key and ends with the block, before the
    // signatures are checked.
    std::shared_lock lock(session->identity_mutex);
    identity_key = session->identity.public_key();
  }
  co_return wire::keep_verified_history_requests(std::move(requests), session->device_id, identity_key,
                                                 session->username);
}

AsyncResult<std::vector<HistoryRequestWithCode>> history_requests_with_codes(SessionPtr session) {
  auto verifying = verified_history_requests(session);
  CO_TRY(std::vector<wire::HistoryRequest> requests, co_await std::move(verifying));
  std::vector<HistoryRequestWithCode> out;
  out.reserve(requests.size());
  for (wire::CodedHistoryRequest& coded : wire::add_history_codes(std::move(requests))) {
    wire::HistoryRequest& r = coded.request;
    out.push_back(HistoryRequestWithCode{r.id, r.device_id, std::move(r.device_name), std::move(coded.code)});
  }
  co_return out;
}

}  // namespace ravik::session
