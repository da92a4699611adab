#pragma once
// A fresh account of the test node on a profile of its own, for the benchmarks that need one, and
// a coroutine run to its end on the calling thread.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/async.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "crypto/identity.h"
#include "crypto/primitives.h"

namespace ravik::bench {

template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context ctx;
  std::optional<T> out;
  asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
  ctx.run();
  return std::move(*out);
}

inline AsyncResult<session::SessionPtr> sign_up(asio::any_io_executor blocking, std::string address, std::string user,
                                                std::filesystem::path dir) {
  std::filesystem::create_directories(dir);
  auto opening = store::Store::open(blocking, dir / store::kStoreFileName);
  CO_TRY(store::Store opened, co_await std::move(opening));
  auto st = std::make_shared<store::Store>(std::move(opened));
  auto keys = crypto::IdentityKeys::from_seed(crypto::random_bytes(32));
  if (!keys) co_return fail("no identity keys");
  auto connecting = session::finish_connect(address, user, dir, std::nullopt, std::move(*keys), st, false);
  co_return co_await std::move(connecting);
}

}  // namespace ravik::bench
