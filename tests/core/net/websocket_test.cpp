// The push connection against the loopback server: the upgrade request, notices, the silence
// rule, reconnecting, refused upgrades, and "wss" through a TLS front with a CA made at test time.
#include "core/net/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/timeout.h"
#include "core/net/check_status.h"
#include "core/wire/http_error.h"
#include "i18n/i18n.h"
#include "loopback_certs.h"
#include "tls_front.h"
#include "net_test_support.h"
#include "support/temp_dir.h"
#include "support/test_loop.h"
#include "testnode/loopback_server.h"

namespace ravik::net {
namespace websocket_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ravik::testing::TlsFront;
using ravik::testing::wait_until;

const std::string kNoticeA = R"({"conversation_id": "0a1b2c3d-0000-4000-8000-00000000000a"})";
const std::string kIdA = "0a1b2c3d-0000-4000-8000-00000000000a";
const std::string kIdB = "0a1b2c3d-0000-4000-8000-00000000000b";

// Reads notices until the stream ends; returns the ids seen and how it ended.
struct NoticeRun {
  std::vector<std::string> ids;
  Result<void> end;
};
// The callback and this coroutine share the list through a shared_ptr, so a copy of the callback
// still appends to the same vector. The ids are copied out only after the reading has ended.
asio::awaitable<NoticeRun> collect_notices(WsStream stream, std::chrono::milliseconds silence) {
  auto ids = std::make_shared<std::vector<std::string>>();
  std::function<void(common::Uuid)> on_notice = [ids](common::Uuid id) { ids->push_back(id.to_string()); };
  auto op = read_ws_notices(std::move(stream), on_notice, silence);
  auto end = co_await std::move(op);
  co_return NoticeRun{*ids, std::move(end)};
}

// Gives each test its own server and loop, and sets the language to English because several tests
// compare error texts word for word. TearDown puts the earlier language back for tests that run
// later in the process.
class WebSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::string(i18n::current_language());
    i18n::set_language("en");
  }
  void TearDown() override { i18n::set_language(saved_); }

  // Runs the connect coroutine to its end on the fixture's loop, so that a test reads as plain
  // sequential code. The default token is the one the header checks expect after "Bearer".
  Result<WsStream> connect(const std::string& base, const std::string& token = "tok-123") {
    return loop_.run(connect_ws(base, token));
  }
  // The result has three outcomes: an error, a value holding no message when the stream ended
  // cleanly, and a value holding one message. Hence the double has_value() checks in the tests.
  Result<std::optional<WsMessage>> read(WsStream& s, std::chrono::milliseconds silence = 10s) {
    return loop_.run(s.read(silence));
  }

  std::string saved_;
  testnode::LoopbackServer server_;
  ravik::testing::TestLoop loop_;  // after the server: torn down first, while the server still answers
};

TEST(WebSocketUrl, FollowsTheApiBase) {
  struct Case {
    std::string_view base, url;
  };
  const Case cases[] = {
      {"https://H/v1", "wss://H/v1/ws"},
      {"http://H:8080/v1", "ws://H:8080/v1/ws"},
      {"http://node.example/v1", "ws://node.example/v1/ws"},
      {"https://h/v1?x=http://y", "wss://h/v1?x=ws://y/ws"},  // textual, first occurrence only
      {"ftp://h/v1", "ftp://h/v1/ws"},
  };
  for (const auto& c : cases) EXPECT_EQ(websocket_url(c.base), c.url) << c.base;
}

