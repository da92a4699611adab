#pragma once
// The store's connection pool: at most a fixed number of connections to one database file,
// handed out first come, first served, each used by one blocking-pool thread at a time.
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "base/async.h"
#include "base/executor.h"
#include "base/timeout.h"
#include "base/wait_list.h"
#include "core/store/sqlite.h"

namespace ravik::store {

// The pool's limits. The product uses the defaults; tests shorten them.
struct PoolLimits {
  std::size_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout{std::chrono::seconds(30)};  // waiting for a free connection
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(10)};     // an idle connection is closed
  std::chrono::milliseconds max_lifetime{std::chrono::minutes(30)};     // an older one is closed
  // After a write of secrets, how long the store must see no other such write before it empties
  // the WAL file.
  std::chrono::milliseconds checkpoint_idle{std::chrono::milliseconds(250)};
};

// The payload of the error returned when no connection became free within acquire_timeout.
struct PoolTimedOut {};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // The right to use one connection; given back when destroyed.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : pool_(std::move(other.pool_)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit();

   private:
    friend class ConnectionPool;
    explicit Permit(std::shared_ptr<ConnectionPool> p) : pool_(std::move(p)) {}
    std::shared_ptr<ConnectionPool> pool_;
  };

  // Creates no connection yet; `blocking` runs every use of a connection.
  static std::shared_ptr<ConnectionPool> create(std::filesystem::path path, asio::any_io_executor blocking,
                                                PoolLimits limits = {});
  ~ConnectionPool();

  // The pool of blocking threads that runs every statement; other blocking work of the same
  // profile (file reads and writes) may share it.
  asio::any_io_executor blocking() const { return blocking_; }
  const PoolLimits& limits() const { return limits_; }

  // Waits, in arrival order, until fewer than max_connections are in use, at most
  // acquire_timeout; the error then carries PoolTimedOut.
  AsyncResult<Permit> acquire();

  // Runs f(connection) on the blocking pool with a connection of this pool: an idle one that is
  // still alive and young enough, else a new one. `f` returns a Result.
  template <class F>
  AsyncResult<typename std::invoke_result_t<F&, sql::Connection&>::value_type> run(F f) {
    using R = std::invoke_result_t<F&, sql::Connection&>;
    CO_TRY(auto permit, co_await acquire());
    auto self = shared_from_this();
    auto job = [self, f = std::move(f)]() mutable -> R {
      auto conn = self->checkout();
      if (!conn) return fail(conn.error());
      R out = f(*conn->conn);
      self->checkin(std::move(*conn));
      return out;
    };
    auto running = run_blocking(blocking_, std::move(job));
    R out = co_await std::move(running);
    co_return out;
  }

  // Snapshots for tests and diagnostics.
  std::size_t open_connections();
  std::size_t idle_connections();
  std::size_t waiting();

 private:
  struct Idle {
    std::unique_ptr<sql::Connection> conn;
    std::chrono::steady_clock::time_point opened;
    std::chrono::steady_clock::time_point last_used;
  };
  class Slots;
  struct Held {
    std::unique_ptr<sql::Connection> conn;
    std::chrono::steady_clock::time_point opened;
  };

  ConnectionPool(std::filesystem::path path, asio::any_io_executor blocking, PoolLimits limits);
  void give_back_permit();
  // On a blocking-pool thread.
  Result<Held> checkout();
  void checkin(Held held);
  // Under mu_: takes out the idle connections past their limits, to be closed outside the lock.
  std::vector<std::unique_ptr<sql::Connection>> expired_locked(std::chrono::steady_clock::time_point now);
  // Under mu_: makes sure a timer will close idle connections when they pass their limits, even
  // when nobody asks for a connection in the meantime.
  void arm_reaper_locked();
  static void reap(std::weak_ptr<ConnectionPool> weak);

  std::filesystem::path path_;
  asio::any_io_executor blocking_;
  PoolLimits limits_;
  std::shared_ptr<Slots> slots_;
  std::mutex mu_;
  std::deque<Idle> idle_;  // most recently used at the back
  std::size_t open_ = 0;   // idle plus in use
  asio::steady_timer reaper_;  // under mu_
  bool reaper_armed_ = false;
};

}  // namespace ravik::store
