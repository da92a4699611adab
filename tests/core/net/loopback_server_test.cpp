/*
 * Plays an HTTP and WebSocket client by hand against a LoopbackServer and checks both what the
 * server sends and what it records. The HTTP tests connect with connect_to, write request bytes
 * themselves and take the replies apart with read_reply. Bytes read past a reply head stay in a
 * buffer that the caller owns, so the same buffer must go into the next read on that socket. The
 * WebSocket test hands its socket to a Beast stream instead. Three of the tests end by comparing
 * server.requests() with what was sent.
 */
#include "testnode/loopback_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <string>
#include <utility>

#include "net_test_support.h"

namespace ravik::testnode {
namespace loopback_server_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Blocking reads on test sockets give up after this long instead of hanging the test.
void limit_reads(tcp::socket& s) {
  timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The socket keeps a reference to `io`, so the context must outlive it. Nobody runs the context,
// because the tests use only blocking calls.
tcp::socket connect_to(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  limit_reads(s);
  return s;
}

std::string read_reply(tcp::socket& s, std::string& buf) {
  // read_until may take in more than the head. It returns the length up to and including the blank
  // line, so only that much is cut off and any body bytes remain in `buf`.
  auto head = asio::read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n");
  std::string out = buf.substr(0, head);
  buf.erase(0, head);
  return out;
}

// The `length` body bytes that follow a reply head already read, then the next reply's head.
std::pair<std::string, std::string> read_reply_after(tcp::socket& s, std::string& buf, std::size_t length) {
  // Part or all of the body may already have come in with the head, and a read may also bring the
  // start of the next reply, which stays in `buf`.
  while (buf.size() < length) {
    char c[64];
    auto n = s.read_some(asio::buffer(c));
    buf.append(c, n);
  }
  std::string body = buf.substr(0, length);
  buf.erase(0, length);
  return {body, read_reply(s, buf)};
}

TEST(LoopbackServer, RecordsTheRawRequestAndServesPipelinedOnes) {
  LoopbackServer server;
  server.on("POST", "/echo", [](const Request& r) { return Reply{.body = r.method + " " + r.body}; });
  asio::io_context io;
  auto s = connect_to(io, server.port());
  // Both requests go out in one write, so the server has to find the end of the first by its
  // Content-Length and the end of the second by its zero-size chunk.
  std::string two =
      "POST /echo?x=1 HTTP/1.1\r\nHost: t\r\nX-Odd:  spaced \r\nContent-Length: 3\r\n\r\nabc"
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n";
  asio::write(s, asio::buffer(two));
  std::string buf;
  auto first = read_reply(s, buf);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_NE(first.find("Content-Length: 8\r\n"), std::string::npos);
  // The body "POST abc" is 4 + 1 + 3 = 8 bytes, which matches the Content-Length checked above.
  while (buf.size() < 8) {
    char c[64];
    auto n = s.read_some(asio::buffer(c));
    buf.append(c, n);
  }
  EXPECT_EQ(buf.substr(0, 8), "POST abc");
  // The body must be removed first, or the next head would begin with "POST abc" instead of its
  // status line.
  buf.erase(0, 8);
  auto second = read_reply(s, buf);
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n"));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The raw head keeps the odd blanks and ends after the last header line, without the empty line;
  // header() ignores case and trims the value.
  EXPECT_EQ(seen[0].raw_head, "POST /echo?x=1 HTTP/1.1\r\nHost: t\r\nX-Odd:  spaced \r\nContent-Length: 3\r\n");
  EXPECT_EQ(seen[0].path, "/echo");
  EXPECT_EQ(seen[0].header("x-odd"), "spaced");
  EXPECT_EQ(seen[0].body, "abc");
  EXPECT_EQ(seen[1].body, "de");  // chunked body decoded
  EXPECT_EQ(server.connections_accepted(), 1u);
}

// A body of megabytes reaches the handler whole and in order, however the client's writes cut it
// (inside the head's read, then in later pieces), and a request sent right behind it is served
// next on the same connection.
TEST(LoopbackServer, ReadsALargeBodySentInPiecesAndTheRequestAfterIt) {
  LoopbackServer server;
  server.on("PUT", "/big", [](const Request& r) { return Reply{.body = std::to_string(r.body.size())}; });
  server.on("GET", "/after", [](const Request&) { return Reply{.body = "next"}; });
  std::string body(3 * 1024 * 1024 + 7, '\0');
  // The value moves on with nearly every byte, and not quite evenly (42 gives 42, 43 gives 44), so
  // lost or shifted bytes show up in the comparison.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) >> 7);
  const std::string head = "PUT /big HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string after = "GET /after HTTP/1.1\r\nHost: t\r\n\r\n";
  asio::io_context io;
  auto s = connect_to(io, server.port());
  // The first 100 bytes travel with the head; the loop then writes 100 to 65539, 65539 to 2 MiB,
  // and 2 MiB to the end.
  const std::size_t cuts[] = {0, 100, 65536 + 3, 2 * 1024 * 1024, body.size()};
  asio::write(s, asio::buffer(head + body.substr(0, cuts[1])));
  for (std::size_t i = 1; i + 1 < std::size(cuts); ++i) {
    std::string piece = body.substr(cuts[i], cuts[i + 1] - cuts[i]);
    if (i + 2 == std::size(cuts)) piece += after;  // the last piece carries the next request too
    asio::write(s, asio::buffer(piece));
  }
  std::string buf;
  auto first = read_reply(s, buf);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  const std::string length_text = std::to_string(body.size());
  auto second = read_reply_after(s, buf, length_text.size());
  EXPECT_EQ(second.first, length_text);
  EXPECT_TRUE(second.second.starts_with("HTTP/1.1 200 OK\r\n")) << second.second;

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Compared inside EXPECT_TRUE so that a failure prints a size and not two bodies of 3 MiB.
  EXPECT_TRUE(seen[0].body == body) << "the body arrived altered, " << seen[0].body.size() << " bytes";
  EXPECT_EQ(seen[1].path, "/after");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(LoopbackServer, UnscriptedPathsGet404) {
  LoopbackServer server;
  asio::io_context io;
  auto s = connect_to(io, server.port());
  std::string req = "GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n";
  asio::write(s, asio::buffer(req));
  std::string buf;
  EXPECT_TRUE(read_reply(s, buf).starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST(LoopbackServer, WebSocketSendsScriptedAndPushedTextFrames) {
  LoopbackServer server;
  server.on_websocket("/v1/ws", WsScript{.on_open = {"welcome"}, .on_text = [](const std::string& t) {
                                           return std::vector<std::string>{"echo:" + t};
                                         }});
  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws(connect_to(io, server.port()));
  ws.handshake("127.0.0.1", "/v1/ws");
  // Each message gets a fresh buffer, since read() appends to the one it is given.
  auto read_text = [&ws] {
    beast::flat_buffer b;
    ws.read(b);
    EXPECT_TRUE(ws.got_text());
    return beast::buffers_to_string(b.data());
  };
  EXPECT_EQ(read_text(), "welcome");
  ws.text(true);
  ws.write(asio::buffer(std::string("ping")));
  EXPECT_EQ(read_text(), "echo:ping");
  // The session count changes on the server's side, so it is polled before the push.
  ASSERT_TRUE(ravik::testing::wait_until([&] { return server.websocket_sessions() == 1; }, 10s));
  server.push_text(R"({"conversation_id":"c1"})");
  EXPECT_EQ(read_text(), R"({"conversation_id":"c1"})");
  ws.close(beast::websocket::close_code::normal);
  EXPECT_EQ(server.requests().at(0).header("upgrade"), "websocket");
}

}  // namespace loopback_server_test
}  // namespace ravik::testnode
