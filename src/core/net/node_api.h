#pragma once
// The client of one node's HTTP/JSON interface and the request frame every endpoint is built
// on: the API base, the bearer token, the client-version header, JSON bodies, the time-outs,
// and the passage of every reply through check_status.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/async.h"
#include "base/bytes.h"
#include "core/net/http_client.h"

namespace ravik::net {

inline constexpr std::string_view kVersionHeader = "x-ravik-version";

// The most a node reply's body may hold unless its call sets a limit of its own. A fetch of new
// messages is one reply without paging, and a link preview carries its picture inside its
// message, so this sits far above what a conversation's backlog takes: some 90,000 text
// messages, or some 230 previews with pictures, in one reply.
inline constexpr std::size_t kNodeReplyLimit = std::size_t{64} << 20;
// The smaller replies, each bounded by what it can hold: a lone record (an id, a flag, a token,
// one small object), a list that grows with a community (members, channels, ids; 16 MiB is some
// 150,000 members), and one picture as base64 (avatars, custom emoji, stickers).
inline constexpr std::size_t kRecordReplyLimit = std::size_t{64} << 10;
inline constexpr std::size_t kListReplyLimit = std::size_t{16} << 20;
inline constexpr std::size_t kImageReplyLimit = std::size_t{16} << 20;

struct NodeApi {
  std::string base;  // the node address without trailing "/" and with "/v1" after it
  HttpClient client;  // copies share one connection pool
};

// The settings of the node client: "x-ravik-version" and "accept: */*" on every request, no
// user agent, 10 s to connect, 30 s for a whole request, redirects followed up to 10 times.
HttpClientOptions node_client_options();
HttpClient build_http_client();

// The address trimmed of Unicode white space, of every trailing "/" and of any user name and
// password before the host, then "/v1".
std::string api_base_of(std::string_view address);
// Whether the address carries a user name or password before its host ("https://u:p@host").
bool has_userinfo(std::string_view address);
// A NodeApi on a new client. The address is not checked: a malformed one fails at the first
// request with the HTTP client's error.
NodeApi node_api_base(std::string_view address);
// The same on a client made elsewhere (one with other time limits, say).
NodeApi node_api_base(std::string_view address, HttpClient client);

// A text as one path segment: everything but ASCII letters, digits and "-._~" percent-encoded,
// and a segment of only dots encoded whole, so that no value can climb out of its place in the
// path. UUIDs, integers and valid user names come out unchanged.
std::string path_segment(std::string_view text);
// `pattern` with each "{}" replaced by the next value as a path segment; values left over are
// ignored and a "{}" without a value stays.
std::string fill_path(std::string_view pattern, std::initializer_list<std::string_view> values);
// Name-value pairs form-encoded and appended after "?" (or "&" when the path has a query).
std::string with_query(std::string path,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

// One request to the node, prepared step by step before it is sent.
class NodeRequest {
 public:
  // `path` begins with "/" and is appended to the API base as it stands.
  NodeRequest(const NodeApi& api, std::string method, std::string_view path);

  // "Authorization: Bearer <token>", marked sensitive.
  NodeRequest& bearer(std::string_view token);
  // A JSON body, members in ascending byte order of their keys, "content-type: application/json".
  NodeRequest& json(const nlohmann::json& body);
  // Raw bytes without a content type (blob parts, history blobs).
  NodeRequest& raw(Bytes body);
  // An upload of `payload_bytes`: the total time-out becomes transfer_timeout of that count.
  NodeRequest& upload(std::uint64_t payload_bytes);
  // Told on the HTTP client's thread once the whole body has been handed to the connection.
  NodeRequest& on_body_sent(std::function<void()> told);
  // The total time-out of this request alone.
  NodeRequest& time_limit(std::chrono::milliseconds limit);
  // "Range: bytes=<first>-<last>", both inclusive (an ordinary header, not sensitive).
  NodeRequest& range(std::uint64_t first, std::uint64_t last);
  // The most the reply's body may hold when it is read whole; kNodeReplyLimit unless set.
  NodeRequest& reply_limit(std::size_t bytes);

  const HttpClient& client() const { return client_; }
  const HttpRequest& request() const { return request_; }
  HttpRequest take() && { return std::move(request_); }

 private:
  HttpClient client_;
  HttpRequest request_;
};

// Sends the request once; the reply's status is not looked at and its body is still unread.
// A transport failure is the HTTP client's own error. For endpoints that give a status a
// meaning of their own before check_status.
AsyncResult<HttpStream> send_request(NodeRequest request);
// Sends the request once and passes its reply through check_status; the body is still unread.
AsyncResult<HttpStream> send_checked(NodeRequest request);
// The same, with the whole body read.
AsyncResult<HttpResponse> fetch_checked(NodeRequest request);
// The same, the body dropped unread (any 2xx completes it).
AsyncResult<void> send_unread(NodeRequest request);

// The rest of a reply's body, up to the limit of its request: a body that would pass it is
// refused, as soon as its length shows it, with "core-reply-too-large" (payload BodyTooLarge).
AsyncResult<Bytes> read_all(HttpStream stream);
// At most `most` bytes of the rest of a reply's body; the remainder is dropped unread.
AsyncResult<Bytes> read_at_most(HttpStream stream, std::size_t most);

struct DownloadLimits {
  std::chrono::milliseconds total{300'000};  // the whole exchange, body included
  std::chrono::milliseconds head{30'000};    // until the status and headers arrive
};

// Sends a download: the reply head must arrive within `limits.head` ("core-send-download-1"
// otherwise); the body may then take until `limits.total`. The status is not checked.
AsyncResult<HttpStream> send_download(NodeRequest request, DownloadLimits limits = {});

// GET base + path; the image of {"image_b64": ...}, or none for 404.
AsyncResult<std::optional<Bytes>> api_get_path(NodeApi api, std::string path, std::string token);
// PUT base + path with {"image_b64": ...}, the upload time-out of the image's length.
AsyncResult<void> api_put_path(NodeApi api, std::string path, std::string token, Bytes image);
// DELETE base + path.
AsyncResult<void> api_delete_path(NodeApi api, std::string path, std::string token);

}  // namespace ravik::net
