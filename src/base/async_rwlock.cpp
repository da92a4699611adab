/*
 * Admits coroutines as readers or as one writer, with the state guarded by mu_. An entry succeeds
 * at once or parks under a tag. Each unlock updates the state, then grant_locked moves admissible
 * waiters into a wake list, which runs after mu_ is released.
 */
#include "base/async_rwlock.h"

namespace ravik {

bool AsyncRwLock::enter_read_locked() {
  if (writer_ || !waiters_.empty()) return false;
  ++readers_;
  return true;
}

bool AsyncRwLock::enter_write_locked() {
  if (writer_ || readers_ > 0 || !waiters_.empty()) return false;
  writer_ = true;
  return true;
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  auto take = [this] { return enter_read_locked(); };
  // By now either take or grant_locked has counted this reader, so raising readers_ again would
  // leave the lock held forever.
  co_await park(kReader, take);
  co_return ReadGuard(this);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  auto take = [this] { return enter_write_locked(); };
  co_await park(kWriterTag, take);
  co_return WriteGuard(this);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(mu_);
  if (!enter_read_locked()) return std::nullopt;
  return ReadGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(mu_);
  if (!enter_write_locked()) return std::nullopt;
  return WriteGuard(this);
}

std::size_t AsyncRwLock::readers() {
  std::lock_guard lock(mu_);
  return readers_;
}

bool AsyncRwLock::writing() {
  std::lock_guard lock(mu_);
  return writer_;
}

void AsyncRwLock::unlock_read() {
  Wakes wakes;
  {
    std::lock_guard lock(mu_);
    --readers_;
    grant_locked(wakes);
  }
  run(wakes);
}

void AsyncRwLock::unlock_write() {
  Wakes wakes;
  {
    std::lock_guard lock(mu_);
    writer_ = false;
    grant_locked(wakes);
  }
  run(wakes);
}

void AsyncRwLock::grant_locked(Wakes& wakes) {
  // The state is updated here on the waiter's behalf, so it owns the lock when it resumes.
  while (!writer_) {
    bool as_writer = false;
    // The tag test sees the head waiter only. With reader, reader, writer, reader queued on a free
    // lock, readers_ reaches 2, the writer is refused, and the last reader stays behind it.
    auto next = pop_front_if_locked([&](int tag) {
      as_writer = tag == kWriterTag;
      return !as_writer || readers_ == 0;
    });
    if (!next) return;
    wakes.emplace_back(std::move(next), boost::system::error_code{});
    if (as_writer) {
      writer_ = true;
      return;
    }
    ++readers_;
  }
}

}  // namespace ravik
