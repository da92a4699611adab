/*
 * Checks how a node's HTTP reply becomes a success or an error that a person can read. One table
 * of rules is run twice, first on replies built in memory through check_status and then through
 * fetch_checked against a loopback server. Other tests cover the steps underneath: decoding the
 * body bytes to text, reading the error members from the JSON, and recognising an error by its
 * HttpError even when a message lies on top of it.
 */
#include "core/net/check_status.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/net/node_api.h"
#include "core/wire/node_errors.h"
#include "i18n/i18n.h"
#include "net_test_support.h"
#include "testnode/loopback_server.h"

namespace ravik::net {
namespace check_status_test {

using testing::run_net;
using testnode::LoopbackServer;
using testnode::Reply;
using testnode::Request;

// The expected messages are English literals and the interface language is shared by the whole
// process. The fixture therefore switches to English for each test and puts the earlier language
// back, so that tests run later are not affected.
class CheckStatusTest : public ::testing::Test {
 protected:
  // The old language is copied into a string before the switch, so the saved value cannot change
  // with the setting.
  void SetUp() override {
    saved_ = std::string(i18n::current_language());
    i18n::set_language("en");
  }
  // GoogleTest runs this even after a failed ASSERT in the test body, so the language is restored
  // then as well.
  void TearDown() override { i18n::set_language(saved_); }
  std::string saved_;
};

// Builds a reply without any network. Without content_type no header is added at all, which
// exercises the default decoding.
HttpResponse reply_of(int status, std::string body, std::optional<std::string> content_type = std::nullopt) {
  HttpResponse r;
  r.status = status;
  r.body = to_bytes(body);
  if (content_type) r.headers.push_back({"Content-Type", *content_type});
  return r;
}

struct Case {
  int status;
  std::string body;
  // The error's own text; empty means the bare HttpError, whose text is "core-http-error".
  std::string message;
};

// Earlier rules hide later ones: status 426, then slow_mode with any other status, then status
// 429, then the known codes. So 426 with slow_mode asks for an update, and 429 with not_owner
// speaks of too many attempts; only password_attempts changes the 429 text. The table is a static
// local, so the returned reference stays valid and both tests share one copy.
const std::vector<Case>& rule_cases() {
  // Waits are rounded up to whole minutes: 61 s gives 2 min and 60 s gives 1. The largest 64-bit
  // value, 18446744073709551615, must give 307445734561825861; adding 59 before dividing would
  // wrap around and end near zero. A retry_after that is negative, fractional or a string counts
  // as missing, which gives 1 min, or 1 s in slow mode. A missing or non-string min_version is
  // filled in as empty text, hence the two spaces in the expected message.
  static const std::vector<Case> cases = {
      // 426 takes everything first, whatever the body.
      {426, "please upgrade", "The app is outdated: this node needs version  or newer. Download the new one: "},
      {426, R"({"min_version":"1.5.0","install_url":"https://get.example/app"})",
       "The app is outdated: this node needs version 1.5.0 or newer. Download the new one: https://get.example/app"},
      {426, R"({"code":"slow_mode","retry_after":7,"min_version":2})",
       "The app is outdated: this node needs version  or newer. Download the new one: "},
      // Slow mode, any other status.
      {400, R"({"code":"slow_mode","retry_after":7})",
       "Slow mode is on in this channel — the next message can be sent in 7 s"},
      {429, R"({"code":"slow_mode"})", "Slow mode is on in this channel — the next message can be sent in 1 s"},
      // Rate limits: whole minutes, rounded up, at least one.
      {429, R"({"retry_after":61})", "Too many attempts from your address — wait 2 min and try again"},
      {429, R"({"retry_after":60})", "Too many attempts from your address — wait 1 min and try again"},
      {429, R"({"retry_after":0})", "Too many attempts from your address — wait 1 min and try again"},
      {429, R"({"retry_after":3600})", "Too many attempts from your address — wait 60 min and try again"},
      {429, R"({})", "Too many attempts from your address — wait 1 min and try again"},
      {429, R"({"retry_after":2.5})", "Too many attempts from your address — wait 1 min and try again"},
      {429, R"({"retry_after":-120})", "Too many attempts from your address — wait 1 min and try again"},
      {429, R"({"retry_after":"120"})", "Too many attempts from your address — wait 1 min and try again"},
      {429, R"({"retry_after":18446744073709551615})",
       "Too many attempts from your address — wait 307445734561825861 min and try again"},
      {429, "slow down", "Too many attempts from your address — wait 1 min and try again"},
      {429, R"({"code":"password_attempts","retry_after":120})",
       "Too many sign-in attempts for this account — wait 2 min and try again"},
      {429, R"({"code":"not_owner"})", "Too many attempts from your address — wait 1 min and try again"},
      // Known codes, whatever the status.
      {403, R"({"code":"registration_invite_required"})",
       "Registration on this node is by invite — ask the administrator for an invite link"},
      {400, R"({"code":"invite_invalid"})", "The invite is invalid: expired, already used or revoked"},
      {403, R"({"code":"registration_closed"})", "Registration of new accounts on this node is closed"},
      {409, R"({"code":"username_reserved"})",
       "This name was recently freed after an account was deleted and is not available yet — choose another one"},
      {409, R"({"code":"owns_servers"})", "First transfer your servers to another member or delete them"},
      {400, R"({"code":"owner_cannot_leave"})",
       "The owner can't leave — first transfer the server to another member or delete it"},
      {403, R"({"code":"not_owner"})", "Only the server owner can do this"},
      {400, R"({"code":"too_many_servers"})",
       "One person can't create more servers on this node — delete one you don't need or ask the administrator"},
      {401, R"({"code":"account_disabled"})", "This account has been disabled by the node administrator"},
      {400, R"({"code":"username_too_short"})", "The name is too short — at least 3 characters are needed"},
      {400, R"({"code":"username_double_separator"})", "A name can't have two of _ . - in a row"},
      {400, R"({"code":"username_forbidden"})", "This name is reserved — choose another one"},
      // Everything else is the bare HttpError.
      {409, R"({"code":"stale_epoch"})", ""},
      {409, R"({"code":"conflict"})", ""},
      {403, R"({"code":"Not_Owner"})", ""},
      {403, R"({"code":7})", ""},
      {404, R"(["not_owner"])", ""},
      {401, "", ""},
      {401, "token expired", ""},
      {500, "<html><body>Internal Server Error</body></html>", ""},
      {400, R"({"code":"no_key_packages"})", ""},
  };
  return cases;
}

// Checks the shape of the error as well as its text. With a message, the message is on top and the
// HttpError is its direct cause; without one, the HttpError is the error itself and has no cause.
// Status and body must be reachable in both shapes. An ASSERT here leaves only this helper, so the
// caller goes on with the next case.
void expect_rule(const Error& e, const Case& c) {
  const auto* http = wire::as_http_error(e);
  ASSERT_NE(http, nullptr) << c.status << " " << c.body;
  EXPECT_EQ(http->status, c.status);
  EXPECT_EQ(http->body, c.body);
  if (c.message.empty()) {
    EXPECT_EQ(e.text(), "the server rejected the request: " + std::to_string(c.status) + " " + c.body);
    EXPECT_EQ(e.cause(), nullptr) << c.body;
  } else {
    EXPECT_EQ(e.text(), c.message) << c.status << " " << c.body;
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->text(), "the server rejected the request: " + std::to_string(c.status) + " " + c.body);
  }
}

// Calls check_status directly, so a failure here points at the rules and not at the transport.
TEST_F(CheckStatusTest, EveryRuleGivesItsMessageOverTheHttpError) {
  for (const auto& c : rule_cases()) {
    auto r = check_status(reply_of(c.status, c.body));
    ASSERT_FALSE(r.has_value()) << c.status;
    expect_rule(r.error(), c);
  }
}

// Sends the same table over a real connection, so that the request path, the headers and the
// reading of the body are covered too. If only this test fails, the rules themselves are fine.
TEST_F(CheckStatusTest, TheSameRulesHoldForRepliesFromTheNode) {
  LoopbackServer server;
  const auto& cases = rule_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The handler runs after this loop step has ended, so it captures its own copy of the case.
    const Case c = cases[i];
    // The server listens under "/v1" while the request below asks for "/case/" and the index: the
    // base made by node_api_base has to supply the prefix. The index gives every case a path of
    // its own, and is printed if the case fails.
    server.on("GET", "/v1/case/" + std::to_string(i), [c](const Request&) {
      return Reply{.status = c.status, .headers = {{"Content-Type", "application/json"}}, .body = c.body};
    });
  }
  auto api = node_api_base(server.url());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = run_net(fetch_checked(NodeRequest(api, "GET", "/case/" + std::to_string(i))));
    ASSERT_FALSE(r.has_value()) << i;
    expect_rule(r.error(), cases[i]);
  }
}

