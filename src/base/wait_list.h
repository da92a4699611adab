#pragma once
// The parking place shared by our asynchronous locks and channels: a FIFO of suspended
// coroutines behind one std::mutex, with per-operation cancellation.
//
// A waiter may be woken from any thread, and its execution context (an io_context, a pool) may
// end while it waits. Each context therefore has a Home that outlives it: a wake goes through the
// waiter's Home, under the Home's lock, and is dropped once the context has ended; when it ends,
// the waiters still parked for it are unwound there and then, while the context can still take
// what their unwinding posts.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/async.h"

namespace ravik::detail {

// Posts the parked coroutine's resumption to its own executor, so whoever wakes it never runs the
// waiter's code on its own stack.
using Resume = std::move_only_function<void(boost::system::error_code)>;

struct WaitNode;

// What one execution context's waiters share with their wakers. It lives as long as anyone holds
// it, the context itself only as long as `ended` is false.
struct Home {
  std::mutex mu;
  std::condition_variable settled;
  bool ended = false;         // under mu
  std::size_t in_flight = 0;  // under mu: wakes taken off a queue whose post has not been made yet
  std::list<std::shared_ptr<WaitNode>> parked;  // under mu

  // The context ends: waits for the wakes already on their way into it, then takes the resumes of
  // the waiters still parked; the caller destroys them (which unwinds those coroutines) outside mu.
  std::vector<Resume> end();
};

struct WaitNode {
  int tag = 0;  // what the waiter wants (reader or writer, say); owner-defined
  bool linked = false;  // under the owner's mutex
  std::list<std::shared_ptr<WaitNode>>::iterator pos;
  // Set once, under the owner's mutex, when the waiter is woken or cancelled. A late
  // cancellation reads it first and then never touches the owner, which may be gone by then.
  std::atomic<bool> finished{false};

  std::shared_ptr<Home> home;
  // Under home->mu from the time the node is parked.
  enum class Stage { kParked, kWaking, kDone, kAbandoned } stage = Stage::kParked;
  std::list<std::shared_ptr<WaitNode>>::iterator home_pos;
  Resume resume;
};

inline std::vector<Resume> Home::end() {
  std::vector<Resume> dropped;
  std::unique_lock lock(mu);
  ended = true;
  settled.wait(lock, [this] { return in_flight == 0; });
  for (auto& node : parked) {
    node->stage = WaitNode::Stage::kAbandoned;
    dropped.push_back(std::move(node->resume));
  }
  parked.clear();
  return dropped;
}

// The Home of one execution context, made on the first wait that parks there.
class HomeService : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;
  explicit HomeService(asio::execution_context& context)
      : asio::execution_context::service(context), home_(std::make_shared<Home>()) {}
  const std::shared_ptr<Home>& home() const { return home_; }

 private:
  void shutdown() override {
    auto dropped = home_->end();
    dropped.clear();
  }
  std::shared_ptr<Home> home_;
};

// A waiter taken off the queue, to be woken once the owner's mutex is released. Empty when there
// was none to take.
class Wake {
 public:
  Wake() = default;
  explicit Wake(std::shared_ptr<WaitNode> node) : node_(std::move(node)) {}
  Wake(Wake&&) noexcept = default;
  Wake& operator=(Wake&& other) noexcept {
    if (this != &other) {
      if (node_) operator()(asio::error::operation_aborted);
      node_ = std::move(other.node_);
    }
    return *this;
  }
  ~Wake() {
    // Taken but never run (an exception between taking and running): the context must not wait
    // for it.
    if (node_) operator()(asio::error::operation_aborted);
  }

  explicit operator bool() const { return node_ != nullptr; }

  void operator()(boost::system::error_code ec) {
    auto node = std::move(node_);
    if (!node) return;
    Home& home = *node->home;
    std::lock_guard lock(home.mu);
    // The post and the end of the resume (which holds the waiter's executor) both happen under
    // the Home's lock, and the context cannot end while this wake is counted in flight.
    Resume resume = std::move(node->resume);
    node->stage = WaitNode::Stage::kDone;
    resume(ec);
    resume = nullptr;
    if (--home.in_flight == 0 && home.ended) home.settled.notify_all();
  }

 private:
  std::shared_ptr<WaitNode> node_;
};

class Parking {
 public:
  Parking() = default;
  Parking(const Parking&) = delete;
  Parking& operator=(const Parking&) = delete;
  virtual ~Parking() = default;

  // How many coroutines wait now (a snapshot, for tests and diagnostics; a waiter whose context
  // has ended counts until the queue next moves past it).
  std::size_t queued() {
    std::lock_guard lock(mu_);
    return waiters_.size();
  }

