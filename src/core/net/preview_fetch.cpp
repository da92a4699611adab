/*
 * Fetches a web page and turns it into a link preview, with a picture when a usable one can be
 * had. fetch_preview calls get_limited for the page and, if the page names an image, a second time
 * for that image. get_limited runs one request per redirect hop and asks pinned_client for a new
 * client each time, so the host of each hop is resolved and tested before it is contacted. Nothing
 * is shared between calls: options, addresses and bodies travel as arguments and results, and
 * failures come back as translated messages.
 */
#include "core/net/preview_fetch.h"

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "common/address.h"
#include "common/html_head.h"
#include "common/text.h"
#include "common/web_url.h"
#include "core/wire/b64.h"
#include "i18n/i18n.h"

namespace ravik::net {
namespace {

namespace ip = boost::asio::ip;

Error message(std::string_view id) { return Error(std::string(tr(id))); }

Error message(std::string_view id, std::string_view name, std::string value) {
  MessageArg args[] = {{name, std::move(value)}};
  return Error(format_message(i18n::current_language(), id, args));
}

// The default resolver, used when the options bring none. The answer keeps the order of the lookup
// and drops the port from each entry.
AsyncResult<std::vector<ip::address>> system_resolve(std::string host, std::uint16_t port) {
  // A numeric host is its own answer; asking the resolver could refuse an IPv6 one on a machine
  // whose only IPv6 address is the loopback.
  boost::system::error_code numeric_ec;
  auto numeric = ip::make_address(host, numeric_ec);
  if (!numeric_ec) co_return std::vector<ip::address>{numeric};
  auto ex = co_await asio::this_coro::executor;
  ip::tcp::resolver resolver(ex);
  boost::system::error_code ec;
  std::string service = std::to_string(port);
  // Puts a failed lookup into ec instead of throwing, so it can be returned as an ordinary error
  // below.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto results = co_await resolver.async_resolve(host, service, token);
  if (ec) co_return fail(ec.message());
  std::vector<ip::address> out;
  for (const auto& entry : results) out.push_back(entry.endpoint().address());
  co_return out;
}

// Header values are used only when they are visible ASCII (tab allowed).
bool visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// The bare type in lower case, with parameters cut off: "Text/HTML; charset=utf-8" gives
// "text/html". A missing or unprintable header gives an empty string, which accepted refuses under
// either rule.
std::string media_type(const HttpResponse& head) {
  auto value = head.header("content-type");
  if (!value || !visible_ascii(*value)) return {};
  std::string_view type = value->substr(0, value->find(';'));
  return common::ascii_lower(common::trim_unicode_space(type));
}

// A page matches by substring, a picture only by exact type, so "image/svg+xml" is refused as a
// picture.
bool accepted(PreviewContent rule, std::string_view type) {
  if (rule == PreviewContent::Page) {
    return type.find("text/html") != std::string_view::npos || type.find("application/xhtml") != std::string_view::npos;
  }
  return type == "image/jpeg" || type == "image/webp" || type == "image/png" || type == "image/gif";
}

struct Reason {
  int status;
  std::string_view phrase;
};

// The array size must follow the number of rows: a size too large would leave rows with status 0
// and an empty phrase, one too small does not compile.
constexpr std::array<Reason, 61> kReasons = {{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {511, "Network Authentication Required"},
}};

}  // namespace

std::string status_with_reason(int status) {
  for (const auto& r : kReasons) {
    if (r.status == status) return std::to_string(status) + " " + std::string(r.phrase);
  }
  return std::to_string(status) + " <unknown status code>";
}

// Each test checks the size before it indexes, so short or empty input falls through to none. RIFF
// is a container for other formats too, hence the second look at bytes 8 to 11; bytes 4 to 7 hold
// a length and are not compared.
std::optional<std::string> sniff_image_mime(ByteView b) {
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "image/jpeg";
  if (b.size() >= 4 && b[0] == 'G' && b[1] == 'I' && b[2] == 'F' && b[3] == '8') return "image/gif";
  if (b.size() >= 4 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return "image/png";
  if (b.size() >= 12 && b[0] == 'R' && b[1] == 'I' && b[2] == 'F' && b[3] == 'F' && b[8] == 'W' && b[9] == 'E' &&
      b[10] == 'B' && b[11] == 'P') {
    return "image/webp";
  }
  return std::nullopt;
}

// Works in a fixed order: scheme, host and port are checked before any lookup, and the client is
// built only once the addresses have passed. The client is good for this one host and port, so a
// redirect needs a new one.
AsyncResult<HttpClient> pinned_client(boost::urls::url url, bool allow_local, PreviewFetchOptions options) {
  if (url.scheme() != "http" && url.scheme() != "https") co_return fail(message("common-fetch-pinned-client-1"));
  if (!url.has_authority() || url.encoded_host().empty()) co_return fail(message("common-fetch-pinned-client-2"));
  std::uint16_t port = 0;
  if (url.has_port() && !url.port().empty()) {
    // The parser keeps only the low 16 bits of a larger number: 70000 would reach port 4464.
    std::uint32_t value = 0;
    // The test sits inside the loop so that a long run of digits cannot overflow: value is at most
    // 65535 before a step, hence at most 655359 after it.
    for (const char digit : url.port()) {
      value = value * 10 + static_cast<std::uint32_t>(digit - '0');
      if (value > 65535) co_return fail(message("common-fetch-get-limited-1"));
    }
    port = static_cast<std::uint16_t>(value);
  } else {
    port = url.scheme() == "https" ? 443 : 80;
  }
  if (port == 0) co_return fail(message("common-fetch-pinned-client-3"));

  const std::string host_text(url.encoded_host());
  std::string host = host_text;
  // An IPv6 host stands in brackets in a URL, but the resolver and the pin take it bare: "[::1]"
  // becomes "::1". host_text keeps the brackets for the messages.
  if (host.starts_with('[')) host.erase(0, 1);
  if (host.ends_with(']')) host.pop_back();

  PreviewResolver resolve = options.resolver ? options.resolver : PreviewResolver(&system_resolve);
  auto resolving = resolve(host, port);
  auto addresses = co_await std::move(resolving);
  if (!addresses) co_return fail(message("common-fetch-pinned-client-4", "host", host_text));
  if (addresses->empty()) co_return fail(message("common-fetch-pinned-client-5", "host", host_text));

  if (!allow_local) {
    for (const auto& a : *addresses) {
      bool allowed = options.address_allowed ? options.address_allowed(a) : common::is_public_address(a);
      if (!allowed) co_return fail(message("common-fetch-pinned-client-6", "host", host_text));
    }
  }

  HttpClientOptions o;
  // The limits hold for one client, thus for one hop: with the default 5 s, a chain of four
  // requests may take 20 s besides its lookups.
  o.total_timeout = options.request_limit;
  o.connect_timeout = options.request_limit;
  // A redirect followed by the client itself would lead to a host that has not been through the
  // checks above.
  o.follow_redirects = false;
  o.user_agent = std::string(kPreviewUserAgent);
  o.connect_guard = options.connect_guard;
  // Ties the client to the very addresses just tested; a second lookup at connect time could give
  // a different answer.
  PinnedHost pin{host, port, {}};
  for (const auto& a : *addresses) pin.addresses.push_back(a.to_string());
  o.pinned.push_back(std::move(pin));
  auto client = HttpClient::create(std::move(o));
  if (!client) co_return fail(Error(client.error().text()));
  co_return std::move(*client);
}

AsyncResult<LimitedBody> get_limited(std::string address, bool allow_local, std::size_t limit, PreviewContent rule,
                                     PreviewFetchOptions options) {
  auto parsed = common::parse_web_url(address);
  if (!parsed) co_return fail(message("common-fetch-get-limited-1"));
  boost::urls::url current = std::move(*parsed);

  // Counts requests from 1. Each pass ends in a failure, in a redirect that replaces current, or
  // in the finished body.
  for (int request = 1;; ++request) {
    auto pinning = pinned_client(current, allow_local, options);
    CO_TRY(auto client, co_await std::move(pinning));

    HttpRequest get;
    get.url = std::string(current.buffer());
    get.headers.push_back({"Accept", std::string(kPreviewAccept)});
    auto opening = client.open(std::move(get));
    auto opened = co_await std::move(opening);
    if (!opened) co_return fail(message("common-fetch-get-limited-2", "e", opened.error().text()));
    HttpStream stream = std::move(*opened);
    const HttpResponse& head = stream.head();

    // Takes in the whole 3xx range, so a 304 or any other code without a usable Location fails
    // here.
    if (head.status >= 300 && head.status <= 399) {
      auto location = head.header("location");
      if (!location || !visible_ascii(*location)) co_return fail(message("common-fetch-get-limited-3"));
      // Location may be relative, so it is resolved against the address of this hop, not the first
      // one.
      auto next = common::resolve_web_url(*location, current);
      // A page asked for over https is never fetched again in the clear.
      const bool downgrade = next && current.scheme_id() == boost::urls::scheme::https &&
                             next->scheme_id() != boost::urls::scheme::https;
      if (!next || downgrade) co_return fail(message("common-fetch-get-limited-4"));
      // Reached when the fourth reply is yet another redirect; a bad Location in that reply is
      // reported as such first.
      if (request == kPreviewMaxRequests) co_return fail(message("common-fetch-get-limited-9"));
      current = std::move(*next);
      continue;  // the redirect's own body is dropped with its stream
    }
    if (head.status < 200 || head.status > 299) {
      co_return fail(message("common-fetch-get-limited-5", "status", status_with_reason(head.status)));
    }
    std::string type = media_type(head);
    if (!accepted(rule, type)) co_return fail(message("common-fetch-get-limited-6", "content_type", type));
    // The caller's limit alone decides: 524288 for pages reaches the threshold and is cut, 153600
    // for pictures does not and is refused, as half a picture is of no use.
    const bool cut = limit >= kPreviewCutThreshold;
    // Refuses by the announced length before reading anything. A reply without a length is still
    // held to the limit by the count in the loop below.
    if (auto length = head.content_length(); length && *length > limit && !cut) {
      co_return fail(message("common-fetch-get-limited-7"));
    }

    Bytes body;
    for (;;) {
      // Two layers: the outer result is a transport failure, an empty inner value is the regular
      // end of the body.
      auto chunk = co_await stream.next_chunk();
      if (!chunk) co_return fail(message("common-fetch-get-limited-8", "e", chunk.error().text()));
      if (!*chunk) break;
      append(body, **chunk);
      // Checked after appending, so body can pass the limit by one chunk for a moment; a body of
      // exactly limit bytes is accepted. With a limit of 524288, 520000 bytes plus a chunk of
      // 16384 make 536384 and are cut back.
      if (body.size() > limit) {
        if (!cut) co_return fail(message("common-fetch-get-limited-7"));
        body.resize(limit);
        stream.abandon();
        break;
      }
    }
    co_return LimitedBody{std::move(current), std::move(body)};
  }
}

AsyncResult<common::Preview> fetch_preview(std::string link, bool allow_local, PreviewFetchOptions options) {
  auto fetching = get_limited(link, allow_local, kPreviewPageLimit, PreviewContent::Page, options);
  CO_TRY(auto page, co_await std::move(fetching));
  // A page cut at its limit can end in the middle of a multi-byte character, so the text is made
  // valid before it is parsed.
  std::string text = common::to_valid_utf8(as_text(page.body));
  // The parser gets the address after redirects, since that is where the markup really came from.
  auto meta = common::parse_html_meta(text, page.final_url.buffer());
  if (!meta) co_return fail(message("common-fetch-fetch-preview-1"));

  common::Preview preview;
  preview.url = link;
  preview.title = std::move(meta->title);
  preview.description = std::move(meta->description);
  preview.site = std::move(meta->site);
  if (meta->image_url) {
    // A picture that cannot be had only leaves the preview without one.
    auto picture = get_limited(*meta->image_url, allow_local, kPreviewImageLimit, PreviewContent::Picture, options);
    auto image = co_await std::move(picture);
    if (image) {
      // The type is taken from the bytes, not from the Content-Type header; bytes of no known
      // format leave the preview without a picture. Base64 adds a third: a full 153600 bytes
      // become 204800 characters.
      if (auto mime = sniff_image_mime(image->body)) {
        preview.image = common::PreviewImage{std::move(*mime), wire::to_b64(image->body)};
      }
    }
  }
  co_return preview;
}

}  // namespace ravik::net
