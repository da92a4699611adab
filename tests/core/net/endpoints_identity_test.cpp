/*
 * Runs the identity and account endpoint functions against a loopback test server and checks both
 * sides of the exchange: the request sent and the value or error made from the reply. Most calls
 * sit in EndpointCase tables, where a row pairs the expected method, path and body with a canned
 * reply and a lambda that makes the call and judges its result; run_cases works through the rows.
 * The do-not-disturb read and the password identity tests register their own handlers on the
 * fixture's server and then inspect the requests it recorded, because they need several replies
 * for one route or an answer computed from the request.
 */
#include "core/net/endpoints_identity.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/wire/b64.h"
#include "core/wire/node_errors.h"
#include "endpoint_cases.h"

namespace ravik::net {
namespace endpoints_identity_test {

using ep_test::BodyKind;
using ep_test::EndpointCase;
using ep_test::http_status_of;
using ep_test::kToken;
using ep_test::run_net;
using ep_test::uuid;
using testnode::Reply;

constexpr std::string_view kUser = "0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50";
// Kept in lower case, the form expected in request bodies. The challenge reply below spells the
// same id in upper case, so it has to be compared as a parsed uuid and not as text.
constexpr std::string_view kChallenge = "5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d";
constexpr std::string_view kDevice = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

class IdentityEndpoints : public ep_test::EndpointTest {};

// The trailing false on the rows here is what sets them apart from the account rows further down,
// which leave that field at its default and are expected to carry the token.
TEST_F(IdentityEndpoints, PublicRequestsCarryNoTokenAndReadTheirReplies) {
  // One signature value feeds both the expected body, through sig_b64, and the calls, so the two
  // cannot drift apart. The lambdas capture it by copy.
  const Bytes sig(64, 0x07);
  const std::string sig_b64 = wire::to_b64(sig);
  std::vector<EndpointCase> cases = {
      {"pubkey found", "GET", "/identity/pubkey?username=alice", BodyKind::kNone, "",
       Reply{.body = R"({"identity_pubkey":"AAEC","extra":1})"},
       [](const NodeApi& a) {
         // "AAEC" is base64 for the bytes 0, 1, 2. The unknown member "extra" must not make the
         // read fail.
         auto r = run_net(api_get_identity_pubkey(a, "alice"));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         EXPECT_EQ(*r, (std::optional<Bytes>(Bytes{0, 1, 2})));  // any length is handed back
       },
       false},
      {"pubkey of an unknown user is absent", "GET", "/identity/pubkey?username=nobody", BodyKind::kNone, "",
       Reply{.status = 404, .body = R"({"code":"not_found"})"},
       [](const NodeApi& a) {
         // The result has two levels: r tells whether the call worked, *r whether the user has a
         // key. A 404 is a successful answer of "no key", so the outer level holds a value and the
         // inner one is empty.
         auto r = run_net(api_get_identity_pubkey(a, "nobody"));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         EXPECT_FALSE(r->has_value());
       },
       false},
      {"pubkey server failure", "GET", "/identity/pubkey?username=bob", BodyKind::kNone, "",
       Reply{.status = 500, .body = "boom"},
       [](const NodeApi& a) {
         // A status other than 404 must not be taken for an absent key. The error keeps the
         // status, and the body "boom" need not be JSON.
         auto r = run_net(api_get_identity_pubkey(a, "bob"));
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(http_status_of(r.error()), 500);
       },
       false},
      {"pubkey not base64", "GET", "/identity/pubkey?username=carol", BodyKind::kNone, "",
       Reply{.body = R"({"identity_pubkey":"***"})"},
       [](const NodeApi& a) {
         // The JSON itself is well formed here, so the failure comes from the later base64 step,
         // which the text prefix proves.
         auto r = run_net(api_get_identity_pubkey(a, "carol"));
         ASSERT_FALSE(r.has_value());
         EXPECT_TRUE(r.error().text().starts_with("not base64: ")) << r.error().text();
       },
       false},
      {"challenge", "POST", "/identity/challenge", BodyKind::kJson, R"({"username":"alice"})",
       Reply{.body = R"({"challenge_id":"5D2C9A7E-3F41-4B8A-9C6D-1E2F3A4B5C6D","nonce":"bm9uY2U="})"},
       [](const NodeApi& a) {
         // The id arrives in upper case and still equals kChallenge, since both sides are parsed.
         auto r = run_net(api_post_identity_challenge(a, "alice"));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         EXPECT_EQ(r->challenge_id, uuid(kChallenge));
         EXPECT_EQ(r->nonce, to_bytes("nonce"));  // decoded: the bytes the identity key signs
       },
       false},
      {"challenge without nonce", "POST", "/identity/challenge", BodyKind::kJson, R"({"username":"bob"})",
       Reply{.body = R"({"challenge_id":"5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d"})"},
       [](const NodeApi& a) {
         // With the nonce missing, the failure comes from reading the body and not from the
         // status, so http_status_of finds no status in the error and gives 0.
         auto r = run_net(api_post_identity_challenge(a, "bob"));
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(http_status_of(r.error()), 0);
       },
       false},
      {"login names no user", "POST", "/identity/login", BodyKind::kJson,
       R"({"challenge_id":"5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d","signature":")" + sig_b64 + R"("})",
       Reply{.body = R"({"token":"bearer-xyz","user_id":"0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50"})"},
       [sig](const NodeApi& a) {
         // The request holds just the challenge id and the signature. The client learns which user
         // it is from user_id in the reply.
         auto r = run_net(api_post_identity_login(a, uuid(kChallenge), sig));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         EXPECT_EQ(r->token, "bearer-xyz");
         EXPECT_EQ(r->user_id, uuid(kUser));
       },
       false},
      {"login refused", "POST", "/identity/login", BodyKind::kJson,
       R"({"challenge_id":"5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d","signature":")" + sig_b64 + R"("})",
       Reply{.status = 401, .body = "bad signature"},
       [sig](const NodeApi& a) {
         // The plain-text body must not turn the refusal into a decoding error: the caller has to
         // see 401.
         auto r = run_net(api_post_identity_login(a, uuid(kChallenge), sig));
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(http_status_of(r.error()), 401);
       },
       false},
      {"register without invite sends null", "POST", "/identity/register", BodyKind::kJson,
       R"({"identity_pubkey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","invite":null,"username":"alice"})",
       Reply{.status = 201, .body = "{}"},
       [](const NodeApi& a) {
         // A missing invite goes out as an explicit null member; leaving the member out would not
         // match the expected body.
         auto r = run_net(api_post_identity_register(a, "alice", Bytes(32, 0), std::nullopt));
         EXPECT_TRUE(r.has_value()) << r.error().chain_text();
       },
       false},
      {"register with invite", "POST", "/identity/register", BodyKind::kJson,
       R"({"identity_pubkey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","invite":"inv-42","username":"alice"})",
       Reply{.status = 200, .body = "not read"},
       [](const NodeApi& a) {
         // The reply body is not JSON, yet the call succeeds, so registration is judged by the
         // status alone. Both 200 and 201 count as success.
         auto r = run_net(api_post_identity_register(a, "alice", Bytes(32, 0), "inv-42"));
         EXPECT_TRUE(r.has_value()) << r.error().chain_text();
       },
       false},
      {"exists", "GET", "/identity/exists?username=bob", BodyKind::kNone, "", Reply{.body = R"({"exists":true})"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_identity_exists(a, "bob"));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         EXPECT_TRUE(*r);
       },
       false},
      {"exists, user name form-encoded", "GET", "/identity/exists?username=a+b%26c%3Dd", BodyKind::kNone, "",
       Reply{.body = R"({"exists":false})"},
       [](const NodeApi& a) {
         // The space becomes "+", "&" becomes "%26" and "=" becomes "%3D". Sent raw, the "&" would
         // end the user name after "a b" and start a second parameter named c.
         auto r = run_net(api_get_identity_exists(a, "a b&c=d"));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         EXPECT_FALSE(*r);
       },
       false},
      {"exists of the wrong type", "GET", "/identity/exists?username=eve", BodyKind::kNone, "",
       Reply{.body = R"({"exists":"yes"})"},
       [](const NodeApi& a) { EXPECT_FALSE(run_net(api_get_identity_exists(a, "eve")).has_value()); }, false},
  };
  run_cases(cases);
}

TEST_F(IdentityEndpoints, AccountRequestsCarryTheToken) {
  const Bytes sig(64, 0xAB);
  const std::string sig_b64 = wire::to_b64(sig);
  std::vector<EndpointCase> cases = {
      {"key change, keys in byte order", "POST", "/identity/change_key", BodyKind::kJson,
       R"({"device_cert":"Y2VydA==","device_id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d",)"
       R"("new_identity_pubkey":"bmV3","new_signature":"bnM=","old_signature":"b3M="})",
       Reply{.status = 200, .body = R"({"token":"tok-after-change"})"},
       [](const NodeApi& a) {
         // The fields are given as new key, old signature, new signature, device id, certificate,
         // while the body lists its keys alphabetically. The two signatures differ on purpose
         // ("os" is b3M=, "ns" is bnM=), so swapping them would show. The upper-case device id
         // must be sent in lower case.
         KeyChange change{to_bytes("new"), to_bytes("os"), to_bytes("ns"), uuid("A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D"),
                          to_bytes("cert")};
         auto r = run_net(api_post_identity_change_key(a, std::string(kToken), change));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
       }},
      // The reply is not read: a node that gives no token has taken the change all the same.
      {"key change reply without its token", "POST", "/identity/change_key", BodyKind::kJson,
       R"({"device_cert":"","device_id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d",)"
       R"("new_identity_pubkey":"","new_signature":"","old_signature":""})",
       Reply{.status = 204},
       [](const NodeApi& a) {
         // Empty byte strings are sent as "" and are neither dropped nor turned into null.
         KeyChange change{{}, {}, {}, uuid("A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D"), {}};
         auto r = run_net(api_post_identity_change_key(a, std::string(kToken), change));
         EXPECT_TRUE(r.has_value()) << r.error().chain_text();
       }},
      {"key change refused", "POST", "/identity/change_key", BodyKind::kJson,
       R"({"device_cert":"","device_id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d",)"
       R"("new_identity_pubkey":"","new_signature":"","old_signature":""})",
       Reply{.status = 403, .body = R"({"error":"bad_signature"})"},
       [](const NodeApi& a) {
         KeyChange change{{}, {}, {}, uuid("A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D"), {}};
         // Ignoring the reply body on success does not hide a refusal: a 403 still comes back as
         // an error that is_http_status can recognise.
         auto r = run_net(api_post_identity_change_key(a, std::string(kToken), change));
         ASSERT_FALSE(r.has_value());
         EXPECT_TRUE(wire::is_http_status(r.error(), 403));
       }},
      {"dnd until a time", "PUT", "/account/dnd", BodyKind::kJson, R"({"until":"2026-12-15T21:00:00Z"})",
       Reply{.status = 204},
       [](const NodeApi& a) {
         // The time is passed on as the text it was given.
         EXPECT_TRUE(run_net(api_put_account_dnd(a, std::string(kToken), "2026-12-15T21:00:00Z")).has_value());
       }},
      {"dnd off sends null", "PUT", "/account/dnd", BodyKind::kJson, R"({"until":null})", Reply{.status = 204},
       [](const NodeApi& a) {
         // The null is what ends the setting, so the member must be present in the body even when
         // there is no time to send.
         EXPECT_TRUE(run_net(api_put_account_dnd(a, std::string(kToken), std::nullopt)).has_value());
       }},
      {"account delete", "POST", "/account/delete", BodyKind::kJson, R"({"signature":")" + sig_b64 + R"("})",
       Reply{.status = 200},
       [sig](const NodeApi& a) {
         EXPECT_TRUE(run_net(api_post_account_delete(a, std::string(kToken), sig)).has_value());
       }},
      {"account delete refused", "POST", "/account/delete", BodyKind::kJson, R"({"signature":")" + sig_b64 + R"("})",
       Reply{.status = 403, .body = R"({"code":"bad_signature"})"},
       [sig](const NodeApi& a) {
         // The caller can tell a refused deletion from a failed connection by the status kept in
         // the error.
         auto r = run_net(api_post_account_delete(a, std::string(kToken), sig));
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(http_status_of(r.error()), 403);
       }},
  };
  run_cases(cases);
}

// The read is lenient about content but not about syntax. Valid JSON without a string under
// "until" means no time is set, whether the member is missing, null or a number, or the whole
// reply is an array or a bare string; text that is not JSON is an error.
TEST_F(IdentityEndpoints, DndReadTakesOnlyAStringUntil) {
  struct Case {
    std::string reply;
    std::optional<std::string> want;
    // When this is false, want is not looked at, because there is no value to compare.
    bool ok = true;
  };
  const Case cases[] = {
      {R"({"until":"2026-12-16T08:00:00Z"})", "2026-12-16T08:00:00Z"},
      {R"({"until":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"until":5})", std::nullopt},
      {R"(["until"])", std::nullopt},
      {R"("until")", std::nullopt},
      {"not json", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The same route is registered anew for each reply, so the test relies on the latest handler
    // taking effect. Handlers are named by the full path with /v1, which the case tables leave
    // out.
    server.on("GET", "/v1/account/dnd", [body = c.reply](const testnode::Request&) { return Reply{.body = body}; });
    auto r = run_net(api_get_account_dnd(api, std::string(kToken)));
    ASSERT_EQ(r.has_value(), c.ok) << c.reply;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.reply;
    }
  }
  // The server keeps its record across the loop, so this covers the requests of all seven replies,
  // including the one that failed to parse.
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.header("authorization"), "Bearer " + std::string(kToken));
    EXPECT_TRUE(r.body.empty());
  }
}