// Callers decide what to do by status and code, not by the translated text, so the classifiers
// must look through the message to the HttpError below it. They also look at the code: a 409 with
// "conflict" is not a stale epoch.
TEST_F(CheckStatusTest, ClassifiersFindTheHttpErrorBelowAMessage) {
  auto stale = check_status(reply_of(409, R"({"code":"stale_epoch"})"));
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(wire::is_stale_epoch(stale.error()));
  auto other = check_status(reply_of(409, R"({"code":"conflict"})"));
  ASSERT_FALSE(other.has_value());
  EXPECT_FALSE(wire::is_stale_epoch(other.error()));
  EXPECT_TRUE(wire::is_http_status(other.error(), 409));
  // A disabled account still reads as an expired sign-in underneath its message.
  auto disabled = check_status(reply_of(401, R"({"code":"account_disabled"})"));
  ASSERT_FALSE(disabled.has_value());
  EXPECT_TRUE(wire::is_http_status(disabled.error(), 401));
  // The status 426 alone picks the message about an outdated app, yet the code in the body must
  // still be found underneath.
  auto outdated = check_status(reply_of(426, R"({"code":"account_key_changed"})"));
  ASSERT_FALSE(outdated.has_value());
  EXPECT_TRUE(wire::is_account_key_changed(outdated.error()));
}

