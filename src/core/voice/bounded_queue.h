#pragma once
// A small bounded queue between threads: senders never wait, the one receiver may block.
// The queue is closed for the receiver once every sender is gone, and for senders once the
// receiver is gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ravik::voice {

enum class TrySend { Sent, Full, Closed };
enum class QueueEnd { Timeout, Closed };

namespace detail {
template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class BoundedSender;
template <class T>
class BoundedReceiver;

// A queue holding at most `capacity` items (at least 1).
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_queue(std::size_t capacity);

template <class T>
class BoundedSender {
 public:
  BoundedSender(const BoundedSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  BoundedSender(BoundedSender&& other) noexcept : state_(std::move(other.state_)) {}
  BoundedSender& operator=(BoundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BoundedSender() { release(); }

  // Offers `item` without waiting; on Full or Closed the item is dropped.
  TrySend try_send(T item) {
    if (!state_) return TrySend::Closed;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return TrySend::Closed;
      if (state_->items.size() >= state_->capacity) return TrySend::Full;
      state_->items.push_back(std::move(item));
    }
    state_->ready.notify_one();
    return TrySend::Sent;
  }

  // Whether both ends feed the same queue.
  bool same_queue(const BoundedSender& other) const { return state_ == other.state_; }

 private:
  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  friend std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_queue<T>(std::size_t);
  explicit BoundedSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class BoundedReceiver {
 public:
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver&& other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  BoundedReceiver(const BoundedReceiver&) = delete;
  BoundedReceiver& operator=(const BoundedReceiver&) = delete;
  ~BoundedReceiver() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->items);
  }

  // The next item; nothing once the queue is empty and every sender is gone.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    return take(lock);
  }

  // Like recv, but gives up at `deadline`.
  template <class Clock, class Duration>
  std::expected<T, QueueEnd> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(state_->mutex);
    if (!state_->ready.wait_until(lock, deadline,
                                  [&] { return !state_->items.empty() || state_->senders == 0; })) {
      return std::unexpected(QueueEnd::Timeout);
    }
    auto item = take(lock);
    if (!item) return std::unexpected(QueueEnd::Closed);
    return std::move(*item);
  }

  // The next item if one is waiting.
  std::optional<T> try_recv() {
    std::unique_lock lock(state_->mutex);
    return take(lock);
  }

 private:
  friend std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_queue<T>(std::size_t);
  explicit BoundedReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    return item;
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity);
  return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

}  // namespace ravik::voice
