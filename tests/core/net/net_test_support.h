#pragma once
// One event loop thread shared by the client tests for the whole run. Completions reach it from
// the client's own thread, so it must outlive every request; a loop made and destroyed per call
// could be torn down while the client thread is still inside its final post.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/async.h"

namespace ravik::testing {

class TestLoop {
 public:
  TestLoop() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~TestLoop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }
  std::thread::id thread_id() const { return thread_.get_id(); }

  static TestLoop& shared() {
    static TestLoop loop;
    return loop;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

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

// Runs `op` on the shared loop and waits for it, failing when `deadline` passes first.
template <class T>
T run_net(asio::awaitable<T> op, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  auto fut = asio::co_spawn(TestLoop::shared().io(), std::move(op), asio::use_future);
  if (fut.wait_for(deadline) != std::future_status::ready) throw std::runtime_error("coroutine missed its deadline");
  return fut.get();
}

}  // namespace ravik::testing
