#pragma once
// A conversation's messages, sorted by id, stored once and shared with the snapshots the screens
// draw from: taking a snapshot costs no copy, and a change made while a snapshot lives copies the
// list first, so a snapshot never changes under the code that draws it.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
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
  // The list to change in place; copied first while a snapshot of it lives. Any row may change.
  Items& edit() { return edit_from(0); }
  // The same for a change that leaves every row before `from` as it is (rows may still be added
  // or taken away after it), so what was worked out for those rows can be kept.
  Items& edit_from(std::size_t from) {
    if (items_.use_count() > 1) items_ = std::make_shared<Items>(*items_);
    stamp_ = next_stamp();
    changes_.emplace_back(stamp_, from);
    if (changes_.size() > kChangesKept) changes_.erase(changes_.begin());
    return *items_;
  }
  // Adds messages by id; one whose id the list holds takes the place of the one held. Only the
  // rows from the first one added or replaced on count as changed.
  void merge(Items add) {
    auto by_id = [](const backend::ChatMessage& a, const backend::ChatMessage& b) { return a.id < b.id; };
    std::size_t from = items_->size();
    for (const auto& m : add) {
      auto at = std::lower_bound(items_->begin(), items_->end(), m, by_id);
      from = std::min(from, static_cast<std::size_t>(at - items_->begin()));
    }
    Items& list = edit_from(from);
    const auto held = static_cast<std::ptrdiff_t>(list.size());
    for (auto& m : add) {
      auto end = list.begin() + held;
      auto at = std::lower_bound(list.begin(), end, m, by_id);
      if (at != end && at->id == m.id) {
        *at = std::move(m);
      } else {
        list.push_back(std::move(m));
      }
    }
    // New ones after the newest held, as they mostly come, need no more than their own order.
    std::stable_sort(list.begin() + held, list.end(), by_id);
    if (held > 0 && list.end() != list.begin() + held && list[held].id < list[held - 1].id) {
      std::inplace_merge(list.begin(), list.begin() + held, list.end(), by_id);
    }
  }
  // Differs from every earlier stamp of any store once the list may have changed, so what was
  // worked out from the list can be kept while the stamp holds.
  std::uint64_t stamp() const { return stamp_; }
  // How many leading rows are the same as when the list had `stamp`: all of them while it holds;
  // none when that stamp is not known here (another store's, or from too many changes ago).
  std::size_t unchanged_since(std::uint64_t stamp) const {
    if (stamp == stamp_) return items_->size();
    auto it = std::find_if(changes_.begin(), changes_.end(), [&](const auto& c) { return c.first == stamp; });
    if (it == changes_.end()) return 0;
    std::size_t same = items_->size();
    for (++it; it != changes_.end(); ++it) same = std::min(same, it->second);
    return same;
  }

 private:
  static std::uint64_t next_stamp() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
  }
  static constexpr std::size_t kChangesKept = 16;
  std::shared_ptr<Items> items_;
  std::uint64_t stamp_ = next_stamp();
  // The stamp after each of the last changes and the first row it may have changed; the oldest
  // is the stamp the store had before them.
  std::vector<std::pair<std::uint64_t, std::size_t>> changes_{{stamp_, 0}};
};

}  // namespace ravik::gui
