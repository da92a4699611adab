/*
 * The tests run an HttpClient against small servers on the loopback interface and check both the
 * result the caller gets and what the server saw on the wire. Most of them register handlers on a
 * LoopbackServer, build a client with make_client and block in send_now; streaming and
 * cancellation are driven through coroutines handed to run_net. Failures are expected as error
 * values, while an HTTP error status is an ordinary reply. Handlers and client callbacks run while
 * the test thread waits, so values they share with it are mostly atomics or promises.
 */
#include "core/net/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "base/timeout.h"
#include "loopback_certs.h"
#include "net_test_support.h"
#include "support/temp_dir.h"
#include "testnode/loopback_server.h"
#include "tls_front.h"

namespace ravik::net {
namespace http_client_test {

using namespace std::chrono_literals;
using testing::run_net;
using testnode::LoopbackServer;
using testnode::Reply;
using testnode::Request;

using testing::text_of;

using testing::make_client;

// Blocks until the request completes, with a 20 second limit of its own so that a hung transfer
// fails the test. Tests of shorter limits set them on the request and measure the time taken.
Result<HttpResponse> send_now(const HttpClient& c, HttpRequest r) {
  return run_net(c.send(std::move(r)), 20s);
}

// The method is left at the request's default; tests that need another one overwrite it
// afterwards.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

TEST(HttpClient, SendsExactlyTheRequestItWasGiven) {
  LoopbackServer server;
  server.on("POST", "/v1/things", [](const Request&) {
    Reply r;
    r.status = 201;
    r.headers = {{"Content-Type", "application/json"}, {"X-Seen", "yes"}};
    r.body = R"({"id":7})";
    return r;
  });
  HttpClientOptions o;
  // These defaults are expected ahead of the request's own headers in the head checked below, with
  // the spelling of each name kept as given.
  o.default_headers = {{"x-ravik-version", "1.4.2"}, {"accept", "*/*"}};
  auto client = make_client(o);
  HttpRequest req;
  req.method = "POST";
  req.url = server.url("/v1/things?kind=a%20b");
  req.headers = {{"Authorization", "Bearer secret-token", true}, {"content-type", "application/json"}};
  req.body = to_bytes(R"({"epoch":3,"group_info":"AA=="})");
  auto r = send_now(client, req);
  ASSERT_TRUE(r.has_value()) << r.error().chain_text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->http_version, 11);
  // The server sent the name as X-Seen, so the lookup has to ignore case.
  EXPECT_EQ(r->header("x-seen"), std::optional<std::string_view>("yes"));
  EXPECT_EQ(text_of(r->body), R"({"id":7})");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  // Nothing is added beyond what the client and the request asked for (no user agent, no
  // form content type, no 100-continue).
  EXPECT_EQ(seen[0].raw_head,
            "POST /v1/things?kind=a%20b HTTP/1.1\r\n"
            "Host: " + host + "\r\n"
            "x-ravik-version: 1.4.2\r\n"
            "accept: */*\r\n"
            "Authorization: Bearer secret-token\r\n"
            "content-type: application/json\r\n"
            "Content-Length: 31\r\n");
  EXPECT_EQ(seen[0].body, R"({"epoch":3,"group_info":"AA=="})");
}

TEST(HttpClient, MethodsWithoutBodySendNone) {
  LoopbackServer server;
  for (const char* m : {"GET", "DELETE", "PUT", "PATCH", "HEAD"}) {
    server.on(m, "/x", [](const Request&) { return Reply{.status = 204}; });
  }
  auto client = make_client();
  for (const char* m : {"GET", "DELETE", "PUT", "PATCH", "HEAD"}) {
    HttpRequest req = get(server.url("/x"));
    req.method = m;
    auto r = send_now(client, req);
    ASSERT_TRUE(r.has_value()) << m << ": " << r.error().chain_text();
    EXPECT_EQ(r->status, 204) << m;
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& s : seen) {
    EXPECT_TRUE(s.raw_head.starts_with(s.method + " /x HTTP/1.1\r\n")) << s.raw_head;
    // Either form of an empty body is accepted: no Content-Length at all, or one of zero. A value
    // above zero would promise bytes that never come.
    EXPECT_FALSE(s.header("content-length").has_value() && s.header("content-length") != "0") << s.method;
    EXPECT_FALSE(s.header("content-type").has_value()) << s.method;
    EXPECT_TRUE(s.body.empty());
  }
}

TEST(HttpClient, NonSuccessStatusIsAReplyNotATransportError) {
  LoopbackServer server;
  // The handler's 404 has to arrive as a value with its body intact, so callers decide for
  // themselves what a status means.
  server.on("GET", "/missing", [](const Request&) { return Reply{.status = 404, .body = "nope"}; });
  auto client = make_client();
  auto r = send_now(client, get(server.url("/missing")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(text_of(r->body), "nope");
}

// Compares the thread before and after the await. The transfer does its work elsewhere, so
// resuming directly from the client's own thread would give a different id.
asio::awaitable<bool> resumes_on_caller(HttpClient client, std::string url) {
  auto caller = std::this_thread::get_id();
  auto op = client.send(get(url));
  auto r = co_await std::move(op);
  co_return r.has_value() && std::this_thread::get_id() == caller;
}

TEST(HttpClient, CompletionComesBackToTheCallersExecutor) {
  LoopbackServer server;
  server.on("GET", "/", [](const Request&) { return Reply{.body = "hi"}; });
  auto client = make_client();
  EXPECT_TRUE(run_net(resumes_on_caller(client, server.url("/")), 20s));
}

// The caller is told once that the whole body is on its way, while the answer is still to come.
TEST(HttpClient, ABodySentIsToldOnceBeforeTheAnswer) {
  LoopbackServer server;
  std::atomic<std::size_t> received{0};
  server.on("PUT", "/part", [&](const Request& r) {
    received = r.body.size();
    // The one second pause before the reply's head separates the end of the upload from the
    // answer, so the order of the two can be measured.
    return Reply{.status = 204, .head_delay = 1s};
  });
  auto client = make_client();
  HttpRequest req = get(server.url("/part"));
  req.method = "PUT";
  // One mebibyte, 1048576 bytes, is large enough that the body does not go out with the head in
  // one small write.
  req.body = Bytes(1 << 20, 0x5a);
  std::atomic<int> told{0};
  std::atomic<std::chrono::steady_clock::rep> told_at{0};
  // The time is stored as a plain tick count because the callback may run on another thread and
  // the count fits in an atomic; it is turned back into a time point below.
  req.on_body_sent = [&] {
    ++told;
    told_at = std::chrono::steady_clock::now().time_since_epoch().count();
  };
  auto r = send_now(client, std::move(req));
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.has_value()) << r.error().chain_text();
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(received.load(), std::size_t{1} << 20);
  EXPECT_EQ(told.load(), 1);
  const std::chrono::steady_clock::time_point at{std::chrono::steady_clock::duration(told_at.load())};
  // With the reply held back for a second, a callback made when the body has gone out precedes it
  // by about that long. Half a second leaves room for scheduling delays, while a callback made
  // along with the answer would show a gap near zero.
  EXPECT_GE(answered - at, 500ms);
}

TEST(HttpClient, TotalTimeoutFires) {
  LoopbackServer server;
  server.on("GET", "/slow", [](const Request&) { return Reply{.body = "late", .head_delay = 3s}; });
  auto client = make_client();
  HttpRequest req = get(server.url("/slow"));
  req.total_timeout = 150ms;
  auto start = std::chrono::steady_clock::now();
  auto r = send_now(client, req);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  const auto* t = r.error().find<TransportError>();
  ASSERT_NE(t, nullptr) << r.error().chain_text();
  EXPECT_TRUE(t->timed_out);
  EXPECT_GE(took, 150ms);
  // The server would answer after three seconds, so finishing sooner shows that the limit ended
  // the wait and not the late reply.
  EXPECT_LT(took, 3s);
}

TEST(HttpClient, TotalTimeoutCoversASlowBody) {
  LoopbackServer server;
  server.on("GET", "/drip", [](const Request&) {
    // The four pieces are a second apart, so the body cannot be complete within 300 ms. The limit
    // must therefore run over the whole transfer and not stop at the head or start again with each
    // piece.
    return Reply{.pieces = {"a", "b", "c", "d"}, .piece_delay = 1s};
  });
  auto client = make_client();
  HttpRequest req = get(server.url("/drip"));
  req.total_timeout = 300ms;
  auto r = send_now(client, req);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is<TransportError>());
  EXPECT_TRUE(r.error().find<TransportError>()->timed_out);
}

// A listening socket that never accepts: the kernel completes TCP handshakes into its backlog,
// but a TLS handshake over it never gets an answer, so connecting never finishes.
using SilentListener = testing::LoopbackListener;

TEST(HttpClient, ConnectTimeoutFires) {
  SilentListener silent;
  auto client = make_client();
  // The https scheme is essential: over plain http the kernel's handshake alone would count as
  // connected and the connect limit would not apply.
  HttpRequest req = get("https://127.0.0.1:" + std::to_string(silent.port) + "/");
  req.connect_timeout = 150ms;
  req.total_timeout = 20s;
  auto start = std::chrono::steady_clock::now();
  auto r = send_now(client, req);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  const auto* t = r.error().find<TransportError>();
  ASSERT_NE(t, nullptr) << r.error().chain_text();
  EXPECT_TRUE(t->timed_out);
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 10s);  // the connect limit ended it, not the total one
}