// The loopback node evaluates with the key 1: its answer is the blinded element itself, which
// unblinds to the same output whatever blind the client chose.
TEST_F(IdentityEndpoints, PasswordIdentityRunsTheOprfExchange) {
  server.on("POST", "/v1/identity/oprf", [](const testnode::Request& r) {
    // The false argument makes parse return a discarded value instead of throwing inside the
    // handler. Such a value is not an object, so bad input is answered with 400.
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.contains("blinded")) return Reply{.status = 400};
    return Reply{.body = nlohmann::json{{"evaluated", j["blinded"]}}.dump()};
  });
  auto first = run_net(password_identity(api, "alice", "correct horse"), std::chrono::seconds(60));
  ASSERT_TRUE(first.has_value()) << first.error().chain_text();
  // Same user and password as the first call but a new blind. Equal public keys then show that the
  // blind cancels out and the derivation depends on nothing random.
  auto second = run_net(password_identity(api, "alice", "correct horse"), std::chrono::seconds(60));
  ASSERT_TRUE(second.has_value()) << second.error().chain_text();
  EXPECT_EQ(first->public_key().size(), 32u);
  EXPECT_EQ(first->public_key(), second->public_key());
  // This password has the same length as the first and shares the word "horse" with it, so the
  // search below covers all three request bodies.
  auto other = run_net(password_identity(api, "alice", "another horse"), std::chrono::seconds(60));
  ASSERT_TRUE(other.has_value()) << other.error().chain_text();
  EXPECT_NE(other->public_key(), first->public_key());

  auto seen = server.requests();
  // Three calls give three requests: one round trip for each identity. ASSERT is needed because
  // seen[1] is read further down.
  ASSERT_EQ(seen.size(), 3u);
  std::optional<std::string> first_blinded;
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "POST");
    // The exchange happens before there is a session, so no token may be attached.
    EXPECT_FALSE(r.header("authorization").has_value());
    EXPECT_EQ(r.body.find("horse"), std::string::npos) << "the password never leaves the client";
    auto j = nlohmann::json::parse(r.body);
    // Exactly two members, so nothing else about the password or the client can slip into the
    // request unnoticed.
    ASSERT_EQ(j.size(), 2u) << r.body;
    EXPECT_EQ(j["username"], "alice");
    auto blinded = wire::from_b64(j["blinded"].get<std::string>());
    ASSERT_TRUE(blinded.has_value());
    EXPECT_EQ(blinded->size(), 32u);
    // Key order is checked on the raw text, because nlohmann::json sorts the keys of an object
    // when it parses it and j could not show the order sent.
    EXPECT_TRUE(r.body.starts_with(R"({"blinded":)")) << r.body;
    if (!first_blinded) first_blinded = j["blinded"];
  }
  // seen[1] comes from the second call, which had the same user name and password as the first. A
  // repeated element would let the node tell that the same password was entered twice.
  EXPECT_NE(nlohmann::json::parse(seen[1].body)["blinded"], *first_blinded) << "a fresh blind each time";
}

