#include "core/net/node_api.h"

#include <algorithm>
#include <new>
#include <nlohmann/json.hpp>

#include "base/timeout.h"
#include "common/address.h"
#include "common/text.h"
#include "core/net/check_status.h"
#include "core/wire/b64.h"
#include "core/wire/json_read.h"
#include "core/wire/small_replies.h"
#include "core/wire/transfer.h"
#include "i18n/i18n.h"

namespace ravik::net {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void percent(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

void form_encode(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                c == '-' || c == '.' || c == '_';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      percent(out, c);
    }
  }
}

// Where the user name and password before the host end, when the address has them.
std::optional<std::size_t> userinfo_end(std::string_view address) {
  const std::size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::size_t start = scheme_end + 3;
  const std::size_t authority_end = std::min(address.find_first_of("/?#", start), address.size());
  const std::size_t at = address.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  return at + 1;
}

}  // namespace

HttpClientOptions node_client_options() {
  HttpClientOptions o;
  o.default_headers = {{std::string(kVersionHeader), std::string(common::kClientVersion)}, {"accept", "*/*"}};
  o.connect_timeout = std::chrono::seconds(10);
  o.total_timeout = std::chrono::seconds(30);
  o.follow_redirects = true;
  o.max_redirects = 10;
  // Proxies in front of a node close idle connections after as little as 60 s; one closed under a
  // request costs that request.
  o.idle_connection_limit = std::chrono::seconds(20);
  o.offer_http2 = true;
  o.user_agent.clear();
  return o;
}

HttpClient build_http_client() {
  auto client = HttpClient::create(node_client_options());
  // With these settings the only way to fail is curl running out of memory.
  if (!client) throw std::bad_alloc();
  return std::move(*client);
}

bool has_userinfo(std::string_view address) { return userinfo_end(common::trim_unicode_space(address)).has_value(); }

std::string api_base_of(std::string_view address) {
  std::string_view a = common::trim_unicode_space(address);
  while (!a.empty() && a.back() == '/') a.remove_suffix(1);
  std::string base(a);
  // A user name or password in the address would go out with every request (curl turns it
  // into an Authorization header): it is never part of the base.
  if (std::optional<std::size_t> end = userinfo_end(a)) base.erase(a.find("://") + 3, *end - (a.find("://") + 3));
  return base + "/v1";
}

NodeApi node_api_base(std::string_view address) { return node_api_base(address, build_http_client()); }

NodeApi node_api_base(std::string_view address, HttpClient client) {
  return NodeApi{api_base_of(address), std::move(client)};
}

std::string path_segment(std::string_view text) {
  std::string out;
  bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  for (unsigned char c : text) {
    // "." and ".." would be read as steps up or across the path, so dots alone are encoded.
    if (unreserved(c) && !only_dots) {
      out += static_cast<char>(c);
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string fill_path(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (;;) {
    std::size_t at = pattern.find("{}");
    if (at == std::string_view::npos || next == values.end()) break;
    out += pattern.substr(0, at);
    out += path_segment(*next++);
    pattern.remove_prefix(at + 2);
  }
  out += pattern;
  return out;
}

std::string with_query(std::string path,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  bool first = path.find('?') == std::string::npos;
  for (const auto& [name, value] : pairs) {
    path += first ? '?' : '&';
    first = false;
    form_encode(path, name);
    path += '=';
    form_encode(path, value);
  }
  return path;
}

NodeRequest::NodeRequest(const NodeApi& api, std::string method, std::string_view path) : client_(api.client) {
  request_.method = std::move(method);
  request_.url = api.base;
  request_.url += path;
  request_.body_limit = kNodeReplyLimit;
}

NodeRequest& NodeRequest::bearer(std::string_view token) {
  request_.headers.push_back({"Authorization", "Bearer " + std::string(token), true});
  return *this;
}

NodeRequest& NodeRequest::json(const nlohmann::json& body) {
  // nlohmann's objects keep their members in a std::map, so they are written in byte order of
  // their keys. A text that is not UTF-8 cannot be sent as JSON; its bad bytes become U+FFFD.
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request_.body = to_bytes(text);
  request_.headers.push_back({"content-type", "application/json"});
  return *this;
}

NodeRequest& NodeRequest::raw(Bytes body) {
  request_.body = std::move(body);
  return *this;
}

NodeRequest& NodeRequest::upload(std::uint64_t payload_bytes) {
  request_.total_timeout = wire::transfer_timeout(payload_bytes);
  return *this;
}

NodeRequest& NodeRequest::on_body_sent(std::function<void()> told) {
  request_.on_body_sent = std::move(told);
  return *this;
}

NodeRequest& NodeRequest::time_limit(std::chrono::milliseconds limit) {
  request_.total_timeout = limit;
  return *this;
}

NodeRequest& NodeRequest::range(std::uint64_t first, std::uint64_t last) {
  request_.range = ByteRange{first, last};
  return *this;
}

NodeRequest& NodeRequest::reply_limit(std::size_t bytes) {
  request_.body_limit = bytes;
  return *this;
}

AsyncResult<HttpStream> send_request(NodeRequest request) {
  HttpClient client = request.client();
  auto opening = client.open(std::move(request).take());
  co_return co_await std::move(opening);
}

AsyncResult<HttpStream> send_checked(NodeRequest request) {
  auto sending = send_request(std::move(request));
  CO_TRY(auto reply, co_await std::move(sending));
  auto checking = check_status(std::move(reply));
  co_return co_await std::move(checking);
}

namespace {

Error reply_too_large(std::size_t limit) {
  MessageArg args[] = {{"limit", std::to_string(limit)}};
  return Error::with(format_message(i18n::current_language(), "core-reply-too-large", args), BodyTooLarge{limit});
}

}  // namespace

AsyncResult<Bytes> read_all(HttpStream stream) {
  const std::optional<std::size_t> limit = stream.body_limit();
  if (limit) {
    if (auto declared = stream.head().content_length(); declared && *declared > *limit) {
      stream.abandon();
      co_return fail(reply_too_large(*limit));
    }
  }
  Bytes body;
  // Room for the declared length is made once (it is within the limit by now): grown chunk by
  // chunk, a large body would be copied, and held twice, at every doubling.
  if (auto declared = stream.head().content_length()) {
    body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*declared, limit.value_or(kNodeReplyLimit))));
  }
  for (;;) {
    CO_TRY(auto chunk, co_await stream.next_chunk());
    if (!chunk) break;
    if (limit && chunk->size() > *limit - body.size()) {
      stream.abandon();
      co_return fail(reply_too_large(*limit));
    }
    append(body, *chunk);
  }
  co_return body;
}

