#pragma once
// What the store tests share: a real executor with its blocking pool, a temporary profile
// directory, and a way to run a coroutine on the executor's workers with a deadline.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>

#include "base/async_test_support.h"
#include "base/executor.h"
#include "core/store/store.h"
#include "support/run_async.h"
#include "support/temp_dir.h"

namespace ravik::store::testing {

using namespace std::chrono_literals;

namespace detail {
template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> op, std::shared_ptr<std::promise<T>> out) {
  try {
    out->set_value(co_await std::move(op));
  } catch (...) {
    out->set_exception(std::current_exception());
  }
}
}  // namespace detail

// Runs `op` on the workers of `exec` and waits for it, failing when `deadline` passes first.
template <class T>
T run_on(Executor& exec, asio::awaitable<T> op, std::chrono::milliseconds deadline = 20s) {
  auto out = std::make_shared<std::promise<T>>();
  auto fut = out->get_future();
  asio::co_spawn(exec.workers(), detail::deliver<T>(std::move(op), out), asio::detached);
  if (fut.wait_for(deadline) != std::future_status::ready) throw std::runtime_error("coroutine missed its deadline");
  return fut.get();
}

using ravik::testing::wait_until;

class StoreTest : public ::testing::Test {
 protected:
  std::filesystem::path db_path() const { return dir_.path() / std::string(kStoreFileName); }

  Store open_at(const std::filesystem::path& path, PoolLimits limits = {}) {
    auto s = run(Store::open(exec_.blocking(), path, limits));
    if (!s) throw std::runtime_error("open failed: " + s.error().chain_text());
    return std::move(*s);
  }
  Store open(PoolLimits limits = {}) { return open_at(db_path(), limits); }

  template <class T>
  T run(asio::awaitable<T> op) {
    return run_on(exec_, std::move(op));
  }

  Executor exec_{2, 4};
  ravik::testing::TempDir dir_;
};

}  // namespace ravik::store::testing
