/*
 * Runs executors, timeouts, tasks and task groups on real threads and checks where work runs and
 * how it ends. Each test builds its own Executor before the groups, flags and tasks that use it,
 * so those are destroyed first. Coroutines are handed to a pool with run_on or spawn_task, or
 * driven by run_async, and come back as a value, an error or an exception. Ends that happen on
 * another thread are awaited through a polled condition with a generous deadline, so a slow
 * machine passes while a hang still fails.
 */
#include "base/executor.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "async_test_support.h"
#include "base/task_group.h"
#include "base/timeout.h"
#include "support/run_async.h"

namespace ravik {
namespace executor_test {

using namespace std::chrono_literals;
using testing::run_on;

TEST(Executor, HasOneWorkerPerProcessorByDefault) {
  Executor exec;
  auto n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown, and one worker is expected then.
  EXPECT_EQ(exec.worker_count(), n == 0 ? 1u : n);
}

asio::awaitable<bool> blocking_elsewhere(asio::any_io_executor pool, std::thread::id caller) {
  auto job = [] { return std::this_thread::get_id(); };
  auto blocking = run_blocking(pool, job);
  // An awaitable can be consumed only once, so a named one has to be moved into co_await.
  auto ran_on = co_await std::move(blocking);
  // The coroutine is back on its own thread after the blocking work.
  co_return ran_on != caller && std::this_thread::get_id() == caller;
}

TEST(Executor, BlockingWorkRunsOnTheBlockingPoolAndResumesAtHome) {
  Executor exec(2, 2);
  auto caller = std::this_thread::get_id();
  // The id was taken on the test's thread, so this holds only if run_async also drives the
  // coroutine on that thread.
  EXPECT_TRUE(testing::run_async(blocking_elsewhere(exec.blocking(), caller)));
}

asio::awaitable<int> blocking_throws(asio::any_io_executor pool) {
  // The return type is spelled out because a lambda that only throws would deduce void, and the
  // coroutine below needs an int to return.
  auto job = []() -> int { throw std::runtime_error("disk on fire"); };
  auto blocking = run_blocking(pool, job);
  co_return co_await std::move(blocking);
}

TEST(Executor, BlockingWorkExceptionReachesTheCaller) {
  Executor exec(1, 1);
  EXPECT_THROW(testing::run_async(blocking_throws(exec.blocking())), std::runtime_error);
}

// Jobs that each wait for all the others to have started: with a fixed number of threads the
// ones past that number never start and the first ones wait out their deadline.
std::size_t meet_on_pool(asio::any_io_executor pool, std::size_t jobs,
                         std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  // The jobs capture these locals by reference, so the function may not return before the last job
  // is done with them.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t started = 0, met = 0, finished = 0;
  for (std::size_t i = 0; i < jobs; ++i) {
    asio::post(pool, [&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      // The wait releases the mutex, which lets the other jobs in to raise the count. It returns
      // the predicate's last value, so a job that timed out is not counted. With three jobs on two
      // threads, the first to give up still sees started at 2, and the result is at most 2.
      if (cv.wait_for(lock, patience, [&] { return started == jobs; })) ++met;
      ++finished;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  // Waiting for finished, not started, keeps mu and cv alive until the last job has notified. That
  // job notifies while holding the mutex, so this thread cannot go on before the notify call is
  // over.
  cv.wait(lock, [&] { return finished == jobs; });
  return met;
}

TEST(Executor, BlockingJobsNeverWaitForAThreadAnotherJobHolds) {
  Executor exec(1);
  EXPECT_EQ(exec.blocking_thread_count(), 0u) << "threads start with the work";
  // Every job holds its thread until the twelfth has started, so a result of 12 needs twelve
  // threads at the same moment.
  EXPECT_EQ(meet_on_pool(exec.blocking(), 12), 12u) << "twelve jobs ran side by side";
  EXPECT_GE(exec.blocking_thread_count(), 12u);
}

TEST(Executor, IdleBlockingThreadsLeaveAndNewWorkStartsAnother) {
  // A zero second argument does not mean zero threads, as three jobs still have to meet. The short
  // third argument lets idle threads go soon enough for the test to see it.
  Executor exec(1, 0, 20ms);
  EXPECT_EQ(meet_on_pool(exec.blocking(), 3), 3u);
  ASSERT_TRUE(testing::wait_until([&] { return exec.blocking_thread_count() == 0; }, 10s));
  EXPECT_EQ(meet_on_pool(exec.blocking(), 2), 2u);
}

TEST(Executor, ACapGivenByTheCallerHoldsAndTimersRunOnTheBlockingPool) {
  Executor exec(1, 2);
  // Under a cap of two, the third job starts only once one of the first two gave up waiting.
  EXPECT_LT(meet_on_pool(exec.blocking(), 3, 200ms), 3u);
  EXPECT_LE(exec.blocking_thread_count(), 2u);
  // A timer made on the blocking pool's executor fires there (the store's reaper is one).
  std::promise<std::thread::id> fired;
  // The handler runs on whichever thread serves the timer's executor, so the id it stores tells
  // where the timer fired.
  asio::steady_timer timer(exec.blocking(), 5ms);
  timer.async_wait([&](boost::system::error_code) { fired.set_value(std::this_thread::get_id()); });
  auto on = fired.get_future();
  // The bounded wait comes before get(), which would block forever if the timer never fired.
  ASSERT_EQ(on.wait_for(10s), std::future_status::ready);
  EXPECT_NE(on.get(), std::this_thread::get_id());
}

asio::awaitable<Result<int>> quick() { co_return 5; }
// An hour is far beyond any deadline used here, so this operation can end in time only by being
// cancelled.
asio::awaitable<Result<int>> slow_op() {
  co_await sleep_for(1h);
  co_return 1;
}
asio::awaitable<Result<int>> failing() { co_return fail("broken"); }
// The short sleep makes the exception leave a resumed coroutine and not its first step. The plain
// int return type shows that with_timeout also takes operations that do not return a Result.
asio::awaitable<int> throwing() {
  co_await sleep_for(1ms);
  throw std::logic_error("bug");
}

TEST(WithTimeout, PassesResultsAndErrorsThrough) {
  Executor exec(4);
  auto ok = run_on(exec.workers(), with_timeout(quick(), 10s));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 5);
  auto bad = run_on(exec.workers(), with_timeout(failing(), 10s));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "broken");
  // The error has to be the operation's own, not one that the time limit put in its place.
  EXPECT_FALSE(bad.error().is<TimedOut>());
  EXPECT_THROW(run_on(exec.workers(), with_timeout(throwing(), 10s)), std::logic_error);
}

TEST(WithTimeout, FiresAndCancelsTheOperation) {
  Executor exec(4);
  // The clock starts before the operation does, so the measured time covers the whole limit and
  // the 30ms lower bound holds.
  auto start = std::chrono::steady_clock::now();
  auto r = run_on(exec.workers(), with_timeout(slow_op(), 30ms));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<TimedOut>());
  EXPECT_GE(took, 30ms);
  EXPECT_LT(took, 10s);  // the hour-long sleep was cancelled, not waited out
}

asio::awaitable<Result<int>> nested_limits() {
  // The inner, shorter limit fires first and the outer one sees its answer.
  auto inner = with_timeout(slow_op(), 20ms);
  auto outer = with_timeout(std::move(inner), 10s);
  auto r = co_await std::move(outer);
  co_return r;
}

TEST(WithTimeout, Nests) {
  Executor exec(2);
  auto r = run_on(exec.workers(), nested_limits());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<TimedOut>());
}

// The flag is set by a destructor, so it turns true when the coroutine's locals are destroyed,
// whether by return or by the error that cancellation throws out of the sleep. Shared ownership
// keeps the atomic alive for whichever of test and coroutine ends last.
asio::awaitable<void> forever(std::shared_ptr<std::atomic<bool>> unwound) {
  struct Flag {
    std::shared_ptr<std::atomic<bool>> f;
    ~Flag() { f->store(true); }
  } flag{unwound};
  co_await sleep_for(1h);
}

TEST(Task, CancelUnwindsTheCoroutine) {
  Executor exec(2);
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto task = spawn_task(exec.workers(), forever(unwound));
  EXPECT_FALSE(task.done());
  task.cancel();
  // Cancelling is only a request that a worker carries out later. The flag is read after done()
  // turns true, by which time the locals must be gone.
  ASSERT_TRUE(testing::wait_until([&] { return task.done(); }, 10s));
  EXPECT_TRUE(unwound->load());
}

TEST(Task, CancellingATaskThatHasEndedTouchesNothing) {
  Executor exec(2);
  // The lambda is a temporary that dies with this statement while its coroutine may still run, so
  // it must capture nothing.
  auto task = spawn_task(exec.workers(), []() -> asio::awaitable<void> { co_return; }());
  ASSERT_TRUE(testing::wait_until([&] { return task.done(); }, 10s));
  task.cancel();
  task.cancel();
  exec.join();  // the cancellations have run
  EXPECT_TRUE(task.done());
}

asio::awaitable<bool> group_finished(const TaskGroup& group) {
  auto waiting = group.finished();
  co_await std::move(waiting);
  co_return true;
}

TEST(TaskGroup, CloseCancelsEveryTaskAndRefusesNewOnes) {
  Executor exec(2);
  TaskGroup group;
  std::vector<std::shared_ptr<std::atomic<bool>>> unwound;
  for (int i = 0; i < 3; ++i) {
    unwound.push_back(std::make_shared<std::atomic<bool>>(false));
    EXPECT_TRUE(group.spawn(exec.workers(), forever(unwound.back())));
  }
  // A task that ended by itself leaves the count.
  EXPECT_TRUE(group.spawn(exec.workers(), []() -> asio::awaitable<void> { co_return; }()));
  // Four tasks were spawned, and the count drops to three once a worker has run the empty one.
  ASSERT_TRUE(testing::wait_until([&] { return group.running() == 3; }, 10s));
  EXPECT_FALSE(group.closed());

  group.close();
  EXPECT_TRUE(group.closed());
  // finished() completes only for a closed group with no task left, so close() has to come first.
  // The count and the flags below are settled only after this wait.
  EXPECT_TRUE(run_on(exec.workers(), group_finished(group)));
  EXPECT_EQ(group.running(), 0u);
  for (const auto& u : unwound) EXPECT_TRUE(u->load());

  auto late = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(group.spawn(exec.workers(), forever(late)));
  group.close();  // a second close changes nothing
  EXPECT_EQ(group.running(), 0u);
}

asio::awaitable<void> mark_when_finished(const TaskGroup* group, std::atomic<bool>* done) {
  auto waiting = group->finished();
  co_await std::move(waiting);
  done->store(true);
}

TEST(TaskGroup, AnEmptyGroupIsFinishedOnlyOnceClosed) {
  Executor exec(2);
  TaskGroup group;
  std::atomic<bool> done{false};
  auto waiter = spawn_task(exec.workers(), mark_when_finished(&group, &done));
  // The group is still open, so this holds whether or not the waiter has started yet.
  EXPECT_FALSE(done.load());
  group.close();
  ASSERT_TRUE(testing::wait_until([&] { return done.load(); }, 10s));
  // The waiter uses group and done through pointers, so it must end before they go out of scope.
  EXPECT_TRUE(testing::wait_until([&] { return waiter.done(); }, 10s));
}

}  // namespace executor_test
}  // namespace ravik
