#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "base/async_mutex.h"
#include "base/async_rwlock.h"
#include "base/channel.h"
#include "base/executor.h"
#include "async_test_support.h"

namespace ravik {
namespace wake_from_afar_test {

using namespace std::chrono_literals;

asio::awaitable<void> read_once(AsyncRwLock& lock) {
  auto guard = co_await lock.read();
}

// A coroutine on a strand (made by `strand_of`) of a short-lived io_context waits for a lock
// that another thread lets go of. The releasing thread wakes many more waiters after it,
// elsewhere, so the woken coroutine ends and its io_context is destroyed while that thread is
// still busy with its wakes: nothing of the strand may be left with it by then.
template <class StrandOf>
void wake_on_a_strand_of_a_brief_context(StrandOf strand_of) {
  constexpr int kOthers = 4000;
  AsyncRwLock lock;
  auto writing = lock.try_write();
  ASSERT_TRUE(writing);

  // The others park on a context of their own that lives to the end of the test.
  asio::io_context others;
  for (int i = 0; i < kOthers; ++i) asio::co_spawn(others, read_once(lock), asio::detached);

  std::optional<std::thread> waker;
  {
    asio::io_context brief;
    auto work = asio::make_work_guard(brief);
    // First in the queue, so its wake comes before all the others.
    asio::co_spawn(asio::any_io_executor(strand_of(brief)), read_once(lock),
                   [&](std::exception_ptr) { work.reset(); });
    brief.poll();
    others.poll();
    waker.emplace([&] { writing.reset(); });
    brief.run();
  }
  waker->join();
  others.run();
  EXPECT_FALSE(lock.writing());
  EXPECT_EQ(lock.readers(), 0u);
}

TEST(WakeFromAfar, AWokenCoroutineOnAStrandMayEndItsContextWhileTheWakerIsStillBusy) {
  // A strand of the context's own executor, and one of a type-erased executor (what a time
  // limit makes of the caller's executor), nested in another one as time limits nest.
  wake_on_a_strand_of_a_brief_context([](asio::io_context& io) { return asio::make_strand(io.get_executor()); });
  wake_on_a_strand_of_a_brief_context(
      [](asio::io_context& io) { return asio::make_strand(asio::any_io_executor(io.get_executor())); });
  wake_on_a_strand_of_a_brief_context([](asio::io_context& io) {
    return asio::make_strand(asio::any_io_executor(asio::make_strand(asio::any_io_executor(io.get_executor()))));
  });
}

// Counts the coroutines that unwound, so a test sees a waiter end with its context.
struct Unwound {
  explicit Unwound(std::atomic<int>& n) : count(n) {}
  ~Unwound() { ++count; }
  std::atomic<int>& count;
};

asio::awaitable<void> receive_all(Receiver<int> rx, std::atomic<int>& unwound) {
  Unwound mark{unwound};
  while (co_await rx.recv()) {
  }
}

// A receiver parks on a context that ends; the sender lives on another thread and sends, then
// leaves, afterwards. Neither may reach the ended context, and the receiver was unwound with it,
// so what the sender sends later is refused.
TEST(WakeFromAfar, ASenderOnAnotherThreadOutlivesTheContextOfItsReceiver) {
  std::atomic<int> unwound{0};
  auto [tx, rx] = make_channel<int>();
  {
    asio::io_context brief;
    asio::co_spawn(brief, receive_all(std::move(rx), unwound), asio::detached);
    brief.poll();  // the receiver is parked now
    ASSERT_EQ(unwound.load(), 0);
  }
  EXPECT_EQ(unwound.load(), 1);
  bool accepted = true;
  std::thread sender([tx = std::move(tx), &accepted]() mutable {
    accepted = tx.send(1);
    auto gone = std::move(tx);
  });
  sender.join();
  EXPECT_FALSE(accepted);
}

asio::awaitable<void> lock_once(AsyncMutex& mutex, std::atomic<int>& unwound) {
  Unwound mark{unwound};
  auto guard = co_await mutex.lock();
}

// The program's own pools end while their coroutines wait for a mutex that a thread of its own
// holds; that thread lets go afterwards. The mutex is handed to no waiter of the ended pools: it
// is free again, and a waiter on a context that still runs gets it.
TEST(WakeFromAfar, AnUnlockOnAnotherThreadAfterTheExecutorEndedSkipsItsWaiters) {
  constexpr int kParked = 8;
  std::atomic<int> unwound{0};
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  {
    Executor executor(2);
    for (int i = 0; i < kParked; ++i) asio::co_spawn(executor.workers(), lock_once(mutex, unwound), asio::detached);
    ASSERT_TRUE(testing::wait_until([&] { return mutex.queued() == kParked; }, std::chrono::seconds(20)));
  }
  EXPECT_EQ(unwound.load(), kParked);

  asio::io_context later;
  asio::co_spawn(later, lock_once(mutex, unwound), asio::detached);
  later.poll();
  std::thread([&] { held.reset(); }).join();
  later.run();
  EXPECT_EQ(unwound.load(), kParked + 1);
  EXPECT_FALSE(mutex.locked());
  EXPECT_EQ(mutex.queued(), 0u);
}

}  // namespace wake_from_afar_test
}  // namespace ravik
