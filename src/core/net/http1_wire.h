#pragma once
// HTTP/1.1 written and read by hand, for a connection that carries requests back to back without
// waiting for each answer: the request heads as a client writes them, and the responses read
// back in order from the bytes as they arrive, in pieces of any size. Everything read is bounded
// before it is held.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "core/net/http_client.h"

namespace ravik::net {

struct Http1Limits {
  std::size_t head = std::size_t{64} << 10;  // a status line and its header fields, or a trailer
  std::size_t body = std::size_t{64} << 10;  // one response's body
};

// A token as methods and header names are (RFC 9110 section 5.6.2).
bool is_http_token(std::string_view s);

// The head of a request with `content_length` body bytes: the request line, "Host", the given
// headers in their order and "Content-Length". A method that is not a token, a header name that
// is not one, a line break in a value or a header that only this writer may set (Host,
// Content-Length, Transfer-Encoding, Connection) fails it.
Result<std::string> http1_request_head(std::string_view method, std::string_view target, std::string_view host,
                                       const std::vector<HttpHeader>& headers, std::uint64_t content_length);

// Responses to requests that all expect a body in reply (no HEAD), in the order they come.
// Interim (1xx) responses are skipped. Once `feed` or `finish` has failed the stream cannot be
// read on.
class Http1ResponseReader {
 public:
  explicit Http1ResponseReader(Http1Limits limits = {}) : limits_(limits) {}

  // The next bytes off the connection; the responses they complete are queued for `take`. What
  // it holds unread stays within one head's bound and the piece given.
  Result<void> feed(ByteView bytes);
  // The connection has ended: a body delimited by the close is complete with it; any other
  // response cut short is an error.
  Result<void> finish();
  // The oldest complete response not taken yet.
  std::optional<HttpResponse> take();

 private:
  enum class State { Head, Fixed, ChunkSize, ChunkData, ChunkEnd, Trailer, UntilClose, Failed };

  Result<void> step(bool& progressed);
  Result<void> read_head(std::string_view head);
  Result<void> fail_with(std::string why);
  Result<void> add_body(std::string_view bytes);
  void complete();

  Http1Limits limits_;
  State state_ = State::Head;
  std::string buffer_;  // bytes received and not consumed yet
  HttpResponse current_;
  std::uint64_t remaining_ = 0;  // of a fixed body or of the current chunk
  std::deque<HttpResponse> ready_;
};

}  // namespace ravik::net
