// All of the push connection's Beast and TLS code lives in this one unit: it is slow to compile.
#include "core/net/websocket.h"

#include <iostream>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <variant>

#include "base/json_bounded.h"
#include "base/timeout.h"
#include "common/text.h"
#include "core/net/check_status.h"
#include "core/wire/http_error.h"
#include "i18n/i18n.h"

namespace ravik::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using PlainWs = websocket::stream<beast::tcp_stream>;
// Asio's TLS stream rather than beast::ssl_stream: clang finds two equal teardown overloads for
// the latter in this Boost, and the wrapper's write coalescing buys nothing for our small frames.
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

struct WsStream::Impl {
  explicit Impl(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), timer(strand) {}

  asio::strand<asio::any_io_executor> strand;  // every I/O object and handler of the connection
  std::shared_ptr<ssl::context> tls;           // declared first: it must outlive the stream
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point last_frame;
  std::chrono::milliseconds silence{kWsSilenceLimit};
  bool silent = false;
  bool ended = false;
  beast::flat_buffer buffer;
};

struct WsAccess {
  static WsStream make(std::shared_ptr<WsStream::Impl> impl) { return WsStream(std::move(impl)); }
};

namespace {

void replace_first(std::string& text, std::string_view from, std::string_view to) {
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

// A value that may go into an HTTP header: no control characters but horizontal tab, no DEL.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
  }
  return true;
}

// The TLS layer's process-wide set-up, done once before the first connection.
void init_tls_once() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(0, nullptr); });
}

// The ends of a stream that are no failure: the node's close frame, or the transport's end.
bool is_clean_end(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == ssl::error::stream_truncated ||
         ec == http::error::end_of_stream;
}

Error upgrade_refused(const websocket::response_type& res) {
  const std::string_view body = std::string_view(res.body()).substr(0, kErrorBodyPrefix);
  return wire::http_error(wire::HttpError{static_cast<std::uint16_t>(res.result_int()), common::to_valid_utf8(body)});
}

template <class Ws>
void prepare(WsStream::Impl* impl, Ws& ws, std::string authorization, std::chrono::milliseconds upgrade_limit) {
  // The layer's own clock bounds the upgrade alone; once open, the silence rule is ours. The
  // transport's clock is off from here on, as the layer keeps its own.
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout{upgrade_limit, websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator([auth = std::move(authorization)](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::authorization, auth);
  }));
  // No limit of the layer's own: a message over ours is skipped by the reader, not fatal.
  ws.read_message_max(0);
  // Pings, pongs and close frames arrive inside a read; each one counts as a sign of life.
  ws.control_callback([impl](websocket::frame_type, beast::string_view) {
    impl->last_frame = std::chrono::steady_clock::now();
  });
}

template <class Ws>
asio::awaitable<boost::system::error_code> handshake(Ws& ws, websocket::response_type& res, std::string host,
                                                     std::string target) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await ws.async_handshake(res, host, target, token);
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                false});
  co_return ec;
}

// A step that ran out of its time, named for the log, with the TimedOut payload.
Error step_timed_out(std::string_view step, std::chrono::milliseconds limit) {
  return Error::with(fmt::format("the WebSocket {} took longer than {} ms", step, limit.count()), TimedOut{});
}

Error step_failed(const boost::system::error_code& ec, std::string_view step, std::chrono::milliseconds limit) {
  if (ec == beast::error::timeout) return step_timed_out(step, limit);
  return Error(ec.message());
}

// Reads one whole message into `buffer`, or past it when it is over the limit (the buffer then
// ends empty and `skipped` holds its size), a piece at a time so that memory stays bounded.
template <class Ws>
asio::awaitable<boost::system::error_code> read_message(WsStream::Impl& impl, Ws& ws, beast::flat_buffer& buffer,
                                                        std::size_t& skipped) {
  constexpr std::size_t kPiece = 64 << 10;
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  skipped = 0;
  do {
    co_await ws.async_read_some(buffer, kPiece, token);
    if (ec) co_return ec;
    impl.last_frame = std::chrono::steady_clock::now();
    if (skipped > 0 || buffer.size() > kWsMessageLimit) {
      skipped += buffer.size();
      buffer.clear();
    }
  } while (!ws.is_message_done());
  co_return ec;
}

