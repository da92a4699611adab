#pragma once
// Hash sets and maps keyed by UUID (compared as their 16 bytes).
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "common/uuid.h"

namespace ravik::wire {

struct UuidHash {
  std::size_t operator()(const common::Uuid& id) const noexcept {
    // Not every UUID version is random in its bytes, so the folded halves are mixed.
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    std::uint64_t x = a ^ (b * 0x9e3779b97f4a7c15ULL);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<std::size_t>(x);
  }
};

using UuidSet = std::unordered_set<common::Uuid, UuidHash>;
template <class V>
using UuidMap = std::unordered_map<common::Uuid, V, UuidHash>;

}  // namespace ravik::wire
