#include "base/executor.h"

#include <boost/asio/thread_pool.hpp>
#include <thread>

namespace ravik {

struct Executor::Pools {
  Pools(std::size_t w, std::size_t b) : blocking(b), workers(w) {}
  // The blocking pool goes last: work left on the workers is destroyed with them and may own
  // objects bound to the blocking pool (a store's timers, say).
  asio::thread_pool blocking;
  asio::thread_pool workers;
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