 protected:
  using Wakes = std::vector<std::pair<Wake, boost::system::error_code>>;

  // Suspends the calling coroutine until a waker resumes it, or until it is cancelled (then the
  // await throws operation_aborted). `try_now` runs under mu_ first: when it returns true the
  // coroutine goes on at once and is never queued, so a wake cannot be lost between the check and
  // the queueing.
  template <class TryNow>
  asio::awaitable<void> park(int tag, TryNow try_now) {
    auto init = [this, tag, try_now = std::move(try_now)](auto handler) mutable {
      this->start_wait(tag, try_now, std::move(handler));
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        std::move(init), asio::use_awaitable);
  }

  // Under mu_: takes the first waiter whose context still runs off the queue, when `wanted(tag)`
  // agrees; waiters of ended contexts before it leave the queue. Empty when none was taken.
  template <class Wanted>
  Wake pop_front_if_locked(Wanted wanted) {
    while (!waiters_.empty()) {
      auto node = waiters_.front();
      std::lock_guard home_lock(node->home->mu);
      if (node->stage == WaitNode::Stage::kParked && !wanted(node->tag)) return Wake();
      waiters_.pop_front();
      node->linked = false;
      node->finished.store(true);
      if (node->stage != WaitNode::Stage::kParked) continue;  // its context has ended
      take_locked(*node);
      return Wake(std::move(node));
    }
    return Wake();
  }

  Wake pop_front_locked() {
    return pop_front_if_locked([](int) { return true; });
  }

  // Under mu_: takes every waiter off the queue.
  void pop_all_locked(Wakes& wakes) {
    while (auto wake = pop_front_locked()) wakes.emplace_back(std::move(wake), boost::system::error_code{});
  }

  // Under mu_: after a queued waiter was cancelled, the owner may be able to let others go on
  // (a cancelled writer at the head of a read-write lock, say).
  virtual void after_cancel_locked(Wakes& /*wakes*/) {}

  static void run(Wakes& wakes) {
    for (auto& [wake, ec] : wakes) wake(ec);
    wakes.clear();
  }

  std::mutex mu_;
  std::list<std::shared_ptr<WaitNode>> waiters_;

 private:
  // Under mu_ and node.home->mu: the node leaves its Home's parked list and counts in flight.
  static void take_locked(WaitNode& node) {
    node.home->parked.erase(node.home_pos);
    node.stage = WaitNode::Stage::kWaking;
    ++node.home->in_flight;
  }

  template <class TryNow, class Handler>
  void start_wait(int tag, TryNow& try_now, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    std::shared_ptr<Home> home =
        asio::use_service<HomeService>(asio::query(ex, asio::execution::context)).home();
    Resume resume = [h = std::move(handler), slot, ex = std::move(ex)](boost::system::error_code ec) mutable {
      auto deliver = [h = std::move(h), slot, ec]() mutable {
        // A normal wake detaches our cancellation handler on the waiter's own executor, before
        // the coroutine runs on; after a cancellation the emitter is still inside it.
        if (!ec && slot.is_connected()) slot.clear();
        std::move(h)(ec);
      };
      asio::post(ex, std::move(deliver));
    };
    std::unique_lock lock(mu_);
    if (try_now()) {
      lock.unlock();
      resume(boost::system::error_code{});
      return;
    }
    auto node = std::make_shared<WaitNode>();
    node->tag = tag;
    node->home = home;
    {
      std::lock_guard home_lock(home->mu);
      if (home->ended) {
        // Parking while the context ends (from the unwinding of another waiter): nothing would
        // ever run the resumption.
        lock.unlock();
        return;
      }
      node->resume = std::move(resume);
      node->home_pos = home->parked.insert(home->parked.end(), node);
    }
    node->pos = waiters_.insert(waiters_.end(), node);
    node->linked = true;
    if (slot.is_connected()) {
      slot.assign([this, node](asio::cancellation_type) { cancel(node); });
    }
  }

  void cancel(const std::shared_ptr<WaitNode>& node) {
    if (node->finished.load()) return;  // already woken: the waiter owns what it was given
    Wakes wakes;
    {
      std::lock_guard lock(mu_);
      if (!node->linked) return;
      waiters_.erase(node->pos);
      node->linked = false;
      node->finished.store(true);
      {
        std::lock_guard home_lock(node->home->mu);
        if (node->stage == WaitNode::Stage::kParked) {
          take_locked(*node);
          wakes.emplace_back(Wake(node), asio::error::operation_aborted);
        }
      }
      after_cancel_locked(wakes);
    }
    run(wakes);
  }
};

}  // namespace ravik::detail
