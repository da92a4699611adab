#pragma once
// The node's error replies: a non-success reply becomes an error that carries a message in the
// user's language for the codes the node is known to send, and keeps the raw status and body as
// a wire::HttpError below it, so that callers can still tell a 401 or a stale epoch apart.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/bytes.h"
#include "core/net/http_client.h"
#include "core/wire/http_error.h"

namespace ravik::net {

// The members of an error body that shape the message; each absent when missing or of another
// type (a negative or fractional "retry_after" counts as absent).
struct NodeErrorBody {
  std::optional<std::string> code;
  std::optional<std::uint64_t> retry_after;  // seconds
  std::optional<std::string> min_version;
  std::optional<std::string> install_url;
  friend bool operator==(const NodeErrorBody&, const NodeErrorBody&) = default;
};

// Of an error reply's body only this much is read and kept: the node's error bodies are small
// JSON objects, and an endless one must not be held.
inline constexpr std::size_t kErrorBodyPrefix = std::size_t{64} << 10;

// All members absent for a body that is not a JSON object.
NodeErrorBody read_error_body(std::string_view text);

// A reply body as text: the charset of the Content-Type (UTF-8 when none or unknown), a leading
// byte-order mark overriding it and removed; malformed sequences become U+FFFD.
std::string reply_text(ByteView body, std::optional<std::string_view> content_type);

// The error of a reply with this status and body text (the rules of check_status).
Error status_error(std::uint16_t status, std::string body);

// A 2xx reply passes unchanged; any other becomes status_error of its status and of the first
// kErrorBodyPrefix bytes of its body.
Result<HttpResponse> check_status(HttpResponse reply);
// The same for a reply whose body has not been read: it is read only when the status fails, up
// to kErrorBodyPrefix bytes, and a failure to read it leaves the body empty.
AsyncResult<HttpStream> check_status(HttpStream reply);

}  // namespace ravik::net
