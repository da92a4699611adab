/*
 * Keeps a mutex-guarded map from id to a shared progress entry, through which a running transfer
 * and its observers exchange state. The transfer registers its id, writes progress into the
 * returned entry and polls the cancel flag there; others look the entry up by the same id to take
 * a snapshot or ask for a stop. The mutex guards only the map: the entry's fields are atomics,
 * used without it through a shared pointer that stays valid after the id is removed.
 */
#include "core/wire/transfer.h"

namespace ravik::wire {

std::shared_ptr<TransferProgress> TransferTable::register_transfer(const Uuid& id) {
  std::lock_guard lock(mutex_);
  // A duplicate id is refused, not replaced: a new entry would hide the running transfer's own,
  // and a cancel by id would no longer reach it.
  if (entries_.contains(id)) return nullptr;
  auto entry = std::make_shared<TransferProgress>();
  entries_.emplace(id, entry);
  return entry;
}

void TransferTable::unregister_transfer(const Uuid& id) {
  std::shared_ptr<TransferProgress> dropped;  // released after the lock, outside the table
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  dropped = std::move(it->second);
  entries_.erase(it);
}

std::shared_ptr<TransferProgress> TransferTable::transfer_entry(const Uuid& id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

std::shared_ptr<TransferProgress> register_transfer(TransferTable& table, const Uuid& id) {
  return table.register_transfer(id);
}

void unregister_transfer(TransferTable& table, const Uuid& id) { table.unregister_transfer(id); }

std::shared_ptr<TransferProgress> transfer_entry(const TransferTable& table, const Uuid& id) {
  return table.transfer_entry(id);
}

void cancel_transfer(const TransferTable& table, const Uuid& id) {
  // The lookup takes the lock; the flag is set after it is released.
  if (auto entry = table.transfer_entry(id))
    entry->cancelled.store(true, std::memory_order_relaxed);
}

std::optional<TransferSnapshot> transfer_progress(const TransferTable& table, const Uuid& id) {
  auto entry = table.transfer_entry(id);
  if (!entry) return std::nullopt;
  return TransferSnapshot{entry->done.load(std::memory_order_relaxed), entry->total.load(std::memory_order_relaxed),
                          entry->waiting.load(std::memory_order_relaxed)};
}

void set_total(TransferProgress& progress, std::uint64_t bytes) {
  progress.total.store(bytes, std::memory_order_relaxed);
}

void set_done(TransferProgress& progress, std::uint64_t bytes) {
  progress.done.store(bytes, std::memory_order_relaxed);
}

bool is_cancelled(const TransferProgress& progress) {
  return progress.cancelled.load(std::memory_order_relaxed);
}

void set_waiting(TransferProgress& progress, bool waiting) {
  progress.waiting.store(waiting, std::memory_order_relaxed);
}

// The division rounds down, so a payload under 32 bytes adds nothing. For 1 MiB it is 1048576 / 32
// = 32768, giving 62768 ms in all.
std::chrono::milliseconds transfer_timeout(std::uint64_t payload_size) {
  // At most 2^59 ms for the largest size: far inside the range of milliseconds' int64.
  return std::chrono::milliseconds(30'000) +
         std::chrono::milliseconds(static_cast<std::int64_t>(payload_size / 32));
}

}  // namespace ravik::wire
