/*
 * Carries out the single steps of a blob's life on the node. api_post_blobs comes first, since its
 * id forms the path of every other request here; parts follow by index, then completion, and later
 * ranged downloads and the receipt. Nothing here remembers a blob or enforces that order, so the
 * caller must keep it.
 */
#include "core/net/endpoints_blobs.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "common/address.h"
#include "core/net/check_status.h"
#include "core/net/node_calls.h"
#include "core/wire/message_records.h"
#include "i18n/i18n.h"

namespace ravik::net {

using calls::fetch_as;
using calls::with_json;
using calls::with_token;
using common::Uuid;

namespace {

// The tail is appended after the id is filled in, so callers pass only fixed text and decimal
// numbers, for instance "/parts/3".
std::string blob_path(const Uuid& blob, std::string_view tail) {
  const std::string b = blob.to_string();
  return fill_path("/blobs/{}", {b}) + std::string(tail);
}

}  // namespace

AsyncResult<Uuid> api_post_blobs(NodeApi api, std::string token, Uuid own_device_id, BlobTarget target,
                                 std::uint64_t plaintext_size) {
  nlohmann::json body = {
      {"device_id", own_device_id.to_string()},
      {"size", common::sealed_size(plaintext_size)},
  };
  // Exactly one of the two target keys is sent. The else branch relies on BlobTarget having just
  // two alternatives; a third would make std::get throw.
  if (const auto* c = std::get_if<BlobForConversation>(&target)) {
    body["conversation_id"] = c->conversation_id.to_string();
  } else {
    body["for_device_id"] = std::get<BlobForDevice>(target).device_id.to_string();
  }
  auto fetching = fetch_as(with_json(with_token(api, "POST", "/blobs", token), body).reply_limit(kRecordReplyLimit),
                           wire::read_created);
  CO_TRY(auto created, co_await std::move(fetching));
  co_return created.id;
}

AsyncResult<void> api_put_blob_part(NodeApi api, std::string token, Uuid blob_id, std::uint64_t index,
                                    Bytes sealed_chunk, std::function<void()> body_sent) {
  // Taken before the move below, after which the chunk's size can no longer be relied on.
  const std::uint64_t size = sealed_chunk.size();
  auto request = with_token(api, "PUT", blob_path(blob_id, "/parts/" + std::to_string(index)), token);
  request.raw(std::move(sealed_chunk)).upload(size);
  // An empty std::function, the default argument, is not installed, since calling one throws.
  if (body_sent) request.on_body_sent(std::move(body_sent));
  auto sending = send_unread(std::move(request));
  co_return co_await std::move(sending);
}

// Builds the same PUT as api_put_blob_part but only hands it over: sending it and checking its
// reply are left to the caller, and there is no callback for the sent body.
HttpRequest blob_part_request(const NodeApi& api, std::string_view token, const Uuid& blob_id, std::uint64_t index,
                              Bytes sealed_chunk) {
  const std::uint64_t size = sealed_chunk.size();
  auto request = with_token(api, "PUT", blob_path(blob_id, "/parts/" + std::to_string(index)), token);
  request.raw(std::move(sealed_chunk)).upload(size);
  return std::move(request).take();
}

// Takes the reply as any JSON and picks out one member: {"received_parts": 3} gives 3, meaning
// parts 0 to 2 are held and part 3 is next.
AsyncResult<std::uint64_t> blob_received_parts(NodeApi api, std::string token, Uuid blob_id) {
  auto fetching = fetch_as<nlohmann::json>(
      with_token(api, "GET", blob_path(blob_id, "/status"), token).reply_limit(kRecordReplyLimit), calls::read_any);
  CO_TRY(auto reply, co_await std::move(fetching));
  if (reply.is_object()) {
    auto it = reply.find("received_parts");
    // The parser keeps every non-negative integer unsigned; negatives and fractions are not.
    if (it != reply.end() && it->is_number_unsigned()) co_return it->get<std::uint64_t>();
  }
  // Reached when the reply is no object, lacks the member or holds something like -1 or 2.5. It is
  // an error rather than 0, which would read as no parts held.
  co_return fail(std::string(tr("core-blob-received-parts-1")));
}

AsyncResult<void> api_post_blob_complete(NodeApi api, std::string token, Uuid blob_id) {
  auto sending = send_unread(calls::bodyless_post(api, blob_path(blob_id, "/complete"), token));
  co_return co_await std::move(sending);
}

// `first` must not exceed `last`, as the length is computed unsigned. For 0 to 65535 the length is
// 65536 and at most 65537 bytes are read.
AsyncResult<Bytes> api_get_blob(NodeApi api, std::string token, Uuid blob_id, std::uint64_t first,
                                std::uint64_t last) {
  auto request = with_token(api, "GET", blob_path(blob_id, ""), token);
  request.range(first, last);
  auto sending = send_download(std::move(request));
  CO_TRY(auto reply, co_await std::move(sending));
  // The status is checked before the body is read as data; otherwise the text of an error reply
  // would be returned as blob bytes.
  auto checking = check_status(std::move(reply));
  CO_TRY(auto ok, co_await std::move(checking));
  // A node answers a range with exactly its bytes. Of a longer reply one byte more than the
  // range is kept, which the caller's length check refuses; the rest is never read.
  const std::uint64_t length = last - first + 1;
  auto reading = read_at_most(std::move(ok), static_cast<std::size_t>(length + 1));
  co_return co_await std::move(reading);
}

AsyncResult<void> api_post_blob_received(NodeApi api, std::string token, Uuid blob_id, Uuid own_device_id) {
  // Names the device that acknowledges, which the token and path alone do not state in this
  // request.
  nlohmann::json body = {{"device_id", own_device_id.to_string()}};
  auto sending = send_unread(with_json(with_token(api, "POST", blob_path(blob_id, "/received"), token), body));
  co_return co_await std::move(sending);
}

AsyncResult<void> api_delete_blob(NodeApi api, std::string token, Uuid blob_id) {
  auto sending = send_unread(with_token(api, "DELETE", blob_path(blob_id, ""), token));
  co_return co_await std::move(sending);
}

}  // namespace ravik::net
