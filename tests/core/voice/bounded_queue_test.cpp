/*
 * Checks a fixed-capacity queue between threads: sending never waits and reports Sent, Full or
 * Closed, while receiving can poll, block or wait until a deadline. Each side learns that the
 * other has gone through the lifetime of the handles, so the tests end a handle by moving it into
 * a short block.
 */
#include "core/voice/bounded_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace ravik::voice {
namespace bounded_queue_test {

using namespace std::chrono_literals;

TEST(BoundedQueue, OneSlotRefusesWhileFullAndTakesAgainOnceEmptied) {
  auto [tx, rx] = make_bounded_queue<int>(1);
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), TrySend::Full);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_EQ(tx.try_send(3), TrySend::Sent);
  EXPECT_EQ(rx.recv(), 3);
}

TEST(BoundedQueue, ClosesForSendersWhenTheReceiverIsGone) {
  auto [tx, rx] = make_bounded_queue<int>(1);
  // Copies share one queue, so both must see it closed.
  BoundedSender<int> copy = tx;
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send(1), TrySend::Closed);
  EXPECT_EQ(copy.try_send(1), TrySend::Closed);
}

TEST(BoundedQueue, ClosesForTheReceiverOnlyWhenEverySenderCopyIsGoneAndItIsDrained) {
  auto [tx, rx] = make_bounded_queue<int>(1);
  auto copy = std::make_optional(tx);
  // The item stays queued after its sender has gone and must be delivered before the queue can
  // report Closed.
  ASSERT_EQ(tx.try_send(7), TrySend::Sent);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 5s), 7);
  // A copy still lives: the queue is open, so a short wait times out rather than closing.
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 1ms), std::unexpected(QueueEnd::Timeout));
  copy.reset();
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 5s), std::unexpected(QueueEnd::Closed));
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(BoundedQueue, BlockedReceiverWakesForAnItemAndForTheLastSenderLeaving) {
  auto [tx, rx] = make_bounded_queue<int>(1);
  // The thread owns the only sender, which is destroyed with the lambda. The receiver thus gets 42
  // first and Closed afterwards, whichever thread runs first.
  std::thread feeder([tx = std::move(tx)]() mutable { EXPECT_EQ(tx.try_send(42), TrySend::Sent); });
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 5s), 42);
  feeder.join();
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 5s), std::unexpected(QueueEnd::Closed));
}

}  // namespace bounded_queue_test
}  // namespace ravik::voice
