#pragma once
// A watched value: one side sets it, any number of receivers look at the latest value or wait
// for the next change. Setting only takes effect while some receiver exists, and a receiver
// learns when every setter is gone.
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "base/wait_list.h"

namespace ravik::rtc {

namespace detail {

template <class T>
class WatchState : public ravik::detail::Parking {
 public:
  explicit WatchState(T initial) : value_(std::move(initial)) {}

  bool set(T value) {
    Wakes wakes;
    {
      std::lock_guard lock(mu_);
      if (receivers_ == 0) return false;
      value_ = std::move(value);
      ++version_;
      pop_all_locked(wakes);
    }
    run(wakes);
    return true;
  }

  std::pair<T, std::uint64_t> read() {
    std::lock_guard lock(mu_);
    return {value_, version_};
  }

  // True on a change after `seen`, false once the setters are gone without one.
  static asio::awaitable<bool> changed(std::shared_ptr<WatchState> self, std::uint64_t seen) {
    auto* s = self.get();
    auto ready = [s, seen] { return s->version_ != seen || s->setters_ == 0; };
    co_await self->park(0, ready);
    std::lock_guard lock(self->mu_);
    co_return self->version_ != seen;
  }

  void add_setter() {
    std::lock_guard lock(mu_);
    ++setters_;
  }
  void drop_setter() {
    Wakes wakes;
    {
      std::lock_guard lock(mu_);
      if (--setters_ == 0) {
        pop_all_locked(wakes);
      }
    }
    run(wakes);
  }
  void add_receiver() {
    std::lock_guard lock(mu_);
    ++receivers_;
  }
  void drop_receiver() {
    std::lock_guard lock(mu_);
    --receivers_;
  }

 private:
  T value_;
  std::uint64_t version_ = 0;
  std::size_t setters_ = 0;
  std::size_t receivers_ = 0;
};

}  // namespace detail

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) { state_->add_setter(); }
  WatchSender(const WatchSender& o) : state_(o.state_) { state_->add_setter(); }
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { state_->drop_setter(); }
  // False (and nothing set) when no receiver exists.
  bool send(T value) const { return state_->set(std::move(value)); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {
    state_->add_receiver();
    seen_ = state_->read().second;
  }
  WatchReceiver(const WatchReceiver& o) : state_(o.state_), seen_(o.seen_) { state_->add_receiver(); }
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  ~WatchReceiver() { state_->drop_receiver(); }

  T current() const { return state_->read().first; }
  // The current value, marking it seen.
  T borrow_and_update() {
    auto [value, version] = state_->read();
    seen_ = version;
    return value;
  }
  // Waits for a value not yet seen; false when every sender is gone first.
  asio::awaitable<bool> changed() { return detail::WatchState<T>::changed(state_, seen_); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> rx(state);
  return {WatchSender<T>(state), std::move(rx)};
}

}  // namespace ravik::rtc
