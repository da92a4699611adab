#pragma once
// Runs a coroutine to completion on a private io_context, with a deadline.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "base/async.h"

namespace ravik::testing {

using namespace std::chrono_literals;

// Runs `op` until it finishes or `deadline` passes. A coroutine that throws rethrows here; one
// that misses the deadline throws std::runtime_error, which fails the calling test.
template <class T>
T run_async(asio::awaitable<T> op, std::chrono::milliseconds deadline = 10s) {
  asio::io_context ctx;
  std::exception_ptr thrown;
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e) {
      thrown = e;
      done = true;
    });
    ctx.run_for(deadline);
    if (!done) throw std::runtime_error("coroutine missed its deadline");
    if (thrown) std::rethrow_exception(thrown);
  } else {
    std::optional<T> out;
    asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, T value) {
      thrown = e;
      if (!e) out.emplace(std::move(value));
      done = true;
    });
    ctx.run_for(deadline);
    if (!done) throw std::runtime_error("coroutine missed its deadline");
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*out);
  }
}

}  // namespace ravik::testing