// Everything from 200 to 299 passes, even if the body holds a known error code. 199 and 300 are
// the nearest values on either side that must fail, and a redirect status such as 304 is a failure
// as well.
TEST_F(CheckStatusTest, SuccessPassesWithoutLookingAtTheBody) {
  for (int status : {200, 201, 204, 299}) {
    auto r = check_status(reply_of(status, status == 204 ? "" : R"({"code":"not_owner"})"));
    ASSERT_TRUE(r.has_value()) << status;
    EXPECT_EQ(r->status, status);
  }
  for (int status : {199, 300, 304, 400, 599}) EXPECT_FALSE(check_status(reply_of(status, "")).has_value()) << status;
}

// A byte order mark wins over the declared charset and is removed from the text. Without a mark
// the charset decides, in any case and with or without quotes. With no charset or an unknown one
// the bytes are read as UTF-8, and what does not fit becomes U+FFFD.
TEST(ReplyText, DecodesByCharsetAndByteOrderMark) {
  struct Case {
    std::string bytes;
    std::optional<std::string> content_type;
    std::string text;
  };
  // The UTF-16 rows contain NUL bytes, so they are built with an explicit length; a plain literal
  // would end at the first one. In the pair row the bytes 3D D8 00 DE are the units D83D and DE00,
  // which together make one character, while DE00 alone has no partner and is replaced. In the
  // last row only the byte C3 is replaced, and the "(" after it is kept.
  const Case cases[] = {
      {"plain", std::nullopt, "plain"},
      {"\xEF\xBB\xBF{\"a\":1}", "application/json", "{\"a\":1}"},
      {std::string("\xFF\xFE{\0\"\0\xE9\0\"\0}\0", 12), "application/json; charset=utf-8", "{\"\xC3\xA9\"}"},
      {std::string("\xFE\xFF\0o\0k", 6), std::nullopt, "ok"},
      {std::string("o\0k\0", 4), "text/plain; charset=UTF-16LE", "ok"},
      {std::string("\0o\0k", 4), "text/plain;charset=\"utf-16be\"", "ok"},
      {std::string("\x3D\xD8\x00\xDE", 4), "text/plain; charset=utf-16le", "\xF0\x9F\x98\x80"},  // a pair
      {std::string("\x00\xDE", 2), "text/plain; charset=utf-16le", "\xEF\xBF\xBD"},            // lone
      {std::string("o\0k", 3), "text/plain; charset=utf-16le", "o\xEF\xBF\xBD"},                // cut unit
      {"caf\xE9", "text/plain; charset=iso-8859-1", "caf\xC3\xA9"},
      {"\x80", "text/plain; charset=latin1", "\xE2\x82\xAC"},  // read as windows-1252
      {"\xCF\xF0\xE8", "text/plain; charset=windows-1251", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"ok \xFF\xFE!", "text/plain; charset=no-such-charset", "ok \xEF\xBF\xBD\xEF\xBF\xBD!"},
      {"bad \xC3(", "application/json", "bad \xEF\xBF\xBD("},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_text(as_bytes(c.bytes), c.content_type), c.text) << c.content_type.value_or("-");
  }
}

