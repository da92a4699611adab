// Encrypted file blobs uploaded in parts.
#include "testnode/node_blobs.h"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "testnode/node_state.h"

namespace ravik::testnode {

namespace {

constexpr std::uint64_t kChunkPlain = std::uint64_t{1} << 20;
constexpr std::uint64_t kChunkSealed = kChunkPlain + 16;

// The number of sealed chunks of a blob of `size` sealed bytes, or nothing for a size that no
// sealed file has (under 16 bytes, or a last chunk of 16 bytes or less after full ones).
std::optional<std::uint64_t> sealed_chunks(std::uint64_t size) {
  if (size < 16) return std::nullopt;
  if (size < kChunkSealed) return 1;
  const std::uint64_t whole = size / kChunkSealed;
  const std::uint64_t rest = size % kChunkSealed;
  if (rest == 0) return whole;
  if (rest <= 16) return std::nullopt;
  return whole + 1;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

// Appends a part to a blob's bytes. Room for the whole blob is made when its upload begins,
// rather than growing it part by part, and the pages for each part are made in one call before
// it is copied in: the node holds every byte it is sent, and on a virtual machine faulting fresh
// memory in a page at a time costs several times the copy itself.
void append_part(Bytes& data, std::uint64_t blob_size, const std::uint8_t* bytes, std::size_t size) {
  if (data.capacity() < blob_size) data.reserve(static_cast<std::size_t>(blob_size));
  constexpr std::uintptr_t kPage = 4096;
  const auto at = reinterpret_cast<std::uintptr_t>(data.data() + data.size());
  const std::uintptr_t first = at & ~(kPage - 1);
  const std::uintptr_t end = std::min(at + size, reinterpret_cast<std::uintptr_t>(data.data() + data.capacity()));
  // Only a hint: a kernel without it (before 5.14) refuses, and the copy faults the pages in.
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
  data.insert(data.end(), bytes, bytes + size);
}

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// "bytes=a-b" or "bytes=a-" within a blob of `size` bytes (a last byte past the end is cut to
// the end); nothing for any other form or a start beyond the end.
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = parse_u64(value.substr(0, dash));
  if (!first || *first >= size) return std::nullopt;
  std::uint64_t last = size - 1;
  if (dash + 1 < value.size()) {
    auto given = parse_u64(value.substr(dash + 1));
    if (!given || *given < *first) return std::nullopt;
    last = std::min(*given, size - 1);
  }
  return ByteRange{*first, last};
}

}  // namespace

struct BlobSide {
  std::map<std::string, BlobRecord> blobs;
  std::map<std::string, std::string> creators;  // blob id to the creating account id
  std::vector<std::pair<std::string, std::string>> marks;
  std::uint64_t max_size = kDefaultMaxBlobSize;
  std::uint64_t quota = kDefaultBlobQuota;
  std::size_t trickle_piece = 0;
  std::chrono::milliseconds trickle_delay{0};
  bool ignore_ranges = false;
  std::optional<std::uint64_t> drop_upload;
  // The blob and offset of a cut that fired: resent attempts of that part are cut too, until
  // the uploader asks the blob's status.
  std::optional<std::pair<std::string, std::uint64_t>> cutting;
  std::optional<std::uint64_t> drop_download;
  bool cut_installed = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> rewind;  // after this part, keep that many
  std::optional<std::uint64_t> close_after_part;  // the next answer to this part closes its connection
  std::function<void(const std::string&, std::uint64_t)> part_hook;
  std::function<void(const std::string&, std::uint64_t, std::uint64_t)> range_hook;
};

std::shared_ptr<BlobSide> make_blob_side() { return std::make_shared<BlobSide>(); }

namespace {

// Whether the caller may read the blob: a member of its conversation, or the account of the
// device it was made for.
bool may_read(TestNode::State& state, const Caller& caller, const BlobRecord& blob) {
  if (blob.conversation_id) {
    const Conversation* c = state.conversation(*blob.conversation_id);
    return c != nullptr && c->has_member(caller.account->id);
  }
  auto it = state.devices.find(*blob.for_device_id);
  return it != state.devices.end() && it->second.account_id == caller.account->id;
}

// The devices that are to receive the blob: every live device of the conversation's members but
// the one that sent it, or the one device it was made for.
std::set<std::string> intended_devices(TestNode::State& state, const BlobRecord& blob) {
  std::set<std::string> out;
  if (blob.for_device_id) {
    out.insert(*blob.for_device_id);
    return out;
  }
  const Conversation* c = state.conversation(*blob.conversation_id);
  if (c == nullptr) return out;
  for (const auto& member : c->members) {
    auto account = state.accounts.find(member);
    if (account == state.accounts.end()) continue;
    for (const auto& d : account->second.devices) {
      auto device = state.devices.find(d);
      if (device != state.devices.end() && !device->second.revoked && d != blob.creator_device_id) out.insert(d);
    }
  }
  return out;
}

std::uint64_t usage_of(const BlobSide& side, const std::string& account_id) {
  std::uint64_t sum = 0;
  for (const auto& [id, blob] : side.blobs) {
    if (side.creators.at(id) == account_id) sum += blob.size;
  }
  return sum;
}

Reply create_blob(TestNode::State& state, BlobSide& side, const Caller& caller, const Request& req) {
  auto body = json_object(req);
  if (!body) return bad_request();
  auto device = get_uuid(*body, "device_id");
  auto size = get_u64(*body, "size");
  auto conversation = get_uuid(*body, "conversation_id");
  auto for_device = get_uuid(*body, "for_device_id");
  if (!device || !size || conversation.has_value() == for_device.has_value()) return bad_request();
  if (!state.owns_live_device(caller.account->id, *device)) return error_reply(403, "unknown_device");
  if (conversation) {
    const Conversation* c = state.conversation(*conversation);
    if (c == nullptr) return not_found();
    if (!c->has_member(caller.account->id)) return not_member();
  } else if (!state.owns_live_device(caller.account->id, *for_device)) {
    return error_reply(403, "unknown_device");
  }
  if (!sealed_chunks(*size)) return error_reply(400, "bad_size");
  if (*size > side.max_size) return error_reply(413, "file_too_large");
  if (usage_of(side, caller.account->id) + *size > side.quota) return error_reply(507, "blob_quota");
  BlobRecord blob;
  blob.id = new_uuid();
  blob.creator_device_id = *device;
  blob.conversation_id = conversation;
  blob.for_device_id = for_device;
  blob.size = *size;
  side.creators[blob.id] = caller.account->id;
  json reply = json::object();
  reply["id"] = blob.id;
  side.blobs.emplace(blob.id, std::move(blob));
  return json_reply(201, reply);
}

Reply put_part(BlobSide& side, BlobRecord& blob, std::string_view index_text, const Request& req) {
  if (blob.complete) return error_reply(409, "blob_complete");
  auto index = parse_u64(index_text);
  const std::uint64_t count = *sealed_chunks(blob.size);
  if (!index || *index >= count) return error_reply(400, "bad_part");
  // Parts come strictly in order; a part already held may be sent again.
  if (*index > blob.received_parts) return error_reply(409, "blob_part_order");
  const std::uint64_t offset = *index * kChunkSealed;
  const std::uint64_t want = *index + 1 == count ? blob.size - offset : kChunkSealed;
  if (req.body.size() != want) return error_reply(400, "bad_part_size");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(req.body.data());
  if (*index == blob.received_parts) {
    append_part(blob.data, blob.size, bytes, req.body.size());
    blob.received_parts += 1;
  } else {
    std::copy(bytes, bytes + req.body.size(), blob.data.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  if (side.rewind && side.rewind->first == *index) {
    if (side.rewind->second < blob.received_parts) {
      blob.received_parts = side.rewind->second;
      blob.data.resize(static_cast<std::size_t>(blob.received_parts * kChunkSealed));  // whole parts only
    }
    side.rewind.reset();
  }
  if (side.part_hook) side.part_hook(blob.id, *index);
  Reply reply = ok_empty();
  if (side.close_after_part == *index) {
    side.close_after_part.reset();
    reply.close = true;
  }
  return reply;
}

Reply get_range(BlobSide& side, const BlobRecord& blob, const Request& req) {
  if (!blob.complete) return error_reply(409, "blob_incomplete");
  ByteRange range{0, blob.size - 1};
  int status = 200;
  if (auto header = req.header("Range"); header && !side.ignore_ranges) {
    auto parsed = parse_range(*header, blob.size);
    if (!parsed) {
      Reply r = error_reply(416, "bad_range");
      r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(blob.size));
      return r;
    }
    range = *parsed;
    status = 206;
  }
  if (side.range_hook) side.range_hook(blob.id, range.first, range.last);
  const std::uint64_t length = range.last - range.first + 1;
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  if (status == 206) {
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                std::to_string(range.last) + "/" + std::to_string(blob.size));
  }
  std::uint64_t send = length;
  if (side.drop_download && *side.drop_download >= range.first && *side.drop_download <= range.last) {
    // The head promises the whole range; the connection ends at the chosen byte.
    send = *side.drop_download - range.first;
    side.drop_download.reset();
    r.headers.emplace_back("Content-Length", std::to_string(length));
    r.close = true;
  }
  std::string body(reinterpret_cast<const char*>(blob.data.data()) + range.first, send);
  if (side.trickle_piece > 0 && !body.empty()) {
    for (std::size_t at = 0; at < body.size(); at += side.trickle_piece) r.pieces.push_back(body.substr(at, side.trickle_piece));
    r.piece_delay = side.trickle_delay;
    if (!r.close) r.headers.emplace_back("Content-Length", std::to_string(length));
  } else {
    r.body = std::move(body);
  }
  return r;
}

Reply mark_received(TestNode::State& state, BlobSide& side, BlobRecord& blob, const Caller& caller,
                    const Request& req) {
  auto body = json_object(req);
  if (!body) return bad_request();
  auto device = get_uuid(*body, "device_id");
  if (!device) return bad_request();
  if (!state.owns_live_device(caller.account->id, *device)) return error_reply(403, "unknown_device");
  if (!blob.complete) return error_reply(409, "blob_incomplete");
  side.marks.emplace_back(blob.id, *device);
  if (std::find(blob.received_by.begin(), blob.received_by.end(), *device) == blob.received_by.end()) {
    blob.received_by.push_back(*device);
  }
  // Once every device it is meant for holds it, the node no longer keeps it.
  const auto wanted = intended_devices(state, blob);
  const bool all = !wanted.empty() && std::all_of(wanted.begin(), wanted.end(), [&](const std::string& d) {
    return std::find(blob.received_by.begin(), blob.received_by.end(), d) != blob.received_by.end();
  });
  if (all) {
    side.creators.erase(blob.id);
    side.blobs.erase(blob.id);  // `blob` ends here
  }
  return ok_empty();
}

// The connection cut of drop_upload_at, asked with each request's head before its body is read.
std::optional<std::size_t> upload_cut(TestNode::State& state, const Request& head) {
  std::lock_guard lock(state.mu);
  BlobSide& side = *state.blobs;
  if ((!side.drop_upload && !side.cutting) || head.method != "PUT" || !head.path.starts_with("/v1/")) {
    return std::nullopt;
  }
  const auto seg = split_path(std::string_view(head.path).substr(4));
  if (seg.size() != 4 || seg[0] != "blobs" || seg[2] != "parts") return std::nullopt;
  auto id = uuid_text(seg[1]);
  auto index = parse_u64(seg[3]);
  auto length = parse_u64(head.header("Content-Length").value_or(""));
  if (!id || !index || !length || !side.blobs.contains(*id)) return std::nullopt;
  if (side.cutting && side.cutting->first != *id) return std::nullopt;
  const std::uint64_t at = side.cutting ? side.cutting->second : *side.drop_upload;
  const std::uint64_t offset = *index * kChunkSealed;
  if (at < offset || at >= offset + *length) return std::nullopt;
  side.drop_upload.reset();
  side.cutting = std::make_pair(*id, at);
  return static_cast<std::size_t>(at - offset);
}

}  // namespace

std::optional<Reply> route_blobs(TestNode::State& state, const Caller& caller, const Route& route,
                                 std::vector<Push>& /*pushes*/) {
  if (route.seg.empty() || route.seg[0] != "blobs") return std::nullopt;
  BlobSide& side = *state.blobs;
  if (route.is("POST", {"blobs"})) return create_blob(state, side, caller, route.req);
  if (route.seg.size() < 2) return std::nullopt;
  auto id = uuid_text(route.seg[1]);
  if (!id) return not_found();
  auto it = side.blobs.find(*id);
  if (it == side.blobs.end()) return not_found();
  BlobRecord& blob = it->second;
  const bool creator = side.creators.at(blob.id) == caller.account->id;

  if (route.is("GET", {"blobs", "*"})) {
    if (!may_read(state, caller, blob)) return error_reply(403, "forbidden");
    return get_range(side, blob, route.req);
  }
  if (route.is("POST", {"blobs", "*", "received"})) {
    if (!may_read(state, caller, blob)) return error_reply(403, "forbidden");
    return mark_received(state, side, blob, caller, route.req);
  }
  const bool own_request = route.is("PUT", {"blobs", "*", "parts", "*"}) || route.is("GET", {"blobs", "*", "status"}) ||
                           route.is("POST", {"blobs", "*", "complete"}) || route.is("DELETE", {"blobs", "*"});
  if (!own_request) return std::nullopt;
  if (!creator) return error_reply(403, "forbidden");
  if (route.is("PUT", {"blobs", "*", "parts", "*"})) return put_part(side, blob, route.seg[3], route.req);
  if (route.is("GET", {"blobs", "*", "status"})) {
    if (side.cutting && side.cutting->first == blob.id) side.cutting.reset();
    json reply = json::object();
    reply["received_parts"] = blob.received_parts;
    return json_reply(200, reply);
  }
  if (route.is("POST", {"blobs", "*", "complete"})) {
    if (blob.received_parts != *sealed_chunks(blob.size)) return error_reply(409, "blob_incomplete");
    blob.complete = true;
    return ok_empty();
  }
  side.creators.erase(blob.id);
  side.blobs.erase(it);
  return ok_empty();
}

// ---- What the node holds ----

std::optional<BlobRecord> blob_of(const TestNode& node, std::string_view blob_id) {
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  auto id = uuid_text(blob_id);
  if (!id) return std::nullopt;
  auto it = state.blobs->blobs.find(*id);
  if (it == state.blobs->blobs.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> blob_ids(const TestNode& node) {
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  std::vector<std::string> out;
  for (const auto& [id, blob] : state.blobs->blobs) out.push_back(id);
  return out;
}

std::vector<std::pair<std::string, std::string>> blob_received_marks(const TestNode& node) {
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  return state.blobs->marks;
}

// ---- Switches ----

void set_blob_limits(TestNode& node, std::uint64_t max_sealed_size, std::uint64_t account_quota) {
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  state.blobs->max_size = max_sealed_size;
  state.blobs->quota = account_quota;
}

void set_blob_trickle(TestNode& node, std::size_t piece_bytes, std::chrono::milliseconds delay) {
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  state.blobs->trickle_piece = piece_bytes;
  state.blobs->trickle_delay = delay;
}

void ignore_blob_ranges(TestNode& node, bool ignore) {
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  state.blobs->ignore_ranges = ignore;
}

void drop_upload_at(TestNode& node, std::uint64_t offset) {
  auto& state = node.internal_state();
  bool install = false;
  {
    std::lock_guard lock(state.mu);
    state.blobs->drop_upload = offset;
    install = !std::exchange(state.blobs->cut_installed, true);
  }
  // The server outlives nothing of the state: the node destroys its server first.
  if (install) state.server->cut_bodies([&state](const Request& head) { return upload_cut(state, head); });
}

void drop_download_at(TestNode& node, std::uint64_t offset) {
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  state.blobs->drop_download = offset;
}

void close_after_blob_part(TestNode& node, std::uint64_t index) {
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  state.blobs->close_after_part = index;
}

void rewind_blob_after_part(TestNode& node, std::uint64_t after_index, std::uint64_t keep_parts) {
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  state.blobs->rewind = std::make_pair(after_index, keep_parts);
}

bool corrupt_blob(TestNode& node, std::string_view blob_id, std::uint64_t offset) {
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  auto id = uuid_text(blob_id);
  if (!id) return false;
  auto it = state.blobs->blobs.find(*id);
  if (it == state.blobs->blobs.end() || offset >= it->second.data.size()) return false;
  it->second.data[static_cast<std::size_t>(offset)] ^= 0x01;
  return true;
}

void on_blob_part_stored(TestNode& node, std::function<void(const std::string&, std::uint64_t)> hook) {
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  state.blobs->part_hook = std::move(hook);
}

void on_blob_range(TestNode& node, std::function<void(const std::string&, std::uint64_t, std::uint64_t)> hook) {
  auto& state = node.internal_state();
  std::lock_guard lock(state.mu);
  state.blobs->range_hook = std::move(hook);
}

}  // namespace ravik::testnode
