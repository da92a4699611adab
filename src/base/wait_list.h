#pragma once
// The parking place shared by our asynchronous locks and channels: a FIFO of suspended
// coroutines behind one std::mutex, with per-operation cancellation.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/async.h"

namespace ravik::detail {

// Resumes one parked coroutine; the resumption is posted to the coroutine's own executor, so
// whoever wakes it never runs the waiter's code on its own stack.
using Resume = std::move_only_function<void(boost::system::error_code)>;

struct WaitNode {
  int tag = 0;       // what the waiter wants (reader or writer, say); owner-defined
  bool linked = false;
  // Set once, under the owner's mutex, when the waiter is woken or cancelled. A late
  // cancellation reads it first and then never touches the owner, which may be gone by then.
  std::atomic<bool> finished{false};
  std::list<std::shared_ptr<WaitNode>>::iterator pos;
  Resume resume;
};

// The executor a strand of `ex` runs on, for the first hop of a wake: copies of it hold nothing
// that ends with its io_context. None when `ex` is not a strand; it is then posted to directly.
template <class Executor>
std::optional<asio::any_io_executor> wake_hop(const Executor& ex) {
  if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
    std::optional<asio::any_io_executor> inner;
    // Strands may nest (a time limit inside a time limit): down to the one that is none.
    for (const asio::any_io_executor* at = &ex;;) {
      std::optional<asio::any_io_executor> next;
      if (const auto* s = at->template target<asio::strand<asio::any_io_executor>>()) {
        next.emplace(s->get_inner_executor());
      } else if (const auto* s = at->template target<asio::strand<asio::io_context::executor_type>>()) {
        next.emplace(s->get_inner_executor());
      }
      if (!next) return inner;
      inner = std::move(next);
      at = &*inner;
    }
  }
  return std::nullopt;
}

class Parking {
 public:
  Parking() = default;
  Parking(const Parking&) = delete;
  Parking& operator=(const Parking&) = delete;
  virtual ~Parking() = default;

  // How many coroutines wait now (a snapshot, for tests and diagnostics).
  std::size_t queued() {
    std::lock_guard lock(mu_);
    return waiters_.size();
  }

 protected:
  using Wakes = std::vector<std::pair<Resume, boost::system::error_code>>;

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

  // Under mu_: takes the first waiter off the queue and returns its resume.
  Resume pop_front_locked() {
    auto node = waiters_.front();
    waiters_.pop_front();
    node->linked = false;
    node->finished.store(true);
    return std::move(node->resume);
  }

  // Under mu_: after a queued waiter was cancelled, the owner may be able to let others go on
  // (a cancelled writer at the head of a read-write lock, say).
  virtual void after_cancel_locked(Wakes& /*wakes*/) {}

  static void run(Wakes& wakes) {
    for (auto& [resume, ec] : wakes) resume(ec);
    wakes.clear();
  }

  std::mutex mu_;
  std::list<std::shared_ptr<WaitNode>> waiters_;

 private:
  template <class TryNow, class Handler>
  void start_wait(int tag, TryNow& try_now, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    auto hop = wake_hop(ex);
    Resume resume = [h = std::move(handler), slot, ex = std::move(ex), hop = std::move(hop)](
                        boost::system::error_code ec) mutable {
      auto deliver = [h = std::move(h), slot, ec]() mutable {
        // A normal wake detaches our cancellation handler on the waiter's own executor, before
        // the coroutine runs on; after a cancellation the emitter is still inside it.
        if (!ec && slot.is_connected()) slot.clear();
        std::move(h)(ec);
      };
      if (!hop) {
        asio::post(ex, std::move(deliver));
        return;
      }
      // The waker may be another thread, and the woken coroutine may finish and end its
      // io_context before that thread is done with its wakes. A strand's shared state must not be
      // left with the waker then: it refers to the io_context. So the waiter's executor moves
      // into a job posted to the executor the strand runs on, and is only used (and dropped)
      // there.
      asio::post(*hop, [ex = std::move(ex), deliver = std::move(deliver)]() mutable {
        asio::post(ex, std::move(deliver));
      });
    };
    std::unique_lock lock(mu_);
    if (try_now()) {
      lock.unlock();
      resume(boost::system::error_code{});
      return;
    }
    auto node = std::make_shared<WaitNode>();
    node->tag = tag;
    node->resume = std::move(resume);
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
      wakes.emplace_back(std::move(node->resume), asio::error::operation_aborted);
      after_cancel_locked(wakes);
    }
    run(wakes);
  }
};

}  // namespace ravik::detail
