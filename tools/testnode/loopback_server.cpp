// All of the server's Beast and coroutine code lives in this one unit: it is slow to compile.
#include "testnode/loopback_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "common/text.h"

namespace ravik::testnode {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Serves HTTP and WebSocket connections on the loopback address with replies that its user
// scripts. One thread runs the io_context: accept_loop starts a serve coroutine per connection,
// which reads a request, logs it, finds its handler and writes the reply, or hands the socket to
// run_websocket. Scripts and the log are shared with calling threads under one mutex. Sessions and
// head pauses belong to the server thread, so the push, close and release calls post their work
// there and return before it is done.
std::string path_of(std::string_view target) {
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && scheme < target.find('/')) {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return std::string(target.substr(0, target.find('?')));
}

// Hexadecimal, as chunked encoding requires: 255 bytes give "ff" and a line break.
std::string chunk_size_line(std::size_t size) {
  char line[32];
  std::snprintf(line, sizeof line, "%zx\r\n", size);
  return line;
}

std::string reason(int status) {
  // Beast has no phrase for an unknown code, and a made-up status still needs a readable line.
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  return r.empty() ? std::string("Status") : std::string(r);
}

}  // namespace

// Compares names without regard to ASCII case; when a header is repeated the first one wins.
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (common::ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

// One entry in a session's outgoing queue. Pings and closes carry no data.
struct WsOut {
  enum class Kind { kText, kBinary, kPing, kClose };
  Kind kind = Kind::kText;
  std::string data;
};

// What the server thread needs to reach one open WebSocket: the sending end of its queue and the
// number that push_text_to matches.
struct WsSession {
  Sender<WsOut> out;
  std::uint64_t id = 0;
};

struct LoopbackServer::Impl {
  // Declared before the acceptor, which is constructed on it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;

  // Guards the handler tables, the fallback, the cut script and the log. Mutable so that
  // requests() can lock it while const.
  mutable std::mutex mu;
  std::map<std::pair<std::string, std::string>, Handler> handlers;
  std::map<std::string, WsScript> ws_scripts;
  Handler fallback;
  // Returns how many body bytes to take before dropping the connection, or nothing to serve the
  // request normally.
  std::function<std::optional<std::size_t>(const Request&)> body_cut;
  std::uint64_t next_session_id = 1;  // server thread only
  // A deque, so that the entry of the request being served stays where it is while others are
  // logged: its handler reads the logged request itself, and a large body is held only once.
  std::deque<Request> log;
  std::vector<std::shared_ptr<WsSession>> ws_sessions;  // touched on the server thread only
  // Atomic, as callers read both counts from their own threads without taking the mutex.
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> ws_count{0};

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      auto socket = co_await acceptor.async_accept(token);
      // redirect_error delivers failures here instead of throwing; the first one ends accepting
      // for good.
      if (ec) co_return;
      // fetch_add returns the old value, so the first connection is number 1.
      const std::size_t connection = accepted.fetch_add(1) + 1;
      socket.set_option(tcp::no_delay(true), ec);  // small replies are not held back for an ACK
      // Spawned and not awaited, so the loop can accept the next connection while this one is
      // served.
      asio::co_spawn(io, serve(this, std::move(socket), connection), asio::detached);
    }
  }

  static asio::awaitable<void> pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, d);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // On the server thread only; release_delays cancels the timers listed here.
  std::vector<std::weak_ptr<asio::steady_timer>> head_pauses;

  // The wait before a reply head, which release_delays can end early.
  static asio::awaitable<void> head_pause(Impl* self, std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    auto ex = co_await asio::this_coro::executor;
    // Shared between this coroutine and the list, which holds a weak reference: the timer goes
    // away when the pause ends, and the list never keeps one alive.
    auto timer = std::make_shared<asio::steady_timer>(ex, d);
    // Clears out finished pauses first, so the list does not grow with each delayed reply.
    std::erase_if(self->head_pauses, [](const auto& p) { return p.expired(); });
    self->head_pauses.push_back(timer);
    boost::system::error_code ec;
    // Cancelling shows up as an error in ec, which is ignored: a released pause goes on to its
    // reply just like one that ran out.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  static asio::awaitable<void> serve(Impl* self, tcp::socket socket, std::size_t connection) {
    try {
      // Bytes received but not yet used, carried from one request on the connection to the next.
      std::string pending;
      for (;;) {
        auto buf = asio::dynamic_buffer(pending);
        // May read past the blank line, so `pending` can already hold body bytes or another
        // request. All of it goes on to the parser, while the head is first kept exactly as it was
        // sent.
        std::size_t head_len = co_await asio::async_read_until(socket, buf, "\r\n\r\n", asio::use_awaitable);
        Request req;
        req.connection = connection;
        req.raw_head = pending.substr(0, head_len - 2);  // keep the last header's CRLF, drop the blank line
        beast::flat_buffer fb;
        auto space = fb.prepare(pending.size());
        fb.commit(asio::buffer_copy(space, asio::buffer(pending)));
        pending.clear();
        http::request_parser<http::string_body> parser;
        // Beast's default for requests is 1 MB, too little for the large bodies expected here.
        parser.body_limit(64 * 1024 * 1024);
        co_await http::async_read_header(socket, fb, parser, asio::use_awaitable);
        auto& msg = parser.get();
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        req.path = path_of(req.target);
        req.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
        for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

        std::function<std::optional<std::size_t>(const Request&)> cut_script;
        {
          std::lock_guard lock(self->mu);
          // Copied under the lock and called outside it. The mutex is not recursive, so a script
          // that calls one of the server's setters would otherwise deadlock. The handler and the
          // WebSocket script are taken the same way.
          cut_script = self->body_cut;
        }
        if (auto cut = cut_script ? cut_script(req) : std::nullopt) {
          // The bytes already buffered after the head are the start of the body.
          while (fb.size() < *cut) {
            std::size_t n = co_await socket.async_read_some(fb.prepare(64 * 1024), asio::use_awaitable);
            fb.commit(n);
          }
          auto got = fb.data();
          // The last read may overshoot: with a cut of 10 and 4096 bytes buffered, 10 are kept.
          // The request is logged before the close, but a peer that leaves before reaching the cut
          // throws above and is not logged.
          req.body.assign(static_cast<const char*>(got.data()), std::min(*cut, got.size()));
          {
            std::lock_guard lock(self->mu);
            self->log.push_back(std::move(req));
          }
          boost::system::error_code ignored;
          socket.close(ignored);
          co_return;
        }

        // A body of a declared length is read straight into its place, in reads as large as the
        // socket gives; the parser would take it 64 KiB at a time into a cleared string, copying
        // it once more, which for megabytes of blob parts costs more than the upload itself.
        const auto declared = parser.content_length();
        // Requests without a body are already done after the head, and chunked ones have no length
        // to reserve; both take the parser's path.
        if (!parser.is_done() && !parser.chunked() && declared) {
          auto reading = read_declared_body(&socket, &fb, static_cast<std::size_t>(*declared));
          req.body = co_await std::move(reading);
        } else {
          co_await http::async_read(socket, fb, parser, asio::use_awaitable);
          req.body = std::move(msg.body());
        }
        // Whatever followed this request (a pipelined one) stays for the next turn.
        auto rest = fb.data();
        // Copied out because `fb` ends with this turn; without it a pipelined request would be
        // lost.
        pending.assign(static_cast<const char*>(rest.data()), rest.size());
        const bool upgrade = websocket::is_upgrade(msg);
        const bool keep_alive = msg.keep_alive();

        // Only this thread adds to the log, so the entry stays valid while the request is served.
        const Request* logged = nullptr;
        {
          std::lock_guard lock(self->mu);
          // From here on `req` has been moved from; use `request`, which refers to the logged
          // entry.
          self->log.push_back(std::move(req));
          logged = &self->log.back();
        }
        const Request& request = *logged;

        if (upgrade) {
          std::optional<WsScript> script;
          {
            std::lock_guard lock(self->mu);
            // A copy, so that replacing the script later does not disturb a session already
            // running on it.
            if (auto it = self->ws_scripts.find(request.path); it != self->ws_scripts.end()) script = it->second;
          }
          std::optional<Reply> refusal;
          // A gate that returns a reply refuses the upgrade; the reply goes out as plain HTTP and
          // the connection ends.
          if (script && script->gate) refusal = script->gate(request);
          if (script && refusal) {
            co_await head_pause(self, refusal->head_delay);
            co_await write_reply(&socket, &request, &*refusal, false);
            boost::system::error_code ignored;
            // Ends the sending side after the data already written, so the client reads the whole
            // reply and then the end of the stream.
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
          }
          // An upgrade to a path without a script falls through to the ordinary handlers. With a
          // script, the socket is given away and the connection never returns to HTTP.
          if (script) {
            auto session = run_websocket(self, std::move(socket), parser.release(), std::move(*script), request);
            co_await std::move(session);
            co_return;
          }
        }

        Handler handler;
        {
          std::lock_guard lock(self->mu);
          // An exact match on method and path without the query. HEAD is not answered by a GET
          // handler; it needs its own or the fallback.
          if (auto it = self->handlers.find({request.method, request.path}); it != self->handlers.end()) {
            handler = it->second;
          } else {
            handler = self->fallback;
          }
        }
        Reply reply;
        if (handler) {
          // Runs on the server's only thread, so other connections wait until it returns. A
          // standard exception from it ends this connection without a reply.
          reply = handler(request);
        } else {
          reply.status = 404;
          reply.body = "not scripted";
        }
        co_await head_pause(self, reply.head_delay);
        // Checked after the pause, so a dropped request can also be made to hang first.
        if (reply.drop) {
          boost::system::error_code ignored;
          socket.close(ignored);
          co_return;
        }
        bool keep = keep_alive && !reply.close;
        co_await write_reply(&socket, &request, &reply, keep);
        if (!keep) {
          boost::system::error_code ignored;
          socket.shutdown(tcp::socket::shutdown_send, ignored);
          co_return;
        }
      }
    } catch (const std::exception&) {
      // The peer went away or sent garbage: this connection ends.
    }
  }

  // The `length` bytes of a body: those already read with the head, taken from `fb`, then the rest
  // from the socket. Whatever the buffer holds beyond the body stays in it. Awaited at once by the
  // connection's coroutine, which keeps the socket and the buffer alive meanwhile.
  static asio::awaitable<std::string> read_declared_body(tcp::socket* socket, beast::flat_buffer* fb,
                                                         std::size_t length) {
    std::string body;
    // With a length of 10 and 25 bytes buffered, 10 are taken and 15 stay for the next request;
    // with 4 buffered, the other 6 come from the socket.
    const std::size_t buffered = std::min(length, fb->size());
    // Not cleared first: every byte is written below, before the body is used. The length is
    // returned as it stands: g++ 12's library hands the callback the capacity, not the length.
    body.resize_and_overwrite(length, [&](char* out, std::size_t) {
      asio::buffer_copy(asio::buffer(out, buffered), fb->data());
      return length;
    });
    fb->consume(buffered);
    if (buffered < length) {
      // Completes when the whole remainder has arrived; an early end of the stream throws and
      // closes the connection.
      co_await asio::async_read(*socket, asio::buffer(body.data() + buffered, length - buffered), asio::use_awaitable);
    }
    co_return body;
  }

  // Awaited at once by the connection's coroutine, which keeps all three alive meanwhile.
  static asio::awaitable<void> write_reply(tcp::socket* socket_p, const Request* req_p, const Reply* reply_p,
                                           bool keep) {
    auto& socket = *socket_p;
    const auto& req = *req_p;
    const auto& reply = *reply_p;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    bool has_length = false;
    for (const auto& [n, v] : reply.headers) {
      // A length set by the handler is sent as it stands, and no second one is added.
      has_length = has_length || common::ascii_iequals(n, "content-length");
      head += n + ": " + v + "\r\n";
    }
    std::size_t total = reply.body.size();
    // Pieces take the place of the body: when there are some, `body` is neither counted nor sent.
    if (!reply.pieces.empty()) {
      total = 0;
      for (const auto& p : reply.pieces) total += p.size();
    }
    if (reply.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!has_length) {
      head += "Content-Length: " + std::to_string(total) + "\r\n";
    }
    if (!keep) head += "Connection: close\r\n";
    head += "\r\n";
    // Same headers as for the full reply, including its length, but no body.
    if (req.method == "HEAD") {
      co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
      co_return;
    }
    // The body is written from where the reply holds it: a blob range is megabytes long.
    if (reply.pieces.empty()) {
      // An empty body must not be written as a chunk, because a chunk of size zero marks the end.
      // It takes the other branch, and the final marker follows below.
      if (reply.chunked && !reply.body.empty()) {
        head += chunk_size_line(reply.body.size());
        // Gathered into one write, so nothing is copied together. The buffers merely point at the
        // strings, which live in this frame or the reply until the write is done.
        const std::array<asio::const_buffer, 3> parts{asio::buffer(head), asio::buffer(reply.body), asio::buffer("\r\n", 2)};
        co_await asio::async_write(socket, parts, asio::use_awaitable);
      } else {
        const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(reply.body)};
        co_await asio::async_write(socket, parts, asio::use_awaitable);
      }
    } else {
      co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
    }
    for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
      // Waits between pieces and not before the first: three pieces mean two pauses.
      if (i > 0) co_await pause(reply.piece_delay);
      const std::string& piece = reply.pieces[i];
      if (reply.chunked) {
        const std::string size = chunk_size_line(piece.size());
        const std::array<asio::const_buffer, 3> parts{asio::buffer(size), asio::buffer(piece), asio::buffer("\r\n", 2)};
        co_await asio::async_write(socket, parts, asio::use_awaitable);
      } else {
        co_await asio::async_write(socket, asio::buffer(piece), asio::use_awaitable);
      }
    }
    if (reply.chunked) {
      std::string last = "0\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(last), asio::use_awaitable);
    }
  }

  using WsStream = websocket::stream<tcp::socket>;

  // The one place that writes a session's frames. Beast allows a single write at a time on a
  // stream, so replies and pushes all queue up here. The stream is shared with the reading
  // coroutine and lives until both have ended.
  static asio::awaitable<void> ws_writer(std::shared_ptr<WsStream> ws, Receiver<WsOut> rx) {
    try {
      for (;;) {
        auto frame = co_await rx.recv();
        if (!frame) co_return;
        switch (frame->kind) {
          case WsOut::Kind::kPing:
            co_await ws->async_ping({}, asio::use_awaitable);
            break;
          case WsOut::Kind::kClose:
            co_await ws->async_close(websocket::close_code::normal, asio::use_awaitable);
            // Frames queued behind the close are not sent.
            co_return;
          default:
            // The text or binary mode sticks to the stream, so it is set again before each
            // message.
            ws->text(frame->kind == WsOut::Kind::kText);
            co_await ws->async_write(asio::buffer(frame->data), asio::use_awaitable);
        }
      }
    } catch (const std::exception&) {
    }
  }

  static asio::awaitable<void> run_websocket(Impl* self, tcp::socket socket,
                                             http::request<http::string_body> upgrade, WsScript script,
                                             Request request) {
    auto ws = std::make_shared<WsStream>(std::move(socket));
    // The handshake comes before registration, so no push can reach a client that has not been
    // accepted. If it fails, the exception goes up to serve and no session was ever counted.
    co_await ws->async_accept(upgrade, asio::use_awaitable);
    auto channel = make_channel<WsOut>();
    auto session = std::make_shared<WsSession>(WsSession{channel.first, self->next_session_id++});
    self->ws_sessions.push_back(session);
    self->ws_count.fetch_add(1);
    if (script.on_session_open) script.on_session_open(session->id, request);
    // Nothing suspends between registration and here, and pushes are posted to this same thread,
    // so the opening texts are queued ahead of any push.
    for (auto& text : script.on_open) channel.first.send(WsOut{WsOut::Kind::kText, text});
    asio::co_spawn(self->io, ws_writer(ws, std::move(channel.second)), asio::detached);
    try {
      for (;;) {
        beast::flat_buffer in;
        // Reading stays active for the whole session, which is also how Beast handles the peer's
        // pings and close. A close or lost connection throws and leaves the loop.
        co_await ws->async_read(in, asio::use_awaitable);
        // Binary messages are read and dropped, as is text when the script has no on_text.
        if (!ws->got_text() || !script.on_text) continue;
        auto text = beast::buffers_to_string(in.data());
        for (auto& reply : script.on_text(text)) channel.first.send(WsOut{WsOut::Kind::kText, std::move(reply)});
      }
    } catch (const std::exception&) {
    }
    // Unlisted first, so that later pushes skip this session; the count has already fallen when
    // the close callback runs.
    std::erase(self->ws_sessions, session);
    self->ws_count.fetch_sub(1);
    if (script.on_session_close) script.on_session_close(session->id);
  }
};

