#pragma once
// Per-avatar slots that keep two fetches of one picture from both going to the node: the
// second waits on the slot's lock and then finds the first one's result.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/async_mutex.h"
#include "base/bytes.h"
#include "common/uuid.h"
#include "core/wire/uuid_hash.h"

namespace ravik::wire {

enum class AvatarOwner : std::uint8_t { User = 0, Server = 1 };

struct AvatarKey {
  AvatarOwner owner = AvatarOwner::User;
  common::Uuid id;
  friend bool operator==(const AvatarKey&, const AvatarKey&) = default;
};

struct AvatarKeyHash {
  std::size_t operator()(const AvatarKey& k) const noexcept {
    return UuidHash{}(k.id) ^ (static_cast<std::size_t>(k.owner) * 0x9e3779b97f4a7c15ULL);
  }
};

struct AvatarSlot {
  // One fetch of this avatar at a time.
  AsyncMutex lock;
  // The last fetch's answer: the picture, or none when the owner has no picture. Empty until
  // a fetch finished. Read and written only while holding `lock`.
  std::optional<std::optional<Bytes>> result;
};

// Owned by the signed-in session; its mutex is held only for one lookup, insertion or removal.
struct AvatarSlotTable {
  std::mutex mutex;
  std::unordered_map<AvatarKey, std::shared_ptr<AvatarSlot>, AvatarKeyHash> slots;
};

// The slot of the key, created empty when missing.
std::shared_ptr<AvatarSlot> avatar_cache_entry(AvatarSlotTable& table, AvatarOwner owner,
                                               const common::Uuid& id);
// Drops the key's slot; holders of the slot keep it until they let it go.
void avatar_cache_remove(AvatarSlotTable& table, AvatarOwner owner, const common::Uuid& id);

}  // namespace ravik::wire
