#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

#include "async_test_support.h"
#include "base/async_mutex.h"
#include "base/async_rwlock.h"
#include "base/executor.h"
#include "base/timeout.h"
#include "base/turns.h"

namespace ravik {
namespace async_lock_test {

using namespace std::chrono_literals;
using testing::run_all_on;
using testing::run_on;
using testing::yield_now;

struct Shared {
  AsyncMutex mutex;
  long counter = 0;  // guarded by mutex only, deliberately not atomic
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
};

asio::awaitable<void> bump(std::shared_ptr<Shared> s, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await s->mutex.lock();
    if (s->inside.fetch_add(1) != 0) s->overlaps.fetch_add(1);
    long seen = s->counter;
    co_await yield_now();  // hold the lock across a suspension, as real callers do
    s->counter = seen + 1;
    s->inside.fetch_sub(1);
  }
}

TEST(AsyncMutex, ExcludesUnderContentionOnThePool) {
  Executor exec(8);
  auto s = std::make_shared<Shared>();
  constexpr int kTasks = 64;
  constexpr int kRounds = 200;
  // Every task must finish: a lost wake-up would leave one parked forever.
  ASSERT_TRUE(run_all_on(exec.workers(), kTasks, [&](int) { return bump(s, kRounds); }, 30s));
  EXPECT_EQ(s->counter, long{kTasks} * kRounds);
  EXPECT_EQ(s->overlaps.load(), 0);
  EXPECT_FALSE(s->mutex.locked());
  EXPECT_EQ(s->mutex.queued(), 0u);
}

asio::awaitable<void> take_in_turn(AsyncMutex* m, int id, std::vector<int>* order) {
  auto guard = co_await m->lock();
  order->push_back(id);
  co_await yield_now();
}

TEST(AsyncMutex, HandsOverInArrivalOrder) {
  asio::io_context ctx;
  AsyncMutex m;
  std::vector<int> order;
  auto first = m.try_lock();
  ASSERT_TRUE(first.has_value());
  for (int i = 0; i < 10; ++i) {
    asio::co_spawn(ctx, take_in_turn(&m, i, &order), asio::detached);
    ctx.poll();  // each waiter queues before the next arrives
  }
  EXPECT_EQ(m.queued(), 10u);
  EXPECT_FALSE(m.try_lock().has_value());  // no barging past the queue
  first->release();
  // A newcomer arriving after the release still queues behind the ten.
  asio::co_spawn(ctx, take_in_turn(&m, 99, &order), asio::detached);
  ctx.run();
  std::vector<int> want{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 99};
  EXPECT_EQ(order, want);
  EXPECT_FALSE(m.locked());
}

asio::awaitable<Result<int>> lock_and_report(AsyncMutex* m) {
  auto guard = co_await m->lock();
  co_return 7;
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndTakesNothing) {
  Executor exec(4);
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held.has_value());
  auto op = with_timeout(lock_and_report(&m), 20ms);
  auto r = run_on(exec.workers(), std::move(op));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<TimedOut>());
  EXPECT_EQ(m.queued(), 0u);
  held->release();
  // Had the cancelled waiter been handed the mutex, it would still be locked now.
  EXPECT_FALSE(m.locked());
  EXPECT_TRUE(m.try_lock().has_value());
}

asio::awaitable<void> hold_and_sleep(AsyncMutex* m, std::atomic<bool>* holding) {
  auto guard = co_await m->lock();
  holding->store(true);
  co_await sleep_for(1h);
}

asio::awaitable<int> acquire_after(AsyncMutex* m) {
  auto guard = co_await m->lock();
  co_return 1;
}

TEST(AsyncMutex, CancellingTheHolderReleasesTheLock) {
  Executor exec(4);
  AsyncMutex m;
  std::atomic<bool> holding{false};
  auto task = spawn_task(exec.workers(), hold_and_sleep(&m, &holding));
  ASSERT_TRUE(testing::wait_until([&] { return holding.load(); }, 10s));
  // The next locker queues behind the holder and is let in only once the holder unwinds.
  auto fut = asio::co_spawn(exec.workers(), acquire_after(&m), asio::use_future);
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  task.cancel();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get(), 1);
  EXPECT_TRUE(testing::wait_until([&] { return task.done(); }, 10s));
}

