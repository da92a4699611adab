#pragma once
// A conversation's messages, sorted by id, stored once and shared with the snapshots the screens
// draw from: taking a snapshot costs no copy, and a change made while a snapshot lives copies the
// list first, so a snapshot never changes under the code that draws it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "gui/backend/events.h"

namespace ravik::gui {

class MessageStore {
 public:
  using Items = std::vector<backend::ChatMessage>;
  using Snapshot = std::shared_ptr<const Items>;

  MessageStore() : items_(std::make_shared<Items>()) {}
  MessageStore(std::initializer_list<backend::ChatMessage> init) : items_(std::make_shared<Items>(init)) {}
  explicit MessageStore(Items items) : items_(std::make_shared<Items>(std::move(items))) {}

  Items::const_iterator begin() const { return items_->begin(); }
  Items::const_iterator end() const { return items_->end(); }
  std::size_t size() const { return items_->size(); }
  bool empty() const { return items_->empty(); }
  const backend::ChatMessage& front() const { return items_->front(); }
  const backend::ChatMessage& back() const { return items_->back(); }
  const backend::ChatMessage& operator[](std::size_t i) const { return (*items_)[i]; }

  // The list as it stands now; it stays so however the store changes afterwards.
  Snapshot snapshot() const { return items_; }
  // The list to change in place; copied first while a snapshot of it lives.
  Items& edit() {
    if (items_.use_count() > 1) items_ = std::make_shared<Items>(*items_);
    stamp_ = next_stamp();
    return *items_;
  }
  // Differs from every earlier stamp of any store once the list may have changed, so what was
  // worked out from the list can be kept while the stamp holds.
  std::uint64_t stamp() const { return stamp_; }

 private:
  static std::uint64_t next_stamp() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
  }
  std::shared_ptr<Items> items_;
  std::uint64_t stamp_ = next_stamp();
};

}  // namespace ravik::gui
