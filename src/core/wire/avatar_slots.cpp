/*
 * Finds, creates and removes table entries under the table's mutex; callers get shared ownership,
 * so a slot outlives its removal.
 */
#include "core/wire/avatar_slots.h"

namespace ravik::wire {

std::shared_ptr<AvatarSlot> avatar_cache_entry(AvatarSlotTable& table, AvatarOwner owner,
                                               const common::Uuid& id) {
  std::lock_guard guard(table.mutex);
  // A missing key inserts a null pointer, filled before the mutex is released.
  auto& slot = table.slots[AvatarKey{owner, id}];
  if (!slot) slot = std::make_shared<AvatarSlot>();
  return slot;
}

void avatar_cache_remove(AvatarSlotTable& table, AvatarOwner owner, const common::Uuid& id) {
  std::lock_guard guard(table.mutex);
  table.slots.erase(AvatarKey{owner, id});
}

}  // namespace ravik::wire
