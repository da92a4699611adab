/*
 * Exercises ConnectionPool over a real database file: opening on demand, reuse, the limit and its
 * timeout, the order of waiters, and closing by idle time and age. Work goes in through run, which
 * borrows a connection for one function, or through acquire, whose Permit holds a place until it
 * is destroyed. The open, idle and waiting counters show from outside what the pool did.
 */
#include "core/store/connection_pool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "store_test_support.h"

namespace ravik::store {
namespace connection_pool_test {

using testing::StoreTest;
using namespace std::chrono_literals;

// A statement that counts how often the pool's connections prepared it.
Result<std::size_t> touch(sql::Connection& conn) {
  // Taken from the connection's cache and prepared on first use there, so the count returned at
  // the end is 1 both on a new connection and on one that ran this before. The reset matters for
  // reuse: a statement left in the middle of its rows stays active on the connection.
  auto st = conn.cached("SELECT 1");
  if (!st) return fail(st.error());
  auto row = (*st)->step();
  if (!row) return fail(row.error());
  (*st)->reset();
  return conn.cached_count();
}

TEST_F(StoreTest, PoolOpensConnectionsOnlyWhenNeededAndReusesThem) {
  auto pool = ConnectionPool::create(db_path(), exec_.blocking());
  // Creating the pool opens no connection; the first run below does.
  EXPECT_EQ(pool->open_connections(), 0u);
  for (int i = 0; i < 5; ++i) {
    auto n = run(pool->run(touch));
    ASSERT_TRUE(n.has_value()) << n.error().text();
    EXPECT_EQ(*n, 1u);  // the same statement stays prepared, once
  }
  EXPECT_EQ(pool->open_connections(), 1u);  // one after another: one connection does
  EXPECT_EQ(pool->idle_connections(), 1u);
}

TEST_F(StoreTest, PoolHandsOutAtMostItsLimitAndTimesOut) {
  auto pool = ConnectionPool::create(db_path(), exec_.blocking(), PoolLimits{.max_connections = 10,
                                                                           .acquire_timeout = 50ms});
  // Each permit takes one of the ten places for as long as it stays in this vector.
  std::vector<ConnectionPool::Permit> held;
  for (int i = 0; i < 10; ++i) {
    auto p = run(pool->acquire());
    ASSERT_TRUE(p.has_value());
    held.push_back(std::move(*p));
  }
  // The eleventh caller finds no place, waits the 50 ms of acquire_timeout and gets PoolTimedOut.
  auto late = run(pool->run(touch));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().is<PoolTimedOut>());
  EXPECT_EQ(pool->waiting(), 0u);  // the timed-out caller left the queue
  // Destroying one permit is enough to let the next caller in.
  held.pop_back();
  EXPECT_TRUE(run(pool->run(touch)).has_value());
}

// Adds n while still holding the permit. With a pool of one connection the next waiter cannot get
// in before that, so the list shows the order in which the pool served them. The shared pointers
// are copied into the coroutine, which may outlive the loop pass that started it. If acquire
// fails, n is missing and the comparison in the test fails.
asio::awaitable<void> wait_in_line(std::shared_ptr<ConnectionPool> pool, int n, std::shared_ptr<std::mutex> mu,
                                   std::shared_ptr<std::vector<int>> order) {
  auto permit = co_await pool->acquire();
  if (!permit) co_return;
  std::lock_guard lock(*mu);
  order->push_back(n);
}

TEST_F(StoreTest, PoolServesWaitersInTheOrderTheyAsked) {
  auto pool = ConnectionPool::create(db_path(), exec_.blocking(), PoolLimits{.max_connections = 1});
  // An optional, so that the one permit can be given back at a chosen point, after all five
  // callers have queued.
  std::optional<ConnectionPool::Permit> first;
  {
    auto p = run(pool->acquire());
    ASSERT_TRUE(p.has_value());
    first.emplace(std::move(*p));
  }
  auto mu = std::make_shared<std::mutex>();
  auto order = std::make_shared<std::vector<int>>();
  std::vector<std::future<void>> done;
  for (int i = 0; i < 5; ++i) {
    auto op = wait_in_line(pool, i, mu, order);
    done.push_back(asio::co_spawn(exec_.workers(), std::move(op), asio::use_future));
    // The next caller asks only once this one is queued.
    const auto want = static_cast<std::size_t>(i + 1);
    // Workers could otherwise start the coroutines in another order than the loop does, and the
    // test would blame the pool for it.
    ASSERT_TRUE(testing::wait_until([&] { return pool->waiting() == want; }, 5s));
  }
  first.reset();  // lets the queue go
  for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4}));
}

asio::awaitable<int> just_answer() { co_return 7; }

// A statement stuck on the disk holds a blocking-pool thread, never the executor's one worker.
TEST_F(StoreTest, StatementsRunOffTheWorkers) {
  Executor one(1, 2);
  auto pool = ConnectionPool::create(db_path(), one.blocking());
  // Two signals control the stuck statement: entered tells the test that it is running, and gate
  // lets it finish. The shared future lets the lambda be copied.
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  auto entered = std::make_shared<std::promise<void>>();
  auto stuck = [opened, entered](sql::Connection& conn) -> Result<std::size_t> {
    entered->set_value();
    opened.wait();
    return touch(conn);
  };
  auto in_entered = entered->get_future();
  auto op = pool->run(stuck);
  auto out = std::make_shared<std::promise<Result<std::size_t>>>();
  auto slow = out->get_future();
  asio::co_spawn(one.workers(), testing::detail::deliver<Result<std::size_t>>(std::move(op), out), asio::detached);
  // Without this wait the quick answer could come before the statement had begun to block, and
  // would prove nothing.
  ASSERT_EQ(in_entered.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(testing::run_on(one, just_answer(), 10s), 7);  // the worker is free meanwhile
  gate->set_value();
  ASSERT_EQ(slow.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(slow.get().has_value());
}

TEST_F(StoreTest, PoolClosesAnIdleConnectionWithoutBeingAsked) {
  // Nothing touches the pool while the test polls, so the connection has to be closed by the
  // pool's own timing and not on the next acquire or release.
  auto pool = ConnectionPool::create(db_path(), exec_.blocking(), PoolLimits{.idle_timeout = 100ms});
  ASSERT_TRUE(run(pool->run(touch)).has_value());
  ASSERT_TRUE(run(pool->run(touch)).has_value());
  EXPECT_TRUE(testing::wait_until([&] { return pool->open_connections() == 0; }, 10s));
  EXPECT_TRUE(run(pool->run(touch)).has_value());  // a new one when needed
  EXPECT_EQ(pool->open_connections(), 1u);
}

TEST_F(StoreTest, PoolClosesIdleAndOldConnections) {
  auto pool = ConnectionPool::create(db_path(), exec_.blocking(), PoolLimits{.idle_timeout = 0ms});
  ASSERT_TRUE(run(pool->run(touch)).has_value());
  EXPECT_EQ(pool->idle_connections(), 0u);  // idle at once: closed when handed back
  EXPECT_EQ(pool->open_connections(), 0u);

  // A lifetime of zero makes a connection too old as soon as it comes back, whatever its idle
  // time.
  auto aged = ConnectionPool::create(db_path(), exec_.blocking(), PoolLimits{.max_lifetime = 0ms});
  ASSERT_TRUE(run(aged->run(touch)).has_value());
  EXPECT_EQ(aged->open_connections(), 0u);
  auto n = run(aged->run(touch));
  EXPECT_EQ(*n, 1u);  // a fresh connection, its statement prepared anew
}

}  // namespace connection_pool_test
}  // namespace ravik::store
