/*
 * Shares a capped number of SQLite connections among coroutines. A caller first waits for a
 * permit, then a blocking thread checks a connection out and back in, and destroying the permit
 * passes the slot on. The slot counter has its own lock, while mu_ guards the idle list, the open
 * count and the reaper timer. Expired connections are collected under mu_ but closed after it is
 * released.
 */
#include "core/store/connection_pool.h"

#include <algorithm>
#include <vector>

namespace ravik::store {

// A counting semaphore for coroutines with a strict FIFO: a released slot goes straight to the
// oldest waiter, so a newcomer never overtakes a queued caller.
class ConnectionPool::Slots : private detail::Parking {
 public:
  explicit Slots(std::size_t count) : free_(count) {}
  using Parking::queued;

  asio::awaitable<void> take() {
    auto now = [this] {
      if (free_ == 0) return false;
      --free_;
      return true;
    };
    co_await park(0, now);
  }

  void release() {
    detail::Wake next;
    {
      std::lock_guard lock(mu_);
      // With a waiter queued, free_ stays unchanged: the slot changes hands without ever being
      // counted as free.
      next = pop_front_locked();
      if (!next) {
        ++free_;
        return;
      }
    }
    // Called after mu_ is released, so the woken waiter cannot run into a lock still held here.
    next(boost::system::error_code{});
  }

 private:
  std::size_t free_;  // under mu_; never above zero while someone waits
};

namespace {

// `keep` holds the Slots alive in the coroutine frame while `take` is pending, and the true result
// lets acquire() tell a taken slot from a timeout.
asio::awaitable<bool> take_slot(std::shared_ptr<void> keep, asio::awaitable<void> take) {
  co_await std::move(take);
  (void)keep;
  co_return true;
}

}  // namespace

ConnectionPool::Permit::~Permit() {
  // A moved-from permit has a null pool_, so each slot is given back once.
  if (pool_) pool_->give_back_permit();
}

std::shared_ptr<ConnectionPool> ConnectionPool::create(std::filesystem::path path, asio::any_io_executor blocking,
                                                       PoolLimits limits) {
  return std::shared_ptr<ConnectionPool>(new ConnectionPool(std::move(path), std::move(blocking), limits));
}

ConnectionPool::ConnectionPool(std::filesystem::path path, asio::any_io_executor blocking, PoolLimits limits)
    : path_(std::move(path)),
      blocking_(std::move(blocking)),
      limits_(limits),
      slots_(std::make_shared<Slots>(limits.max_connections)),
      reaper_(blocking_) {}

ConnectionPool::~ConnectionPool() = default;

AsyncResult<ConnectionPool::Permit> ConnectionPool::acquire() {
  auto self = shared_from_this();
  auto slots = slots_;
  auto take = slots->take();
  auto wait = take_slot(slots, std::move(take));
  auto waiting = with_timeout(std::move(wait), limits_.acquire_timeout);
  auto got = co_await std::move(waiting);
  if (!got) {
    co_return fail(Error::with("pool timed out while waiting for a free database connection", PoolTimedOut{}));
  }
  co_return Permit(std::move(self));
}

void ConnectionPool::give_back_permit() { slots_->release(); }

std::vector<std::unique_ptr<sql::Connection>> ConnectionPool::expired_locked(
    std::chrono::steady_clock::time_point now) {
  std::vector<std::unique_ptr<sql::Connection>> out;
  for (auto it = idle_.begin(); it != idle_.end();) {
    // Either limit suffices: with the defaults, a connection opened 31 minutes ago goes even if it
    // was used a second ago.
    if (now - it->last_used >= limits_.idle_timeout || now - it->opened >= limits_.max_lifetime) {
      out.push_back(std::move(it->conn));
      it = idle_.erase(it);
      --open_;
    } else {
      ++it;
    }
  }
  return out;
}

Result<ConnectionPool::Held> ConnectionPool::checkout() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<sql::Connection>> closing;
  {
    std::lock_guard lock(mu_);
    closing = expired_locked(now);
    // The most recently used connection first: it is the warmest and the least likely to expire.
    while (!idle_.empty()) {
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      // open_ stays as it is, since it counts idle and in-use connections alike.
      if (idle.conn->alive()) return Held{std::move(idle.conn), idle.opened};
      closing.push_back(std::move(idle.conn));
      --open_;
    }
    ++open_;  // reserved for the connection opened below
  }
  // Closes the old connections before opening a new one, with mu_ already released.
  closing.clear();
  auto conn = sql::Connection::open(path_);
  if (!conn) {
    std::lock_guard lock(mu_);
    --open_;
    return fail(conn.error());
  }
  return Held{std::move(*conn), now};
}

void ConnectionPool::checkin(Held held) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<sql::Connection>> closing;
  {
    std::lock_guard lock(mu_);
    // A connection left inside a transaction is not alive(), so it is closed instead of reaching
    // the next caller.
    if (now - held.opened >= limits_.max_lifetime || !held.conn->alive()) {
      closing.push_back(std::move(held.conn));
      --open_;
    } else {
      idle_.push_back(Idle{std::move(held.conn), held.opened, now});
    }
    auto old = expired_locked(now);
    for (auto& c : old) closing.push_back(std::move(c));
    arm_reaper_locked();
  }
}

void ConnectionPool::arm_reaper_locked() {
  if (reaper_armed_ || idle_.empty()) return;
  auto due = std::chrono::steady_clock::time_point::max();
  for (const auto& i : idle_) {
    // With the defaults, a connection opened at minute 0 and last used at minute 25 is due at 30,
    // not 35.
    due = std::min({due, i.last_used + limits_.idle_timeout, i.opened + limits_.max_lifetime});
  }
  reaper_armed_ = true;
  reaper_.expires_at(due);
  // A weak pointer keeps a pending timer from prolonging the pool's life.
  std::weak_ptr<ConnectionPool> weak = weak_from_this();
  reaper_.async_wait([weak](boost::system::error_code ec) {
    if (!ec) reap(weak);
  });
}

void ConnectionPool::reap(std::weak_ptr<ConnectionPool> weak) {
  auto self = weak.lock();
  if (!self) return;
  std::vector<std::unique_ptr<sql::Connection>> closing;
  {
    std::lock_guard lock(self->mu_);
    // Must be cleared first, or arm_reaper_locked() would return without setting the next timer.
    self->reaper_armed_ = false;
    closing = self->expired_locked(std::chrono::steady_clock::now());
    self->arm_reaper_locked();
  }
}

// Includes a connection that checkout() has reserved but is still opening.
std::size_t ConnectionPool::open_connections() {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t ConnectionPool::idle_connections() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::size_t ConnectionPool::waiting() { return slots_->queued(); }

}  // namespace ravik::store
