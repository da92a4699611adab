#pragma once
// Helpers of the client tests: the shared event loop and waiting on state without an event.
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/async.h"
#include "base/bytes.h"
#include "core/net/http_client.h"
#include "support/test_loop.h"

namespace ravik::testing {

// Waits on the calling thread until `pred()` holds, at most `deadline`; for state that another
// thread changes and that offers no event to wait on.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Runs `op` on the shared loop and waits for it, failing when `deadline` passes first.
template <class T>
T run_net(asio::awaitable<T> op, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  return TestLoop::shared().run(std::move(op), deadline);
}

// Bytes of a reply or request body as text.
inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A client with the given options; a test that cannot make one fails.
inline net::HttpClient make_client(net::HttpClientOptions o = {}) {
  auto c = net::HttpClient::create(std::move(o));
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

}  // namespace ravik::testing
