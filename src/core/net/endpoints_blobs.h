#pragma once
// Encrypted file blobs on the node: creating one for a conversation or for another device of
// the account, uploading its sealed chunks as numbered parts, asking how many parts arrived,
// completing it, downloading byte ranges, acknowledging and deleting it. The upload and download
// loops with their retries belong to the callers.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "base/async.h"
#include "base/bytes.h"
#include "common/uuid.h"
#include "core/net/node_api.h"

namespace ravik::net {

// Whom a new blob is for: a conversation, or another device of the account.
struct BlobForConversation {
  common::Uuid conversation_id;
};
struct BlobForDevice {
  common::Uuid device_id;
};
using BlobTarget = std::variant<BlobForConversation, BlobForDevice>;

// A blob for `plaintext_size` bytes; the node is told its sealed size. The new blob's id.
AsyncResult<common::Uuid> api_post_blobs(NodeApi api, std::string token, common::Uuid own_device_id,
                                         BlobTarget target, std::uint64_t plaintext_size);
// Part `index` (from 0) is sealed chunk `index`, sent as raw bytes. `body_sent`, when given, is
// told on the HTTP client's thread once the part's bytes are all on their way.
AsyncResult<void> api_put_blob_part(NodeApi api, std::string token, common::Uuid blob_id, std::uint64_t index,
                                    Bytes sealed_chunk, std::function<void()> body_sent = {});
// The same part's request, for a connection that carries several parts back to back.
HttpRequest blob_part_request(const NodeApi& api, std::string_view token, const common::Uuid& blob_id,
                              std::uint64_t index, Bytes sealed_chunk);
// The number of parts the node holds, which is also the index of the next part to send.
AsyncResult<std::uint64_t> blob_received_parts(NodeApi api, std::string token, common::Uuid blob_id);
AsyncResult<void> api_post_blob_complete(NodeApi api, std::string token, common::Uuid blob_id);
// The bytes `first` to `last` (inclusive) of the blob, a download. The length is not checked
// here, but a longer reply is cut one byte past the range's length.
AsyncResult<Bytes> api_get_blob(NodeApi api, std::string token, common::Uuid blob_id, std::uint64_t first,
                                std::uint64_t last);
AsyncResult<void> api_post_blob_received(NodeApi api, std::string token, common::Uuid blob_id,
                                         common::Uuid own_device_id);
AsyncResult<void> api_delete_blob(NodeApi api, std::string token, common::Uuid blob_id);

}  // namespace ravik::net