// Answers as a range-aware file server would. For "bytes=990-" on 1000 bytes nothing follows the
// dash, so last becomes 999 and the reply carries 10 bytes with Content-Range "bytes
// 990-999/1000". Without a usable Range header the whole content is returned, and the status check
// in the test then shows that no range was sent.
Reply serve_range(const Request& req, const std::string& content) {
  auto range = req.header("range");
  if (!range || !range->starts_with("bytes=")) return Reply{.body = content};
  auto spec = range->substr(6);
  auto dash = spec.find('-');
  std::size_t first = std::stoul(spec.substr(0, dash));
  std::size_t last = dash + 1 < spec.size() ? std::stoul(spec.substr(dash + 1)) : content.size() - 1;
  Reply r;
  r.status = 206;
  r.headers = {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                     std::to_string(content.size())}};
  // Both ends of a byte range are inclusive, hence the added one: 100-199 is 100 bytes and 0-0 is
  // one byte.
  r.body = content.substr(first, last - first + 1);
  return r;
}

TEST(HttpClient, RangedDownload) {
  std::string content;
  // The repeating alphabet makes a slice taken one byte too early or too late differ from the
  // expected one.
  for (int i = 0; i < 1000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  LoopbackServer server;
  server.on("GET", "/blob", [content](const Request& r) { return serve_range(r, content); });
  auto client = make_client();
  struct Case {
    ByteRange range;
    std::string header;
    std::string want;
  };
  // The cases are a closed range, an open-ended one, and 0-0, which must be sent as a real range
  // and not mistaken for an unset one.
  const Case cases[] = {
      {{100, 199}, "bytes=100-199", content.substr(100, 100)},
      {{990, std::nullopt}, "bytes=990-", content.substr(990)},
      {{0, 0}, "bytes=0-0", content.substr(0, 1)},
  };
  for (const auto& c : cases) {
    HttpRequest req = get(server.url("/blob"));
    req.range = c.range;
    auto r = send_now(client, req);
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(text_of(r->body), c.want) << c.header;
    EXPECT_EQ(server.requests().back().header("range"), c.header);
  }
}

TEST(HttpClient, BodyOverItsLimitIsStopped) {
  LoopbackServer server;
  const std::string piece(64 * 1024, 'x');
  server.on("GET", "/declared", [piece](const Request&) { return Reply{.body = piece}; });
  // Chunked, without a length: only reading can find the size out. The first piece alone is over
  // the limit and each further one follows a minute later, so only a client that stops at the
  // limit answers within the test's deadline; one that read on would meet the deadline instead.
  server.on("GET", "/endless", [piece](const Request&) {
    std::vector<std::string> pieces(400, piece);
    // The doubled first piece is 128 KiB, above the 100 KiB limit used for this path, so the limit
    // is passed before the first delay begins.
    pieces[0] = piece + piece;
    return Reply{.pieces = std::move(pieces), .piece_delay = 60s, .chunked = true};
  });
  server.on("GET", "/fits", [](const Request&) { return Reply{.body = std::string(1000, 'y')}; });
  auto client = make_client();
  struct Case {
    const char* path;
    std::size_t limit;
    bool ok;
  };
  // The last case has a body of exactly the limit, 1000 bytes, and must succeed: only a body
  // larger than the limit is an error.
  for (const Case& c : {Case{"/declared", 1000, false}, Case{"/endless", 100 * 1024, false},
                        Case{"/fits", 1000, true}}) {
    HttpRequest req = get(server.url(c.path));
    req.body_limit = c.limit;
    auto r = send_now(client, req);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.path;
      EXPECT_EQ(r->body.size(), c.limit);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.path;
    // The error carries the limit that was passed, so it has to come from the size check and not
    // from a timeout or a broken connection.
    const auto* big = r.error().find<BodyTooLarge>();
    ASSERT_NE(big, nullptr) << r.error().chain_text();
    EXPECT_EQ(big->limit, c.limit);
  }
}

// Gathers a streamed reply into a list: first an entry with the status, then one entry for each
// chunk. An empty optional marks the end of the body, while a failure in opening or reading leaves
// at once through CO_TRY.
asio::awaitable<Result<std::vector<std::string>>> read_stream(HttpClient client, std::string url) {
  auto opening = client.open(get(url));
  CO_TRY(auto stream, co_await std::move(opening));
  std::vector<std::string> parts;
  parts.push_back("status " + std::to_string(stream.head().status));
  for (;;) {
    CO_TRY(auto chunk, co_await stream.next_chunk());
    if (!chunk) break;
    parts.push_back(text_of(*chunk));
  }
  co_return parts;
}

TEST(HttpClient, StreamsTheBodyInChunksAfterTheHead) {
  LoopbackServer server;
  server.on("GET", "/drip", [](const Request&) {
    return Reply{.pieces = {"one", "two", "three"}, .piece_delay = 50ms, .chunked = true};
  });
  auto client = make_client();
  auto r = run_net(read_stream(client, server.url("/drip")), 20s);
  ASSERT_TRUE(r.has_value()) << r.error().chain_text();
  ASSERT_GE(r->size(), 2u);
  EXPECT_EQ(r->front(), "status 200");
  std::string joined;
  // Starts at one to skip the status entry. The joined text is compared because the reader's
  // chunks need not match the server's pieces.
  for (std::size_t i = 1; i < r->size(); ++i) joined += (*r)[i];
  EXPECT_EQ(joined, "onetwothree");
  EXPECT_GE(r->size(), 4u);  // pieces 50 ms apart arrive as separate chunks
}

asio::awaitable<Result<std::string>> read_after_client_gone(std::string url) {
  auto created = HttpClient::create();
  if (!created) co_return fail(created.error());
  // The client is held through a pointer so that it can be destroyed while the coroutine is still
  // running.
  auto client = std::make_unique<HttpClient>(std::move(*created));
  auto opening = client->open(get(url));
  client.reset();  // the stream keeps the client's thread and pool alive
  // The opening is awaited only after the handle has gone, so both it and the resulting stream
  // must hold what they need themselves.
  CO_TRY(auto stream, co_await std::move(opening));
  std::string all;
  for (;;) {
    CO_TRY(auto chunk, co_await stream.next_chunk());
    if (!chunk) break;
    all += text_of(*chunk);
  }
  co_return all;
}

TEST(HttpClient, StreamOutlivesTheClientHandle) {
  LoopbackServer server;
  server.on("GET", "/s", [](const Request&) {
    // The delays keep the body arriving well after the client handle was destroyed, so the reads
    // depend on what the stream itself keeps alive.
    return Reply{.pieces = {"x", "y", "z"}, .piece_delay = 20ms, .chunked = true};
  });
  auto r = run_net(read_after_client_gone(server.url("/s")), 20s);
  ASSERT_TRUE(r.has_value()) << r.error().chain_text();
  EXPECT_EQ(*r, "xyz");
}

TEST(HttpClient, FollowsRedirectsUpToTheLimit) {
  LoopbackServer server;
  server.on("GET", "/old", [](const Request&) {
    return Reply{.status = 302, .headers = {{"Location", "/new"}}, .body = "moved"};
  });
  server.on("GET", "/new", [](const Request&) { return Reply{.body = "here"}; });
  server.on("GET", "/loop", [](const Request&) {
    // The path redirects to itself, so only the limit of three can end the chain.
    return Reply{.status = 301, .headers = {{"Location", "/loop"}}};
  });
  HttpClientOptions o;
  o.max_redirects = 3;
  auto client = make_client(o);
  auto r = send_now(client, get(server.url("/old")));
  ASSERT_TRUE(r.has_value()) << r.error().chain_text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(text_of(r->body), "here");
  // The relative Location is resolved against the first address, and the reply reports where it
  // finally came from.
  EXPECT_EQ(r->effective_url, server.url("/new"));
  EXPECT_FALSE(r->header("location").has_value());  // headers are the final reply's

  auto loop = send_now(client, get(server.url("/loop")));
  // Running out of redirects is an error; the last 301 is not handed back as if it were the
  // answer.
  ASSERT_FALSE(loop.has_value());
  EXPECT_TRUE(loop.error().is<TransportError>());

  HttpClientOptions manual;
  // With following turned off, the 302 itself is the result, and its Location is there for the
  // caller to act on.
  manual.follow_redirects = false;
  auto by_hand = make_client(manual);
  auto first = send_now(by_hand, get(server.url("/old")));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->header("location"), std::optional<std::string_view>("/new"));
}

