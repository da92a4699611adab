#pragma once
// Progress of blob uploads and downloads, the table of the transfers in flight, and the time a
// request carrying a payload may take.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/uuid.h"

namespace ravik::wire {

using common::Uuid;

// The shared progress of one blob transfer. The transfer task writes done and total, anyone may
// set cancelled; each field is read on its own without a lock, so a reader may see a done from
// after the total it read (the display only shows their ratio).
struct TransferProgress {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> cancelled{false};
  // The transfer waits for the node to answer again (it failed and is tried again).
  std::atomic<bool> waiting{false};
};

// The transfers of one signed-in session that are running now, by transfer id (the blob id of a
// download, the interface's id of an upload). An entry is the sign that its transfer runs.
class TransferTable {
 public:
  // A new entry (0, 0, not cancelled) for the id, or nullptr when the id already has one.
  std::shared_ptr<TransferProgress> register_transfer(const Uuid& id);
  // Removes the id's entry if there is one; holders of the entry keep it alive.
  void unregister_transfer(const Uuid& id);
  // The id's entry, or nullptr.
  std::shared_ptr<TransferProgress> transfer_entry(const Uuid& id) const;

 private:
  struct Less {
    bool operator()(const Uuid& a, const Uuid& b) const { return a.bytes < b.bytes; }
  };
  mutable std::mutex mutex_;
  std::map<Uuid, std::shared_ptr<TransferProgress>, Less> entries_;
};

// Free forms of the table's operations, under the names the callers use.
std::shared_ptr<TransferProgress> register_transfer(TransferTable& table, const Uuid& id);
void unregister_transfer(TransferTable& table, const Uuid& id);
std::shared_ptr<TransferProgress> transfer_entry(const TransferTable& table, const Uuid& id);

// Sets cancelled on the id's entry if there is one; the flag is never cleared.
void cancel_transfer(const TransferTable& table, const Uuid& id);

struct TransferSnapshot {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool waiting = false;
  friend bool operator==(const TransferSnapshot&, const TransferSnapshot&) = default;
};
// (done, total, waiting) of the id's entry, or none.
std::optional<TransferSnapshot> transfer_progress(const TransferTable& table, const Uuid& id);

void set_total(TransferProgress& progress, std::uint64_t bytes);
void set_done(TransferProgress& progress, std::uint64_t bytes);
bool is_cancelled(const TransferProgress& progress);
void set_waiting(TransferProgress& progress, bool waiting);

// 30 s plus one millisecond per 32 bytes of payload (32000 bytes a second on top of 30 s).
std::chrono::milliseconds transfer_timeout(std::uint64_t payload_size);

}  // namespace ravik::wire
