#include "base/async_mutex.h"

namespace ravik {

bool AsyncMutex::enter_locked() {
  if (locked_) return false;
  locked_ = true;
  return true;
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto take = [this] { return enter_locked(); };
  co_await park(0, take);
  // Woken by unlock: the mutex was handed over still locked, so it is ours now.
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (!enter_locked()) return std::nullopt;
  return Guard(this);
}

bool AsyncMutex::locked() {
  std::lock_guard lock(mu_);
  return locked_;
}

void AsyncMutex::unlock() {
  detail::Wake next;
  {
    std::lock_guard lock(mu_);
    next = pop_front_locked();
    if (!next) {
      locked_ = false;
      return;
    }
  }
  next(boost::system::error_code{});
}

}  // namespace ravik