TEST_F(IdentityEndpoints, PasswordIdentityCountsCharactersAndRefusesShortOnesUnsent) {
  // The fixed 500 makes the two outcomes easy to tell apart: a password that was sent fails with
  // this status, a refused one with the local message.
  server.on("POST", "/v1/identity/oprf", [](const testnode::Request&) { return Reply{.status = 500}; });
  const std::string too_short = format_message("en", "core-password-identity-1", {{"ravik_client_crypto", "10"}});
  struct Case {
    std::string password;
    bool sent;
  };
  // The limit is 10 characters, inclusive: 9 are refused and 10 are sent. The Cyrillic rows catch
  // a count in bytes, since 9 letters take 18 bytes and would wrongly pass.
  const Case cases[] = {
      {"123456789", false},
      {"\u043f\u0430\u0440\u043e\u043b\u044c\u0447\u0438\u043a", false},  // 9 letters, 18 bytes
      {"", false},
      {"1234567890", true},
      {"\u043f\u0430\u0440\u043e\u043b\u044c\u0447\u0438\u043a\u0438", true},  // 10 letters
  };
  for (const auto& c : cases) {
    // The server's record grows through the loop, so the difference tells whether this one
    // password caused a request.
    const std::size_t before = server.requests().size();
    auto r = run_net(password_identity(api, "alice", c.password));
    ASSERT_FALSE(r.has_value()) << c.password;
    EXPECT_EQ(server.requests().size() - before, c.sent ? 1u : 0u) << c.password;
    if (c.sent) {
      EXPECT_EQ(http_status_of(r.error()), 500);
    } else {
      EXPECT_EQ(r.error().text(), too_short);
      // Equal texts alone would not prove that the limit was filled in, as both come from the same
      // message; this checks that the number is really there.
      EXPECT_NE(too_short.find("10"), std::string::npos) << too_short;
    }
  }
}

}  // namespace endpoints_identity_test
}  // namespace ravik::net
