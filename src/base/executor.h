#pragma once
// The program's executor: one worker thread per processor for coroutines, and a separate pool
// for blocking work (files, images, SQLite) so that such work never stalls the workers.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/async.h"

namespace ravik {

class Executor {
 public:
  // 0 workers means one per processor. The blocking pool starts a thread whenever work arrives
  // and every thread it has is busy, and lets a thread go once it has waited `blocking_idle` for
  // work; `blocking_threads` caps it (0: no cap, which is what the program uses).
  explicit Executor(std::size_t workers = 0, std::size_t blocking_threads = 0,
                    std::chrono::milliseconds blocking_idle = std::chrono::seconds(10));
  ~Executor();  // stops both pools and joins their threads
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  asio::any_io_executor workers() const;
  asio::any_io_executor blocking() const;
  std::size_t worker_count() const { return worker_count_; }
  // Threads of the blocking pool now, busy or waiting for work.
  std::size_t blocking_thread_count() const;

  // Waits until both pools run out of work, then joins them.
  void join();
  // Asks both pools to stop as soon as possible; queued work is abandoned.
  void stop();

 private:
  struct Pools;
  std::unique_ptr<Pools> pools_;
  std::size_t worker_count_;
};

// Runs `f()` on `pool` and resumes the awaiting coroutine on its own executor with the result.
// An exception thrown by `f` is rethrown in the awaiting coroutine.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::any_io_executor pool, F f) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "return a value (Result<void>, say) from blocking work");
  auto init = [pool](auto handler, F fn) {
    auto home = asio::get_associated_executor(handler);
    auto work = asio::make_work_guard(home);
    auto job = [h = std::move(handler), fn = std::move(fn), work = std::move(work)]() mutable {
      std::exception_ptr thrown;
      std::optional<R> out;
      try {
        out.emplace(fn());
      } catch (...) {
        thrown = std::current_exception();
      }
      auto ex = work.get_executor();
      auto back = [h = std::move(h), thrown, out = std::move(out)]() mutable {
        std::move(h)(thrown, std::move(out));
      };
      asio::post(ex, std::move(back));
      work.reset();
    };
    asio::post(pool, std::move(job));
  };
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&,
                                      void(std::exception_ptr, std::optional<R>)>(
      std::move(init), asio::use_awaitable, std::move(f));
  auto out = co_await std::move(waiting);
  co_return std::move(*out);
}

}  // namespace ravik
