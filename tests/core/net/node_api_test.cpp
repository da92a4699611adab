/*
 * Checks how requests to a node are built and how replies and failures come back. The first tests
 * cover the plain functions for addresses, path segments and queries. The fixture's tests mostly
 * script a LoopbackServer under /v1, build a NodeRequest and run it on the shared loop with
 * fetch_checked, send_unread or download. They then look at the returned Result, at
 * server.requests(), or at both. Through the error tests runs one distinction: a status failure is
 * found by wire::as_http_error, while time-outs, oversized replies and connection failures give
 * null there.
 */
#include "core/net/node_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/net/check_status.h"
#include "core/wire/node_errors.h"
#include "core/wire/transfer.h"
#include "i18n/i18n.h"
#include "net_test_support.h"
#include "testnode/loopback_server.h"

namespace ravik::net {
namespace node_api_test {

using namespace std::chrono_literals;
using testing::run_net;
using testnode::LoopbackServer;
using testnode::Reply;
using testnode::Request;

using testing::text_of;

// A download read to its end (or passed through check_status first): a stream itself cannot
// leave the loop, so the tests look at the reply whole.
asio::awaitable<Result<HttpResponse>> download(NodeRequest request, DownloadLimits limits, bool check) {
  auto sending = send_download(std::move(request), limits);
  CO_TRY(auto stream, co_await std::move(sending));
  // With `check`, an error status ends the download here as a failure; without it the status is
  // just part of the returned head.
  if (check) {
    auto checking = check_status(std::move(stream));
    CO_TRY(auto ok, co_await std::move(checking));
    // The stream that comes back takes the place of the one moved away, so the code below is the
    // same with and without the check.
    stream = std::move(ok);
  }
  // The head has to be taken before the stream is moved into read_all.
  HttpResponse out = stream.head();
  auto reading = read_all(std::move(stream));
  CO_TRY(out.body, co_await std::move(reading));
  co_return out;
}

// GoogleTest builds a new fixture for each test, so every test has its own server and its record
// of requests starts empty. This is why the tests can check exact counts and positions in
// requests().
class NodeApiTest : public ::testing::Test {
 protected:
  // Several tests compare error texts in English. The language is set outside the fixture, so the
  // earlier one is kept and put back for the tests that follow.
  void SetUp() override {
    saved_ = std::string(i18n::current_language());
    i18n::set_language("en");
  }
  // This also runs after a fatal assertion has ended the test body early.
  void TearDown() override { i18n::set_language(saved_); }

  // A node client whose time limits a test can shorten.
  NodeApi api_with(std::chrono::milliseconds total) {
    // Starts from the real node options so that only the total limit differs from a normal client.
    auto o = node_client_options();
    o.total_timeout = total;
    auto client = HttpClient::create(o);
    EXPECT_TRUE(client.has_value());
    return node_api_base(server.url(), std::move(*client));
  }