// The secure side answers through a TLS front; the plain side is the same kind of server in the
// clear, on another loopback port.
TEST(HttpClient, AnHttpsRequestIsNeverRedirectedToPlainHttp) {
  ravik::testing::TempDir dir;
  ASSERT_TRUE(ravik::testing::make_loopback_certs(dir.path(), "Redirect Test CA", "node"));
  LoopbackServer secure;
  LoopbackServer plain;
  ravik::testing::TlsFront front(dir.path() / "node.pem", dir.path() / "node.key", secure.port());
  const std::string secure_base = "https://127.0.0.1:" + std::to_string(front.port());
  // Status 307 keeps the method and the body, so a redirect that was followed would send the
  // secret again to the new address. That makes a leak to the plain side visible as a POST.
  auto moved = [](std::string to) {
    return [to](const Request&) { return Reply{.status = 307, .headers = {{"Location", to}}}; };
  };
  secure.on("POST", "/to-plain", moved(plain.url("/landing")));
  secure.on("POST", "/to-secure", moved(secure_base + "/landing"));
  secure.on("POST", "/landing", [](const Request& r) { return Reply{.body = "secure " + r.body}; });
  plain.on("POST", "/landing", [](const Request& r) { return Reply{.body = "plain " + r.body}; });
  plain.on("GET", "/landing", [](const Request&) { return Reply{.body = "plain"}; });
  plain.on("POST", "/up", moved(secure_base + "/to-plain"));
  HttpClientOptions o;
  // The front's certificate is issued by the test CA, so without this file the requests would fail
  // on trust before any redirect was seen.
  o.ca_file = (dir.path() / "ca.pem").string();
  auto post = [](std::string url) {
    HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = to_bytes("secret");
    return r;
  };
  // The exact text is compared because a certificate or connection failure is a TransportError too
  // and must not pass for a refused redirect.
  auto refused = [](const Result<HttpResponse>& r) {
    return !r.has_value() && r.error().is<TransportError>() &&
           r.error().text() == "a redirect from https to plain http was refused";
  };

  auto fresh = make_client(o);
  // A redirect from https to https has to work, with the body resent; otherwise the refusals below
  // could come from a client that follows no redirect at all.
  auto up = send_now(fresh, post(secure_base + "/to-secure"));
  ASSERT_TRUE(up.has_value()) << up.error().chain_text();
  EXPECT_EQ(text_of(up->body), "secure secret");
  auto down = send_now(fresh, post(secure_base + "/to-plain"));
  EXPECT_TRUE(refused(down)) << (down ? "followed" : down.error().chain_text());
  EXPECT_EQ(plain.connections_accepted(), 0u);  // refused before a connection was even opened

  // A pooled connection to the plain side is not taken for the redirect either.
  auto pooled = make_client(o);
  // This leaves an open connection to the plain server in the pool, so the next redirect could be
  // followed without connecting anew.
  ASSERT_TRUE(send_now(pooled, get(plain.url("/landing"))).has_value());
  EXPECT_TRUE(refused(send_now(pooled, post(secure_base + "/to-plain"))));
  // Nor does a request that began in the clear go back to it once it has become https.
  EXPECT_TRUE(refused(send_now(pooled, post(plain.url("/up")))));
  std::vector<std::string> reached;
  for (const auto& r : plain.requests()) reached.push_back(r.method + " " + r.path);
  // The plain server saw only the warm-up and the request that began there. A "POST /landing" in
  // this list would mean that the body had gone out in the clear.
  EXPECT_EQ(reached, (std::vector<std::string>{"GET /landing", "POST /up"}));
}

