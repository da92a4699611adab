#pragma once
// A read-write lock for coroutines: many readers or one writer.
//
// Fairness: one FIFO queue for readers and writers alike. A reader enters at once only when no
// writer holds the lock and nobody is queued; otherwise it queues behind everyone already
// waiting. So a waiting writer is never starved by a stream of new readers, and a batch of
// consecutive queued readers is let in together when the lock becomes free for them.
// Cancellation behaves as for AsyncMutex; a cancelled queued writer may let the readers queued
// behind it in.
#include <cstddef>
#include <optional>
#include <utility>

#include "base/wait_list.h"

namespace ravik {

class AsyncRwLock : private detail::Parking {
 public:
  template <bool kWriter>
  class BasicGuard {
   public:
    BasicGuard(BasicGuard&& other) noexcept : l_(std::exchange(other.l_, nullptr)) {}
    BasicGuard& operator=(BasicGuard&& other) noexcept {
      if (this != &other) {
        release();
        l_ = std::exchange(other.l_, nullptr);
      }
      return *this;
    }
    ~BasicGuard() { release(); }
    void release() {
      if (l_ == nullptr) return;
      auto* l = std::exchange(l_, nullptr);
      if constexpr (kWriter) {
        l->unlock_write();
      } else {
        l->unlock_read();
      }
    }

   private:
    friend class AsyncRwLock;
    explicit BasicGuard(AsyncRwLock* l) : l_(l) {}
    AsyncRwLock* l_;
  };
  using ReadGuard = BasicGuard<false>;
  using WriteGuard = BasicGuard<true>;

  AsyncRwLock() = default;
  using Parking::queued;

  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

  // Snapshots for tests and diagnostics.
  std::size_t readers();
  bool writing();

 private:
  static constexpr int kReader = 0;
  static constexpr int kWriterTag = 1;

  // Under mu_: takes the lock at once when the queue is empty and the holders allow it.
  bool enter_read_locked();
  bool enter_write_locked();
  void unlock_read();
  void unlock_write();
  // Under mu_: lets in whoever may enter now, from the head of the queue.
  void grant_locked(Wakes& wakes);
  void after_cancel_locked(Wakes& wakes) override { grant_locked(wakes); }

  std::size_t readers_ = 0;
  bool writer_ = false;
};

}  // namespace ravik