template <class Ws>
void close_transport(Ws& ws) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

void arm_watchdog(std::shared_ptr<WsStream::Impl> impl) {
  impl->timer.expires_at(impl->last_frame + impl->silence);
  impl->timer.async_wait([impl](boost::system::error_code ec) {
    if (ec) return;
    if (std::chrono::steady_clock::now() < impl->last_frame + impl->silence) {
      arm_watchdog(impl);  // a frame came in meanwhile: wait from that one
      return;
    }
    impl->silent = true;
    std::visit(
        [](auto& ws) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) close_transport(*ws);
        },
        impl->ws);
  });
}

// Runs on the connection's strand, so the watchdog and the control callback never race it.
AsyncResult<std::optional<WsMessage>> read_on_strand(std::shared_ptr<WsStream::Impl> impl,
                                                     std::chrono::milliseconds silence) {
  if (impl->ended) co_return std::optional<WsMessage>();
  impl->silent = false;
  impl->silence = silence;
  impl->last_frame = std::chrono::steady_clock::now();
  impl->buffer.clear();
  arm_watchdog(impl);
  boost::system::error_code ec;
  bool text = false;
  for (;;) {
    std::size_t skipped = 0;
    if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&impl->ws)) {
      auto op = read_message(*impl, **plain, impl->buffer, skipped);
      ec = co_await std::move(op);
      text = (*plain)->got_text();
    } else if (auto* tls = std::get_if<std::unique_ptr<TlsWs>>(&impl->ws)) {
      auto op = read_message(*impl, **tls, impl->buffer, skipped);
      ec = co_await std::move(op);
      text = (*tls)->got_text();
    } else {
      co_return std::optional<WsMessage>();
    }
    if (ec || skipped == 0) break;
    std::cerr << "[ws] сообщение узла в " << skipped << " байт больше предела " << kWsMessageLimit
              << " — пропущено, соединение открыто\n";
  }
  impl->timer.cancel();
  if (impl->silent) {
    impl->ended = true;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(silence).count();
    co_return fail(format_message(i18n::current_language(), "core-listen-1", {{"as_secs", std::to_string(secs)}}));
  }
  if (ec) {
    if (is_clean_end(ec)) {
      impl->ended = true;
      co_return std::optional<WsMessage>();
    }
    co_return fail(ec.message());
  }
  co_return std::optional<WsMessage>(WsMessage{text, beast::buffers_to_string(impl->buffer.data())});
}

}  // namespace

std::string websocket_url(std::string_view api_base) {
  std::string url(api_base);
  replace_first(url, "http://", "ws://");
  replace_first(url, "https://", "wss://");
  url += "/ws";
  return url;
}

WsStream::WsStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsStream::WsStream(WsStream&&) noexcept = default;
WsStream& WsStream::operator=(WsStream&&) noexcept = default;
WsStream::~WsStream() {
  if (!impl_) return;
  // Closing goes through the strand, where any read in flight also runs.
  auto impl = impl_;
  asio::post(impl->strand, [impl] {
    impl->timer.cancel();
    std::visit(
        [](auto& ws) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) close_transport(*ws);
        },
        impl->ws);
  });
}

AsyncResult<std::optional<WsMessage>> WsStream::read(std::chrono::milliseconds silence) {
  auto impl = impl_;
  auto op = read_on_strand(impl, silence);
  auto reading = asio::co_spawn(impl->strand, std::move(op), asio::use_awaitable);
  auto out = co_await std::move(reading);
  co_return out;
}

