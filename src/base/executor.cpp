#include "base/executor.h"

#include <boost/asio/thread_pool.hpp>
#include <thread>

namespace ravik {

namespace {
// A pool whose left-over work can be destroyed while the pool itself still exists.
struct Pool : asio::thread_pool {
  using asio::thread_pool::thread_pool;
  void drop_pending() { shutdown(); }
};
}  // namespace

struct Executor::Pools {
  Pools(std::size_t w, std::size_t b) : blocking(b), workers(w) {}
  // Work left on either pool may hold the other: the workers' work objects bound to the blocking
  // pool (a store's timers, say), blocking jobs a claim on the workers where they resume. So both
  // are emptied, the workers first, before either goes; the blocking pool goes last.
  ~Pools() {
    workers.drop_pending();
    blocking.drop_pending();
  }
  Pool blocking;
  Pool workers;
};

namespace {
std::size_t worker_threads(std::size_t asked) {
  if (asked != 0) return asked;
  auto n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}
}  // namespace

Executor::Executor(std::size_t workers, std::size_t blocking_threads)
    : worker_count_(worker_threads(workers)) {
  pools_ = std::make_unique<Pools>(worker_count_, blocking_threads == 0 ? 4 : blocking_threads);
}

Executor::~Executor() {
  stop();
  pools_->workers.join();
  pools_->blocking.join();
}

asio::any_io_executor Executor::workers() const { return pools_->workers.get_executor(); }
asio::any_io_executor Executor::blocking() const { return pools_->blocking.get_executor(); }

void Executor::join() {
  pools_->workers.join();
  pools_->blocking.join();
}

void Executor::stop() {
  pools_->workers.stop();
  pools_->blocking.stop();
}

}  // namespace ravik
