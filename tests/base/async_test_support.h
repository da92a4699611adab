#pragma once
// Helpers for the runtime tests: run coroutines on a real thread pool and wait with a deadline.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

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