TEST(WebSocketNotice, ReadsOnlyObjectsNamingAConversation) {
  struct Case {
    std::string_view text;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {kNoticeA, kIdA},
      {R"({"conversation_id": "0A1B2C3D-0000-4000-8000-00000000000A", "extra": [1]})", kIdA},
      {R"({"conversation_id": "0a1b2c3d000040008000000000000000a"})", std::nullopt},
      {"not json", std::nullopt},
      {R"(["0a1b2c3d-0000-4000-8000-00000000000a"])", std::nullopt},
      {R"({"other": "0a1b2c3d-0000-4000-8000-00000000000a"})", std::nullopt},
      {R"({"conversation_id": 12})", std::nullopt},
      {R"({"conversation_id": "not-a-uuid"})", std::nullopt},
      {R"({"conversation_id": null})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_ws_notice(c.text);
    // An accepted id is compared in its to_string form, so the upper-case row shows that the
    // digits come back in lower case. A refused text must give no id at all, which both sides
    // express as nullopt.
    EXPECT_EQ(got ? std::optional<std::string>(got->to_string()) : std::nullopt, c.id) << c.text;
  }
}

TEST_F(WebSocket, BadUrlsFailBeforeAnyConnection) {
  struct Case {
    std::string base;
    std::string text_starts;
  };
  const Case cases[] = {
      {"http://[::1/v1", "could not build the WS URL from server_url: "},
      {"no scheme at all", "could not build the WS URL from server_url: "},
      {"http:///v1", "server_url has no host"},
  };
  for (const auto& c : cases) {
    auto r = connect(c.base);
    ASSERT_FALSE(r.has_value()) << c.base;
    EXPECT_TRUE(r.error().text().starts_with(c.text_starts)) << c.base << ": " << r.error().text();
    // Only a prefix ending in a colon and a space promises more words, so the size check proves
    // that a reason was appended. The text about the missing host is complete by itself.
    if (c.text_starts.ends_with(": ")) {
      EXPECT_GT(r.error().text().size(), c.text_starts.size()) << "the parser's text follows";
    }
  }
  EXPECT_EQ(server_.connections_accepted(), 0u);
}

TEST_F(WebSocket, AnUnsafeTokenBuildsNoRequest) {
  // The first token would end the Authorization line and start a header of its own. The second
  // needs its explicit length of 4, since a string built from the bare literal would stop at the
  // NUL and hold just "nul".
  const std::string tokens[] = {"a\r\nX-Injected: 1", std::string("nul\0", 4), "del\x7f"};
  for (const auto& token : tokens) {
    auto r = connect(server_.url("/v1"), token);
    ASSERT_FALSE(r.has_value());
  }
  // The address is a good one, so a count of zero shows that the token is checked before the
  // client dials.
  EXPECT_EQ(server_.connections_accepted(), 0u);
}

TEST_F(WebSocket, UpgradeCarriesExactlyItsHeaders) {
  server_.on_websocket("/v1/ws", {});
  std::vector<testnode::Request> upgrades;
  for (int i = 0; i < 2; ++i) {
    auto s = connect(server_.url("/v1"));
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }
  upgrades = server_.requests();
  ASSERT_EQ(upgrades.size(), 2u);
  std::set<std::string> keys;
  for (const auto& req : upgrades) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/v1/ws");
    EXPECT_EQ(req.version, "HTTP/1.1");
    std::set<std::string> names;
    for (const auto& [n, v] : req.headers) names.insert(n);
    // Comparing the whole set makes an extra header fail just as a missing one does.
    EXPECT_EQ(names, (std::set<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                            "Sec-WebSocket-Version", "Authorization"}));
    EXPECT_EQ(req.header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(req.header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
    EXPECT_EQ(req.header("Connection"), "Upgrade");
    EXPECT_EQ(req.header("Upgrade"), "websocket");
    EXPECT_EQ(req.header("Sec-WebSocket-Version"), "13");
    EXPECT_FALSE(req.header("x-ravik-version").has_value());
    auto key = req.header("Sec-WebSocket-Key").value_or("");
    EXPECT_EQ(key.size(), 24u);  // base64 of 16 bytes
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 2u);  // a new key for every attempt
}

TEST_F(WebSocket, RefusedUpgradeIsTheNodesHttpError) {
  struct Case {
    int status;
    std::string body, want_body;
  };
  // The byte \xff cannot occur in UTF-8, so it is replaced by U+FFFD, whose encoding is ef bf bd.
  // In the last row kErrorBodyPrefix + 10 letters come in and exactly kErrorBodyPrefix are kept.
  const Case cases[] = {
      {401, R"({"code":"unauthorized"})", R"({"code":"unauthorized"})"},
      {403, R"({"code":"account_key_changed"})", R"({"code":"account_key_changed"})"},
      {500, "bad \xff byte", "bad \xef\xbf\xbd byte"},
      {404, "", ""},
      {502, std::string(kErrorBodyPrefix + 10, 'p'), std::string(kErrorBodyPrefix, 'p')},  // a prefix is kept
  };
  for (const auto& c : cases) {
    // The handler holds c by reference, which is valid because the cases array outlives each
    // request made in this loop.
    server_.on("GET", "/v1/ws", [&c](const testnode::Request&) { return testnode::Reply{.status = c.status, .body = c.body}; });
    auto r = connect(server_.url("/v1"));
    ASSERT_FALSE(r.has_value()) << c.status;
    const auto* http = r.error().find<wire::HttpError>();
    ASSERT_NE(http, nullptr) << r.error().text();
    EXPECT_EQ(http->status, c.status);
    EXPECT_EQ(http->body, c.want_body);
  }
}

TEST_F(WebSocket, NoticesReachTheReaderAndOtherFramesAreIgnored) {
  server_.on_websocket("/v1/ws", {.on_open = {"not json", kNoticeA, "[1,2]", R"({"conversation_id": 5})", kNoticeA}, .on_text = {}});
  auto s = connect(server_.url("/v1"));
  ASSERT_TRUE(s.has_value()) << s.error().text();
  // The pushes below need an open session on the server's side, and a finished connect on the
  // client's side does not prove that the server has counted it yet.
  ASSERT_TRUE(wait_until([&] { return server_.websocket_sessions() == 1; }, 10s));
  server_.push_binary(std::string("\x01\x02", 2));
  server_.push_ping();
  server_.push_text(R"({"conversation_id": ")" + kIdB + R"("})");
  // Closing after the pushes lets collect_notices end by itself: it takes the queued frames first
  // and then meets the close, with no need to wait out the silence limit.
  server_.close_websockets();
  auto run = loop_.run(collect_notices(std::move(*s), 10s));
  EXPECT_TRUE(run.end.has_value()) << run.end.error().text();  // the node's close is a clean end
  // Of the five opening texts only the two copies of kNoticeA name a conversation, giving kIdA
  // twice. The binary frame and the ping add nothing, and the pushed text adds kIdB.
  EXPECT_EQ(run.ids, (std::vector<std::string>{kIdA, kIdA, kIdB}));  // no merging of repeats
}

TEST_F(WebSocket, ReadHandsOverTextAndBinaryMessages) {
  server_.on_websocket("/v1/ws", {.on_open = {"hello"}, .on_text = {}});
  auto s = connect(server_.url("/v1"));
  ASSERT_TRUE(s.has_value());
  auto m = read(*s);
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_TRUE((*m)->text);
  EXPECT_EQ((*m)->payload, "hello");
  ASSERT_TRUE(wait_until([&] { return server_.websocket_sessions() == 1; }, 10s));
  // The explicit length keeps the leading NUL; without it the string would be empty and the test
  // would not show that binary payloads arrive whole.
  server_.push_binary(std::string("\0\xff", 2));
  m = read(*s);
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_FALSE((*m)->text);
  EXPECT_EQ((*m)->payload, std::string("\0\xff", 2));
}

TEST_F(WebSocket, NoticesUpToTheLimitAreReadAndLargerMessagesAreSkippedWithTheConnectionKept) {
  // A 20 KiB notice (a node may add members of its own), one just at the limit, one over it.
  const std::string padded =
      R"({"conversation_id": ")" + kIdB + R"(", "padding": ")" + std::string(20 << 10, 'p') + R"("})";
  server_.on_websocket("/v1/ws", {.on_open = {padded, std::string(kWsMessageLimit, 'n'),
                                              std::string(kWsMessageLimit + 1, 'n'), kNoticeA},
                                  .on_text = {}});
  auto s = connect(server_.url("/v1"));
  ASSERT_TRUE(s.has_value()) << s.error().text();
  auto first = read(*s);
  ASSERT_TRUE(first.has_value() && first->has_value()) << (first ? "" : first.error().text());
  EXPECT_EQ(read_ws_notice((*first)->payload)->to_string(), kIdB);
  auto fits = read(*s);
  ASSERT_TRUE(fits.has_value() && fits->has_value());
  // The limit is inclusive: a message of exactly kWsMessageLimit bytes is still handed over.
  EXPECT_EQ((*fits)->payload.size(), kWsMessageLimit);
  ::testing::internal::CaptureStderr();
  // This single read passes over the message of kWsMessageLimit + 1 bytes and returns the one
  // behind it. The caller gets no sign of the skip, so stderr is captured around the call to find
  // it in the log.
  auto after = read(*s);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(after.has_value() && after->has_value()) << (after ? "" : after.error().text());
  EXPECT_EQ((*after)->payload, kNoticeA);
  // The log line carries the full size of the skipped message. The word after the number is
  // Russian for "bytes", even though the fixture has set English.
  EXPECT_NE(err.find(std::to_string(kWsMessageLimit + 1) + " байт"), std::string::npos) << err;
  // One accepted connection that is still open rules out a hidden reconnect between the messages.
  EXPECT_EQ(server_.connections_accepted(), 1u);
  EXPECT_EQ(server_.websocket_sessions(), 1u);
}

TEST_F(WebSocket, AUserNameAndPasswordInTheAddressAreNeverSent) {
  server_.on_websocket("/v1/ws", {});
  const std::string plain = server_.url("/v1");
  // Puts the user name and password between the scheme and the host, so the address still leads to
  // the same server and port.
  const std::string with_userinfo = "http://user:secret-pw@" + plain.substr(std::string("http://").size());
  auto s = connect(with_userinfo);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  for (const auto& [name, value] : reqs[0].headers) EXPECT_EQ(value.find("secret-pw"), std::string::npos) << name;
  EXPECT_EQ(reqs[0].target.find("secret-pw"), std::string::npos);
}

TEST_F(WebSocket, ASilentNodeIsGivenUp) {
  server_.on_websocket("/v1/ws", {});
  auto s = connect(server_.url("/v1"));
  ASSERT_TRUE(s.has_value());
  const auto start = std::chrono::steady_clock::now();
  auto m = read(*s, 150ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().text().starts_with("WS: the node has been silent for more than")) << m.error().text();
  // Only a lower bound is checked, because a loaded machine may wake the reader well after the
  // limit.
  EXPECT_GE(waited, 150ms);
  // The product's limit reads 60 s in the message.
  EXPECT_EQ(format_message("en", "core-listen-1", {{"as_secs", "60"}}),
            "WS: the node has been silent for more than 60 s — reconnecting");
  ASSERT_TRUE(wait_until([&] { return server_.websocket_sessions() == 0; }, 10s));  // the socket is closed
}

TEST_F(WebSocket, PingsKeepAQuietConnectionOpen) {
  server_.on_websocket("/v1/ws", {});
  auto s = connect(server_.url("/v1"));
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(wait_until([&] { return server_.websocket_sessions() == 1; }, 10s));
  constexpr auto kSilence = 1000ms;
  // read blocks, so it runs on a second thread while this one sends pings; the stream must not be
  // touched here until pending is done. Since pending is declared after s, an early return from
  // the test first waits for the read and only then destroys the stream.
  auto pending = std::async(std::launch::async, [&] { return read(*s, kSilence); });
  // Pings well inside the limit for more than twice the limit, then a message.
  const auto start = std::chrono::steady_clock::now();
  // With a limit of 1000 ms the loop runs for 2500 ms and pings about every 100 ms. If pings did
  // not restart the silence clock, the read would fail within the first half of the loop.
  while (std::chrono::steady_clock::now() - start < 2 * kSilence + 500ms) {
    server_.push_ping();
    // The wait is both the pause between pings and the check: a timeout status means the read is
    // still pending.
    ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout) << "read ended while pings kept coming";
  }
  server_.push_text("after the pings");
  auto m = pending.get();
  ASSERT_TRUE(m.has_value()) << m.error().text();
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->payload, "after the pings");
}

