#pragma once
// Detached coroutines that end together: the work started for one owner (a signed-in session's
// listener, fetches and transfers) is cancelled at once when the owner ends, and the owner can
// wait until the last of it has unwound.
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <vector>

#include "base/timeout.h"
#include "base/wait_list.h"

namespace ravik {

class TaskGroup {
 public:
  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `op` on a strand of `ex`, as spawn_task does; false (and `op` never started) once the
  // group is closed.
  bool spawn(asio::any_io_executor ex, asio::awaitable<void> op);
  // Refuses new tasks and cancels every running one. Any thread, any number of times.
  void close();
  bool closed() const;
  // How many tasks have not finished yet.
  std::size_t running() const;
  // Completes once the group is closed and every task in it has finished.
  asio::awaitable<void> finished() const;
  // The same within `limit`; the time-out error of with_timeout when it passes first.
  AsyncResult<void> finished_within(Duration limit) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ravik
