/*
 * Drives fetch_preview and get_limited end to end against an in-process HTTP server on the
 * loopback, then checks image sniffing by itself. In the fixture's tests a fake resolver maps test
 * names to addresses, and a connect guard records each address a client tries to open and lets
 * only the loopback through, so the tests need neither DNS nor the Internet. A test first
 * registers server routes and names, then fetches, and finally compares the preview or error text
 * with the server's request log and the guard's log. The options copy the name map and the time
 * limit when they are built, so both must be set before the fetch.
 */
#include "core/net/preview_fetch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/address.h"
#include "core/wire/b64.h"
#include "i18n/i18n.h"
#include "loopback_certs.h"
#include "net_test_support.h"
#include "support/temp_dir.h"
#include "testnode/loopback_server.h"
#include "tls_front.h"

namespace ravik::net {
namespace preview_fetch_test {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
using testing::run_net;
using testnode::LoopbackServer;
using testnode::Reply;
using testnode::Request;

using AddressMap = std::map<std::string, std::vector<std::string>>;

// Test names resolve to whatever a case needs; unknown names fail as the system resolver would.
AsyncResult<std::vector<ip::address>> fake_resolve(std::shared_ptr<const AddressMap> names, std::string host,
                                                   std::uint16_t) {
  // A name mapped to an empty list is a successful lookup with no addresses, which is a different
  // path from an unknown name. The tests use both.
  auto it = names->find(host);
  if (it == names->end()) co_return fail("Host not found");
  std::vector<ip::address> out;
  for (const auto& a : it->second) out.push_back(ip::make_address(a));
  co_return out;
}

// Every address a pinned client tried to open; only the loopback is ever let through.
struct GuardLog {
  // Held by the guard callback while it appends and by addresses() while it copies, so the log can
  // be read whichever thread a fetch runs on.
  std::mutex mutex;
  std::vector<std::string> seen;
  // Returns a copy, so callers can loop over the result after the lock is released.
  std::vector<std::string> addresses() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

const std::string kHtml = "text/html; charset=utf-8";

// Both arguments go in unescaped: an entity such as &amp; reaches the parser as written, and extra
// can hold whole meta tags, placed inside the head after the title.
std::string page(std::string_view title, std::string_view extra = "") {
  return "<html><head><title>" + std::string(title) + "</title>" + std::string(extra) + "</head><body>x</body></html>";
}

Reply html(std::string body) { return Reply{.headers = {{"Content-Type", kHtml}}, .body = std::move(body)}; }

// The location is sent verbatim, so a test can pass a relative, malformed or non-ASCII value as
// well as a full link.
Reply redirect(std::string location, int status = 302) {
  return Reply{.status = status, .headers = {{"Location", std::move(location)}}};
}

// Only the first four bytes matter, since the format is told from them. The size must be at least
// 4: replacing in a shorter string would make it longer, so a size of 2 would give 4 bytes.
std::string png_bytes(std::size_t size) {
  std::string b(size, 'x');
  b.replace(0, 4, "\x89PNG");
  return b;
}

// The test framework builds a new fixture for each test, so routes, names and both logs start
// afresh and request counts begin at zero.
class PreviewFetch : public ::testing::Test {
 protected:
  // Error texts are compared word for word in English. The language setting outlives the fixture,
  // so the previous one is copied here and put back in TearDown for the tests that follow.
  void SetUp() override {
    saved_ = std::string(i18n::current_language());
    i18n::set_language("en");
  }
  void TearDown() override { i18n::set_language(saved_); }

  std::string port() const { return std::to_string(server.port()); }
  // A link to the loopback server under a test name.
  std::string link(std::string_view host, std::string_view path) const {
    return "http://" + std::string(host) + ":" + port() + std::string(path);
  }

  // Builds the options from the fixture's present state. The lambdas own what they use through
  // shared pointers, so the options stay valid wherever they are copied.
  PreviewFetchOptions options() {
    PreviewFetchOptions o;
    // A snapshot: names added after this call are unknown to a fetch that uses these options.
    auto map = std::make_shared<const AddressMap>(names);
    o.resolver = [map](std::string host, std::uint16_t p) { return fake_resolve(map, std::move(host), p); };
    auto log = guard;
    o.connect_guard = [log](const SocketAddress& a) {
      std::lock_guard lock(log->mutex);
      // Logged before the verdict, so addresses the guard refuses are seen by the tests too.
      log->seen.push_back(a.ip);
      return a.ip == "127.0.0.1" || a.ip == "::1";
    };
    o.request_limit = request_limit;
    return o;
  }

