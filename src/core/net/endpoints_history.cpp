/*
 * Carries one sealed history between two devices through the node. The new device posts its public
 * key and signature and keeps the returned id; the other device finds the request in the pending
 * list and puts the blob under that id. The new device then reads the same blob path, again if
 * need be, until the answer is no longer 202. The request and the list are JSON, but the blob
 * travels as raw bytes in both directions.
 */
#include "core/net/endpoints_history.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/net/check_status.h"
#include "core/net/node_calls.h"
#include "core/wire/b64.h"
#include "core/wire/small_replies.h"

namespace ravik::net {

using calls::fetch_as;
using calls::with_json;
using calls::with_token;
using common::Uuid;

namespace {

// Upload and download both take their path from here, so they meet at the same request id.
std::string blob_path(const Uuid& request) {
  const std::string r = request.to_string();
  return fill_path("/history_transfers/{}/blob", {r});
}

}  // namespace

AsyncResult<Uuid> api_post_history_transfers(NodeApi api, std::string token, Uuid device_id, Bytes hpke_pubkey,
                                             Bytes signature) {
  nlohmann::json body = {
      {"device_id", device_id.to_string()},
      {"hpke_pubkey", wire::to_b64(hpke_pubkey)},
      {"signature", wire::to_b64(signature)},
  };
  auto fetching =
      fetch_as(with_json(with_token(api, "POST", "/history_transfers", token), body).reply_limit(kRecordReplyLimit),
               wire::read_history_transfer_resp);
  CO_TRY(auto reply, co_await std::move(fetching));
  co_return reply.id;
}

AsyncResult<std::vector<wire::RawHistoryRequest>> api_get_history_transfers(NodeApi api, std::string token) {
  auto fetching = fetch_as(with_token(api, "GET", "/history_transfers", token).reply_limit(kListReplyLimit),
                           wire::read_raw_history_requests);
  co_return co_await std::move(fetching);
}

AsyncResult<void> api_put_history_transfer_blob(NodeApi api, std::string token, Uuid request_id, Bytes blob) {
  // The size has to be taken before the blob is moved into the request, since its length cannot be
  // relied on after the move.
  const std::uint64_t size = blob.size();
  auto request = with_token(api, "PUT", blob_path(request_id), token);
  request.raw(std::move(blob)).upload(size);
  auto sending = send_unread(std::move(request));
  co_return co_await std::move(sending);
}

AsyncResult<std::optional<Bytes>> api_get_history_transfer_blob(NodeApi api, std::string token, Uuid request_id,
                                                                Uuid device_id) {
  const std::string device = device_id.to_string();
  auto request = with_token(api, "GET", with_query(blob_path(request_id), {{"device_id", device}}), token);
  // The limit is 256 << 20, or 268435456 bytes, set in place of the limits used for records and
  // lists.
  request.reply_limit(kHistoryBlobLimit);
  auto sending = send_download(std::move(request));
  CO_TRY(auto reply, co_await std::move(sending));
  // 202: accepted, but nothing has been uploaded yet; the body means nothing.
  if (reply.head().status == 202) {
    // 202 is itself a success code, so it is caught ahead of the status check and the read;
    // otherwise its body could be returned as a sealed history.
    reply.abandon();
    co_return std::optional<Bytes>();
  }
  auto checking = check_status(std::move(reply));
  CO_TRY(auto ok, co_await std::move(checking));
  auto reading = read_all(std::move(ok));
  CO_TRY(auto blob, co_await std::move(reading));
  co_return std::optional<Bytes>(std::move(blob));
}

}  // namespace ravik::net
