/*
 * Checks how a failed request is understood and put into words. A node's refusal is an HttpError
 * that stays findable under any contexts laid over it, and the classifiers look for that payload
 * to judge status and body; a failure without a reply has none and matches no classifier. Other
 * tests cover the wording shown to users, the retry factor, the version comparison and the links
 * built from the API address. Tests that compare English wording set the language first, because
 * that setting is shared between them.
 */
#include "core/wire/node_errors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "i18n/i18n.h"

namespace ravik::wire {
namespace node_errors_test {

// A node refusal as the node client hands it on: the HttpError with a message of ours on top.
Error refusal(std::uint16_t status, std::string body) {
  // With the context on top, text() gives only this message, while the status and body can still
  // be found beneath it.
  return http_error(HttpError{status, std::move(body)}).context("could not post the commit");
}

// No reply at all: what a time-out or a refused connection looks like.
Error network_failure() { return Error("operation timed out").context("error sending request"); }

TEST(HttpError, TextAndPayloadThroughContexts) {
  ASSERT_TRUE(i18n::set_language("en"));
  const Error e = http_error(HttpError{404, R"({"error":"not_found"})"});
  EXPECT_EQ(e.text(), R"(the server rejected the request: 404 {"error":"not_found"})");
  // Two layers, so that a search which looks only one level down would fail.
  const Error wrapped = e.context("outer").context("outermost");
  const HttpError* found = as_http_error(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, (HttpError{404, R"({"error":"not_found"})"}));
  // An error without a node reply gives a null pointer, so callers must check before reading the
  // status.
  EXPECT_EQ(as_http_error(network_failure()), nullptr);
  EXPECT_EQ(as_http_error(Error("plain")), nullptr);
}

TEST(NodeErrors, ErrorClassifiers) {
  struct Case {
    std::optional<std::uint16_t> status;  // none: no reply
    std::string body;
    bool stale_epoch;
    bool account_key_changed;
    bool permanent_blob;
  };
  // stale_epoch counts only with status 409, while account_key_changed counts with both 401 and
  // 403. A blob error is permanent from 400 to 499, with 399 and 500 just outside, except for 401
  // and for any body naming blob_part_order. No reply at all is never permanent.
  const Case cases[] = {
      {409, R"({"error":"stale_epoch"})", true, false, true},
      {409, R"({"error":"conflict"})", false, false, true},
      {400, R"({"error":"stale_epoch"})", false, false, true},
      {500, "stale_epoch", false, false, false},
      {403, R"({"error":"account_key_changed"})", false, true, true},
      {401, R"({"error":"account_key_changed"})", false, true, false},
      {400, R"({"error":"bad_request"})", false, false, true},
      {403, "forbidden", false, false, true},
      {404, "", false, false, true},
      {413, "payload too large", false, false, true},
      {499, "", false, false, true},
      {401, "unauthorized", false, false, false},
      {500, "internal", false, false, false},
      {503, "", false, false, false},
      {399, "", false, false, false},
      {409, R"({"error":"blob_part_order"})", false, false, false},
      {400, "blob_part_order", false, false, false},
      {std::nullopt, "", false, false, false},
  };
  for (const auto& c : cases) {
    const Error e = c.status ? refusal(*c.status, c.body) : network_failure();
    // The 0 is only a label for the case without a reply; it is not passed to the classifiers.
    const std::string what = std::to_string(c.status.value_or(0)) + " " + c.body;
    EXPECT_EQ(is_stale_epoch(e), c.stale_epoch) << what;
    EXPECT_EQ(is_account_key_changed(e), c.account_key_changed) << what;
    EXPECT_EQ(is_permanent_blob_error(e), c.permanent_blob) << what;
  }
}

TEST(NodeErrors, ReplyClassifiers) {
  struct Case {
    HttpError reply;
    bool device_gone;
    bool username_taken;
  };
  // For a lost device the body alone decides, so even a 500 with plain text counts, but
  // device_unknown does not. A taken username also needs status 400: the same body with 409 is not
  // recognised.
  const Case cases[] = {
      {{403, R"({"error":"device_revoked"})"}, true, false},
      {{409, R"({"error":"device_conflict"})"}, true, false},
      {{500, "device_revoked"}, true, false},
      {{403, R"({"error":"device_unknown"})"}, false, false},
      {{400, R"({"error":"username_taken"})"}, false, true},
      {{409, R"({"error":"username_taken"})"}, false, false},
      {{400, R"({"error":"username_invalid"})"}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_device_gone(c.reply), c.device_gone) << c.reply.body;
    EXPECT_EQ(is_username_taken(c.reply), c.username_taken) << c.reply.body;
  }
}

TEST(NodeErrors, HttpStatus) {
  // The refusal carries a context, so this also shows that the status is found beneath it.
  EXPECT_TRUE(is_http_status(refusal(404, "gone"), 404));
  EXPECT_FALSE(is_http_status(refusal(410, "gone"), 404));
  EXPECT_FALSE(is_http_status(network_failure(), 404));
}

TEST(NodeErrors, NoKeyPackagesHint) {
  ASSERT_TRUE(i18n::set_language("en"));
  const std::string hint =
      "alice has run out of one-time keys for new conversations — ask them to open Ravik (keys are "
      "refilled on sign-in) or press “Refresh keys for new conversations”, then try again";
  // Three unlike statuses give the same hint, so the code in the body decides and not the status.
  for (std::uint16_t status : {404, 409, 500}) {
    const Error e =
        no_key_packages_hint(refusal(status, R"({"error":"no_key_packages"})"), "alice");
    EXPECT_EQ(e.text(), hint) << status;
    EXPECT_EQ(as_http_error(e), nullptr) << status;  // the raw reply is dropped
    EXPECT_EQ(error_text(e), hint) << status;
  }
  // Anything else comes back unchanged.
  const Error other = no_key_packages_hint(refusal(404, R"({"error":"not_found"})"), "alice");
  // Both the payload and the context on top are still there, which shows that the error was passed
  // through and not rebuilt.
  ASSERT_NE(as_http_error(other), nullptr);
  EXPECT_EQ(other.text(), "could not post the commit");
  const Error timeout = no_key_packages_hint(network_failure(), "alice");
  // chain_text puts the outermost message first and joins the causes with a colon.
  EXPECT_EQ(timeout.chain_text(), "error sending request: operation timed out");
}

TEST(NodeErrors, ErrorText) {
  ASSERT_TRUE(i18n::set_language("en"));
  struct Case {
    Error error;
    std::string_view shown;
  };
  // What lies below the top message decides. Over a node refusal only the top message is shown;
  // without one the whole chain is joined. A bare refusal has nothing on top, so its own text with
  // status and body appears.
  const Case cases[] = {
      {Error("the file is already being downloaded"), "the file is already being downloaded"},
      // Our message on top of a node refusal hides the raw reply.
      {http_error(HttpError{403, "nope"}).context("Only the server owner can do this"),
       "Only the server owner can do this"},
      {http_error(HttpError{403, "nope"}), "the server rejected the request: 403 nope"},
      // Foreign faults keep their detail.
      {Error("missing field `id` at line 1 column 2").context("error decoding response body"),
       "error decoding response body: missing field `id` at line 1 column 2"},
      {network_failure(), "error sending request: operation timed out"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.error), c.shown) << c.shown;
}

TEST(NodeErrors, RetryBackoffFactor) {
  struct Case {
    std::uint32_t attempt;
    std::uint64_t factor;
  };
  // The factor is 2 to the power of attempt, held at 16: attempt 3 gives 8, attempt 4 gives 16 and
  // attempt 5 stays there. UINT32_MAX checks that a huge count is capped before it could be used
  // as a shift, which C++ leaves undefined at or beyond the type's width.
  const Case cases[] = {{0, 1},  {1, 2},  {2, 4},  {3, 8},
                        {4, 16}, {5, 16}, {9, 16}, {UINT32_MAX, 16}};
  for (const auto& c : cases) EXPECT_EQ(retry_backoff_factor(c.attempt), c.factor) << c.attempt;
}

TEST(NodeErrors, CompareClientVersion) {
  struct Case {
    std::string_view offered;
    bool newer;
  };
  // The answer turns true just above 1.4.2, so these rows hold only while the client's own version
  // lies from 1.4.2 up to, but not including, 1.4.3. Parts are weighed from the left, so 1.3.99 is
  // older despite its 99. Short forms such as 2 work, and text that is not a plain version never
  // counts as newer.
  const Case cases[] = {
      {"1.4.2", false}, {"1.4.1", false}, {"0.9.9", false}, {"1.3.99", false},
      {"1.4.3", true},  {"1.5.0", true},  {"2.0.0", true},  {"1.5", true},
      {"2", true},      {"", false},      {"latest", false}, {"v2.0.0", false},
  };
  for (const auto& c : cases) {
    NodeInfo node;
    node.server_name = "node.example";
    node.version = std::string(c.offered);
    EXPECT_EQ(compare_client_version(node), c.newer) << c.offered;
  }
}

TEST(NodeLinks, NodeBaseUrl) {
  struct Case {
    std::string_view api_base;
    std::string_view node;
  };
  // Every /v1 at the very end is removed, so a doubled one goes completely. A closing slash
  // prevents the match, /v2 is left alone, and the path before it stays: /api/v1 becomes /api. An
  // address that is nothing but /v1 becomes empty.
  const Case cases[] = {
      {"https://node.example/v1", "https://node.example"},
      {"https://node.example/v1/v1", "https://node.example"},
      {"https://node.example/v2", "https://node.example/v2"},
      {"https://node.example/v1/", "https://node.example/v1/"},
      {"https://node.example", "https://node.example"},
      {"http://127.0.0.1:8080/api/v1", "http://127.0.0.1:8080/api"},
      {"/v1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(node_base_url(c.api_base), c.node) << c.api_base;
}

TEST(NodeLinks, AppLinkOnTheNodeAddress) {
  // One target is used with two API addresses, and both must give the same link, since the version
  // suffix is removed before the path is added.
  const common::LinkTarget invite = common::link_target::Invite{"abc123"};
  EXPECT_EQ(app_link("https://node.example/v1", invite), "https://node.example/invite/abc123");
  EXPECT_EQ(app_link("https://node.example/v1/v1", invite), "https://node.example/invite/abc123");
  EXPECT_EQ(app_link("http://127.0.0.1:8080/v1", common::link_target::User{"bob", std::nullopt}),
            "http://127.0.0.1:8080/u/bob");
  struct Case {
    std::string_view pasted;
    std::string_view host;
  };
  // The host comes back in lower case with its port kept and its path dropped. The scheme may be
  // in capitals or be the app's own, and a bare host name without any scheme passes as it is.
  const Case cases[] = {
      {"https://Node.Example/invite/abc", "node.example"},
      {"HTTP://node.example:8443/u/bob", "node.example:8443"},
      {"ravik://Other.Node/c/123", "other.node"},
      {"node.example", "node.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_link_text(c.pasted), c.host) << c.pasted;
}

TEST(NodeLinks, Messages) {
  // The texts below are the English ones, so the test stops at once if that language cannot be
  // set.
  ASSERT_TRUE(i18n::set_language("en"));
  EXPECT_EQ(not_a_link_error(),
            "This does not look like a Ravik link, id or name — check that you copied it in full");
  EXPECT_EQ(
      other_node_link_error(),
      "This is a link to another node — you can sign in there with a separate account (signing "
      "in to several nodes at once will come later)");
  EXPECT_EQ(invite_while_logged_in_error(),
            "This is an invite to register on the node — open it before signing in, on the account "
            "creation screen");
}

}  // namespace node_errors_test
}  // namespace ravik::wire