TEST_F(WebSocket, ConnectsAgainAfterAClose) {
  server_.on_websocket("/v1/ws", {});
  for (int round = 0; round < 2; ++round) {
    auto s = connect(server_.url("/v1"));
    ASSERT_TRUE(s.has_value()) << round << ": " << s.error().text();
    ASSERT_TRUE(wait_until([&] { return server_.websocket_sessions() == 1; }, 10s));
    server_.close_websockets();
    auto m = read(*s);
    ASSERT_TRUE(m.has_value()) << m.error().text();
    EXPECT_FALSE(m->has_value());  // clean end
    m = read(*s);                   // reading an ended stream stays a clean end
    ASSERT_TRUE(m.has_value());
    EXPECT_FALSE(m->has_value());
    // The old session must be gone before the next round, or that round's wait for a count of 1
    // could be met by the session just closed.
    ASSERT_TRUE(wait_until([&] { return server_.websocket_sessions() == 0; }, 10s));
  }
  // Dropping an open stream closes its connection.
  {
    auto s = connect(server_.url("/v1"));
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(wait_until([&] { return server_.websocket_sessions() == 1; }, 10s));
  }
  EXPECT_TRUE(wait_until([&] { return server_.websocket_sessions() == 0; }, 10s));
  // Two rounds and the scoped connection make three upgrades. Reading an ended stream sent none,
  // so reconnecting is left to the caller.
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(WebSocket, NothingListeningIsTheClientsOwnError) {
  std::uint16_t port = 0;
  {
    // A short-lived server supplies a port number that was free a moment ago; once it is
    // destroyed, nothing listens there.
    testnode::LoopbackServer gone;
    port = gone.port();
  }
  auto r = connect("http://127.0.0.1:" + std::to_string(port) + "/v1");
  ASSERT_FALSE(r.has_value());
  // HttpError stands for an answer from the node, and here no node has answered.
  EXPECT_FALSE(r.error().is<wire::HttpError>());
  EXPECT_FALSE(r.error().text().empty());
}

// --- stalled connections ---

// Accepts TCP connections and never says a word; with `backlog_only`, it does not even accept,
// and its queue of one takes a single connection: the next one's SYN goes unanswered.
class SilentServer {
 public:
  explicit SilentServer(bool backlog_only = false) : acceptor_(io_) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen(backlog_only ? 0 : 16);
    // The first accept is queued before the thread starts, so run() finds it at once. In the other
    // mode connections stay in the kernel's queue.
    if (!backlog_only) accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentServer() {
    // The acceptor and held_ are used on the io_ thread, so they are closed there too instead of
    // under a lock. Closing the acceptor completes a pending accept with an error, which ends the
    // accept chain.
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (auto& s : held_) s.close(ignored);
    });
    // Dropping the guard lets run() return once its work is done. The close posted above already
    // counts as work, so it still runs before the join completes.
    work_.reset();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t accepted() const { return accepted_.load(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      // Destroying the socket would close the connection, and the client would see an end instead
      // of silence; so each one is kept until the server goes.
      held_.push_back(std::move(socket));
      accepted_.fetch_add(1);
      accept();
    });
  }

  asio::io_context io_;
  // With backlog_only no operation is pending on io_, so without this guard run() would return at
  // once and the destructor's posted close would not be carried out.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> held_;
  // Written on the io_ thread and read from the test's thread, hence atomic.
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