// ---- read-write lock ----

asio::awaitable<void> read_in(AsyncRwLock* l, std::string name, std::vector<std::string>* log,
                              AsyncMutex* hold) {
  auto g = co_await l->read();
  log->push_back(name);
  auto gate = co_await hold->lock();  // stay inside until the test opens the gate
}

asio::awaitable<void> write_in(AsyncRwLock* l, std::string name, std::vector<std::string>* log,
                               AsyncMutex* hold) {
  auto g = co_await l->write();
  log->push_back(name);
  auto gate = co_await hold->lock();
}

TEST(AsyncRwLock, WaitingWriterIsNotStarvedByLaterReaders) {
  asio::io_context ctx;
  AsyncRwLock l;
  AsyncMutex gate;
  std::vector<std::string> log;
  auto r0 = l.try_read();
  ASSERT_TRUE(r0.has_value());
  auto closed = gate.try_lock();
  asio::co_spawn(ctx, write_in(&l, "w1", &log, &gate), asio::detached);
  ctx.poll();
  EXPECT_EQ(l.queued(), 1u);
  // A reader arriving while the writer waits queues behind it instead of joining r0.
  EXPECT_FALSE(l.try_read().has_value());
  asio::co_spawn(ctx, read_in(&l, "r1", &log, &gate), asio::detached);
  asio::co_spawn(ctx, read_in(&l, "r2", &log, &gate), asio::detached);
  ctx.poll();
  EXPECT_TRUE(log.empty());
  r0->release();
  ctx.poll();
  EXPECT_EQ(log, std::vector<std::string>{"w1"});
  EXPECT_TRUE(l.writing());
  closed->release();  // w1 finishes; r1 and r2 enter together
  ctx.run();
  EXPECT_EQ(log, (std::vector<std::string>{"w1", "r1", "r2"}));
  EXPECT_FALSE(l.writing());
  EXPECT_EQ(l.readers(), 0u);
}

TEST(AsyncRwLock, ConsecutiveReadersEnterTogetherInQueueOrder) {
  asio::io_context ctx;
  AsyncRwLock l;
  AsyncMutex gate;
  std::vector<std::string> log;
  auto w0 = l.try_write();
  ASSERT_TRUE(w0.has_value());
  auto closed = gate.try_lock();
  for (const char* n : {"r1", "r2"}) {
    asio::co_spawn(ctx, read_in(&l, n, &log, &gate), asio::detached);
    ctx.poll();
  }
  asio::co_spawn(ctx, write_in(&l, "w2", &log, &gate), asio::detached);
  ctx.poll();
  asio::co_spawn(ctx, read_in(&l, "r3", &log, &gate), asio::detached);
  ctx.poll();
  w0->release();
  ctx.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(l.readers(), 2u);
  EXPECT_EQ(l.queued(), 2u);  // w2, then r3 behind it
  closed->release();
  ctx.run();
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2", "w2", "r3"}));
}

asio::awaitable<Result<int>> write_and_report(AsyncRwLock* l) {
  auto g = co_await l->write();
  co_return 1;
}

TEST(AsyncRwLock, CancelledWriterLetsTheReadersBehindItIn) {
  Executor exec(4);
  AsyncRwLock l;
  auto r0 = l.try_read();
  ASSERT_TRUE(r0.has_value());
  // Queue a writer with a short limit, then a reader behind it.
  auto writer = asio::co_spawn(exec.workers(), with_timeout(write_and_report(&l), 300ms),
                               asio::use_future);
  auto reader_task = [](AsyncRwLock* lk) -> asio::awaitable<std::size_t> {
    auto g = co_await lk->read();
    co_return lk->readers();
  };
  ASSERT_TRUE(testing::wait_until([&] { return l.queued() == 1; }, 5s));  // the writer is parked
  auto reader = asio::co_spawn(exec.workers(), reader_task(&l), asio::use_future);
  ASSERT_TRUE(testing::wait_until([&] { return l.queued() == 2; }, 5s));  // the reader is behind it
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  auto w = writer.get();
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().is<TimedOut>());
  // r0 is still held: the reader got in beside it once the writer ahead was gone.
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reader.get(), 2u);
  EXPECT_EQ(l.queued(), 0u);
  EXPECT_FALSE(l.writing());
}

