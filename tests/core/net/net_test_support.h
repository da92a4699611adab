#pragma once
// Helpers of the client tests: the shared event loop and waiting on state without an event.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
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

// A socket listening on a free loopback port, for a test that plays the server by hand: the
// kernel completes connections to it, but nothing is read or answered until the test does so.
struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
  LoopbackListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener() { ::close(fd); }
};

}  // namespace ravik::testing
