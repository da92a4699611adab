#pragma once
// A mutex for coroutines: waiting for it suspends the coroutine, never the thread.
//
// Fairness: strictly first come, first served. An unlock hands the mutex straight to the oldest
// waiter, so a newcomer can never overtake a queued coroutine.
// Cancellation: a waiter cancelled while queued leaves the queue and its await throws
// operation_aborted; a waiter that had already been handed the mutex gets its guard, which the
// unwinding coroutine then releases.
#include <optional>
#include <utility>

#include "base/wait_list.h"

namespace ravik {

class AsyncMutex : private detail::Parking {
 public:
  // Ownership of the mutex; unlocks when destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        m_ = std::exchange(other.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    // Unlocks before the guard goes out of scope.
    void release() {
      if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_;
  };

  AsyncMutex() = default;
  using Parking::queued;

  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  // True while some coroutine holds the mutex (a snapshot, for tests and diagnostics).
  bool locked();

 private:
  // Under mu_: takes the mutex when it is free.
  bool enter_locked();
  void unlock();
  bool locked_ = false;
};

}  // namespace ravik
