#pragma once
// ICE servers made from the node's TURN configuration, with host names resolved to addresses,
// and the local addresses on which a peer connection gathers its host candidates.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/timeout.h"
#include "core/wire/node_records.h"

namespace ravik::rtc {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

// Host and port to addresses in the resolver's order; an error when the name does not resolve.
using ResolveFn = std::function<AsyncResult<std::vector<std::string>>(std::string host, std::string port)>;

struct IceOptions {
  ResolveFn resolve;  // empty: the system resolver
  Duration resolve_limit = std::chrono::seconds(3);
  // The outside address whose route names the default interface; UDP "connect" sends nothing.
  std::string public_resolver = "1.1.1.1";
};

enum class IceServerMode { kOneServer, kPerUrl };

// The usable form of one STUN or TURN URL; none when it is not usable.
asio::awaitable<std::optional<std::vector<std::string>>> resolve_ice_url(std::string url, IceOptions options = {});

asio::awaitable<std::vector<IceServer>> build_ice_servers(std::optional<wire::TurnConfig> config, IceServerMode mode,
                                                          IceOptions options = {});

// The STUN server a peer connection is given: the stack takes a single one, so the first STUN
// address of a family that the local candidates gather in (the families of `bind_addrs`, any
// when they are empty); a host name counts for every family. The other STUN URLs are left out,
// each with whether its family was the reason.
struct StunLeftOut {
  std::string url;
  bool other_family = false;
  friend bool operator==(const StunLeftOut&, const StunLeftOut&) = default;
};
struct StunChoice {
  std::optional<std::string> server;  // the URL as listed
  std::vector<StunLeftOut> left_out;
};
StunChoice choose_stun_server(const std::vector<IceServer>& servers, const std::vector<std::string>& bind_addrs);

// "a.b.c.d:0" for each local IPv4 address that routes to the host (on port 443) and then to the
// public resolver (on port 80), without repeats; "core-detect-bind-addrs-1" when none does.
AsyncResult<std::vector<std::string>> detect_bind_addrs(std::optional<std::string> host, IceOptions options = {});

}  // namespace ravik::rtc
