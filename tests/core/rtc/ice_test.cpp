/*
 * Checks how configured ICE URLs become the servers and local addresses a connection uses. Names
 * are resolved to address URLs, these are grouped into servers, and one STUN server is then chosen
 * to fit the family of the local candidates; a separate step finds which local addresses to bind.
 * The lookups go through a table of fixed answers, so results do not depend on DNS. The coroutines
 * are run to their end one at a time, with a time limit far above that of a lookup.
 */
#include "core/rtc/ice.h"

#include <gtest/gtest.h>

#include <map>

#include "i18n/i18n.h"
#include "support/run_async.h"

namespace ravik::rtc {
namespace ice_test {

using namespace std::chrono_literals;

// A resolver of fixed answers; a name it does not know fails, "slow.test" never answers in time.
IceOptions fixed_resolver(std::shared_ptr<std::vector<std::string>> asked = nullptr) {
  IceOptions options;
  // Far below the 10 s that "slow.test" sleeps, so that lookup ends by the limit and the tests
  // stay quick.
  options.resolve_limit = 50ms;
  options.public_resolver = "127.0.0.1";
  // Host and port are taken by value because the coroutine may suspend. The captured `asked` lives
  // in the closure inside `options`, not in the coroutine's frame, so the options must outlive a
  // running lookup.
  options.resolve = [asked](std::string host, std::string port) -> AsyncResult<std::vector<std::string>> {
    if (asked) asked->push_back(host + ":" + port);
    static const std::map<std::string, std::vector<std::string>> answers = {
        {"turn.test", {"127.0.0.2", "::1", "127.0.0.3"}},
        {"stun.test", {"127.0.0.4"}},
        {"v6only.test", {"::1"}},
        {"loop.test", {"127.0.0.1", "127.0.0.1"}},
    };
    if (host == "slow.test") co_await sleep_for(10s);
    auto it = answers.find(host);
    if (it == answers.end()) co_return fail("unknown host");
    co_return it->second;
  };
  return options;
}

TEST(ResolveIceUrl, KeepsLiteralsAndOtherSchemesAndResolvesNames) {
  struct Case {
    std::string url;
    std::optional<std::vector<std::string>> want;
  };
  const Case cases[] = {
      {"stun:127.0.0.9:3478", std::vector<std::string>{"stun:127.0.0.9:3478"}},
      {"stun:[::1]:3478", std::vector<std::string>{"stun:[::1]:3478"}},
      {"turns:turn.test:443", std::vector<std::string>{"turns:turn.test:443"}},
      {"nourl", std::nullopt},
      {"turn:turn.test?transport=udp", std::vector<std::string>{"turn:127.0.0.2:3478?transport=udp", "turn:[::1]:3478?transport=udp"}},
      {"stun:stun.test:+19302", std::vector<std::string>{"stun:127.0.0.4:+19302"}},
      {"stun:unknown.test:3478", std::nullopt},
      {"stun:stun.test:99999", std::nullopt},  // not a port: the whole text is the host
      {"turn:slow.test:3478", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ravik::testing::run_async(resolve_ice_url(c.url, fixed_resolver()), 5s);
    EXPECT_EQ(got, c.want) << c.url;
  }
}

TEST(BuildIceServers, OneServerModeJoinsStunUrlsAndPutsTurnLast) {
  // "nocolon" is no ICE URL and is dropped without costing the other two STUN entries.
  wire::TurnConfig config{{"stun:stun.test:3478", "stun:127.0.0.7:3478", "nocolon"}, "turn:turn.test?transport=udp",
                          "user", "secret"};
  auto one = ravik::testing::run_async(build_ice_servers(config, IceServerMode::kOneServer, fixed_resolver()), 5s);
  const std::vector<IceServer> want_one = {
      {{"stun:127.0.0.4:3478", "stun:127.0.0.7:3478"}, "", ""},
      {{"turn:127.0.0.2:3478?transport=udp", "turn:[::1]:3478?transport=udp"}, "user", "secret"},
  };
  EXPECT_EQ(one, want_one);
  auto per_url = ravik::testing::run_async(build_ice_servers(config, IceServerMode::kPerUrl, fixed_resolver()), 5s);
  // Two usable STUN URLs make a server each and the TURN server is the third; its two addresses do
  // not split it.
  ASSERT_EQ(per_url.size(), 3u);
  EXPECT_EQ(per_url[0].urls, std::vector<std::string>{"stun:127.0.0.4:3478"});
  EXPECT_EQ(per_url[1].urls, std::vector<std::string>{"stun:127.0.0.7:3478"});
  EXPECT_TRUE(ravik::testing::run_async(build_ice_servers(std::nullopt, IceServerMode::kOneServer), 5s).empty());
}

TEST(ChooseStunServer, TakesTheFirstAddressOfTheLocalCandidatesFamily) {
  const IceServer resolved{{"stun:[2001:db8::1]:3478", "stun:192.0.2.1:3478", "stun:192.0.2.2:3478"}, "", ""};
  const IceServer turn{{"turn:192.0.2.9:3478"}, "user", "secret"};
  const IceServer named{{"stun:stun.test:3478"}, "", ""};
  struct Case {
    const char* what;
    std::vector<IceServer> servers;
    std::vector<std::string> bind_addrs;
    std::optional<std::string> want;
    std::vector<StunLeftOut> left_out;
  };
  const Case cases[] = {
      {"IPv4 candidates skip the IPv6 address",
       {resolved, turn},
       {"127.0.0.1:0"},
       "stun:192.0.2.1:3478",
       {{"stun:[2001:db8::1]:3478", true}, {"stun:192.0.2.2:3478", false}}},
      {"IPv6 candidates take it",
       {resolved},
       {"[::1]:0"},
       "stun:[2001:db8::1]:3478",
       {{"stun:192.0.2.1:3478", true}, {"stun:192.0.2.2:3478", true}}},
      {"unpinned candidates gather in both families",
       {resolved},
       {},
       "stun:[2001:db8::1]:3478",
       {{"stun:192.0.2.1:3478", false}, {"stun:192.0.2.2:3478", false}}},
      {"a name is left to the stack to resolve", {named, resolved}, {"127.0.0.1:0"}, "stun:stun.test:3478",
       {{"stun:[2001:db8::1]:3478", true}, {"stun:192.0.2.1:3478", false}, {"stun:192.0.2.2:3478", false}}},
      {"no address of the family", {IceServer{{"stun:[::1]:3478"}, "", ""}}, {"127.0.0.1:0"}, std::nullopt,
       {{"stun:[::1]:3478", true}}},
      {"TURN only", {turn}, {"127.0.0.1:0"}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const StunChoice got = choose_stun_server(c.servers, c.bind_addrs);
    EXPECT_EQ(got.server, c.want) << c.what;
    EXPECT_EQ(got.left_out, c.left_out) << c.what;
  }
}

TEST(BuildIceServers, UnresolvableTurnCostsOnlyTheTurnServer) {
  // There are no STUN URLs here, so losing the TURN server leaves an empty list and not an error.
  wire::TurnConfig config{{}, "turn:slow.test:3478", "user", "secret"};
  ::testing::internal::CaptureStderr();
  auto servers = ravik::testing::run_async(build_ice_servers(config, IceServerMode::kOneServer, fixed_resolver()), 5s);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(servers.empty());
  EXPECT_EQ(printed, "[ice] адрес TURN turn:slow.test:3478 не найден — без TURN\n");
}

TEST(DetectBindAddrs, OneEntryPerLocalAddressAndTheHostsIpv4Only) {
  auto asked = std::make_shared<std::vector<std::string>>();
  auto got = ravik::testing::run_async(detect_bind_addrs(std::string("loop.test"), fixed_resolver(asked)), 5s);
  ASSERT_TRUE(got);
  // Two targets on one route, and the public resolver (here also loopback): one entry.
  EXPECT_EQ(*got, std::vector<std::string>{"127.0.0.1:0"});
  // Just the given host goes through the resolver, with port 443; the public resolver is used as
  // an address and is not looked up.
  EXPECT_EQ(*asked, std::vector<std::string>{"loop.test:443"});
  auto v6 = ravik::testing::run_async(detect_bind_addrs(std::string("v6only.test"), fixed_resolver()), 5s);
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, std::vector<std::string>{"127.0.0.1:0"});  // only the public resolver target
}

TEST(DetectBindAddrs, NoRouteAnywhereIsTheCatalogueError) {
  IceOptions options = fixed_resolver();
  // This text does not parse as an address and the host is unknown, so no target is left from
  // which a local address could be found.
  options.public_resolver = "not an address";
  auto got = ravik::testing::run_async(detect_bind_addrs(std::string("unknown.test"), options), 5s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), std::string(tr("core-detect-bind-addrs-1")));
}

}  // namespace ice_test
}  // namespace ravik::rtc