TEST_F(WebSocket, EachStepOfAStalledConnectEndsAtItsLimit) {
  struct Case {
    const char* scheme;
    bool backlog_only;
    const char* step;
  };
  const Case cases[] = {
      {"http", false, "upgrade"},         // TCP accepted, the upgrade request never answered
      {"https", false, "TLS handshake"},  // TCP accepted, no TLS server hello
      {"http", true, "connect"},          // the SYN itself unanswered
  };
  for (const auto& c : cases) {
    SilentServer silent(c.backlog_only);
    // The listen queue of one is filled first, so that the client's SYN is the one dropped.
    // The context first: the socket must go before it.
    asio::io_context filler_io;
    std::optional<tcp::socket> filler;
    if (c.backlog_only) {
      filler.emplace(filler_io);
      // The kernel completes this connection without any accept call, so the blocking connect
      // returns and the filler keeps the queue's only place while the client tries.
      filler->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), silent.port()));
    }
    WsConnectLimits limits;
    limits.connect = 300ms;
    limits.tls = 300ms;
    limits.upgrade = 300ms;
    const std::string base = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(silent.port()) + "/v1";
    const auto start = std::chrono::steady_clock::now();
    // The 20 s bound the whole run and are only a backstop; the error must come from one of the
    // 300 ms limits. The steps before the stalled one finish quickly over loopback, so each case
    // takes about 300 ms, not the sum of the three.
    auto r = loop_.run(connect_ws(base, "tok-123", limits), 20s);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value()) << c.step;
    EXPECT_TRUE(r.error().is<TimedOut>()) << c.step << ": " << r.error().text();
    // All three limits are equal, so the elapsed time cannot tell which one expired; the step's
    // name in the text does.
    EXPECT_NE(r.error().text().find(c.step), std::string::npos) << r.error().text();
    EXPECT_GE(waited, 300ms) << c.step;
    EXPECT_LT(waited, 5s) << c.step;
    if (!c.backlog_only) {
      EXPECT_EQ(silent.accepted(), 1u) << c.step;
    }
  }
}