AsyncResult<WsStream> connect_ws(std::string api_base, std::string token, WsConnectLimits limits) {
  init_tls_once();
  const std::string url = websocket_url(api_base);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    co_return fail(format_message(i18n::current_language(), "core-connect-ws-1", {{"e", parsed.error().message()}}));
  }
  const auto& uri = *parsed;
  // The Host header names the host and port only: a user name or password written into the
  // address is never sent.
  const std::string authority(uri.encoded_host_and_port());
  if (!uri.has_authority() || authority.empty()) co_return fail(std::string(tr("core-connect-ws-2")));

  const std::string scheme(uri.scheme());
  const bool secure = scheme == "wss";
  if (!secure && scheme != "ws") co_return fail("unsupported URL scheme: " + scheme);
  const std::string host(uri.host_address());
  std::uint16_t port = secure ? 443 : 80;
  if (uri.has_port() && !uri.port().empty()) port = uri.port_number();
  std::string target(uri.encoded_path());
  if (target.empty()) target = "/";
  if (uri.has_query()) target += "?" + std::string(uri.encoded_query());

  std::string authorization = "Bearer " + token;
  if (!valid_header_value(authorization)) co_return fail("failed to build the upgrade request: invalid header value");

  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<WsStream::Impl>(ex);
  boost::system::error_code ec;
  auto token_ec = asio::redirect_error(asio::use_awaitable, ec);
  tcp::resolver resolver(impl->strand);
  const std::string service = std::to_string(port);
  auto endpoints = co_await resolver.async_resolve(host, service, token_ec);
  if (ec) co_return fail(ec.message());

  websocket::response_type res;
  if (!secure) {
    auto ws = std::make_unique<PlainWs>(impl->strand);
    beast::get_lowest_layer(*ws).expires_after(limits.connect);
    co_await beast::get_lowest_layer(*ws).async_connect(endpoints, token_ec);
    if (ec) co_return fail(step_failed(ec, "connect", limits.connect));
    prepare(impl.get(), *ws, std::move(authorization), limits.upgrade);
    auto upgrade = handshake(*ws, res, authority, target);
    ec = co_await std::move(upgrade);
    impl->ws = std::move(ws);
  } else {
    impl->tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    impl->tls->set_default_verify_paths(ec);
    if (ec) co_return fail(ec.message());
    impl->tls->set_verify_mode(ssl::verify_peer);
    auto ws = std::make_unique<TlsWs>(impl->strand, *impl->tls);
    SSL* native = ws->next_layer().native_handle();
    boost::system::error_code not_ip;
    asio::ip::make_address(host, not_ip);
    if (not_ip) {
      SSL_set_tlsext_host_name(native, host.c_str());
      SSL_set1_host(native, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str());
    }
    beast::get_lowest_layer(*ws).expires_after(limits.connect);
    co_await beast::get_lowest_layer(*ws).async_connect(endpoints, token_ec);
    if (ec) co_return fail(step_failed(ec, "connect", limits.connect));
    beast::get_lowest_layer(*ws).expires_after(limits.tls);
    co_await ws->next_layer().async_handshake(ssl::stream_base::client, token_ec);
    if (ec) co_return fail(step_failed(ec, "TLS handshake", limits.tls));
    prepare(impl.get(), *ws, std::move(authorization), limits.upgrade);
    auto upgrade = handshake(*ws, res, authority, target);
    ec = co_await std::move(upgrade);
    impl->ws = std::move(ws);
  }
  if (ec) {
    // No reply came within the limit: the response holds only its defaults.
    if (ec == beast::error::timeout) co_return fail(step_timed_out("upgrade", limits.upgrade));
    if (res.result_int() != 0 && res.result() != http::status::switching_protocols) {
      co_return fail(upgrade_refused(res));
    }
    co_return fail(step_failed(ec, "upgrade", limits.upgrade));
  }
  co_return WsAccess::make(std::move(impl));
}

std::optional<common::Uuid> read_ws_notice(std::string_view text) {
  auto j = parse_json_bounded(text);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("conversation_id");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return common::parse_uuid(it->get_ref<const std::string&>());
}

AsyncResult<void> read_ws_notices(WsStream stream, std::function<void(common::Uuid)> on_notice,
                                  std::chrono::milliseconds silence) {
  for (;;) {
    CO_TRY(auto message, co_await stream.read(silence));
    if (!message) co_return Result<void>();
    if (!message->text) continue;
    if (auto id = read_ws_notice(message->payload)) on_notice(*id);
  }
}

}  // namespace ravik::net
