#include "base/executor.h"

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace ravik {

namespace {

// A pool whose left-over work can be destroyed while the pool itself still exists.
struct Pool : asio::thread_pool {
  using asio::thread_pool::thread_pool;
  void drop_pending() { shutdown(); }
};

// Blocking work: files, pictures and SQLite calls that hold their thread until they are done.
// A job never waits for a thread that another job holds: when every thread is busy a new one
// starts (up to the cap, if one was given), and a thread that found no work for the idle time
// ends. The context also carries the services of timers made on its executor.
class ElasticPool : public asio::execution_context {
 public:
  using Job = std::move_only_function<void()>;

  ElasticPool(std::size_t cap, std::chrono::milliseconds idle) : cap_(cap), idle_limit_(idle) {}
  ~ElasticPool() {
    stop();
    join();
    drop_pending();
  }

  class executor_type {
   public:
    explicit executor_type(ElasticPool& pool) : pool_(&pool) {}
    ElasticPool& query(asio::execution::context_t) const noexcept { return *pool_; }
    static constexpr asio::execution::blocking_t::never_t query(asio::execution::blocking_t) noexcept {
      return asio::execution::blocking_t::never;
    }
    executor_type require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
    template <class F>
    void execute(F&& f) const {
      pool_->post(Job(std::forward<F>(f)));
    }
    friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a.pool_ == b.pool_; }
    friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return a.pool_ != b.pool_; }

   private:
    ElasticPool* pool_;
  };

  executor_type get_executor() { return executor_type(*this); }

  void post(Job job) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    if (stopped_) return;  // kept until the pool drops what is pending
    if (idle_ >= queue_.size() || (cap_ != 0 && threads_.size() - finished_.size() >= cap_)) {
      work_.notify_one();
      return;
    }
    reap_locked();
    auto it = threads_.emplace(threads_.end());
    *it = std::thread([this, it] { run(it); });
  }

  // Waits until no job is queued or running, then lets every thread end.
  void join() {
    std::list<std::thread> threads;
    {
      std::unique_lock lock(mu_);
      quiet_.wait(lock, [this] { return stopped_ || (queue_.empty() && running_ == 0); });
      stopped_ = true;
      work_.notify_all();
      threads.swap(threads_);
      finished_.clear();
    }
    for (auto& t : threads) t.join();
  }

  // The threads end after the job each is running; queued jobs stay until dropped.
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    work_.notify_all();
    quiet_.notify_all();
  }

  // Destroys the queued jobs and the timer services (both may hold work of other pools).
  void drop_pending() {
    std::deque<Job> dropped;
    {
      std::lock_guard lock(mu_);
      dropped.swap(queue_);
    }
    dropped.clear();
    shutdown();
  }

  std::size_t thread_count() {
    std::lock_guard lock(mu_);
    return threads_.size() - finished_.size();
  }

 private:
  void run(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty() && !stopped_) {
        ++idle_;
        const bool woke = work_.wait_for(lock, idle_limit_, [this] { return !queue_.empty() || stopped_; });
        --idle_;
        if (!woke) break;
      }
      if (stopped_ || queue_.empty()) break;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
      job();
      job = nullptr;  // what the job held goes before the pool counts it done
      lock.lock();
      --running_;
      if (queue_.empty() && running_ == 0) quiet_.notify_all();
    }
    // join() may already hold this thread; otherwise the next start or the end joins it.
    if (!stopped_) finished_.push_back(self);
  }

  void reap_locked() {
    for (auto it : finished_) {
      it->join();  // it has left the loop; it only has to return
      threads_.erase(it);
    }
    finished_.clear();
  }

  const std::size_t cap_;
  const std::chrono::milliseconds idle_limit_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable quiet_;
  std::deque<Job> queue_;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> finished_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopped_ = false;
};

std::size_t worker_threads(std::size_t asked) {
  if (asked != 0) return asked;
  auto n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

struct Executor::Pools {
  Pools(std::size_t w, std::size_t b, std::chrono::milliseconds idle) : blocking(b, idle), workers(w) {}
  // Work left on either pool may hold the other: the workers' work objects bound to the blocking
  // pool (a store's timers, say), blocking jobs a claim on the workers where they resume. So both
  // are emptied, the workers first, before either goes; the blocking pool goes last.
  ~Pools() {
    workers.drop_pending();
    blocking.drop_pending();
  }
  ElasticPool blocking;
  Pool workers;
};

Executor::Executor(std::size_t workers, std::size_t blocking_threads, std::chrono::milliseconds blocking_idle)
    : worker_count_(worker_threads(workers)) {
  pools_ = std::make_unique<Pools>(worker_count_, blocking_threads, blocking_idle);
}

Executor::~Executor() {
  stop();
  pools_->workers.join();
  pools_->blocking.join();
}

asio::any_io_executor Executor::workers() const { return pools_->workers.get_executor(); }
asio::any_io_executor Executor::blocking() const { return pools_->blocking.get_executor(); }
std::size_t Executor::blocking_thread_count() const { return pools_->blocking.thread_count(); }

void Executor::join() {
  pools_->workers.join();
  pools_->blocking.join();
}

void Executor::stop() {
  pools_->workers.stop();
  pools_->blocking.stop();
}

}  // namespace ravik
