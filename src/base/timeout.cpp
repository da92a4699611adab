#include "base/timeout.h"

namespace ravik {

Error timeout_error() { return Error::with("timed out", TimedOut{}); }

asio::awaitable<void> sleep_for(Duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  co_await timer.async_wait(asio::use_awaitable);
}

void Task::cancel() const {
  if (!state_) return;
  auto s = state_;
  // The finished flag is set on the strand too; a coroutine that has ended leaves its handler
  // in the slot, and emitting into it then would touch a freed frame.
  asio::post(s->strand, [s] {
    if (!s->finished.load()) s->signal.emit(asio::cancellation_type::all);
  });
}

bool Task::done() const { return !state_ || state_->finished.load(); }

Task spawn_task(asio::any_io_executor ex, asio::awaitable<void> op) {
  auto state = std::make_shared<Task::State>(ex);
  auto finished = [state](std::exception_ptr) { state->finished.store(true); };
  auto start = [state, op = std::move(op), finished = std::move(finished)]() mutable {
    asio::co_spawn(state->strand, std::move(op),
                   asio::bind_cancellation_slot(state->signal.slot(), std::move(finished)));
  };
  // Started on the strand, so the slot is bound before any cancel() can emit.
  asio::dispatch(state->strand, std::move(start));
  return Task(state);
}

}  // namespace ravik
