#pragma once
// Unbounded channels: any number of senders, one receiver. Sending never waits. The receiver
// either awaits the next value (`recv`) or takes what is there without waiting (`try_recv`,
// `drain`), as a UI thread does once per frame.
//
// The channel closes when the last Sender is gone: `recv` then returns what is still queued and
// after that std::nullopt. When the Receiver is gone, `send` drops the value and returns false.
// A cancelled `recv` throws operation_aborted and takes nothing off the queue, so no value is
// lost to a cancelled receiver.
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/wait_list.h"

namespace ravik {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
class ChannelState : public Parking {
 public:
  bool send(T value) {
    Wake wake;
    {
      std::lock_guard lock(mu_);
      if (!receiver_alive_) return false;
      queue_.push_back(std::move(value));
      wake = pop_front_locked();
    }
    if (wake) wake(boost::system::error_code{});
    return true;
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  std::vector<T> drain() {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    out.reserve(queue_.size());
    for (auto& v : queue_) out.push_back(std::move(v));
    queue_.clear();
    return out;
  }

  // Static with a shared owner, so the state outlives a receive in flight.
  static asio::awaitable<std::optional<T>> recv(std::shared_ptr<ChannelState> self) {
    for (;;) {
      if (auto v = self->try_recv()) co_return v;
      if (self->closed()) {
        // A value may have arrived just before the last sender left.
        co_return self->try_recv();
      }
      auto* s = self.get();
      auto ready = [s] { return !s->queue_.empty() || s->senders_ == 0; };
      co_await self->park(0, ready);
    }
  }

  // Completes once a value is queued or every sender is gone; takes nothing.
  static asio::awaitable<void> ready(std::shared_ptr<ChannelState> self) {
    auto* s = self.get();
    auto has_news = [s] { return !s->queue_.empty() || s->senders_ == 0; };
    co_await self->park(0, has_news);
  }

  bool closed() {
    std::lock_guard lock(mu_);
    return senders_ == 0;
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }

  void drop_sender() {
    Wake wake;
    {
      std::lock_guard lock(mu_);
      if (--senders_ == 0) wake = pop_front_locked();
    }
    if (wake) wake(boost::system::error_code{});
  }

  void drop_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu_);
      receiver_alive_ = false;
      dropped.swap(queue_);
    }
  }

 private:
  std::deque<T> queue_;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->drop_sender();
  }

  // Queues the value; false (and the value dropped) when the receiver is gone.
  bool send(T value) const { return state_ && state_->send(std::move(value)); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {
    state_->add_sender();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      if (state_) state_->drop_receiver();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() {
    if (state_) state_->drop_receiver();
  }

  // The next value; std::nullopt once every sender is gone and the queue is empty. One receive
  // at a time.
  asio::awaitable<std::optional<T>> recv() { return detail::ChannelState<T>::recv(state_); }
  std::optional<T> try_recv() { return state_->try_recv(); }
  // Waits until `try_recv` would give a value or the channel has closed, taking nothing, so a
  // wait that is cancelled or raced against other sources loses no value. Not beside a `recv`.
  asio::awaitable<void> ready() { return detail::ChannelState<T>::ready(state_); }
  // Everything queued now, oldest first; never waits.
  std::vector<T> drain() { return state_->drain(); }
  bool closed() const { return state_->closed(); }
  std::size_t size() const { return state_->size(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace ravik
