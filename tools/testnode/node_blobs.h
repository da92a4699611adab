#pragma once
// The test node's encrypted file blobs: what it holds, and the switches tests use on it. A blob
// is created for a conversation (readable by its members) or for one device of the creator's
// account, filled with parts strictly in order, completed, read by byte ranges, and dropped once
// every device it is meant for has marked it received. The node only ever sees sealed bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "testnode/test_node.h"

namespace ravik::testnode {

// The defaults: blobs up to 1 GiB sealed, 2 GiB of blobs per account.
inline constexpr std::uint64_t kDefaultMaxBlobSize = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kDefaultBlobQuota = std::uint64_t{2} << 30;

struct BlobRecord {
  std::string id;
  std::string creator_device_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> for_device_id;
  std::uint64_t size = 0;  // the sealed size announced at creation
  std::uint64_t received_parts = 0;
  bool complete = false;
  Bytes data;  // the parts received so far, back to back
  std::vector<std::string> received_by;  // device ids, in the order they marked it
};

// ---- What the node holds ----
std::optional<BlobRecord> blob_of(const TestNode& node, std::string_view blob_id);
std::vector<std::string> blob_ids(const TestNode& node);
// Every received mark accepted so far as (blob id, device id), also of blobs since dropped.
std::vector<std::pair<std::string, std::string>> blob_received_marks(const TestNode& node);

// ---- Switches ----
// Creation is refused with "file_too_large" above `max_sealed_size`, and with "blob_quota" when
// the account's blobs on the node would pass `account_quota` sealed bytes.
void set_blob_limits(TestNode& node, std::uint64_t max_sealed_size, std::uint64_t account_quota);
// Range replies are sent in pieces of `piece_bytes`, `delay` apart; 0 bytes turns it off.
void set_blob_trickle(TestNode& node, std::size_t piece_bytes, std::chrono::milliseconds delay);
// Range requests are answered with the whole blob (200), as a node that ignores the header.
void ignore_blob_ranges(TestNode& node, bool ignore);
// The next part upload whose body holds sealed byte `offset` of its blob loses its connection as
// soon as the body reached that byte: no answer, the part is not stored. An HTTP client may
// resend such a request on a fresh connection by itself; every attempt at that part is cut the
// same way until the uploader asks for the blob's status.
void drop_upload_at(TestNode& node, std::uint64_t offset);
// The next range reply that holds sealed byte `offset` sends the bytes before it under the whole
// range's length, then closes the connection.
void drop_download_at(TestNode& node, std::uint64_t offset);
// The next answer to part `index` of an upload closes its connection once it is sent, as a proxy
// that reloads or a server at its limit of requests per connection does: the parts written after
// it on that connection are not read.
void close_after_blob_part(TestNode& node, std::uint64_t index);
// After part `after_index` of the next upload is stored, the node forgets every part from
// `keep_parts` on, as a node that lost them would: the next part is then out of order.
void rewind_blob_after_part(TestNode& node, std::uint64_t after_index, std::uint64_t keep_parts);
// Flips one stored sealed byte of the blob; false when there is no such blob or byte.
bool corrupt_blob(TestNode& node, std::string_view blob_id, std::uint64_t offset);
// Called on the node's thread, with the node locked (so not calling back into it), after a part
// was stored and when a range is asked for.
void on_blob_part_stored(TestNode& node, std::function<void(const std::string& blob_id, std::uint64_t index)> hook);
void on_blob_range(TestNode& node,
                   std::function<void(const std::string& blob_id, std::uint64_t first, std::uint64_t last)> hook);

}  // namespace ravik::testnode