TEST(HttpClient, ReusesPooledConnections) {
  LoopbackServer server;
  server.on("GET", "/a", [](const Request&) { return Reply{.body = "a"}; });
  auto client = make_client();
  auto copy = client;  // copies share the pool
  for (int i = 0; i < 5; ++i) {
    // Requests alternate between the original and its copy: 0, 2 and 4 use client, 1 and 3 use
    // copy. Separate pools would open two connections.
    auto r = send_now(i % 2 == 0 ? client : copy, get(server.url("/a")));
    ASSERT_TRUE(r.has_value());
  }
  EXPECT_EQ(client.stats().connections_opened, 1u);
  EXPECT_EQ(client.stats().requests_started, 5u);
  EXPECT_EQ(server.connections_accepted(), 1u);
}

// A pooled connection that the server closes after reading a request, before any answer byte
// (as a proxy does to an idle connection it has just given up): curl would send the request
// again on a new one. A read may go again; a request that may have changed something may not.
TEST(HttpClient, ARequestThatMayHaveArrivedIsNeverSentAgainByTheTransport) {
  struct Case {
    const char* method;
    bool answered;  // curl's own retry carries it through
  };
  // GET, PUT and DELETE may be repeated without changing the outcome, so a retry is allowed. POST
  // and PATCH may act twice, so the caller gets the error and decides.
  const Case cases[] = {{"GET", true}, {"POST", false}, {"PATCH", false}, {"PUT", true}, {"DELETE", true}};
  for (const Case& c : cases) {
    LoopbackServer server;
    server.on("GET", "/warm", [](const Request&) { return Reply{.body = "warm"}; });
    server.on_any([](const Request& r) {
      // The connection that served the warm-up dies under the next request.
      if (r.connection == 1) return Reply{.drop = true};
      return Reply{.body = "done"};
    });
    auto client = make_client();
    ASSERT_TRUE(send_now(client, get(server.url("/warm"))).has_value());
    HttpRequest r = get(server.url("/act"));
    r.method = c.method;
    if (std::string_view(c.method) != "GET" && std::string_view(c.method) != "DELETE") {
      const std::string body = "x";
      r.body = Bytes(body.begin(), body.end());
    }
    auto reply = send_now(client, std::move(r));
    std::size_t reached = 0;
    // Dropped requests count as well, since the server records them before closing. A retried
    // method therefore shows two arrivals, the lost one and the answered one.
    for (const auto& seen : server.requests()) reached += seen.path == "/act" ? 1 : 0;
    if (c.answered) {
      ASSERT_TRUE(reply.has_value()) << c.method;
      EXPECT_EQ(reached, 2u) << c.method;
    } else {
      ASSERT_FALSE(reply.has_value()) << c.method;
      EXPECT_NE(reply.error().find<TransportError>(), nullptr) << c.method;
      // One arrival together with an error shows that the request was not silently repeated.
      EXPECT_EQ(reached, 1u) << c.method;
      // The client goes on: the next request opens a connection of its own.
      EXPECT_TRUE(send_now(client, get(server.url("/warm"))).has_value()) << c.method;
    }
  }
}

