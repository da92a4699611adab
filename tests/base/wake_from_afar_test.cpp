#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <optional>
#include <thread>

#include "base/async_rwlock.h"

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

}  // namespace wake_from_afar_test
}  // namespace ravik
