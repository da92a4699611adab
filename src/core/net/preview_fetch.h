#pragma once
// Fetching a linked page for its preview, safely: every request goes only to addresses that were
// resolved and tested beforehand (the HTTP client is pinned to them and resolves nothing
// itself), only http and https are used, redirects are followed by hand and at most three
// times (never from https to http), every request has a time limit, and bodies are read up to
// a byte limit.
#include <boost/asio/ip/address.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "common/link_preview.h"
#include "core/net/http_client.h"

namespace ravik::net {

inline constexpr std::size_t kPreviewPageLimit = 524'288;
inline constexpr std::size_t kPreviewImageLimit = 153'600;
// A body over a limit at least this large is cut to it; over a smaller limit it is refused.
inline constexpr std::size_t kPreviewCutThreshold = 524'288;
inline constexpr int kPreviewMaxRequests = 4;  // the first request and three redirects
inline constexpr std::string_view kPreviewUserAgent = "Mozilla/5.0 (compatible; RavikLinkPreview/1.0)";
inline constexpr std::string_view kPreviewAccept = "text/html,application/xhtml+xml,image/*;q=0.8";

// Every address of a host and port, in the resolver's order.
using PreviewResolver =
    std::function<AsyncResult<std::vector<boost::asio::ip::address>>(std::string host, std::uint16_t port)>;

struct PreviewFetchOptions {
  // Each request, from connecting until its whole body has been read.
  std::chrono::milliseconds request_limit{5'000};
  // Empty: the system resolver.
  PreviewResolver resolver;
  // Whether an address may be contacted when local addresses are not allowed. Empty: the
  // public-address rule.
  std::function<bool(const boost::asio::ip::address&)> address_allowed;
  // Sees every connection the pinned clients open, on top of the pinning.
  ConnectGuard connect_guard;
};

enum class PreviewContent { Page, Picture };

struct LimitedBody {
  boost::urls::url final_url;  // after redirects
  Bytes body;
};

// The page behind `link` read into a Preview; `url` is the link as given. `allow_local` skips
// the public-address test (resolution and pinning stay).
AsyncResult<common::Preview> fetch_preview(std::string link, bool allow_local, PreviewFetchOptions options = {});

// GET of `address` with redirects followed by hand, the body read up to `limit`.
AsyncResult<LimitedBody> get_limited(std::string address, bool allow_local, std::size_t limit, PreviewContent rule,
                                     PreviewFetchOptions options = {});

// A client that reaches the URL's host only at its resolved and tested addresses.
AsyncResult<HttpClient> pinned_client(boost::urls::url url, bool allow_local, PreviewFetchOptions options = {});

// "image/jpeg", "image/gif", "image/png" or "image/webp" from the first bytes; none otherwise.
std::optional<std::string> sniff_image_mime(ByteView bytes);

// "404 Not Found"; "<unknown status code>" in place of the phrase for codes without one.
std::string status_with_reason(int status);

}  // namespace ravik::net