  // Options are rebuilt on each call, so a test may change names or request_limit between two
  // fetches.
  Result<common::Preview> fetch(std::string url, bool allow_local) {
    return run_net(fetch_preview(std::move(url), allow_local, options()), 30s);
  }

  LoopbackServer server;
  // Both names lead to the same server, so a redirect from one to the other changes host without a
  // second listener; the Host header tells them apart.
  AddressMap names{{"page.test", {"127.0.0.1"}}, {"other.test", {"127.0.0.1"}}};
  std::shared_ptr<GuardLog> guard = std::make_shared<GuardLog>();
  std::chrono::milliseconds request_limit{5'000};
  std::string saved_;
};

TEST_F(PreviewFetch, ReadsAPageOnTheLoopbackWhenLocalAddressesAreAllowed) {
  server.on("GET", "/article", [](const Request&) {
    return html(page("Hello &amp; welcome",
                     R"(<meta property="og:description" content="About it"><meta property="og:site_name" content="Site">)"));
  });
  auto r = fetch(link("page.test", "/article"), true);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->url, link("page.test", "/article"));
  EXPECT_EQ(r->title, "Hello & welcome");
  EXPECT_EQ(r->description, "About it");
  EXPECT_EQ(r->site, "Site");
  EXPECT_FALSE(r->image.has_value());

  auto seen = server.requests();
  // Exactly one request: a page that names no picture causes no further download.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("user-agent"), "Mozilla/5.0 (compatible; RavikLinkPreview/1.0)");
  EXPECT_EQ(seen[0].header("accept"), "text/html,application/xhtml+xml,image/*;q=0.8");
  EXPECT_EQ(seen[0].header("host"), "page.test:" + port());
  EXPECT_FALSE(seen[0].header("x-ravik-version").has_value());
  // One request makes one connection attempt, to the address the fake resolver gave.
  EXPECT_EQ(guard->addresses(), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(PreviewFetch, OnlyPublicAddressesAreContactedUnlessLocalIsAllowed) {
  struct Case {
    std::string host;
    std::vector<std::string> addresses;
    // Chooses which error is expected, not whether the fetch succeeds: no case here succeeds,
    // because the guard stops the public ones.
    bool judged_public;
  };
  const Case cases[] = {
      {"loop.test", {"127.0.0.1"}, false},
      {"loop6.test", {"::1"}, false},
      {"ten.test", {"10.0.0.1"}, false},
      {"private.test", {"192.168.1.20"}, false},
      {"private172.test", {"172.31.255.255"}, false},
      {"linklocal.test", {"169.254.10.1"}, false},
      {"linklocal6.test", {"fe80::1"}, false},
      {"cgnat.test", {"100.64.0.1"}, false},
      {"unique-local.test", {"fd00::5"}, false},
      {"mapped-private.test", {"::ffff:10.0.0.1"}, false},
      {"nat64-private.test", {"64:ff9b::a00:1"}, false},
      {"6to4-private.test", {"2002:c0a8:101::1"}, false},
      {"site-local.test", {"fec0::1"}, false},
      {"mixed.test", {"1.2.3.4", "192.168.1.1"}, false},
      {"mapped-public.test", {"::ffff:1.2.3.4"}, true},
      {"public.test", {"1.2.3.4"}, true},
      {"public6.test", {"2001:db8::1"}, true},
  };
  for (const auto& c : cases) names[c.host] = c.addresses;
  for (const auto& c : cases) {
    auto r = fetch(link(c.host, "/"), false);
    ASSERT_FALSE(r.has_value()) << c.host;
    if (c.judged_public) {
      // It passed the test; the connection is then stopped by the guard, not the rule.
      EXPECT_TRUE(r.error().text().starts_with("the site did not respond: ")) << c.host << ": " << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.host + " points to an internal network");
    }
  }
  // The links carry the server's own port and the guard would let loop.test through, so a zero
  // here shows that the address rule itself stopped it.
  EXPECT_EQ(server.connections_accepted(), 0u);
  // Nothing but the public addresses ever reached the guard, which refused them.
  for (const auto& a : guard->addresses()) {
    EXPECT_TRUE(common::is_public_address(ip::make_address(a))) << a;
  }
  EXPECT_EQ(guard->addresses().size(), 3u);
}

TEST_F(PreviewFetch, LiteralAddressesAndTheSystemResolver) {
  PreviewFetchOptions o;  // the system resolver, which answers numeric hosts without a lookup
  // Refuses everything, so if the address rule let a literal pass, the test would see a different
  // error instead of a real connection.
  o.connect_guard = [](const SocketAddress&) { return false; };
  // Besides the two loopbacks, the unspecified address and an IPv4-mapped private one must count
  // as internal.
  for (std::string url : {"http://127.0.0.1:" + port() + "/", "http://[::1]:" + port() + "/",
                          std::string("http://0.0.0.0/"), std::string("http://[::ffff:192.168.0.1]/")}) {
    auto r = run_net(fetch_preview(url, false, o));
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_TRUE(r.error().text().ends_with(" points to an internal network")) << url << ": " << r.error().text();
  }
  auto literal = run_net(fetch_preview("http://[::1]:" + port() + "/", false, o));
  ASSERT_FALSE(literal.has_value());
  // The message shows an IPv6 host in its brackets, as in the link. The loop above checks only the
  // ending, so this form is tested separately.
  EXPECT_EQ(literal.error().text(), "[::1] points to an internal network");
  EXPECT_EQ(server.connections_accepted(), 0u);
}

// One HTTP answer on [::1], for a link that names the IPv6 loopback literally.
class Ipv6Page {
 public:
  // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
  // then reads it back. If any step fails, port_ stays 0 and no thread starts, which the test
  // takes as a reason to skip. The thread starts last, once fd_ and port_ are set.
  Ipv6Page() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Ipv6Page() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown before this wakes a thread still blocked in accept, so the join ends even if no
    // client came. The descriptor is closed only after the join, so the thread cannot use a number
    // that has been closed or given out again.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }  // 0: no IPv6 loopback on this machine