// --- "wss" ---

class SecureWebSocket : public WebSocket {
 protected:
  // The order matters: the base sets the language, then the certificate files are written, and
  // only then can TlsFront load them in its constructor. If making them fails, front_ stays null
  // and the test body is not run.
  void SetUp() override {
    WebSocket::SetUp();
    const auto d = dir_.path();
    ASSERT_TRUE(ravik::testing::make_loopback_certs(d, "Push Test CA", "node"));
    front_ = std::make_unique<TlsFront>(d / "node.pem", d / "node.key", server_.port());
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    WebSocket::TearDown();
  }
  // Points at the front's port, not the server's, so the client's traffic passes through TLS
  // before it reaches server_.
  std::string base() const { return "https://127.0.0.1:" + std::to_string(front_->port()) + "/v1"; }

  ravik::testing::TempDir dir_;
  // Declared after dir_ and in the derived class, so it is destroyed before both the directory and
  // the base's server_: the front stops forwarding while its backend still exists.
  std::unique_ptr<TlsFront> front_;
};

TEST_F(SecureWebSocket, SpeaksThroughTlsWithATrustedCa) {
  server_.on_websocket("/v1/ws", {.on_open = {kNoticeA}, .on_text = {}});
  ::setenv("SSL_CERT_FILE", (dir_.path() / "ca.pem").c_str(), 1);
  // The variable names the CA file for OpenSSL's default certificate lookup, so it has to be in
  // place while the client connects. It is removed right afterwards because the environment
  // belongs to the whole process.
  auto s = connect(base());
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  auto m = read(*s);
  ASSERT_TRUE(m.has_value() && m->has_value()) << (m.has_value() ? "ended" : m.error().text());
  EXPECT_EQ((*m)->payload, kNoticeA);
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The front forwards the decrypted bytes unchanged, so the Host header the server sees still
  // names the front's port, the one the client dialled.
  EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(front_->port()));
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-123");
}

TEST_F(SecureWebSocket, RefusesANodeTheTrustStoreDoesNotKnow) {
  server_.on_websocket("/v1/ws", {});
  ::unsetenv("SSL_CERT_FILE");
  auto r = connect(base());
  ASSERT_FALSE(r.has_value());
  // These are OpenSSL's own words for a rejected chain, so the test tells this failure from a
  // refused or dropped connection.
  EXPECT_NE(r.error().text().find("certificate verify failed"), std::string::npos) << r.error().text();
  // The client gives up during the handshake, before it sends the upgrade with its token, and
  // TlsFront dials the backend only after a completed handshake.
  EXPECT_TRUE(server_.requests().empty());  // nothing reached the node
}

}  // namespace websocket_test
}  // namespace ravik::net
