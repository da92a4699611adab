/*
 * Keeps a count and a list of handles for detached coroutines behind one mutex, and lets others
 * wait until a closed group is empty. An operation is counted, started inside a wrapper that
 * counts it out, and then kept as a handle for close() to cancel. Whichever comes last, the close
 * or the end of the final task, wakes the parked waiters. Tasks and waiters share ownership of the
 * state, so it can outlive the group object.
 */
#include "base/task_group.h"

#include <algorithm>
#include <utility>

namespace ravik {

struct TaskGroup::State : detail::Parking {
  bool closed = false;       // under mu_
  std::size_t running = 0;   // under mu_
  std::vector<Task> tasks;   // under mu_

  // Once true it stays true: admit() refuses after the close, so the count cannot rise again.
  bool all_done_locked() const { return closed && running == 0; }

  void task_ended() {
    Wakes wakes;
    {
      std::lock_guard lock(mu_);
      --running;
      if (all_done_locked()) {
        pop_all_locked(wakes);
      }
    }
    run(wakes);
  }

  // The frame owns `self`, which keeps the raw pointer in the predicate valid while the waiter is
  // parked.
  static asio::awaitable<void> finished(std::shared_ptr<State> self) {
    auto* s = self.get();
    auto done = [s] { return s->all_done_locked(); };
    co_await self->park(0, std::move(done));
  }

  void close() {
    std::vector<Task> cancelled;
    Wakes wakes;
    {
      std::lock_guard lock(mu_);
      if (closed) return;
      closed = true;
      cancelled.swap(tasks);
      if (all_done_locked()) {
        pop_all_locked(wakes);
      }
    }
    for (const auto& task : cancelled) task.cancel();
    run(wakes);
  }

  std::size_t count() {
    std::lock_guard lock(mu_);
    return running;
  }
  bool is_closed() {
    std::lock_guard lock(mu_);
    return closed;
  }
  // Under mu_ when it returns true: the task is counted and may start.
  bool admit() {
    std::lock_guard lock(mu_);
    if (closed) return false;
    // Counted before the coroutine starts, so a close in between cannot find zero and wake the
    // waiters too early.
    ++running;
    std::erase_if(tasks, [](const Task& t) { return t.done(); });
    return true;
  }
  void keep(Task task) {
    bool cancel_now = false;
    {
      std::lock_guard lock(mu_);
      if (closed) {
        cancel_now = true;
      } else {
        tasks.push_back(task);
      }
    }
    // Closed between admitting and keeping: the close did not see this one.
    if (cancel_now) task.cancel();
  }
};

namespace {

// Counts the task out however it ends: returning, throwing or cancelled.
struct CountedOut {
  explicit CountedOut(std::shared_ptr<TaskGroup::State> s) : state(std::move(s)) {}
  std::shared_ptr<TaskGroup::State> state;
  CountedOut(const CountedOut&) = delete;
  CountedOut& operator=(const CountedOut&) = delete;
  ~CountedOut() { state->task_ended(); }
};

asio::awaitable<void> counted(std::shared_ptr<TaskGroup::State> state, asio::awaitable<void> op) {
  CountedOut out{std::move(state)};
  co_await std::move(op);
}

}  // namespace

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

bool TaskGroup::spawn(asio::any_io_executor ex, asio::awaitable<void> op) {
  if (!state_->admit()) return false;
  Task task = spawn_task(std::move(ex), counted(state_, std::move(op)));
  state_->keep(std::move(task));
  return true;
}

void TaskGroup::close() { state_->close(); }

bool TaskGroup::closed() const { return state_->is_closed(); }

std::size_t TaskGroup::running() const { return state_->count(); }

asio::awaitable<void> TaskGroup::finished() const { return State::finished(state_); }

namespace {

// with_timeout keeps the value in a std::optional, which cannot hold void, hence the bool.
asio::awaitable<bool> finished_flag(std::shared_ptr<TaskGroup::State> state) {
  auto waiting = TaskGroup::State::finished(std::move(state));
  co_await std::move(waiting);
  co_return true;
}

}  // namespace

AsyncResult<void> TaskGroup::finished_within(Duration limit) const {
  // Passing the limit cancels this wait only; the tasks run on.
  auto timed = with_timeout(finished_flag(state_), limit);
  auto done = co_await std::move(timed);
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return Result<void>{};
}

}  // namespace ravik