 private:
  // Serves a single connection and ends, so it suits only a page without redirects or a picture.
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    // A client that connects and then stays silent makes read fail after ten seconds, which keeps
    // the destructor's join from waiting forever.
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[1024];
    // Searches all the text received so far, so a blank line split between two reads is still
    // found.
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = ::read(c, buf, sizeof buf);
      // Covers a closed connection, an error and the timeout alike; the reply is then sent anyway.
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    const std::string body = page("Six");
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
    [[maybe_unused]] auto sent = ::write(c, reply.data(), reply.size());
    ::close(c);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(PreviewFetch, AnIpv6LiteralIsPinnedToItself) {
  Ipv6Page six;
  if (six.port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
  // A literal host goes through the resolver as well, under its name without brackets, so the fake
  // map needs an entry for it.
  names["::1"] = {"::1"};
  auto r = fetch("http://[::1]:" + std::to_string(six.port()) + "/", true);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->title, "Six");
  EXPECT_EQ(guard->addresses(), std::vector<std::string>{"::1"});
}

TEST_F(PreviewFetch, LinksThatCannotBeFetched) {
  names["empty.test"] = {};
  struct Case {
    std::string link;
    std::string error;
  };
  // The bad ports sit at different edges: 65536 is the first value past the range and would become
  // 0 in 16 bits, 70000 would become 4464, and the twenty-digit one overflows even 64 bits. All
  // must be refused, not wrapped.
  const Case cases[] = {
      {"not a link", "invalid link"},
      {"http://page.test:70000/", "invalid link"},
      {"http://page.test:65536/", "invalid link"},
      {"http://page.test:99999999999999999999/", "invalid link"},
      {"ftp://page.test/file", "only http(s) links"},
      {"file://server/etc/passwd", "only http(s) links"},
      {"http://nx.test/", "nx.test does not resolve"},
      {"http://empty.test/", "empty.test does not resolve"},
  };
  for (const auto& c : cases) {
    auto r = fetch(c.link, true);
    ASSERT_FALSE(r.has_value()) << c.link;
    EXPECT_EQ(r.error().text(), c.error) << c.link;
    // The resolver's own "Host not found" is not attached as a cause; the caller gets only the
    // plain message.
    EXPECT_EQ(r.error().cause(), nullptr);
  }
  EXPECT_TRUE(guard->addresses().empty());
}

TEST_F(PreviewFetch, EachRedirectIsResolvedAndTestedAgain) {
  names["inner.test"] = {"192.168.1.10"};
  names["mapped.test"] = {"::ffff:10.1.2.3"};
  server.on("GET", "/to-inner", [](const Request&) { return redirect("http://inner.test/admin"); });
  server.on("GET", "/to-mapped", [](const Request&) { return redirect("http://mapped.test/"); });
  server.on("GET", "/to-ftp", [](const Request&) { return redirect("ftp://page.test/x"); });
  // Taken after the two inner names are added, since options() copies the map.
  auto o = options();
  // The loopback server stands in for a public site here; everything else is judged by the rule.
  o.address_allowed = [](const ip::address& a) {
    return common::is_public_address(a) || a == ip::make_address("127.0.0.1");
  };
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/to-inner", "inner.test points to an internal network"},
      {"/to-mapped", "mapped.test points to an internal network"},
      {"/to-ftp", "only http(s) links"},
  };
  for (const auto& c : cases) {
    auto r = run_net(fetch_preview(link("page.test", c.path), false, o));
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // One request for each case: the first hop is answered and the redirect's target is never asked.
  EXPECT_EQ(server.requests().size(), 3u);
  for (const auto& a : guard->addresses()) EXPECT_EQ(a, "127.0.0.1");
}

TEST_F(PreviewFetch, AnHttpsPageIsNeverRedirectedToPlainHttp) {
  ravik::testing::TempDir dir;
  ASSERT_TRUE(ravik::testing::make_loopback_certs(dir.path(), "Preview Test CA", "site"));
  LoopbackServer secure;
  // The front takes the TLS connections and passes them to secure, so the https links use the
  // front's port while routes and requests belong to secure.
  ravik::testing::TlsFront front(dir.path() / "site.pem", dir.path() / "site.key", secure.port());
  const std::string secure_base = "https://127.0.0.1:" + std::to_string(front.port());
  secure.on("GET", "/down", [this](const Request&) { return redirect(link("page.test", "/clear")); });
  // The scheme in capitals must be recognised as plain http too, so a case-sensitive comparison
  // would not be enough.
  secure.on("GET", "/shouted", [this](const Request&) { return redirect("HTTP://page.test:" + port() + "/clear"); });
  // The counterpart that must succeed: a redirect from https to https shows that the other two
  // fail because of the scheme, not because of TLS or redirects as such.
  secure.on("GET", "/across", [secure_base](const Request&) { return redirect(secure_base + "/page"); });
  secure.on("GET", "/page", [](const Request&) { return html(page("Secure")); });
  server.on("GET", "/clear", [](const Request&) { return html(page("Clear")); });
  names["127.0.0.1"] = {"127.0.0.1"};
  ::setenv("SSL_CERT_FILE", (dir.path() / "ca.pem").c_str(), 1);
  // All three fetches run while the test CA is set in the environment, and the checks wait until
  // it is unset: a failed ASSERT returns at once and would leave the variable behind for later
  // tests.
  auto across = fetch(secure_base + "/across", true);
  auto down = fetch(secure_base + "/down", true);
  auto shouted = fetch(secure_base + "/shouted", true);
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(across.has_value()) << across.error().text();
  EXPECT_EQ(across->title, "Secure");
  for (const auto* r : {&down, &shouted}) {
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().text(), "invalid redirect");
  }
  EXPECT_TRUE(server.requests().empty());  // nothing was asked in the clear
}

// The route /a, /b, /c, /page uses exactly the three redirects allowed, changing host at /b. /four
// puts one more in front of the same chain, so its fourth answer is still a redirect and the fetch
// gives up after four requests.
TEST_F(PreviewFetch, RedirectsAreFollowedByHandAtMostThreeTimes) {
  server.on("GET", "/a", [](const Request&) { return redirect("/b", 301); });
  server.on("GET", "/b", [this](const Request&) { return redirect(link("other.test", "/c"), 307); });
  server.on("GET", "/c", [](const Request&) { return redirect("page", 308); });  // relative to /c
  server.on("GET", "/page", [](const Request&) { return html(page("Arrived", R"(<meta property="og:image" content="pic.png">)")); });
  server.on("GET", "/pic.png", [](const Request&) {
    return Reply{.headers = {{"Content-Type", "image/png"}}, .body = png_bytes(64)};
  });
  server.on("GET", "/four", [](const Request&) { return redirect("/a", 303); });
  // 304 and 300 are in the redirect class by number, so without a Location they are reported as
  // redirects that lead nowhere.
  server.on("GET", "/no-location", [](const Request&) { return Reply{.status = 304}; });
  server.on("GET", "/multiple", [](const Request&) { return Reply{.status = 300}; });
  server.on("GET", "/bad-location", [](const Request&) { return redirect("http://[oops/"); });
  // The raw UTF-8 bytes in this header make it count as no address at all, unlike /bad-location,
  // whose value is read and found invalid.
  server.on("GET", "/non-ascii-location", [](const Request&) { return redirect("/caf\xC3\xA9"); });
  server.on("GET", "/three-then-bad", [](const Request&) { return redirect("/r2"); });
  server.on("GET", "/r2", [](const Request&) { return redirect("/r3"); });
  server.on("GET", "/r3", [](const Request&) { return redirect("/r4"); });
  server.on("GET", "/r4", [](const Request&) { return Reply{.status = 302}; });

  auto ok = fetch(link("page.test", "/a"), true);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->title, "Arrived");
  // The preview keeps the link the user gave, even though its site and picture come from the final
  // address.
  EXPECT_EQ(ok->url, link("page.test", "/a"));
  EXPECT_EQ(ok->site, "other.test");  // from the final address
  // The picture's relative address is read against the final address, not the link.
  ASSERT_TRUE(ok->image.has_value());
  EXPECT_EQ(ok->image->mime, "image/png");
  auto seen = server.requests();
  // Four page requests and one for the picture, so index 2 is /c, the first request to other.test.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[2].header("host"), "other.test:" + port());
  EXPECT_EQ(seen[3].path, "/page");
  EXPECT_EQ(seen[4].path, "/pic.png");