AsyncResult<Bytes> read_at_most(HttpStream stream, std::size_t most) {
  Bytes body;
  // Room for the declared length (never more than the caller's bound) is made once: a blob range
  // grown chunk by chunk would be copied and its memory touched afresh at every doubling.
  if (auto declared = stream.head().content_length()) {
    body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*declared, most)));
  }
  while (body.size() < most) {
    CO_TRY(auto chunk, co_await stream.next_chunk());
    if (!chunk) co_return body;
    append(body, ByteView(*chunk).first(std::min(chunk->size(), most - body.size())));
  }
  stream.abandon();
  co_return body;
}

AsyncResult<HttpResponse> fetch_checked(NodeRequest request) {
  auto sending = send_checked(std::move(request));
  CO_TRY(auto reply, co_await std::move(sending));
  HttpResponse out = reply.head();
  auto reading = read_all(std::move(reply));
  CO_TRY(out.body, co_await std::move(reading));
  co_return out;
}

AsyncResult<void> send_unread(NodeRequest request) {
  auto sending = send_checked(std::move(request));
  CO_TRY(auto reply, co_await std::move(sending));
  reply.abandon();
  co_return Result<void>();
}

AsyncResult<HttpStream> send_download(NodeRequest request, DownloadLimits limits) {
  HttpClient client = request.client();
  HttpRequest r = std::move(request).take();
  r.total_timeout = limits.total;
  auto opening = client.open(std::move(r));
  // The head must come within its own limit; once it is here, only the total limit applies.
  auto limited = with_timeout(std::move(opening), limits.head);
  auto reply = co_await std::move(limited);
  if (!reply && reply.error().is<TimedOut>()) co_return fail(std::string(tr("core-send-download-1")));
  co_return reply;
}

AsyncResult<std::optional<Bytes>> api_get_path(NodeApi api, std::string path, std::string token) {
  NodeRequest request(api, "GET", path);
  request.bearer(token).reply_limit(kImageReplyLimit);
  auto sending = send_request(std::move(request));
  CO_TRY(auto reply, co_await std::move(sending));
  if (reply.head().status == 404) co_return std::optional<Bytes>();
  auto checking = check_status(std::move(reply));
  CO_TRY(auto ok, co_await std::move(checking));
  auto reading = read_all(std::move(ok));
  CO_TRY(auto body, co_await std::move(reading));
  CO_TRY(auto image, wire::read_body<wire::ImageResp>(as_text(body), wire::read_image_resp));
  CO_TRY(auto bytes, wire::from_b64(image.image_b64));
  co_return std::optional<Bytes>(std::move(bytes));
}

AsyncResult<void> api_put_path(NodeApi api, std::string path, std::string token, Bytes image) {
  NodeRequest request(api, "PUT", path);
  nlohmann::json body = {{"image_b64", wire::to_b64(image)}};
  request.bearer(token).json(body).upload(image.size());
  auto sending = send_unread(std::move(request));
  co_return co_await std::move(sending);
}

AsyncResult<void> api_delete_path(NodeApi api, std::string path, std::string token) {
  NodeRequest request(api, "DELETE", path);
  request.bearer(token);
  auto sending = send_unread(std::move(request));
  co_return co_await std::move(sending);
}

}  // namespace ravik::net
