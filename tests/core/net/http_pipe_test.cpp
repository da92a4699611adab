#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/timeout.h"
#include "core/net/http_client.h"
#include "loopback_certs.h"
#include "net_test_support.h"
#include "support/temp_dir.h"
#include "tls_front.h"
#include "testnode/loopback_server.h"

namespace ravik::net {
namespace http_pipe_test {

using namespace std::chrono_literals;
using testing::run_net;
using testnode::LoopbackServer;
using testnode::Reply;
using testnode::Request;

using testing::text_of;

using testing::make_client;

HttpRequest put(std::string url, std::string body) {
  HttpRequest r;
  r.method = "PUT";
  r.url = std::move(url);
  r.headers = {{"Authorization", "Bearer secret", true}};
  r.body = to_bytes(body);
  return r;
}

// Several requests queued at once reach the server on one connection in the order queued, each
// with its headers and body, and the answers come back in that order.
TEST(HttpPipe, CarriesRequestsInOrderOnOneConnectionAndAnswersThemInOrder) {
  LoopbackServer server;
  server.on_any([](const Request& r) { return Reply{.status = r.body == "part 2" ? 409 : 200, .body = "got " + r.body}; });
  HttpClientOptions o;
  o.default_headers = {{"x-ravik-version", "9"}, {"accept", "*/*"}};
  const HttpClient client = make_client(o);
  auto pipe = run_net(client.open_pipe(server.url("/v1")));
  ASSERT_TRUE(pipe.has_value()) << pipe.error().text();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pipe->send(put(server.url("/v1/parts/" + std::to_string(i) + "?q=1"), "part " + std::to_string(i))));
  }
  for (int i = 0; i < 5; ++i) {
    auto r = run_net(pipe->next_response());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, i == 2 ? 409 : 200);
    EXPECT_EQ(text_of(r->body), "got part " + std::to_string(i));
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(seen[i].method, "PUT");
    EXPECT_EQ(seen[i].target, "/v1/parts/" + std::to_string(i) + "?q=1");
    EXPECT_EQ(seen[i].body, "part " + std::to_string(i));
    EXPECT_EQ(seen[i].header("authorization"), "Bearer secret");
    EXPECT_EQ(seen[i].header("x-ravik-version"), "9");
    EXPECT_EQ(seen[i].header("host"), "127.0.0.1:" + std::to_string(server.port()));
  }
  EXPECT_EQ(server.connections_accepted(), 1u);
}