TEST(HttpClient, ConnectGuardSeesTheAddressAndCanRefuseIt) {
  LoopbackServer server;
  server.on("GET", "/", [](const Request&) { return Reply{.body = "ok"}; });
  std::vector<SocketAddress> seen;
  HttpClientOptions refuse;
  // The guard is called with the resolved address before connecting, and returning false stops the
  // attempt. The list it fills is read only after the request has finished.
  refuse.connect_guard = [&seen](const SocketAddress& a) {
    seen.push_back(a);
    return false;
  };
  auto client = make_client(refuse);
  auto r = send_now(client, get(server.url("/")));
  ASSERT_FALSE(r.has_value());
  const auto* t = r.error().find<TransportError>();
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->refused_by_guard);
  // A single call means that the refused address was not tried a second time.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (SocketAddress{"127.0.0.1", server.port()}));
  // The server accepted nothing, so the guard acted before the connection and not after it.
  EXPECT_EQ(server.connections_accepted(), 0u);

  HttpClientOptions allow;
  allow.connect_guard = [](const SocketAddress&) { return true; };
  auto allowed = make_client(allow);
  EXPECT_TRUE(send_now(allowed, get(server.url("/"))).has_value());
}

TEST(HttpClient, PinnedHostResolvesOnlyToTheGivenAddresses) {
  LoopbackServer server;
  server.on("GET", "/p", [](const Request&) { return Reply{.body = "pinned"}; });
  HttpClientOptions o;
  // The name is under a reserved test domain, so it is reachable only through the pinned address.
  // The pin is for one name and port together.
  o.pinned = {{"preview.test", server.port(), {"127.0.0.1"}}};
  auto client = make_client(o);
  const std::string port = std::to_string(server.port());
  auto r = send_now(client, get("http://preview.test:" + port + "/p"));
  ASSERT_TRUE(r.has_value()) << r.error().chain_text();
  EXPECT_EQ(text_of(r->body), "pinned");
  // The request still carries the original name in Host, although the connection goes to the
  // pinned address.
  EXPECT_EQ(server.requests().back().header("host"), "preview.test:" + port);
  // An address that was not pinned is refused before any connection is made.
  auto other = send_now(client, get("http://[::1]:" + port + "/p"));
  ASSERT_FALSE(other.has_value());
  // No connect guard was set here, so the pins themselves must restrict which addresses may be
  // used, even when the URL holds a literal address.
  EXPECT_TRUE(other.error().find<TransportError>()->refused_by_guard);
  EXPECT_EQ(server.connections_accepted(), 1u);

  HttpClientOptions bad;
  // A pin that is not an IP address is rejected when the client is created, before it could be
  // relied on.
  bad.pinned = {{"x.test", 80, {"not-an-ip"}}};
  EXPECT_FALSE(HttpClient::create(bad).has_value());
}

