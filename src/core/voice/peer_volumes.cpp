/*
 * Keeps the chosen peer volumes as one JSON object in a single store row. Saving reads the row,
 * changes one entry and writes the whole object back, without touching the gains in use; loading
 * passes each stored value to set_peer_gain.
 */
#include "core/voice/peer_volumes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async_mutex.h"
#include "core/wire/small_replies.h"

namespace ravik::voice {
namespace {

// One save at a time: each reads, changes and writes the whole map.
AsyncMutex& save_lock() {
  static AsyncMutex m;
  return m;
}

UserMap<float> read_stored(const std::optional<Bytes>& row) {
  if (!row || row->empty()) return {};
  return wire::read_peer_volumes(as_text(*row));
}

}  // namespace

std::string write_peer_volumes(const UserMap<float>& volumes) {
  std::vector<std::pair<std::string, float>> members;
  members.reserve(volumes.size());
  for (const auto& [id, volume] : volumes) members.emplace_back(id.to_string(), volume);
  // Sorted by id text, so equal maps give the same text whatever order they iterate in.
  std::ranges::sort(members);
  std::string out = "{";
  for (const auto& [id, volume] : members) {
    if (out.size() > 1) out += ',';
    // fmt writes the shortest text that reads back to the same float.
    out += fmt::format("\"{}\":{}", id, std::isfinite(volume) ? volume : 0.0F);
  }
  out += '}';
  return out;
}

AsyncResult<void> save_peer_volume(std::shared_ptr<crypto::KvStore> store, UserId user, float volume) {
  auto guard = co_await save_lock().lock();
  auto read = store->get(kPeerVolumesKey);
  // A failed read ends the save here; going on with an empty map would wipe the other peers'
  // volumes.
  CO_TRY(auto row, co_await std::move(read));
  UserMap<float> volumes = read_stored(row);
  if (std::fabs(volume - 1.0F) < std::numeric_limits<float>::epsilon()) {
    volumes.erase(user);
  } else {
    volumes[user] = std::isnan(volume) ? 0.0F : std::clamp(volume, 0.0F, 1.0F);
  }
  auto write = store->put(kPeerVolumesKey, to_bytes(write_peer_volumes(volumes)));
  CO_TRYV(co_await std::move(write));
  co_return Result<void>{};
}

asio::awaitable<void> load_peer_volumes(std::shared_ptr<crypto::KvStore> store, std::shared_ptr<PeerGains> gains) {
  auto read = store->get(kPeerVolumesKey);
  auto row = co_await std::move(read);
  // A failed read leaves the gains as they are, and peers without an entry play at 1.0.
  if (!row) co_return;
  for (const auto& [id, volume] : read_stored(*row)) set_peer_gain(*gains, id, volume);
}

}  // namespace ravik::voice