// A server that answers nothing until it holds three whole requests: the pipe writes them
// without waiting for any answer.
TEST(HttpPipe, WritesLaterRequestsBeforeEarlierOnesAreAnswered) {
  const testing::LoopbackListener loopback;
  const int listener = loopback.fd;
  const int port = loopback.port;
  std::string received;
  std::thread server([listener, &received] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    char buf[4096];
    // Each request is a head and the one-byte body "x".
    const auto requests = [&] {
      std::size_t n = 0;
      for (std::size_t at = received.find("\r\n\r\nx"); at != std::string::npos; at = received.find("\r\n\r\nx", at + 1)) ++n;
      return n;
    };
    while (requests() < 3) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answers =
        "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb"
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nc\r\n0\r\n\r\n";
    (void)!::send(fd, answers.data(), answers.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  {
    const HttpClient client = make_client();
    auto pipe = run_net(client.open_pipe(base));
    ASSERT_TRUE(pipe.has_value()) << pipe.error().text();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pipe->send(put(base + "/p/" + std::to_string(i), "x")));
    for (const char* body : {"a", "b", "c"}) {
      auto r = run_net(pipe->next_response(), 10s);
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(text_of(r->body), body);
    }
    // The server closed its side: the pipe says so.
    EXPECT_FALSE(run_net(pipe->next_response(), 10s).has_value());
  }
  server.join();
  EXPECT_LT(received.find("/p/0"), received.find("/p/1"));
  EXPECT_LT(received.find("/p/1"), received.find("/p/2"));
}

// Until the server reads, the requests stay with the pipe: a wait for room goes on while more
// are left to write than it allows, an answer that comes ends it first, and once the server has
// read everything it ends with room and nothing left.
TEST(HttpPipe, TellsWhenTheConnectionHasTakenItsRequestsOrAnAnswerHasCome) {
  const testing::LoopbackListener loopback;
  const int listener = loopback.fd;
  const int port = loopback.port;
  // Far more than the socket buffers of both ends hold while nothing is read.
  constexpr std::size_t kBody = 16u << 20;
  constexpr int kRequests = 4;
  std::mutex mu;
  std::condition_variable cv;
  int phase = 0;  // 1: read the first request and answer it; 2: read the rest and answer them
  const auto advance = [&](int p) {
    std::lock_guard lock(mu);
    phase = std::max(phase, p);
    cv.notify_all();
  };
  std::thread server([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    const auto await_phase = [&](int p) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return phase >= p; });
    };
    std::vector<char> buf(1 << 16);
    std::string head;      // of the request being read
    std::size_t body_left = 0;
    int whole = 0;         // requests read to their last byte
    const auto read_until = [&](int requests) {
      while (whole < requests) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
          if (body_left == 0) {
            head.push_back(buf[at++]);
            if (head.ends_with("\r\n\r\n")) {
              body_left = kBody;
              head.clear();
            }
          } else {
            const std::size_t take = std::min(body_left, static_cast<std::size_t>(n) - at);
            at += take;
            body_left -= take;
            if (body_left == 0) ++whole;
          }
        }
      }
    };
    const auto answer = [fd](const std::string& body) {
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    };
    await_phase(1);
    read_until(1);
    answer("a");
    await_phase(2);
    read_until(kRequests);
    for (const char* body : {"b", "c", "d"}) answer(body);
    while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
    }
    ::close(fd);
  });
  // However the test ends, the server is let go and awaited.
  struct Finally {
    std::function<void()> f;
    ~Finally() { f(); }
  } finish{[&] {
    advance(2);
    server.join();
  }};
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  {
    const HttpClient client = make_client();
    auto pipe = run_net(client.open_pipe(base));
    ASSERT_TRUE(pipe.has_value()) << pipe.error().text();
    for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(pipe->send(put(base + "/p/" + std::to_string(i), std::string(kBody, 'x'))));
    auto held_back = run_net(with_timeout(pipe->answer_or_room(1), 300ms));
    ASSERT_FALSE(held_back.has_value());
    EXPECT_NE(held_back.error().find<TimedOut>(), nullptr);
    EXPECT_GE(pipe->unwritten(), 2u);

    advance(1);
    auto first = run_net(pipe->answer_or_room(0));
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_TRUE(*first);  // an answer, with requests still to write
    EXPECT_GE(pipe->unwritten(), 1u);
    auto a = run_net(pipe->next_response());
    ASSERT_TRUE(a.has_value()) << a.error().text();
    EXPECT_EQ(text_of(a->body), "a");

    advance(2);
    // The answers come only after the last byte is read, so the room comes first.
    auto room = run_net(pipe->answer_or_room(0));
    ASSERT_TRUE(room.has_value()) << room.error().text();
    EXPECT_FALSE(*room);
    EXPECT_EQ(pipe->unwritten(), 0u);
    for (const char* body : {"b", "c", "d"}) {
      auto r = run_net(pipe->next_response());
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(text_of(r->body), body);
    }
  }
}