LoopbackServer::LoopbackServer() : LoopbackServer(0) {}

// Port 0 lets the system pick a free one, read back below. A port that cannot be bound throws from
// the constructor.
LoopbackServer::LoopbackServer(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  tcp::endpoint where(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(where.protocol());
  // Lets a fixed port be bound again soon after an earlier server on it has gone.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(where);
  // Listening begins before the constructor returns, so clients can connect right away.
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts: run() returns at once when the context has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

LoopbackServer::~LoopbackServer() {
  // Stops after the handler now running, then waits for the thread. The server must therefore be
  // destroyed from another thread, never from one of its own handlers.
  impl_->io.stop();
  impl_->thread.join();
  // Unfinished sessions are destroyed with the io_context, while everything they use still exists.
}

std::uint16_t LoopbackServer::port() const { return impl_->port; }

// The path is appended as given and needs its own leading slash.
std::string LoopbackServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

// Setting the same method and path again replaces the handler. The path must be given without a
// query, since requests are matched with theirs removed.
void LoopbackServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

void LoopbackServer::on_any(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

// An empty function turns cutting off again.
void LoopbackServer::cut_bodies(std::function<std::optional<std::size_t>(const Request&)> cut) {
  std::lock_guard lock(impl_->mu);
  impl_->body_cut = std::move(cut);
}

void LoopbackServer::on_websocket(std::string path, WsScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->ws_scripts[std::move(path)] = std::move(script);
}

// Reaches the sessions open when the posted work runs; one that opens later does not get the text.
void LoopbackServer::push_text(std::string text) {
  auto* impl = impl_.get();
  asio::post(impl->io, [impl, text = std::move(text)] {
    for (auto& s : impl->ws_sessions) s->out.send(WsOut{WsOut::Kind::kText, text});
  });
}

void LoopbackServer::push_binary(std::string data) {
  auto* impl = impl_.get();
  asio::post(impl->io, [impl, data = std::move(data)] {
    for (auto& s : impl->ws_sessions) s->out.send(WsOut{WsOut::Kind::kBinary, data});
  });
}

void LoopbackServer::push_ping() {
  auto* impl = impl_.get();
  asio::post(impl->io, [impl] {
    for (auto& s : impl->ws_sessions) s->out.send(WsOut{WsOut::Kind::kPing, {}});
  });
}

// Ends the head pauses in progress and leaves later ones at full length. The delays between body
// pieces are not listed here and run on.
void LoopbackServer::release_delays() {
  auto* impl = impl_.get();
  asio::post(impl->io, [impl] {
    for (auto& p : impl->head_pauses) {
      if (auto timer = p.lock()) timer->cancel();
    }
    impl->head_pauses.clear();
  });
}

// The close is queued like any frame, so texts pushed earlier still go out before it.
void LoopbackServer::close_websockets() {
  auto* impl = impl_.get();
  asio::post(impl->io, [impl] {
    for (auto& s : impl->ws_sessions) s->out.send(WsOut{WsOut::Kind::kClose, {}});
  });
}

void LoopbackServer::push_text_to(std::uint64_t session, std::string text) {
  auto* impl = impl_.get();
  // A session that has ended meanwhile matches nothing, and the text is dropped.
  asio::post(impl->io, [impl, session, text = std::move(text)] {
    for (auto& s : impl->ws_sessions) {
      if (s->id == session) s->out.send(WsOut{WsOut::Kind::kText, text});
    }
  });
}

// A snapshot, bodies included. Requests are logged before their handler runs, so one that has been
// answered is already in it.
std::vector<Request> LoopbackServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->log.begin(), impl_->log.end()};
}

// Counts connections since the start and never falls, unlike the session count below, which covers
// open WebSockets.
std::size_t LoopbackServer::connections_accepted() const { return impl_->accepted.load(); }
std::size_t LoopbackServer::websocket_sessions() const { return impl_->ws_count.load(); }

}  // namespace ravik::testnode
