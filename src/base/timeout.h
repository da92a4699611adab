#pragma once
// Timers, time limits and cancellation for coroutines.
//
// `with_timeout(op, limit)` runs `op` and, when `limit` passes first, cancels it and waits for it
// to unwind, so whatever it held (lock guards, requests in flight) is released before the
// time-out is reported. The operation runs on a strand of the caller's executor, which keeps the
// cancellation signal and the operation from racing on a thread pool.
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/wait_list.h"

namespace ravik {

using Duration = std::chrono::steady_clock::duration;

// The typed payload of a time-out error made by `with_timeout`.
struct TimedOut {};

// The error `with_timeout` reports (text for developers; callers wrap it in their own message).
Error timeout_error();

// Suspends the calling coroutine for `d` (cancellable).
asio::awaitable<void> sleep_for(Duration d);

namespace detail {

template <class V>
struct Race {
  explicit Race(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  asio::cancellation_signal cancel;
  std::optional<V> value;
  std::exception_ptr thrown;
  bool finished = false;  // on the strand
  bool timed_out = false;
};

template <class V>
asio::awaitable<void> race_body(std::shared_ptr<Race<V>> race, asio::awaitable<V> op) {
  auto v = co_await std::move(op);
  race->value.emplace(std::move(v));
}

// Runs `op` against a timer. Returns the race after `op` has finished either way.
template <class V>
asio::awaitable<std::shared_ptr<Race<V>>> run_race(asio::awaitable<V> op, Duration limit) {
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race<V>>(ex);
  auto init = [race, limit](auto handler, asio::awaitable<V> body_op) {
    auto outer = asio::get_associated_cancellation_slot(handler);
    if (outer.is_connected()) {
      // Cancelling the caller cancels the operation too.
      outer.assign([race](asio::cancellation_type t) {
        asio::post(race->strand, [race, t] { race->cancel.emit(t); });
      });
    }
    auto home = asio::get_associated_executor(handler);
    auto finish = [race, h = std::move(handler), outer, home](std::exception_ptr e) mutable {
      race->finished = true;
      race->timer.cancel();
      race->thrown = e;
      auto deliver = [h = std::move(h), outer]() mutable {
        if (outer.is_connected()) outer.clear();
        std::move(h)();
      };
      asio::post(home, std::move(deliver));
    };
    auto start = [race, limit, body_op = std::move(body_op), finish = std::move(finish)]() mutable {
      race->timer.expires_after(limit);
      race->timer.async_wait([race](boost::system::error_code ec) {
        if (ec || race->finished) return;
        race->timed_out = true;
        race->cancel.emit(asio::cancellation_type::terminal);
      });
      auto body = race_body<V>(race, std::move(body_op));
      asio::co_spawn(race->strand, std::move(body),
                     asio::bind_cancellation_slot(race->cancel.slot(), std::move(finish)));
    };
    asio::dispatch(race->strand, std::move(start));
  };
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      std::move(init), asio::use_awaitable, std::move(op));
  co_await std::move(waiting);
  co_return race;
}

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

}  // namespace detail

// `op` with a time limit. A time-out is an error with the `TimedOut` payload; an operation that
// still produced a value although the limit had passed keeps its value. An exception of `op` is
// rethrown, unless it is the cancellation that the time-out itself caused.
template <class T>
AsyncResult<T> with_timeout(asio::awaitable<T> op, Duration limit) {
  static_assert(!detail::IsResult<T>::value);
  auto racing = detail::run_race<T>(std::move(op), limit);
  auto race = co_await std::move(racing);
  if (race->value) co_return std::move(*race->value);
  if (race->timed_out) co_return fail(timeout_error());
  std::rethrow_exception(race->thrown);
}

// The same for an operation that ends in a Result: an error it reports after the limit passed
// (typically because it was cancelled) becomes the time-out error.
template <class T>
AsyncResult<T> with_timeout(AsyncResult<T> op, Duration limit) {
  auto racing = detail::run_race<Result<T>>(std::move(op), limit);
  auto race = co_await std::move(racing);
  if (race->value && (race->value->has_value() || !race->timed_out)) {
    co_return std::move(*race->value);
  }
  if (race->timed_out) co_return fail(timeout_error());
  std::rethrow_exception(race->thrown);
}

// A detached coroutine that can be cancelled from any thread. Cancelling makes the await it is
// suspended in throw operation_aborted, so it unwinds and releases what it holds.
class Task {
 public:
  Task() = default;
  void cancel() const;
  // True once the coroutine has finished (normally, by an exception or by cancellation).
  bool done() const;

  struct State {
    explicit State(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
  };

 private:
  friend Task spawn_task(asio::any_io_executor ex, asio::awaitable<void> op);
  explicit Task(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Starts `op` on a strand of `ex`. An exception that escapes `op` ends it quietly.
Task spawn_task(asio::any_io_executor ex, asio::awaitable<void> op);

}  // namespace ravik
