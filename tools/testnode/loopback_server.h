#pragma once
// A scripted HTTP/1.1 and WebSocket server on 127.0.0.1 with a random port, run in-process by
// tests on a thread of its own. Each test says what each method and path answers.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravik::testnode {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;   // "GET"
  std::string target;   // "/a/b?c=d" as sent (absolute form when sent to a proxy)
  std::string path;     // the target's path, without query
  std::string version;  // "HTTP/1.1"
  Headers headers;      // in arrival order, names as sent
  std::string body;     // decoded when chunked
  std::string raw_head; // request line and header lines exactly as received, up to the blank line
  std::size_t connection = 0;  // which connection brought it: the server's count of accepted ones

  // The first header of that name (compared ignoring ASCII case).
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  Headers headers{};  // a Content-Length given here is sent as is, whatever the body
  std::string body{};
  std::chrono::milliseconds head_delay{0};  // wait before anything is sent
  // When not empty the body is these pieces instead, sent `piece_delay` apart, with chunked
  // encoding when `chunked`, else under one Content-Length.
  std::vector<std::string> pieces{};
  std::chrono::milliseconds piece_delay{0};
  bool chunked = false;
  bool close = false;  // close the connection after this reply
  bool drop = false;   // after `head_delay`, close the connection without sending anything
};

using Handler = std::function<Reply(const Request&)>;

struct WsScript {
  std::vector<std::string> on_open;  // text frames sent right after the handshake
  // Text frames sent in answer to each text frame received.
  std::function<std::vector<std::string>(const std::string&)> on_text;
  // Sees the upgrade request first; a reply returned refuses the upgrade with it.
  std::function<std::optional<Reply>(const Request&)> gate{};
  // Told on the server thread when a session opens (with its id and upgrade request) and ends.
  std::function<void(std::uint64_t, const Request&)> on_session_open{};
  std::function<void(std::uint64_t)> on_session_close{};
};

class LoopbackServer {
 public:
  LoopbackServer();
  // Listens on this port of 127.0.0.1 (0: a free one).
  explicit LoopbackServer(std::uint16_t port);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;

  // Scripts a method and path (without query); anything unscripted gets 404.
  void on(std::string method, std::string path, Handler handler);
  // Answers every request that no `on` script takes, instead of 404.
  void on_any(Handler handler);
  // Asked with the head of every request before its body is read (the body still empty): a
  // number makes the server take that many body bytes and then drop the connection without an
  // answer, as a link that fails mid-upload. The request is logged with the bytes it kept as its
  // body; no handler sees it.
  void cut_bodies(std::function<std::optional<std::size_t>(const Request& head)> cut);
  // Accepts WebSocket upgrades on `path`.
  void on_websocket(std::string path, WsScript script);
  // Sends a text frame to every open WebSocket session.
  void push_text(std::string text);
  // Sends a binary frame, a ping, or a close frame (ending the session) to every open session.
  void push_binary(std::string data);
  void push_ping();
  void close_websockets();
  // Ends every reply delay running now, so those replies go out at once.
  void release_delays();
  // Sends a text frame to the one session with this id, if it is still open.
  void push_text_to(std::uint64_t session, std::string text);

  std::vector<Request> requests() const;
  std::size_t connections_accepted() const;
  std::size_t websocket_sessions() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ravik::testnode
