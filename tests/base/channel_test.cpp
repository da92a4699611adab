/*
 * Exercises a channel's two ends across threads, pool coroutines and a single-threaded io_context.
 * The tests cover order per sender, polling without waiting, sending to a receiver that is gone,
 * closing with values queued or a receive pending, and a receive cut off by a timeout. To close an
 * end, a test moves it into a local of an inner block, whose closing brace destroys it.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "async_test_support.h"
#include "base/executor.h"
#include "base/timeout.h"

namespace ravik {
namespace channel_test {

using namespace std::chrono_literals;
using testing::run_on;

struct Item {
  int producer;
  int seq;
};

asio::awaitable<void> produce(Sender<Item> tx, int id, int count) {
  for (int i = 0; i < count; ++i) {
    tx.send(Item{id, i});
    // Yields at 0, 64, 128 and so on, so that sends from different producers and the receives can
    // interleave.
    if (i % 64 == 0) co_await testing::yield_now();
  }
}

asio::awaitable<std::map<int, std::vector<int>>> consume_until_closed(Receiver<Item> rx) {
  std::map<int, std::vector<int>> got;
  for (;;) {
    auto item = co_await rx.recv();
    // An empty item means closed and drained, so this loop ends only once every sender is gone.
    if (!item) break;
    // Sorted by producer because values of different producers arrive interleaved; only the order
    // within one is checked.
    got[item->producer].push_back(item->seq);
  }
  co_return got;
}

TEST(Channel, DeliversEverythingInOrderPerSenderAndClosesWhenSendersLeave) {
  Executor exec(8);
  auto [tx, rx] = make_channel<Item>();
  constexpr int kProducers = 16;
  constexpr int kEach = 5000;
  // The receiver parks and wakes many times while producers on other threads send.
  auto consumer = asio::co_spawn(exec.workers(), consume_until_closed(std::move(rx)),
                                 asio::use_future);
  for (int p = 0; p < kProducers; ++p) {
    // Each coroutine gets its own copy of the sender and destroys it on finishing; the last to go
    // closes the channel.
    asio::co_spawn(exec.workers(), produce(tx, p, kEach), asio::detached);
  }
  { auto drop = std::move(tx); }  // the producers hold the remaining senders
  ASSERT_EQ(consumer.wait_for(30s), std::future_status::ready);
  auto got = consumer.get();
  ASSERT_EQ(got.size(), std::size_t{kProducers});
  for (auto& [p, seqs] : got) {
    ASSERT_EQ(seqs.size(), std::size_t{kEach}) << p;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seqs[i], i) << p;
  }
}

TEST(Channel, DrainTakesWhatIsQueuedWithoutWaiting) {
  auto [tx, rx] = make_channel<std::string>();
  EXPECT_TRUE(rx.drain().empty());
  EXPECT_FALSE(rx.try_recv().has_value());
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Copies the sender into each thread, leaving the test its own for the "last" send below.
    threads.emplace_back([tx = tx, t] {
      for (int i = 0; i < kEach; ++i) tx.send(std::to_string(t));
    });
  }
  std::size_t total = 0;
  // A UI-style loop: take whatever is there each turn, never block.
  while (total < std::size_t{kThreads} * kEach) total += rx.drain().size();
  for (auto& th : threads) th.join();
  // The loop stops at 8000 or more, so equality also rules out values delivered twice.
  EXPECT_EQ(total, std::size_t{kThreads} * kEach);
  EXPECT_TRUE(rx.drain().empty());
  tx.send("last");
  EXPECT_EQ(rx.try_recv(), std::optional<std::string>("last"));
}

TEST(Channel, SendToAGoneReceiverIsDropped) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
}

// Borrows the receiver, which must outlive the coroutine; a test can then receive from it again
// after a cancelled call.
asio::awaitable<std::optional<int>> recv_one(Receiver<int>* rx) {
  auto next = rx->recv();
  co_return co_await std::move(next);
}

TEST(Channel, QueuedValuesSurviveTheCloseAndThenRecvEnds) {
  asio::io_context ctx;
  auto [tx, rx] = make_channel<int>();
  tx.send(1);
  tx.send(2);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.closed());
  std::vector<std::optional<int>> seen;
  // Three reads for two queued values, so the third shows the close.
  auto read_three = [](Receiver<int>* r, std::vector<std::optional<int>>* out) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto next = r->recv();
      auto v = co_await std::move(next);
      out->push_back(v);
    }
  };
  asio::co_spawn(ctx, read_three(&rx, &seen), asio::detached);
  ctx.run();
  EXPECT_EQ(seen, (std::vector<std::optional<int>>{1, 2, std::nullopt}));
}

TEST(Channel, ParkedReceiverWakesWhenTheLastSenderLeaves) {
  Executor exec(2);
  auto [tx, rx] = make_channel<int>();
  auto fut = asio::co_spawn(exec.workers(), recv_one(&rx), asio::use_future);
  // Still pending while `tx` lives, so it is the sender's end that completes it below.
  EXPECT_EQ(fut.wait_for(20ms), std::future_status::timeout);
  { auto gone = std::move(tx); }
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get(), std::nullopt);
}

TEST(Channel, CancelledReceiveLosesNothing) {
  Executor exec(4);
  auto [tx, rx] = make_channel<int>();
  auto r = run_on(exec.workers(), with_timeout(recv_one(&rx), 20ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<TimedOut>());
  // The next value goes to the next receive, not to the cancelled one.
  tx.send(42);
  // Had the cancelled receive swallowed 42, this one would run into its limit and return an error.
  auto again = run_on(exec.workers(), with_timeout(recv_one(&rx), 10s));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, std::optional<int>(42));
}

}  // namespace channel_test
}  // namespace ravik