// The rules have to read the decoded text, or the code in a UTF-16 body would not be found. The
// HttpError keeps that decoded text too, not the raw bytes.
TEST_F(CheckStatusTest, BodyTextIsDecodedBeforeItIsKept) {
  std::string utf16 = "\xFF\xFE";
  // Each ASCII character becomes its own byte and a zero byte, which is UTF-16 in little-endian
  // order to match the mark FF FE. The braces matter: they make a string of these two characters,
  // while parentheses would make one of c NUL characters.
  for (char c : std::string_view(R"({"code":"not_owner"})")) utf16 += std::string{c, '\0'};
  auto r = check_status(reply_of(403, utf16, "application/json"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Only the server owner can do this");
  EXPECT_EQ(wire::as_http_error(r.error())->body, R"({"code":"not_owner"})");

  // A body that matches no rule is decoded as well, so the kept text is valid UTF-8 even for a
  // plain 500.
  auto bad = check_status(reply_of(500, "oops \xFF", std::nullopt));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(wire::as_http_error(bad.error())->body, "oops \xEF\xBF\xBD");
}

// Reading cannot fail: a text that is not a JSON object gives an empty result, and a member of the
// wrong type is treated as absent. 5.0 does not count as an integer. An unknown code such as "x"
// is still returned, since judging codes is left to the rules.
TEST(ErrorBody, ReadsOnlyMembersOfTheRightType) {
  struct Case {
    std::string_view text;
    NodeErrorBody want;
  };
  const Case cases[] = {
      {R"({"code":"x","retry_after":5,"min_version":"1.0","install_url":"u","other":1})", {"x", 5, "1.0", "u"}},
      {R"({"code":1,"retry_after":-1,"min_version":null,"install_url":[]})", {}},
      {R"({"retry_after":5.0})", {}},
      {R"("code")", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error_body(c.text), c.want) << c.text;
}

// The failing reply arrives in chunks, so its body has to be put together before the code can be
// read. The successful one must still hand its body to the caller.
TEST_F(CheckStatusTest, AStreamedReplyIsReadOnlyWhenItFails) {
  LoopbackServer server;
  server.on("GET", "/v1/fail", [](const Request&) {
    // The cut falls inside the object, so neither piece is valid JSON alone.
    return Reply{.status = 409, .pieces = {R"({"code":)", R"("stale_epoch"})"}, .chunked = true};
  });
  server.on("GET", "/v1/ok", [](const Request&) { return Reply{.body = "payload"}; });
  auto api = node_api_base(server.url());
  auto failed = run_net(fetch_checked(NodeRequest(api, "GET", "/fail")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(wire::is_stale_epoch(failed.error()));
  EXPECT_EQ(wire::as_http_error(failed.error())->body, R"({"code":"stale_epoch"})");

  auto ok = run_net(fetch_checked(NodeRequest(api, "GET", "/ok")));
  ASSERT_TRUE(ok.has_value()) << ok.error().chain_text();
  EXPECT_EQ(as_text(ok->body), "payload");
}

}  // namespace check_status_test
}  // namespace ravik::net