  struct Case {
    std::string path;
    std::string error;
    std::size_t requests;
  };
  const Case cases[] = {
      {"/four", "too many redirects", 4},
      {"/no-location", "redirect without an address", 1},
      {"/multiple", "redirect without an address", 1},
      {"/bad-location", "invalid redirect", 1},
      {"/non-ascii-location", "redirect without an address", 1},
      // The fourth answer's Location is still read: its fault wins over the count.
      {"/three-then-bad", "redirect without an address", 4},
  };
  for (const auto& c : cases) {
    // The server's log keeps growing through the test, so each case counts only the requests added
    // since this point.
    auto before = server.requests().size();
    auto r = fetch(link("page.test", c.path), true);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().text(), c.error) << c.path;
    EXPECT_EQ(server.requests().size() - before, c.requests) << c.path;
  }
}

TEST_F(PreviewFetch, APageOverItsLimitIsCut) {
  const std::string head = page("Big page");
  // Sized so that head, the 41-byte early tag and the filler end 59 bytes before the limit. The
  // 200 spaces added later carry on past it, and the late tag starts 141 bytes beyond the limit.
  // Both tags follow the closing html tag, so the test also relies on the reader not stopping
  // there.
  std::string filler(kPreviewPageLimit - head.size() - 100, ' ');
  const std::string early = R"(<meta name="description" content="early">)";
  const std::string late = R"(<meta property="og:description" content="late">)";
  // Without a length: the meta past the limit is never read.
  std::string beyond = head + early + filler + std::string(200, ' ') + late + std::string(80'000, 'z');
  server.on("GET", "/chunked", [beyond](const Request&) {
    Reply r{.headers = {{"Content-Type", "text/html"}}, .chunked = true};
    // Sent in pieces of 16,384 bytes, so the limit has to be counted across many chunks.
    for (std::size_t i = 0; i < beyond.size(); i += 16'384) r.pieces.push_back(beyond.substr(i, 16'384));
    return r;
  });
  // With a length over the limit: read and cut too, not refused.
  std::string within = head + early + filler + std::string(200, ' ') + late + std::string(80'000, 'z');
  server.on("GET", "/sized", [within](const Request&) {
    return Reply{.headers = {{"Content-Type", "TEXT/HTML"}}, .body = within};
  });

  auto cut = fetch(link("page.test", "/chunked"), true);
  ASSERT_TRUE(cut.has_value()) << cut.error().text();
  EXPECT_EQ(cut->title, "Big page");
  EXPECT_EQ(cut->description, "early");  // og:description would have won had it been read

  auto sized = fetch(link("page.test", "/sized"), true);
  ASSERT_TRUE(sized.has_value()) << sized.error().text();
  EXPECT_EQ(sized->description, "early");

  // A preview does not show how much was read, so the download is called directly to check that
  // the body is cut at exactly the limit.
  auto body = run_net(get_limited(link("page.test", "/sized"), true, kPreviewPageLimit, PreviewContent::Page, options()));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->body.size(), kPreviewPageLimit);
  EXPECT_EQ(std::string(body->final_url.buffer()), link("page.test", "/sized"));
}

TEST_F(PreviewFetch, APictureOverItsLimitIsLeftOut) {
  struct Case {
    std::string name;
    Reply reply;
    std::optional<std::string> mime;
  };
  // Exactly at the limit is still accepted; the next case, one byte larger, is not.
  const std::string exact = png_bytes(kPreviewImageLimit);
  std::vector<Case> cases;
  cases.push_back({"exact", Reply{.headers = {{"Content-Type", "image/png"}}, .body = exact}, "image/png"});
  cases.push_back({"sized-over", Reply{.headers = {{"Content-Type", "image/png"}}, .body = png_bytes(kPreviewImageLimit + 1)},
                   std::nullopt});
  Reply chunked_over{.headers = {{"Content-Type", "image/png"}}, .chunked = true};
  // The pieces total 153,601 bytes and no length is announced, so the excess shows only as the
  // body arrives. The sizes are written out, so they must be raised if kPreviewImageLimit ever
  // grows past that total.
  chunked_over.pieces = {png_bytes(100'000), std::string(53'601, 'y')};
  cases.push_back({"chunked-over", chunked_over, std::nullopt});
  // The header only admits the download, whatever its letter case or parameters; the reported type
  // comes from the bytes, here JPEG under a PNG header.
  cases.push_back({"sniffed", Reply{.headers = {{"Content-Type", "IMAGE/PNG; q=1"}}, .body = "\xFF\xD8\xFF\xE0 jpeg"},
                   "image/jpeg"});
  cases.push_back({"unknown-bytes", Reply{.headers = {{"Content-Type", "image/png"}}, .body = "plain text"}, std::nullopt});
  // Here the bytes alone would pass as PNG, so it is the declared type that rules the picture out.
  // The next case does the same with image/jpg, which is not accepted in place of image/jpeg.
  cases.push_back({"svg", Reply{.headers = {{"Content-Type", "image/svg+xml"}}, .body = "\x89PNG"}, std::nullopt});
  cases.push_back({"jpg-type", Reply{.headers = {{"Content-Type", "image/jpg"}}, .body = "\xFF\xD8\xFF"}, std::nullopt});
  cases.push_back({"missing", Reply{.status = 404}, std::nullopt});
  for (const auto& c : cases) {
    // Captures the case by copy, because the server belongs to the fixture and its handlers
    // outlive the local vector.
    server.on("GET", "/" + c.name + ".html", [c](const Request&) {
      return html(page(c.name, R"(<meta property="og:image" content="/img/)" + c.name + R"(">)"));
    });
    server.on("GET", "/img/" + c.name, [c](const Request&) { return c.reply; });
  }
  for (const auto& c : cases) {
    auto r = fetch(link("page.test", "/" + c.name + ".html"), true);
    // A picture that is refused, missing or unreadable never fails the preview; it is only left
    // out.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->title, c.name);
    EXPECT_EQ(r->image.has_value(), c.mime.has_value()) << c.name;
    if (r->image && c.mime) {
      EXPECT_EQ(r->image->mime, *c.mime) << c.name;
    }
  }
  auto r = fetch(link("page.test", "/exact.html"), true);
  ASSERT_TRUE(r.has_value() && r->image.has_value());
  EXPECT_EQ(r->image->data, wire::to_b64(as_bytes(exact)));

  // Unlike a page, a picture over the limit is an error and not a cut body, since part of an image
  // is of no use. fetch_preview hides that error, so it is checked here directly.
  auto refused = run_net(get_limited(link("page.test", "/img/sized-over"), true, kPreviewImageLimit,
                                     PreviewContent::Picture, options()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "the file is too large");
}

TEST_F(PreviewFetch, PageContentTypes) {
  struct Case {
    std::optional<std::string> type;
    std::string error;  // empty: accepted
  };
  // The type is compared without regard to letter case, surrounding spaces or parameters. With no
  // header at all the message ends in an empty type.
  const Case cases[] = {
      {"text/html; charset=utf-8", ""},
      {"TEXT/HTML", ""},
      {"application/xhtml+xml", ""},
      {" text/html ;q=1", ""},
      {"application/json", "wrong content type: application/json"},
      {"image/png", "wrong content type: image/png"},
      {std::nullopt, "wrong content type: "},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto c = cases[i];
    server.on("GET", "/t" + std::to_string(i), [c](const Request&) {
      Reply r{.body = page("Typed")};
      if (c.type) r.headers.push_back({"Content-Type", *c.type});
      return r;
    });
    auto r = fetch(link("page.test", "/t" + std::to_string(i)), true);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.type.value_or("-") << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.type.value_or("-");
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST_F(PreviewFetch, StatusesAndPagesWithoutTitle) {
  server.on("GET", "/missing", [](const Request&) { return Reply{.status = 404, .body = "no"}; });
  // 599 has no standard reason phrase, so the message carries a placeholder in its place.
  server.on("GET", "/odd", [](const Request&) { return Reply{.status = 599}; });
  // A good answer is not enough: without a title there is no preview.
  server.on("GET", "/untitled", [](const Request&) { return html("<html><head></head><body>hi</body></html>"); });
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/missing", "the site responded 404 Not Found"},
      {"/odd", "the site responded 599 <unknown status code>"},
      {"/untitled", "the page has no title"},
  };
  for (const auto& c : cases) {
    auto r = fetch(link("page.test", c.path), true);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST_F(PreviewFetch, EveryRequestHasItsTimeLimit) {
  // Must be set before the first fetch, which copies it into its options.
  request_limit = 300ms;
  // Pieces come 200 ms apart, each gap shorter than the 300 ms limit, so a timer restarted by
  // every read would never fire. The ten pieces take about two seconds, and the test passes only
  // if the limit covers the whole request.
  server.on("GET", "/trickle", [](const Request&) {
    Reply r{.headers = {{"Content-Type", "text/html"}}, .piece_delay = 200ms, .chunked = true};
    r.pieces = {"<html><head><title>slow</title>", " ", " ", " ", " ", " ", " ", " ", " ", " "};
    return r;
  });
  // Here the headers themselves are held back, which gives a different error from a body that
  // stops midway.
  server.on("GET", "/silent", [](const Request&) { return Reply{.body = "late", .head_delay = 3s}; });
  auto start = std::chrono::steady_clock::now();
  auto trickle = fetch(link("page.test", "/trickle"), true);
  ASSERT_FALSE(trickle.has_value());
  EXPECT_TRUE(trickle.error().text().starts_with("download interrupted: ")) << trickle.error().text();
  auto silent = fetch(link("page.test", "/silent"), true);
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(silent.error().text().starts_with("the site did not respond: ")) << silent.error().text();
  // Two limits of 300 ms should take well under a second; reaching three would mean a fetch had
  // waited for the silent answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(PreviewSniff, FirstBytesNameTheFormat) {
  struct Case {
    std::string bytes;
    std::optional<std::string> mime;
  };
  // Pairs the shortest accepted prefixes with ones that are a byte short. The RIFF strings need an
  // explicit length of 12 because they contain zero bytes, at which a plain literal would end.
  // RIFF alone is not enough: bytes 8 to 11 must read WEBP, since WAVE uses the same container.
  const Case cases[] = {
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"\xFF\xD8", std::nullopt},
      {"GIF89a", "image/gif"},
      {"GIF8", "image/gif"},
      {"\x89PNG\r\n", "image/png"},
      {"\x89PN", std::nullopt},
      {std::string("RIFF\x10\0\0\0WEBP", 12), "image/webp"},
      {std::string("RIFF\x10\0\0\0WAVE", 12), std::nullopt},
      {"RIFF", std::nullopt},
      {"", std::nullopt},
  };
  // Prints the length on failure, as the bytes themselves may not be printable.
  for (const auto& c : cases) EXPECT_EQ(sniff_image_mime(as_bytes(c.bytes)), c.mime) << c.bytes.size();
}

}  // namespace preview_fetch_test
}  // namespace ravik::net
