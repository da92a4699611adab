#pragma once
// An event loop on a thread of its own that tests hand coroutines to. Completions of the HTTP
// client reach it from the client's own thread, so the loop must outlive every request; one
// made and destroyed per call could be torn down while that thread is still inside its post.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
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
  TestLoop(const TestLoop&) = delete;
  TestLoop& operator=(const TestLoop&) = delete;

  asio::io_context& io() { return io_; }
  std::thread::id thread_id() const { return thread_.get_id(); }

  // One loop for the whole test run.
  static TestLoop& shared() {
    static TestLoop loop;
    return loop;
  }

  // Runs `op` on this loop and waits for it; throws when `deadline` passes first.
  // A promise rather than asio::use_future, which needs a default-constructible T.
  template <class T>
  T run(asio::awaitable<T> op, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    auto out = std::make_shared<std::promise<T>>();
    auto fut = out->get_future();
    asio::co_spawn(io_, deliver<T>(std::move(op), out), asio::detached);
    if (fut.wait_for(deadline) != std::future_status::ready) {
      throw std::runtime_error("coroutine missed its deadline");
    }
    return fut.get();
  }

 private:
  template <class T>
  static asio::awaitable<void> deliver(asio::awaitable<T> op, std::shared_ptr<std::promise<T>> out) {
    try {
      out->set_value(co_await std::move(op));
    } catch (...) {
      out->set_exception(std::current_exception());
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace ravik::testing
