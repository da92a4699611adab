#pragma once
// The HTTP client: libcurl's multi interface driven on a thread of its own, with completions
// posted back to the awaiting coroutine's executor. One client owns one connection pool; copies
// of a client share it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"

namespace ravik::net {

struct HttpHeader {
  std::string name;
  std::string value;
  // Never logged by the transport and kept out of HTTP/2 header compression tables.
  bool sensitive = false;
};

// A socket address as the connect guard sees it: the numeric IP text and the port.
struct SocketAddress {
  std::string ip;  // "127.0.0.1", "::1"
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

// Name resolution pinned for one host and port: the client connects only to these addresses.
struct PinnedHost {
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;  // numeric IPs, tried in this order
};

// Sees every address before a connection to it is opened; false refuses that connection.
using ConnectGuard = std::function<bool(const SocketAddress&)>;

struct HttpClientOptions {
  std::vector<HttpHeader> default_headers;  // sent with every request
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};  // connecting to the last byte of the body
  // Redirects followed by the client; once a request is https, none leads on to plain http.
  bool follow_redirects = true;
  long max_redirects = 10;
  std::chrono::seconds idle_connection_limit{20};  // an idle pooled connection older is closed
  bool offer_http2 = true;  // HTTP/2 beside HTTP/1.1 in the TLS handshake
  // Trust store; empty means SSL_CERT_FILE / SSL_CERT_DIR when set, else the system's.
  std::string ca_file;
  std::string ca_dir;
  // When not empty, these hosts resolve only to the given addresses, and a connection to any
  // address not listed here is refused.
  std::vector<PinnedHost> pinned;
  ConnectGuard connect_guard;
  std::string user_agent;  // empty: no User-Agent header
};

struct ByteRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;  // inclusive; none means to the end
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<Bytes> body;
  // Replace the client's limits for this request.
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<ByteRange> range;
  // `send` fails once the body grows past this many bytes (and drops the connection); a stream
  // only carries it for its reader.
  std::optional<std::size_t> body_limit;
  // Called once, on the client's thread, when the last byte of the body has been handed to the
  // connection: the answer may still be a while, and the caller can start its next upload
  // meanwhile. Not called for a transfer that ends before that.
  std::function<void()> on_body_sent;
};

struct HttpResponse {
  int status = 0;
  int http_version = 0;  // 10, 11, 20 or 30
  std::string effective_url;  // after redirects
  std::vector<HttpHeader> headers;  // of the final response, in arrival order
  Bytes body;  // filled by `send`; empty for a stream's head

  // The first header of that name (compared ignoring ASCII case).
  std::optional<std::string_view> header(std::string_view name) const;
  // Content-Length when given and well-formed.
  std::optional<std::uint64_t> content_length() const;
};

// Error payloads.
struct TransportError {  // no usable reply: connection, TLS, time-out, redirect loop, bad URL
  int curl_code = 0;
  bool timed_out = false;
  bool refused_by_guard = false;
};
struct BodyTooLarge {
  std::size_t limit = 0;
};

struct HttpClientStats {
  std::uint64_t connections_opened = 0;
  std::uint64_t requests_started = 0;
};

class HttpStream;
class HttpPipe;

class HttpClient {
 public:
  static Result<HttpClient> create(HttpClientOptions options = {});

  // Sends the request and reads the whole body.
  AsyncResult<HttpResponse> send(HttpRequest request) const;
  // Sends the request and returns once the head of the final response has arrived; the body
  // is then read chunk by chunk from the stream.
  AsyncResult<HttpStream> open(HttpRequest request) const;
  // A connection of its own to the origin (scheme, host, port) of `url`, spoken as HTTP/1.1,
  // through the same checks, proxy and TLS as any request; returns once it is connected.
  AsyncResult<HttpPipe> open_pipe(std::string url) const;

  HttpClientStats stats() const;

  // Ends every transfer in flight with an error, refuses new ones, and returns once every
  // waiter has been told; copies share the close. Whoever owns the executors those waiters
  // resume on calls this before destroying them.
  void close() const;

  struct Owner;

 private:
  explicit HttpClient(std::shared_ptr<Owner> o) : owner_(std::move(o)) {}
  std::shared_ptr<Owner> owner_;
};

// The body of a response, read as it arrives. Dropping the stream abandons the rest of the
// transfer. A slow reader holds the transfer back rather than letting chunks pile up.
class HttpStream {
 public:
  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  const HttpResponse& head() const;
  // The body limit of the request this stream answers; readers of the whole body apply it.
  std::optional<std::size_t> body_limit() const;
  // The next chunk of the body; std::nullopt at its end.
  AsyncResult<std::optional<Bytes>> next_chunk();
  // Stops the transfer now; later chunks are not read.
  void abandon();

  struct State;  // defined by the client

 private:
  friend struct StreamAccess;
  explicit HttpStream(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

// Requests written back to back on one HTTP/1.1 connection without waiting for each answer; the
// server answers them in the order they were written (pipelining, RFC 9112 section 9.3.2). For
// requests that must reach the server in order. Bodies are sent whole with their Content-Length,
// responses are read whole and bounded (64 KiB of head, 64 KiB of body); nothing is redirected or
// sent again here. Dropping the pipe closes its connection.
class HttpPipe {
 public:
  HttpPipe(HttpPipe&&) noexcept;
  HttpPipe& operator=(HttpPipe&&) noexcept;
  ~HttpPipe();

  // Queues the request after those before it; it is written as soon as the connection takes
  // it, and its bytes are let go once written. Its URL must be of the pipe's origin. Fails only
  // for a request that cannot be written.
  Result<void> send(HttpRequest request);
  // The requests sent that are not wholly written yet: what the pipe holds of their bytes.
  std::size_t unwritten() const;
  // Returns once a response, or the pipe's end, waits for next_response (true), or once at most
  // `unwritten_limit` requests sent are left to write (false); true when both hold.
  AsyncResult<bool> answer_or_room(std::size_t unwritten_limit);
  // The response to the oldest request not answered yet. An error ends the pipe: the
  // connection closed or failed, a response could not be read, or one did not come within its
  // request's total time-out (counted from its last byte written or the answer before it,
  // whichever came later; writing a request has the same time).
  AsyncResult<HttpResponse> next_response();
  // Closes the connection now; requests not answered are left to the server's fate.
  void close();

  struct State;  // defined by the client

 private:
  friend struct PipeAccess;
  explicit HttpPipe(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

}  // namespace ravik::net
