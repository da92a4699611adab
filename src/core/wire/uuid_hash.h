#pragma once
// Hash sets and maps keyed by UUID (compared as their 16 bytes). The ids come from other
// members and the node, so the hash is keyed with a random key of the process: no one can
// choose ids that all fall into one bucket.
#include <array>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "common/uuid.h"

namespace ravik::wire {

using UuidHashKey = std::array<std::uint8_t, 16>;

// SipHash-2-4 of the id's 16 bytes under `key`.
std::uint64_t keyed_uuid_hash(const UuidHashKey& key, const common::Uuid& id) noexcept;
// Drawn once per process from the system's random source.
const UuidHashKey& process_uuid_hash_key();

struct UuidHash {
  std::size_t operator()(const common::Uuid& id) const noexcept {
    return static_cast<std::size_t>(keyed_uuid_hash(process_uuid_hash_key(), id));
  }
};

using UuidSet = std::unordered_set<common::Uuid, UuidHash>;
template <class V>
using UuidMap = std::unordered_map<common::Uuid, V, UuidHash>;

}  // namespace ravik::wire
