/*
 * Turns the node's TURN configuration into ICE servers with literal addresses, picks the one STUN
 * server to use, and finds the local addresses to bind. build_ice_servers starts a resolve_ice_url
 * task for each URL and gathers the answers over a channel, putting them back in configuration
 * order. A name that cannot be resolved costs that server alone, not the whole list. Lookups go
 * through IceOptions::resolve when it is set and through the system resolver otherwise.
 * choose_stun_server does no lookup: it compares the address families readable from the URLs with
 * those of the bind addresses.
 */
#include "core/rtc/ice.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/channel.h"
#include "i18n/i18n.h"

namespace ravik::rtc {

namespace {

// Lookup errors land in ec instead of being thrown, so a failed name becomes an ordinary error
// with the system's text.
AsyncResult<std::vector<std::string>> system_resolve(std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::resolver resolver(ex);
  boost::system::error_code ec;
  auto resolving = resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  auto results = co_await std::move(resolving);
  if (ec) co_return fail(ec.message());
  std::vector<std::string> out;
  for (const auto& entry : results) out.push_back(entry.endpoint().address().to_string());
  co_return out;
}

AsyncResult<std::vector<std::string>> resolve_with(const IceOptions& options, std::string host, std::string port) {
  if (options.resolve) return options.resolve(std::move(host), std::move(port));
  return system_resolve(std::move(host), std::move(port));
}

bool is_ip(std::string_view text) {
  boost::system::error_code ec;
  asio::ip::make_address(std::string(text), ec);
  return !ec;
}

// A decimal port as written: one optional leading '+', digits only, at most 65535.
bool is_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  unsigned long value = 0;
  // from_chars reports a number too large for the type through ec, so an endless run of digits is
  // refused instead of wrapping round. "+3478" and "0" pass, "65536" does not.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value <= 65535;
}

enum class Family { kV4, kV6, kAny };

// The family of an address literal, bracketed or not; kAny for a name.
Family family_of_host(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return Family::kAny;
  return address.is_v4() ? Family::kV4 : Family::kV6;
}

// "stun:" host [":" port] ["?" query]; the host may be a bracketed IPv6 literal.
Family family_of_stun(std::string_view url) {
  std::string_view rest = url.substr(url.find(':') + 1);
  rest = rest.substr(0, rest.find('?'));
  if (rest.starts_with('[')) return family_of_host(rest.substr(0, rest.find(']') + 1));
  // One colon at most outside brackets: an unbracketed IPv6 literal has several.
  if (std::count(rest.begin(), rest.end(), ':') > 1) return family_of_host(rest);
  return family_of_host(rest.substr(0, rest.find(':')));
}

}  // namespace

StunChoice choose_stun_server(const std::vector<IceServer>& servers, const std::vector<std::string>& bind_addrs) {
  // No bind addresses means no restriction, so both families start out usable.
  bool v4 = bind_addrs.empty();
  bool v6 = bind_addrs.empty();
  for (const auto& text : bind_addrs) {
    const Family f = family_of_host(std::string_view(text).substr(0, text.rfind(':')));
    v4 = v4 || f != Family::kV6;
    v6 = v6 || f != Family::kV4;
  }
  StunChoice out;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      if (!url.starts_with("stun:")) continue;
      const Family f = family_of_stun(url);
      const bool usable = f == Family::kAny || (f == Family::kV4 ? v4 : v6);
      // The first usable URL wins. Usable ones after it are also left out, but with other_family
      // false, so a reader of the list can tell a surplus server from one of the wrong family.
      if (usable && !out.server) {
        out.server = url;
      } else {
        out.left_out.push_back({url, !usable});
      }
    }
  }
  return out;
}

asio::awaitable<std::optional<std::vector<std::string>>> resolve_ice_url(std::string url, IceOptions options) {
  const auto colon = url.find(':');
  if (colon == std::string::npos) co_return std::nullopt;
  const std::string scheme = url.substr(0, colon);
  // Other schemes, "stuns" and "turns" among them, pass through with their host name unresolved.
  if (scheme != "stun" && scheme != "turn") co_return std::vector<std::string>{url};
  std::string rest = url.substr(colon + 1);
  std::string query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = "?" + rest.substr(q + 1);
    rest.resize(q);
  }
  const std::string& host_port = rest;
  // A literal without a port has to be caught before the split below: the last group of a bare
  // "2001:db8::1" would otherwise be taken for port 1.
  if (host_port.starts_with('[') || is_ip(host_port)) co_return std::vector<std::string>{url};
  std::string host = host_port;
  std::string port = "3478";
  // When the text after the last colon is not a port, the whole of it stays the host name and the
  // default port applies.
  if (auto last = host_port.rfind(':'); last != std::string::npos && is_port(host_port.substr(last + 1))) {
    host = host_port.substr(0, last);
    port = host_port.substr(last + 1);
  }
  if (is_ip(host)) co_return std::vector<std::string>{url};
  auto resolving = resolve_with(options, host, port);
  auto answer = co_await with_timeout(std::move(resolving), options.resolve_limit);
  if (!answer) co_return std::nullopt;
  std::optional<std::string> v4, v6;
  for (const auto& text : *answer) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(text, ec);
    // An answer that is not an address is skipped; of the rest, the first of each family counts.
    // IPv6 gets brackets so that its colons stay apart from the port's.
    if (ec) continue;
    if (address.is_v4() && !v4) v4 = scheme + ":" + text + ":" + port + query;
    if (address.is_v6() && !v6) v6 = scheme + ":[" + text + "]:" + port + query;
  }
  std::vector<std::string> out;
  if (v4) out.push_back(*v4);
  if (v6) out.push_back(*v6);
  if (out.empty()) co_return std::nullopt;
  co_return out;
}