TEST(HttpClient, ResolvesHostNamesThroughTheSystemResolver) {
  LoopbackServer server;
  // Closing after each reply makes every request open a new connection, so the name is needed
  // again each time and not skipped by reusing a pooled connection.
  server.on("GET", "/r", [](const Request&) { return Reply{.body = "resolved", .close = true}; });
  const std::string url = "http://localhost:" + std::to_string(server.port()) + "/r";
  // Each client has its own name cache, so every round resolves again.
  for (int i = 0; i < 5; ++i) {
    HttpClientOptions o;
    // The name localhost may resolve to either address family, so both loopback forms are allowed
    // and anything else is refused.
    o.connect_guard = [](const SocketAddress& a) { return a.ip == "127.0.0.1" || a.ip == "::1"; };
    auto client = make_client(o);
    for (int k = 0; k < 3; ++k) {
      auto r = send_now(client, get(url));
      ASSERT_TRUE(r.has_value()) << r.error().chain_text();
      EXPECT_EQ(text_of(r->body), "resolved");
    }
  }
}

TEST(HttpClient, RefusesLineBreaksInMethodsAndHeaders) {
  LoopbackServer server;
  server.on("GET", "/", [](const Request&) { return Reply{.body = "ok"}; });
  auto client = make_client();
  struct Case {
    std::string method;
    HttpHeader header;
  };
  // Each case has one fault: a line break in a value, a space, a colon or nothing in a header
  // name, and a line break or nothing in the method. The long method would otherwise put a
  // complete extra request on the wire.
  const Case cases[] = {
      {"GET", {"X-Name", "a\r\nInjected: 1"}},
      {"GET", {"X-Name", std::string("a\nb")}},
      {"GET", {"Bad Name", "v"}},
      {"GET", {"X:Colon", "v"}},
      {"GET", {"", "v"}},
      {"GET / HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET", {"X-Fine", "v"}},
      {"", {"X-Fine", "v"}},
  };
  for (const auto& c : cases) {
    HttpRequest req = get(server.url("/"));
    req.method = c.method;
    req.headers = {c.header};
    auto r = send_now(client, req);
    EXPECT_FALSE(r.has_value()) << c.method << " / " << c.header.name;
  }
  // None of the malformed requests opened a connection, so they were rejected before any byte
  // could be sent.
  EXPECT_EQ(server.connections_accepted(), 0u);
  HttpClientOptions o;
  // Default headers reach the wire as well, so the same check has to cover them.
  o.default_headers = {{"x-version", "1\r\nx-more: 2"}};
  auto bad_defaults = make_client(o);
  EXPECT_FALSE(send_now(bad_defaults, get(server.url("/"))).has_value());
  // A well-formed request with an empty header value still goes through.
  HttpRequest fine = get(server.url("/"));
  // This needs care with curl, which reads a header line with nothing after the colon as a request
  // to leave that header out. The server must still see the name with an empty value.
  fine.headers = {{"X-Empty", ""}};
  auto ok = send_now(client, fine);
  ASSERT_TRUE(ok.has_value()) << ok.error().chain_text();
  EXPECT_EQ(server.requests().back().header("x-empty"), "");
}

TEST(HttpClient, TransportFailuresAreErrors) {
  auto client = make_client();
  SilentListener closed_port;  // take a free port, then close it so nothing listens there
  std::uint16_t port = closed_port.port;
  ::close(closed_port.fd);
  // The descriptor was closed by hand, so the listener is given a fresh one to own in place of a
  // number that may be reused. The new socket is not bound, and the port stays without a listener.
  closed_port.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The three addresses fail in different ways: nothing accepts the connection, the text is not a
  // usable URL, and the scheme is not one for HTTP. All of them must come back as the same kind of
  // error, with a message.
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(port) + "/", std::string("not a url"),
                                std::string("file:///etc/passwd")}) {
    auto r = send_now(client, get(url));
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_TRUE(r.error().is<TransportError>()) << url;
    EXPECT_FALSE(r.error().text().empty());
  }
}

