#pragma once
// Helpers for the runtime tests: run coroutines on a real thread pool and wait with a deadline.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/async.h"

namespace ravik::testing {

// Runs `op` on `ex` and waits for it, failing the test when `deadline` passes first.
template <class T>
T run_on(asio::any_io_executor ex, asio::awaitable<T> op,
         std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  auto fut = asio::co_spawn(ex, std::move(op), asio::use_future);
  if (fut.wait_for(deadline) != std::future_status::ready) {
    throw std::runtime_error("coroutine missed its deadline");
  }
  return fut.get();
}

// Runs make(0) … make(count - 1) side by side on `ex` and waits for all of them; fails when one
// has not finished within `deadline` (a lost wake-up would leave one parked forever). An
// exception of one is rethrown.
template <class Make>
::testing::AssertionResult run_all_on(asio::any_io_executor ex, int count, Make make,
                                      std::chrono::milliseconds deadline) {
  std::vector<std::future<void>> futs;
  for (int i = 0; i < count; ++i) futs.push_back(asio::co_spawn(ex, make(i), asio::use_future));
  for (auto& f : futs) {
    if (f.wait_for(deadline) != std::future_status::ready) {
      return ::testing::AssertionFailure() << "a coroutine missed its deadline";
    }
  }
  for (auto& f : futs) f.get();
  return ::testing::AssertionSuccess();
}

// Waits on the calling thread until `pred()` holds, at most `deadline`; for state that another
// thread changes and that offers no event to wait on.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Lets other coroutines on the executor run before this one goes on.
inline asio::awaitable<void> yield_now() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace ravik::testing