// A server that does not keep the connection after its first answer: the requests behind it are
// not answered, and the pipe ends with an error instead of waiting.
TEST(HttpPipe, EndsWithAnErrorWhenTheServerClosesAfterAnAnswer) {
  LoopbackServer server;
  server.on_any([](const Request&) { return Reply{.body = "once", .close = true}; });
  const HttpClient client = make_client();
  auto pipe = run_net(client.open_pipe(server.url()));
  ASSERT_TRUE(pipe.has_value()) << pipe.error().text();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pipe->send(put(server.url("/x"), std::string(100'000, 'y'))));
  auto first = run_net(pipe->next_response());
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(text_of(first->body), "once");
  EXPECT_FALSE(run_net(pipe->next_response(), 10s).has_value());
  EXPECT_FALSE(run_net(pipe->next_response(), 10s).has_value());  // and stays ended
}

// Over TLS the same: curl makes the handshake against the trust store, and the pipe's bytes go
// through it both ways, large bodies included.
TEST(HttpPipe, CarriesRequestsOverTlsAndRefusesAnUntrustedServer) {
  ravik::testing::TempDir dir;
  ASSERT_TRUE(ravik::testing::make_loopback_certs(dir.path(), "Pipe Test CA", "node"));
  LoopbackServer server;
  server.on_any([](const Request& r) { return Reply{.body = std::to_string(r.body.size()) + " " + r.target}; });
  ravik::testing::TlsFront front(dir.path() / "node.pem", dir.path() / "node.key", server.port());
  const std::string base = "https://127.0.0.1:" + std::to_string(front.port());
  {
    const HttpClient untrusting = make_client();
    EXPECT_FALSE(run_net(untrusting.open_pipe(base)).has_value());
  }
  HttpClientOptions o;
  o.ca_file = (dir.path() / "ca.pem").string();
  const HttpClient client = make_client(o);
  auto pipe = run_net(client.open_pipe(base));
  ASSERT_TRUE(pipe.has_value()) << pipe.error().text();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pipe->send(put(base + "/t/" + std::to_string(i), std::string(300'000 + i, 'z'))));
  for (int i = 0; i < 4; ++i) {
    auto r = run_net(pipe->next_response());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(text_of(r->body), std::to_string(300'000 + i) + " /t/" + std::to_string(i));
  }
}

TEST(HttpPipe, RefusesARequestForAnotherServerAndOpensNoneToARefusedAddress) {
  LoopbackServer server;
  HttpClientOptions o;
  o.connect_guard = [port = server.port()](const SocketAddress& a) { return a.port == port; };
  const HttpClient client = make_client(o);
  auto pipe = run_net(client.open_pipe(server.url()));
  ASSERT_TRUE(pipe.has_value()) << pipe.error().text();
  EXPECT_FALSE(pipe->send(put("http://127.0.0.1:1/x", "a")));
  EXPECT_FALSE(pipe->send(put("https://127.0.0.1:" + std::to_string(server.port()) + "/x", "a")));
  HttpRequest injecting = put(server.url("/x"), "a");
  injecting.headers.push_back({"X-Bad", "a\r\nX-Injected: 1"});
  EXPECT_FALSE(pipe->send(std::move(injecting)));
  auto refused = run_net(client.open_pipe("http://127.0.0.1:1"));
  ASSERT_FALSE(refused.has_value());
  const auto* transport = refused.error().find<TransportError>();
  ASSERT_NE(transport, nullptr);
  EXPECT_TRUE(transport->refused_by_guard);
}

// Closing the client ends its pipes: their waiters are told before the close returns.
TEST(HttpPipe, ClosingTheClientEndsItsPipes) {
  LoopbackServer server;
  server.on_any([](const Request&) { return Reply{.head_delay = 60s}; });
  const HttpClient client = make_client();
  auto pipe = run_net(client.open_pipe(server.url()));
  ASSERT_TRUE(pipe.has_value()) << pipe.error().text();
  ASSERT_TRUE(pipe->send(put(server.url("/x"), "a")));
  client.close();
  auto ended = run_net(pipe->next_response());
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().text(), "the HTTP connection was closed");
  EXPECT_FALSE(run_net(client.open_pipe(server.url())).has_value());
  server.release_delays();
}

}  // namespace http_pipe_test
}  // namespace ravik::net