TEST(HttpClient, CancelledRequestIsAbandonedAndTheClientGoesOn) {
  LoopbackServer server;
  server.on("GET", "/slow", [](const Request&) { return Reply{.body = "late", .head_delay = 3s}; });
  server.on("GET", "/fast", [](const Request&) { return Reply{.body = "fast"}; });
  auto client = make_client();
  auto start = std::chrono::steady_clock::now();
  // The limit is wrapped around the operation and is not set on the request, so it ends the wait
  // by cancelling the send from outside.
  auto limited = with_timeout(client.send(get(server.url("/slow"))), 100ms);
  auto r = run_net(std::move(limited), 20s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(r.has_value());
  // The error is the wrapper's TimedOut and not a TransportError, which tells a cancelled wait
  // from a transfer that hit its own limit.
  EXPECT_TRUE(r.error().is<TimedOut>());
  // A cancelled transfer must not leave the shared client blocked or broken for later requests.
  auto next = send_now(client, get(server.url("/fast")));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(text_of(next->body), "fast");
}

TEST(HttpClient, CloseEndsTransfersInFlightBeforeTheirExecutorGoesAndRefusesNewOnes) {
  LoopbackServer server;
  std::promise<void> arrived;
  std::atomic<bool> told{false};
  server.on("GET", "/slow", [&](const Request&) {
    // A promise may be set only once and throws on a second attempt, so the flag lets only the
    // first call to the handler signal.
    if (!told.exchange(true)) arrived.set_value();
    return Reply{.body = "late", .head_delay = 3s};
  });
  auto client = make_client();
  // The optional lets the test destroy the pool at a chosen moment, right after close, while the
  // client still exists.
  std::optional<asio::thread_pool> pool(std::in_place, 1);
  auto pending = asio::co_spawn(pool->get_executor(), client.send(get(server.url("/slow"))), asio::use_future);
  // Waiting until the server has the request ensures that close meets a transfer in flight and not
  // one that has yet to start.
  ASSERT_EQ(arrived.get_future().wait_for(20s), std::future_status::ready);
  auto start = std::chrono::steady_clock::now();
  client.close();
  // Every waiter was told before close returned: the pool may go at once.
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  // The server's answer is three seconds away, so an earlier end shows that close did not wait for
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().chain_text().find("closed"), std::string::npos) << r.error().chain_text();
  // A completion posted to this executor after close returned would now reach a pool that no
  // longer exists.
  pool.reset();
  auto later = send_now(client, get(server.url("/slow")));
  ASSERT_FALSE(later.has_value());
  EXPECT_NE(later.error().chain_text().find("closed"), std::string::npos);
  client.close();  // a second close is harmless
}

// The engine is held inside curl (in the connect guard) while a close is queued behind it and
// the transfer's deadline passes, so that curl's timer is due when the loop gets going again:
// its wake-up then runs after the shut-down, with the multi handle gone.
TEST(HttpClient, ATimerDueWhenTheCloseRunsDoesNotTouchTheClosedEngine) {
  // Connections to it succeed but get no answer, so the transfer can end only by its deadline or
  // by the close.
  SilentListener listener;
  std::promise<void> entered;
  std::promise<void> closing;
  auto closing_seen = closing.get_future();
  std::atomic<bool> first{true};
  constexpr auto kDeadline = 20ms;
  HttpClientOptions o;
  o.connect_guard = [&](const SocketAddress&) {
    // Only the first call is held. A later one passes straight through, which also keeps the
    // promise from being set twice.
    if (!first.exchange(false)) return true;
    const auto held = std::chrono::steady_clock::now();
    entered.set_value();
    // Resumes once the other thread is about to call close; the sleep that follows gives that call
    // time to join the queue. The wait has a bound, so a failure elsewhere cannot block this
    // thread for good.
    closing_seen.wait_for(20s);
    // The transfer's deadline passes while the close waits in the queue.
    std::this_thread::sleep_until(held + kDeadline * 10);
    return true;
  };
  auto client = make_client(o);
  HttpRequest req = get("http://127.0.0.1:" + std::to_string(listener.port) + "/");
  req.total_timeout = kDeadline;
  req.connect_timeout = kDeadline;
  std::optional<asio::thread_pool> pool(std::in_place, 1);
  auto pending = asio::co_spawn(pool->get_executor(), client.send(std::move(req)), asio::use_future);
  // The close must not begin until the guard is holding the engine; otherwise the order that this
  // test is about would not arise.
  ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
  std::thread closer([&] {
    // Signalled before the call because close waits for the held engine: the other order would
    // leave the guard and this thread waiting for each other until the guard's 20 seconds ran out.
    closing.set_value();
    client.close();
  });
  closer.join();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  // Either the deadline or the close may be reported, so only the failure itself is checked. The
  // main point is that the sequence completes without a crash.
  EXPECT_FALSE(pending.get().has_value());
  pool.reset();
}

asio::awaitable<Result<std::string>> first_chunk_then_drop(HttpClient client, std::string url) {
  auto opening = client.open(get(url));
  CO_TRY(auto stream, co_await std::move(opening));
  CO_TRY(auto chunk, co_await stream.next_chunk());
  stream.abandon();
  auto after = co_await stream.next_chunk();
  // After abandon, a read must succeed and report the end of the body. Both an error and a further
  // chunk count as a failure here.
  if (!after.has_value() || after->has_value()) co_return fail("read on after abandon");
  co_return chunk ? text_of(*chunk) : std::string();
}