  LoopbackServer server;
  std::string saved_;
};

TEST(NodeApiBase, TrimsTheAddressAndAddsTheVersionPath) {
  struct Case {
    std::string_view address;
    std::string_view base;
  };
  const Case cases[] = {
      {"  https://node.example//  ", "https://node.example/v1"},
      {"https://node.example", "https://node.example/v1"},
      {"\u00a0\u3000https://node.example/\u2003", "https://node.example/v1"},  // Unicode blanks
      {"https://node.example/sub/", "https://node.example/sub/v1"},
      {"///", "/v1"},
      {"", "/v1"},
      {"https://user:pw@node.example:8443/", "https://node.example:8443/v1"},
      {"https://a@b:pw@node.example", "https://node.example/v1"},
      {"https://node.example/path@x", "https://node.example/path@x/v1"},  // not in the authority
  };
  for (const auto& c : cases) EXPECT_EQ(api_base_of(c.address), c.base) << c.address;
  // node_api_base applies the same trimming when it builds a whole NodeApi.
  EXPECT_EQ(node_api_base("  http://127.0.0.1:9// ").base, "http://127.0.0.1:9/v1");
  // A leading blank does not hide the user information, and an at sign in the path does not count
  // as any.
  EXPECT_TRUE(has_userinfo(" https://user:pw@node.example"));
  EXPECT_TRUE(has_userinfo("http://user@node.example"));
  EXPECT_FALSE(has_userinfo("https://node.example/path@x"));
  EXPECT_FALSE(has_userinfo("node.example"));
}

TEST(NodeApiPaths, SegmentsCannotChangeThePath) {
  struct Case {
    std::string_view text;
    std::string_view segment;
  };
  // A text that is exactly "." or ".." gets its dots encoded, because URL handling would otherwise
  // resolve it as a step in the path; "a..b" is an ordinary name and stays. Other text is encoded
  // byte by byte, so a two-byte UTF-8 letter becomes two escapes.
  const Case cases[] = {
      {"0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50", "0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"alice.b-c_d", "alice.b-c_d"},
      {"a/b", "a%2Fb"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a..b", "a..b"},
      {"x?y#z", "x%3Fy%23z"},
      {"50%", "50%25"},
      {"a b", "a%20b"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(path_segment(c.text), c.segment) << c.text;

  EXPECT_EQ(fill_path("/conversations/{}/messages", {"0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50"}),
            "/conversations/0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50/messages");
  // Each pair of braces takes the next argument, encoded as one segment. With its slashes turned
  // into %2F, "../../admin" stays inside its place in the path, and its dots can remain.
  EXPECT_EQ(fill_path("/servers/{}/emoji/{}", {"s", "../../admin"}), "/servers/s/emoji/..%2F..%2Fadmin");
  // A placeholder without an argument stays in the path as it is.
  EXPECT_EQ(fill_path("/users/{}/devices", {}), "/users/{}/devices");
}

TEST(NodeApiPaths, QueryPairsAreFormEncoded) {
  EXPECT_EQ(with_query("/messages", {{"since", "42"}}), "/messages?since=42");
  // In a query a space becomes a plus sign, so a real plus has to be sent as %2B. Paths differ:
  // there a space is %20.
  EXPECT_EQ(with_query("/identity/exists", {{"username", "a b&c=d+e"}}),
            "/identity/exists?username=a+b%26c%3Dd%2Be");
  // A path that already has a query is continued with an ampersand; the next case shows that no
  // pairs add no question mark.
  EXPECT_EQ(with_query("/members/x?ban=true", {{"ban_duration_secs", "60"}}),
            "/members/x?ban=true&ban_duration_secs=60");
  EXPECT_EQ(with_query("/p", {}), "/p");
}

TEST_F(NodeApiTest, EveryRequestCarriesTheVersionAndAcceptButNoUserAgent) {
  server.on("GET", "/v1/servers", [](const Request&) { return Reply{.body = "[]"}; });
  server.on("GET", "/v1/info", [](const Request&) { return Reply{.body = "{}"}; });
  // The extra slash is trimmed, so the server sees "/v1/servers" without a doubled slash.
  auto api = node_api_base(server.url() + "/");
  NodeRequest authed(api, "GET", "/servers");
  authed.bearer("tok-123");
  ASSERT_TRUE(run_net(fetch_checked(authed)).has_value());
  NodeRequest open_request(api, "GET", "/info");  // a public endpoint: no token step
  ASSERT_TRUE(run_net(fetch_checked(open_request)).has_value());

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    // The version is written out here, so this line has to follow whenever the version that the
    // client sends changes.
    EXPECT_EQ(r.header("x-ravik-version"), "1.4.2") << r.raw_head;
    EXPECT_EQ(r.header("accept"), "*/*") << r.raw_head;
    EXPECT_FALSE(r.header("user-agent").has_value()) << r.raw_head;
  }
  EXPECT_EQ(seen[0].path, "/v1/servers");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-123");
  EXPECT_FALSE(seen[1].header("authorization").has_value());
  // bearer() was the last step that added a header, so back() is the Authorization header, which
  // must be marked as sensitive.
  EXPECT_TRUE(authed.request().headers.back().sensitive);
}

TEST_F(NodeApiTest, JsonBodiesGoOutInKeyOrderAndRawBodiesWithoutType) {
  server.on("POST", "/v1/json", [](const Request&) { return Reply{.status = 204}; });
  server.on("PUT", "/v1/raw", [](const Request&) { return Reply{.status = 204}; });
  auto api = node_api_base(server.url());
  // nlohmann::json keeps object keys sorted by default, so the order of these assignments does not
  // matter: the body starts with "Zeta", then "epoch", then "group_info".
  nlohmann::json body;
  body["group_info"] = "AA==";
  body["epoch"] = 3;
  body["Zeta"] = nullptr;  // an option left out is null, and capitals sort before small letters
  NodeRequest json_request(api, "POST", "/json");
  json_request.bearer("t").json(body);
  ASSERT_TRUE(run_net(send_unread(json_request)).has_value());
  NodeRequest raw_request(api, "PUT", "/raw");
  // A zero byte and a byte that is not valid UTF-8 show that the body is sent as bytes and not
  // treated as text.
  raw_request.bearer("t").raw(Bytes{0x00, 0xFF, 0x10});
  ASSERT_TRUE(run_net(send_unread(raw_request)).has_value());

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"Zeta":null,"epoch":3,"group_info":"AA=="})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // The length 3 is needed: without it the string would end at the leading zero byte and be empty.
  EXPECT_EQ(seen[1].body, std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(seen[1].header("content-type").has_value()) << seen[1].raw_head;
}

// Covers the methods that often carry a body as well as those that do not; a missing body must not
// lead to a content type for any of them.
TEST_F(NodeApiTest, RequestsWithoutABodySendNoContentType) {
  for (const char* m : {"POST", "DELETE", "GET", "PUT", "PATCH"}) {
    server.on(m, "/v1/bare", [](const Request&) { return Reply{.status = 204}; });
  }
  auto api = node_api_base(server.url());
  for (const char* m : {"POST", "DELETE", "GET", "PUT", "PATCH"}) {
    NodeRequest bare(api, m, "/bare");
    bare.bearer("t");
    ASSERT_TRUE(run_net(send_unread(bare)).has_value()) << m;
  }
  for (const auto& r : server.requests()) {
    EXPECT_FALSE(r.header("content-type").has_value()) << r.raw_head;
    EXPECT_TRUE(r.body.empty()) << r.method;
  }
}

TEST_F(NodeApiTest, UploadsTakeTheTransferTimeoutOthersTheClients) {
  EXPECT_EQ(node_client_options().total_timeout, 30s);
  EXPECT_EQ(node_client_options().connect_timeout, 10s);
  auto api = node_api_base(server.url());
  NodeRequest upload(api, "PUT", "/blob");
  // upload() works out the request's own limit from the byte count: 320,000 bytes give 40 s. The
  // two checks below pin the number and tie it to wire::transfer_timeout, so a change to that
  // formula shows up here.
  upload.raw(Bytes(320'000)).upload(320'000);
  EXPECT_EQ(upload.request().total_timeout, std::chrono::milliseconds(40'000));
  EXPECT_EQ(upload.request().total_timeout, wire::transfer_timeout(320'000));
  NodeRequest plain(api, "GET", "/servers");
  // No value means that the client's total limit applies.
  EXPECT_FALSE(plain.request().total_timeout.has_value());

  // Live: a reply 400 ms late misses a client limit of 150 ms, but an upload's own limit
  // (at least 30 s) replaces the client's.
  server.on("PUT", "/v1/slow", [](const Request&) { return Reply{.status = 204, .head_delay = 400ms}; });
  auto short_api = api_with(150ms);
  NodeRequest ordinary(short_api, "PUT", "/slow");
  ordinary.raw(to_bytes("abc"));
  auto late = run_net(send_unread(ordinary));
  ASSERT_FALSE(late.has_value());
  ASSERT_TRUE(late.error().is<TransportError>()) << late.error().chain_text();
  EXPECT_TRUE(late.error().find<TransportError>()->timed_out);
  // No status arrived before the limit, so there is no HTTP error to find.
  EXPECT_EQ(wire::as_http_error(late.error()), nullptr);

  NodeRequest uploading(short_api, "PUT", "/slow");
  // Even 3 bytes get a limit far above the 400 ms delay, so the same client and path that just
  // failed now succeed.
  uploading.raw(to_bytes("abc")).upload(3);
  auto done = run_net(send_unread(uploading));
  EXPECT_TRUE(done.has_value()) << done.error().chain_text();
}

TEST_F(NodeApiTest, DownloadHeadMustComeInTimeThenTheBodyMayTakeLonger) {
  server.on("GET", "/v1/late-head", [](const Request&) { return Reply{.body = "x", .head_delay = 2s}; });
  // About 800 ms in all, the head at once.
  server.on("GET", "/v1/slow-body", [](const Request&) {
    // Five pieces have four pauses of 200 ms between them.
    return Reply{.pieces = {"ab", "cd", "ef", "gh", "ij"}, .piece_delay = 200ms, .chunked = true};
  });
  // The client's own limit is shorter than the body takes: a download replaces it.
  auto api = api_with(200ms);
  // The 2 s head misses the 400 ms limit, while the 800 ms body fits well within 5 s.
  const DownloadLimits limits{.total = 5s, .head = 400ms};

  auto start = std::chrono::steady_clock::now();
  auto late = run_net(download(NodeRequest(api, "GET", "/late-head"), limits, false));
  // Ending before the 2 s delay is over shows that the head limit stopped the wait, not the
  // arrival of the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "the server did not respond in time — check your connection");
  // The message stands alone, with no client error beneath it, unlike the total time-out further
  // down.
  EXPECT_EQ(late.error().cause(), nullptr);
  EXPECT_EQ(wire::as_http_error(late.error()), nullptr);

  // The same delay fails an ordinary request through its total limit, with the client's error.
  auto ordinary = run_net(fetch_checked(NodeRequest(api, "GET", "/late-head")));
  // Here the client's own 200 ms limit applies, since an ordinary request does not replace it.
  ASSERT_FALSE(ordinary.has_value());
  EXPECT_TRUE(ordinary.error().is<TransportError>()) << ordinary.error().chain_text();

  auto slow = run_net(download(NodeRequest(api, "GET", "/slow-body"), limits, false));
  ASSERT_TRUE(slow.has_value()) << slow.error().chain_text();
  EXPECT_EQ(text_of(slow->body), "abcdefghij");

  // A whole exchange longer than the total limit fails with the client's time-out (the head
  // came in time, else the error would be the message above).
  const DownloadLimits tight{.total = 450ms, .head = 400ms};
  // 450 ms runs out among the later pieces: the head is in at once, but the last piece comes only
  // after about 800 ms.
  auto cut = run_net(download(NodeRequest(api, "GET", "/slow-body"), tight, false));
  ASSERT_FALSE(cut.has_value());
  ASSERT_TRUE(cut.error().is<TransportError>()) << cut.error().chain_text();
  EXPECT_TRUE(cut.error().find<TransportError>()->timed_out);
}

// The same 404 is fetched twice: unchecked it is a successful Result with that status, checked it
// is a failure that carries the status and the body.
TEST_F(NodeApiTest, DownloadLeavesTheStatusToTheCaller) {
  server.on("GET", "/v1/gone", [](const Request&) { return Reply{.status = 404, .body = R"({"code":"x"})"}; });
  auto api = node_api_base(server.url());
  auto reply = run_net(download(NodeRequest(api, "GET", "/gone"), {}, false));
  ASSERT_TRUE(reply.has_value()) << reply.error().chain_text();
  EXPECT_EQ(reply->status, 404);
  auto checked = run_net(download(NodeRequest(api, "GET", "/gone"), {}, true));
  ASSERT_FALSE(checked.has_value());
  const auto* http = wire::as_http_error(checked.error());
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->status, 404);
  EXPECT_EQ(http->body, R"({"code":"x"})");
}

TEST_F(NodeApiTest, RepliesAreBoundedByTheirLimit) {
  const std::string piece(64 * 1024, 'x');
  // An endless body in chunks without a length; one that declares too much; one that fits.
  server.on("GET", "/v1/endless", [piece](const Request&) {
    // 64 pieces of 64 KiB make 4 MiB, far above the limit of three pieces set for this path below.
    return Reply{.pieces = std::vector<std::string>(64, piece), .chunked = true};
  });
  server.on("GET", "/v1/declared", [](const Request&) {
    // Declares one byte more than the default limit and sends no body, so only the declared length
    // can cause the refusal.
    return Reply{.headers = {{"Content-Length", std::to_string(kNodeReplyLimit + 1)}}, .close = true};
  });
  server.on("GET", "/v1/fits", [piece](const Request&) { return Reply{.body = piece}; });
  auto api = node_api_base(server.url());
  // An ASSERT in here leaves only this lambda, so the test goes on with its next case after a
  // failure.
  auto refused_at = [&](const Result<HttpResponse>& r, std::size_t limit) {
    ASSERT_FALSE(r.has_value());
    const auto* big = r.error().find<BodyTooLarge>();
    ASSERT_NE(big, nullptr) << r.error().chain_text();
    EXPECT_EQ(big->limit, limit);
    EXPECT_EQ(r.error().text(), "the node's reply is larger than " + std::to_string(limit) + " bytes and was not read");
    EXPECT_EQ(wire::as_http_error(r.error()), nullptr);
  };

  NodeRequest endless(api, "GET", "/endless");
  // The limit is 3 * 65,536 = 196,608 bytes, so the fourth piece goes over it. No length is
  // declared, so this shows only while reading.
  endless.reply_limit(piece.size() * 3);
  refused_at(run_net(fetch_checked(endless)), piece.size() * 3);
  // Every call has the default limit, downloads among them; a declared length over it is refused
  // before any of the body is read.
  refused_at(run_net(fetch_checked(NodeRequest(api, "GET", "/declared"))), kNodeReplyLimit);
  refused_at(run_net(download(NodeRequest(api, "GET", "/declared"), {}, true)), kNodeReplyLimit);

  NodeRequest exact(api, "GET", "/fits");
  // The limit is inclusive: a body of exactly 65,536 bytes passes a limit of 65,536.
  exact.reply_limit(piece.size());
  auto fits = run_net(fetch_checked(exact));
  ASSERT_TRUE(fits.has_value()) << fits.error().chain_text();
  EXPECT_EQ(fits->body.size(), piece.size());
}

TEST_F(NodeApiTest, OnlyAPrefixOfAnErrorBodyIsKept) {
  const std::string code = R"({"code":"not_owner"})";
  // The JSON object comes first and only blanks follow, so cutting the body to kErrorBodyPrefix
  // bytes still leaves valid JSON.
  const std::string huge = code + std::string(4 * kErrorBodyPrefix, ' ');
  server.on("GET", "/v1/huge", [huge](const Request&) { return Reply{.status = 403, .body = huge}; });
  server.on("GET", "/v1/endless", [](const Request&) {
    // 1000 pieces of 64 KiB are about 62 MiB, while only the prefix may end up in the error.
    return Reply{.status = 500, .pieces = std::vector<std::string>(1000, std::string(64 * 1024, 'e')), .chunked = true};
  });
  auto api = node_api_base(server.url());
  auto r = run_net(fetch_checked(NodeRequest(api, "GET", "/huge")));
  ASSERT_FALSE(r.has_value());
  const auto* http = wire::as_http_error(r.error());
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->status, 403);
  EXPECT_EQ(http->body, huge.substr(0, kErrorBodyPrefix));
  // The node's object lies inside the kept part, so its code still gives the message.
  EXPECT_EQ(r.error().text(), "Only the server owner can do this");

  auto endless = run_net(fetch_checked(NodeRequest(api, "GET", "/endless")), 10s);
  ASSERT_FALSE(endless.has_value());
  const auto* cut = wire::as_http_error(endless.error());
  ASSERT_NE(cut, nullptr);
  // The kept body has exactly the prefix's length, although the reply came in chunks of another
  // size.
  EXPECT_EQ(cut->body, std::string(kErrorBodyPrefix, 'e'));
}

TEST_F(NodeApiTest, TransportFailuresCarryTheClientsErrorAndNoHttpError) {
  // Building the NodeApi accepts any text; the bad address becomes an error only when the request
  // is sent.
  auto api = node_api_base("not a url at all");
  auto r = run_net(fetch_checked(NodeRequest(api, "GET", "/info")));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<TransportError>());
  EXPECT_EQ(wire::as_http_error(r.error()), nullptr);
}

TEST_F(NodeApiTest, UnauthorizedIsReturnedNotRetried) {
  server.on("GET", "/v1/servers", [](const Request&) { return Reply{.status = 401, .body = "expired"}; });
  auto api = node_api_base(server.url());
  NodeRequest request(api, "GET", "/servers");
  request.bearer("old");
  auto r = run_net(fetch_checked(request));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(wire::is_http_status(r.error(), 401));
  // One recorded request shows that the 401 went straight back to the caller, with no second try.
  EXPECT_EQ(server.requests().size(), 1u);
}

// Follows the three path helpers through their outcomes. A GET gives decoded bytes, an empty
// optional for 404, or an error for another failing status, for bad base64 and for a body that is
// not JSON.
TEST_F(NodeApiTest, PathRequestsMoveImagesAsBase64) {
  server.on("GET", "/v1/users/u1/avatar", [](const Request&) { return Reply{.body = R"({"image_b64":"aGk="})"}; });
  server.on("GET", "/v1/users/none/avatar", [](const Request&) { return Reply{.status = 404, .body = "x"}; });
  server.on("GET", "/v1/users/hidden/avatar", [](const Request&) {
    return Reply{.status = 403, .body = R"({"code":"not_owner"})"};
  });
  // The asterisk is not in the base64 alphabet, so the JSON parses but the decoding fails.
  server.on("GET", "/v1/users/bad/avatar", [](const Request&) { return Reply{.body = R"({"image_b64":"a*=="})"}; });
  server.on("GET", "/v1/users/junk/avatar", [](const Request&) { return Reply{.body = "<html>"}; });
  server.on("PUT", "/v1/me/avatar", [](const Request&) { return Reply{.status = 204}; });
  server.on("DELETE", "/v1/me/avatar", [](const Request&) { return Reply{.status = 200, .body = "ignored"}; });
  auto api = node_api_base(server.url());

  auto got = run_net(api_get_path(api, "/users/u1/avatar", "tok"));
  ASSERT_TRUE(got.has_value()) << got.error().chain_text();
  ASSERT_TRUE(got->has_value());
  // The first star opens the Result and the second the optional inside it; "aGk=" decodes to the
  // two bytes of "hi".
  EXPECT_EQ(text_of(**got), "hi");

  auto none = run_net(api_get_path(api, "/users/none/avatar", "tok"));
  ASSERT_TRUE(none.has_value());
  // A missing image counts as a success without a value, so callers must check both layers.
  EXPECT_FALSE(none->has_value());

  auto hidden = run_net(api_get_path(api, "/users/hidden/avatar", "tok"));
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().text(), "Only the server owner can do this");
  EXPECT_TRUE(wire::is_http_status(hidden.error(), 403));

  auto bad = run_net(api_get_path(api, "/users/bad/avatar", "tok"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("not base64: ")) << bad.error().text();

  auto junk = run_net(api_get_path(api, "/users/junk/avatar", "tok"));
  ASSERT_FALSE(junk.has_value());
  // The status was 200 and only the body was unusable, so this failure is no HTTP error.
  EXPECT_EQ(wire::as_http_error(junk.error()), nullptr);

  auto put = run_net(api_put_path(api, "/me/avatar", "tok", to_bytes("hi")));
  ASSERT_TRUE(put.has_value()) << put.error().chain_text();
  // The scripted reply to the DELETE has a body, which must not disturb the result.
  auto del = run_net(api_delete_path(api, "/me/avatar", "tok"));
  ASSERT_TRUE(del.has_value()) << del.error().chain_text();

  auto seen = server.requests();
  // Five GETs, one PUT and one DELETE. Each call finished before the next began, so the record is
  // in call order and positions 5 and 6 are the PUT and the DELETE.
  ASSERT_EQ(seen.size(), 7u);
  for (const auto& r : seen) EXPECT_EQ(r.header("authorization"), "Bearer tok") << r.path;
  EXPECT_EQ(seen[5].method, "PUT");
  // The PUT wraps the raw bytes in the same JSON form that the GET unwraps.
  EXPECT_EQ(seen[5].body, R"({"image_b64":"aGk="})");
  EXPECT_EQ(seen[5].header("content-type"), "application/json");
  EXPECT_EQ(seen[6].method, "DELETE");
  EXPECT_TRUE(seen[6].body.empty());
}

}  // namespace node_api_test
}  // namespace ravik::net