struct RwShared {
  AsyncRwLock lock;
  long value = 0;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> bad{0};
};

asio::awaitable<void> rw_worker(std::shared_ptr<RwShared> s, int id, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    if ((i + id) % 4 == 0) {
      auto g = co_await s->lock.write();
      if (s->writers.fetch_add(1) != 0 || s->readers.load() != 0) s->bad.fetch_add(1);
      long v = s->value;
      co_await yield_now();
      s->value = v + 1;
      s->writers.fetch_sub(1);
    } else {
      auto g = co_await s->lock.read();
      s->readers.fetch_add(1);
      if (s->writers.load() != 0) s->bad.fetch_add(1);
      co_await yield_now();
      s->readers.fetch_sub(1);
    }
  }
}

TEST(AsyncRwLock, ReadersAndWritersExcludeCorrectlyOnThePool) {
  Executor exec(8);
  auto s = std::make_shared<RwShared>();
  constexpr int kTasks = 48;
  constexpr int kRounds = 200;
  ASSERT_TRUE(run_all_on(exec.workers(), kTasks, [&](int t) { return rw_worker(s, t, kRounds); }, 30s));
  EXPECT_EQ(s->bad.load(), 0);
  EXPECT_EQ(s->value, long{kTasks} * kRounds / 4);
  EXPECT_EQ(s->lock.readers(), 0u);
  EXPECT_FALSE(s->lock.writing());
}


asio::awaitable<void> act_in_turn(OrderedTurns::Turn turn, int id, std::vector<int>* order) {
  co_await turn.wait();
  order->push_back(id);
  co_await yield_now();  // still in its turn across a suspension, as a post is
}

TEST(OrderedTurns, TurnsOfOneKeyActInTheOrderTakenWhicheverStartsFirst) {
  asio::io_context ctx;
  OrderedTurns turns;
  std::vector<int> order;
  std::vector<OrderedTurns::Turn> taken;
  for (int i = 0; i < 5; ++i) taken.push_back(turns.take("a"));
  OrderedTurns::Turn other = turns.take("b");
  // Started last to first: each still waits for the turns taken before it.
  for (int i = 4; i >= 1; --i) asio::co_spawn(ctx, act_in_turn(std::move(taken[i]), i, &order), asio::detached);
  // Another key's turn never waits for these, though the first of them has not begun.
  asio::co_spawn(ctx, act_in_turn(std::move(other), 100, &order), asio::detached);
  ctx.poll();
  EXPECT_EQ(order, std::vector<int>{100});
  asio::co_spawn(ctx, act_in_turn(std::move(taken[0]), 0, &order), asio::detached);
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{100, 0, 1, 2, 3, 4}));
}

TEST(OrderedTurns, AnEndedOrDroppedTurnLetsTheNextGo) {
  asio::io_context ctx;
  OrderedTurns turns;
  std::vector<int> order;
  OrderedTurns::Turn first = turns.take("a");
  std::optional<OrderedTurns::Turn> second = turns.take("a");
  OrderedTurns::Turn third = turns.take("a");
  asio::co_spawn(ctx, act_in_turn(std::move(third), 3, &order), asio::detached);
  ctx.poll();
  EXPECT_TRUE(order.empty());  // waits for the first two
  first.end();
  ctx.poll();
  EXPECT_TRUE(order.empty());  // the second has not ended
  second.reset();              // a task dropped before its turn (its session ended)
  ctx.run();
  EXPECT_EQ(order, std::vector<int>{3});
  // A key whose turns have all ended starts afresh.
  OrderedTurns::Turn later = turns.take("a");
  asio::co_spawn(ctx, act_in_turn(std::move(later), 4, &order), asio::detached);
  ctx.restart();
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{3, 4}));
}

}  // namespace async_lock_test
}  // namespace ravik