TEST(HttpClient, AbandonedStreamStopsReading) {
  LoopbackServer server;
  server.on("GET", "/long", [](const Request&) {
    // A hundred pieces at 100 ms apart take about ten seconds to send, so finishing in under five
    // shows that the rest was not read.
    return Reply{.pieces = std::vector<std::string>(100, "piece"), .piece_delay = 100ms, .chunked = true};
  });
  auto client = make_client();
  auto start = std::chrono::steady_clock::now();
  auto r = run_net(first_chunk_then_drop(client, server.url("/long")), 20s);
  ASSERT_TRUE(r.has_value()) << r.error().chain_text();
  EXPECT_EQ(*r, "piece");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(HttpClient, ManyConcurrentRequestsAllComplete) {
  LoopbackServer server;
  // Echoing the full target with its query gives every request a reply of its own, so answers
  // delivered to the wrong caller are noticed.
  server.on("GET", "/n", [](const Request& r) { return Reply{.body = r.target}; });
  auto client = make_client();
  // Driven from plain threads: each send runs on its own io_context, all through one client.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) {
        // The numbers do not overlap between threads: thread 3 on its request 7 asks for
        // "/n?i=307". Eight threads with ten requests each give the 80 matches expected below.
        auto target = "/n?i=" + std::to_string(i * 100 + k);
        auto r = run_net(client.send(get(server.url(target))), 20s);
        if (r && text_of(r->body) == target) good.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
}


// Takes one chunk, pauses while the server keeps sending, and then drains the rest. Text is
// appended in arrival order, so a lost, repeated or swapped chunk shows up in the result.
asio::awaitable<Result<std::string>> read_slowly(HttpClient client, std::string url) {
  auto opening = client.open(get(url));
  CO_TRY(auto stream, co_await std::move(opening));
  std::string all;
  CO_TRY(auto first, co_await stream.next_chunk());
  if (first) all += text_of(*first);
  // A reader that falls behind: the transfer must hold back, then go on where it stopped.
  co_await sleep_for(300ms);
  for (;;) {
    CO_TRY(auto chunk, co_await stream.next_chunk());
    if (!chunk) break;
    all += text_of(*chunk);
  }
  co_return all;
}

TEST(HttpClient, SlowReaderGetsTheWholeBodyInOrder) {
  LoopbackServer server;
  std::vector<std::string> pieces;
  std::string want;
  for (int i = 0; i < 128; ++i) {
    // The body is 128 pieces of 64 KiB, 8 MiB in all, so plenty is left to send while the reader
    // sleeps. The changing letter makes pieces out of order visible.
    pieces.emplace_back(64 * 1024, static_cast<char>('A' + i % 26));
    want += pieces.back();
  }
  server.on("GET", "/big", [pieces](const Request&) { return Reply{.pieces = pieces}; });
  auto client = make_client();
  auto r = run_net(read_slowly(client, server.url("/big")), 30s);
  ASSERT_TRUE(r.has_value()) << r.error().chain_text();
  ASSERT_EQ(r->size(), want.size());
  // Compared as a boolean so that a mismatch does not print two 8 MiB strings; the size check
  // above gives the first hint.
  EXPECT_TRUE(*r == want);
}

// Restores one environment variable when the test ends.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  // A null value removes the variable for the duration of the test, which is different from
  // setting it to an empty string.
  EnvVar(std::string n, const char* value) : name(std::move(n)) {
    // The old value is copied before the change, since the pointer from getenv() may not survive
    // the setenv() or unsetenv() that follows.
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value != nullptr) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~EnvVar() {
    // A variable that did not exist before is removed again and not left behind empty.
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

TEST(HttpClient, TakesItsProxyFromTheEnvironment) {
  LoopbackServer proxy;  // plays the proxy: it sees the absolute form of the target
  proxy.on("GET", "/via", [](const Request&) { return Reply{.body = "proxied"}; });
  const std::string proxy_url = proxy.url();
  // The lower-case name matters: curl ignores HTTP_PROXY in capitals. The guards are created
  // before the client and live until the test ends, so the settings hold for creation and request
  // alike.
  EnvVar a("http_proxy", proxy_url.c_str());
  // An exemption list inherited from the machine could make the client bypass the proxy, and a
  // general proxy setting could interfere, so these variables are cleared.
  EnvVar b("no_proxy", nullptr);
  EnvVar c("NO_PROXY", nullptr);
  EnvVar d("ALL_PROXY", nullptr);
  EnvVar e("all_proxy", nullptr);
  auto client = make_client();
  // The name never resolves: the proxy is the only host the client talks to.
  auto r = send_now(client, get("http://upstream.invalid/via?q=1"));
  ASSERT_TRUE(r.has_value()) << r.error().chain_text();
  EXPECT_EQ(text_of(r->body), "proxied");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // A client talking to a proxy sends the whole URL as its target, where a direct request would
  // show only "/via?q=1". The query must survive unchanged.
  EXPECT_EQ(seen[0].target, "http://upstream.invalid/via?q=1");
  EXPECT_EQ(seen[0].header("host"), "upstream.invalid");
}

}  // namespace http_client_test
}  // namespace ravik::net