asio::awaitable<std::vector<IceServer>> build_ice_servers(std::optional<wire::TurnConfig> config, IceServerMode mode,
                                                          IceOptions options) {
  std::vector<IceServer> out;
  if (!config) co_return out;
  // Every lookup runs at once: each is its own task, awaited in order afterwards.
  using Lookup = std::optional<std::vector<std::string>>;
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::string> urls = config->stun_urls;
  // The TURN URL goes last, and the code below relies on it: the STUN loop stops one short of the
  // end and results.back() is the TURN answer. It also means the list is never empty.
  urls.push_back(config->turn_url);
  std::vector<Lookup> results(urls.size());
  {
    auto channel = make_channel<std::pair<std::size_t, Lookup>>();
    Sender<std::pair<std::size_t, Lookup>> tx = std::move(channel.first);
    auto rx = std::move(channel.second);
    for (std::size_t i = 0; i < urls.size(); ++i) {
      auto task = resolve_ice_url(urls[i], options);
      // Lookups finish in any order, so each sends its index along with its answer. A task that
      // throws still sends: co_spawn then passes a default value, here an empty Lookup, which
      // counts as unresolved.
      asio::co_spawn(ex, std::move(task), [tx, i](std::exception_ptr, Lookup value) { tx.send({i, std::move(value)}); });
    }
    // The count ends this loop, not a closed channel, since tx lives until the end of the block.
    // One message per URL is therefore essential; a task that sent none would leave the loop
    // waiting.
    for (std::size_t n = 0; n < urls.size(); ++n) {
      auto next = rx.recv();
      auto got = co_await std::move(next);
      if (!got) break;
      results[got->first] = std::move(got->second);
    }
  }
  std::vector<std::string> stun;
  for (std::size_t i = 0; i + 1 < urls.size(); ++i) {
    if (results[i]) stun.insert(stun.end(), results[i]->begin(), results[i]->end());
  }
  // Two STUN names that each resolve to IPv4 and IPv6 make one server with four URLs here, or four
  // servers with one URL each in the other mode.
  if (mode == IceServerMode::kOneServer) {
    if (!stun.empty()) out.push_back(IceServer{stun, "", ""});
  } else {
    for (auto& url : stun) out.push_back(IceServer{{url}, "", ""});
  }
  // An unresolved TURN address is logged and dropped, leaving the STUN servers in use. The
  // credentials go with the TURN entry alone.
  if (!results.back()) {
    std::fprintf(stderr, "[ice] адрес TURN %s не найден — без TURN\n", config->turn_url.c_str());
  } else {
    out.push_back(IceServer{*results.back(), config->username, config->credential});
  }
  co_return out;
}

// A host that does not resolve is no error here: the public resolver's address remains as a
// target.
AsyncResult<std::vector<std::string>> detect_bind_addrs(std::optional<std::string> host, IceOptions options) {
  std::vector<asio::ip::udp::endpoint> targets;
  if (host) {
    auto resolving = resolve_with(options, *host, "443");
    auto answer = co_await std::move(resolving);
    if (answer) {
      for (const auto& text : *answer) {
        boost::system::error_code ec;
        auto address = asio::ip::make_address(text, ec);
        if (!ec && address.is_v4()) targets.emplace_back(address, 443);
      }
    }
  }
  {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(options.public_resolver, ec);
    if (!ec) targets.emplace_back(address, 80);
  }
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::string> out;
  for (const auto& target : targets) {
    asio::ip::udp::socket socket(ex);
    boost::system::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    // The socket starts on the wildcard address. Connecting makes the system choose a source
    // address by route, so local_endpoint must be read after connect; before it, the answer would
    // be 0.0.0.0.
    if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) co_return fail(ec.message());
    socket.connect(target, ec);
    // A target without a route is passed over, while a failure to open, bind or read back the
    // socket ends the whole detection.
    if (ec) continue;
    auto local = socket.local_endpoint(ec);
    if (ec) co_return fail(ec.message());
    std::string text = local.address().to_string() + ":0";
    // When both targets are reached from the same local address, it is listed once.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  if (out.empty()) co_return fail(std::string(tr("core-detect-bind-addrs-1")));
  co_return out;
}

}  // namespace ravik::rtc
