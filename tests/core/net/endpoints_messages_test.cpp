/*
 * Checks the client's conversation and message calls from both ends: the request each one sends,
 * and the value or error it makes of a canned reply. In the table tests a row joins the expected
 * method, path and body with a Reply and a lambda that makes the call and asserts on its result;
 * run_cases takes the finished table. Two tests register handlers on server themselves, one
 * because its reply ids must count up, the other because its replies must come late.
 */
#include "core/net/endpoints_messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/wire/b64.h"
#include "endpoint_cases.h"

namespace ravik::net {
namespace endpoints_messages_test {

using namespace std::chrono_literals;
using ep_test::BodyKind;
using ep_test::EndpointCase;
using ep_test::http_status_of;
using ep_test::kToken;
using ep_test::run_net;
using ep_test::uuid;
using testnode::Reply;

constexpr std::string_view kConv = "0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50";
constexpr std::string_view kOther = "5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d";
// Spells out the id in kConv, so the two have to change together. The /v1 prefix is left out;
// tests that register their own handlers put it in front.
const std::string kMessages = "/conversations/0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50/messages";

class MessageEndpoints : public ep_test::EndpointTest {};

TEST_F(MessageEndpoints, ConversationsAreCreatedAndListed) {
  std::vector<EndpointCase> cases = {
      {"create", "POST", "/conversations", BodyKind::kJson,
       R"({"conversation_id":"0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50","member_usernames":["bob","carol"],)"
       R"("voice_encrypted":true})",
       Reply{.status = 201, .body = R"({"whatever":1})"},
       [](const NodeApi& a) {
         // GoogleTest evaluates the text after << when the check fails, so error() isn't called on
         // a result that holds a value.
         auto r = run_net(api_post_conversations(a, std::string(kToken), uuid(kConv), {"bob", "carol"}, true));
         EXPECT_TRUE(r.has_value()) << r.error().chain_text();
       }},
      {"create without members", "POST", "/conversations", BodyKind::kJson,
       R"({"conversation_id":"0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50","member_usernames":[],"voice_encrypted":false})",
       Reply{.status = 400, .body = R"({"code":"bad_request"})"},
       [](const NodeApi& a) {
         // An empty member list isn't stopped on the client: it goes out as [] and the node's 400
         // comes back as the error.
         auto r = run_net(api_post_conversations(a, std::string(kToken), uuid(kConv), {}, false));
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(http_status_of(r.error()), 400);
       }},
      {"mine in reply order", "GET", "/conversations/mine", BodyKind::kNone, "",
       Reply{.body = R"(["5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d","0F8E4A2C-1B3D-4C5E-8F9A-0B1C2D3E4F50"])"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_conversations_mine(a, std::string(kToken)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         // kOther stays first, as in the reply, so the ids aren't sorted. The second id arrives in
         // upper case and must still equal the lower-case kConv.
         EXPECT_EQ(*r, (std::vector<common::Uuid>{uuid(kOther), uuid(kConv)}));
       }},
      {"mine empty", "GET", "/conversations/mine", BodyKind::kNone, "", Reply{.body = "[]"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_conversations_mine(a, std::string(kToken)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         EXPECT_TRUE(r->empty());
       }},
      {"mine with a bad id fails whole", "GET", "/conversations/mine", BodyKind::kNone, "",
       Reply{.body = R"(["5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d","nope"])"},
       [](const NodeApi& a) { EXPECT_FALSE(run_net(api_get_conversations_mine(a, std::string(kToken))).has_value()); }},
  };
  run_cases(cases);
}

// The flag is worked out from the plaintext, while the body carries the separately passed
// ciphertext. A reaction or edit gets "push":false, a mention gets "mention_everyone":true, and
// other texts get no flag.
TEST_F(MessageEndpoints, ApplicationMessagesCarryAtMostOneFlag) {
  struct Case {
    std::string plaintext;
    std::string flags;  // what follows the ciphertext in the body
  };
  // The kind is decided before the mention: the reaction row contains @everyone yet gets just
  // "push":false, while the reply row with the same text does count as a mention. An unknown kind,
  // or one that is a number, adds no flag and isn't an error.
  const Case cases[] = {
      {"hello there", ""},
      {"hi @everyone", R"(,"mention_everyone":true)"},
      {"@here look", R"(,"mention_everyone":true)"},
      {"\xd0\xb2\xd1\x81\xd0\xb5\xd0\xbc \x40\xd0\xb2\xd1\x81\xd0\xb5", R"(,"mention_everyone":true)"},  // "@все"
      {R"({"kind":"ravik.reaction.v1","emoji":"+","text":"@everyone"})", R"(,"push":false)"},
      {R"({"kind":"ravik.edit.v1","text":"x"})", R"(,"push":false)"},
      {R"({"kind":"ravik.reply.v1","text":"@everyone"})", R"(,"mention_everyone":true)"},
      {R"({"kind":"ravik.file.v2"})", ""},
      {R"({"kind":"ravik.sticker.v1"})", ""},
      {R"({"kind":"other.thing"})", ""},
      {R"({"kind":5})", ""},
  };
  // The handler holds this by reference, so it must stay in scope while requests can arrive. The
  // eleven rows receive the ids 40 to 50, which want follows on the test's side.
  std::int64_t next_id = 40;
  server.on("POST", "/v1" + kMessages, [&next_id](const testnode::Request&) {
    return Reply{.status = 201, .body = R"({"id":)" + std::to_string(next_id++) + "}"};
  });
  const Bytes ciphertext = to_bytes("mls-ciphertext");
  std::int64_t want = 40;
  for (const auto& c : cases) {
    auto r = run_net(post_application_message(api, std::string(kToken), c.plaintext, uuid(kConv), ciphertext));
    ASSERT_TRUE(r.has_value()) << c.plaintext << ": " << r.error().chain_text();
    EXPECT_EQ(*r, want++);
    // run_net has returned by now, so the last recorded request belongs to this row.
    const auto seen = server.requests().back();
    EXPECT_EQ(seen.target, "/v1" + kMessages);
    EXPECT_EQ(seen.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(seen.header("content-type"), "application/json");
    // Comparing the whole string fixes the key order and also catches a second flag. For "hello
    // there" the flags part is empty, so the closing brace comes right after the ciphertext.
    EXPECT_EQ(seen.body, R"({"ciphertext":")" + wire::to_b64(ciphertext) + "\"" + c.flags + "}") << c.plaintext;
  }
}

TEST_F(MessageEndpoints, CommitsAndFetches) {
  const Bytes commit = to_bytes("commit-bytes");
  // A commit always goes out with its epoch and "push":false, unlike an application message, whose
  // plaintext decides the flag.
  const std::string commit_body = R"({"ciphertext":")" + wire::to_b64(commit) + R"(","commit_epoch":7,"push":false})";
  // Holds three records, with ids 11, 12 and 10 so that sorting would show. Between them they
  // cover a null, a missing and a set created_at, an empty ciphertext and an unknown key.
  const std::string two_messages =
      R"([{"id":11,"sender_user_id":"5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d","ciphertext":"AQI=","created_at":null},)"
      R"({"id":12,"sender_user_id":"0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50","ciphertext":"","x":[1]},)"
      R"({"id":10,"sender_user_id":"0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50","ciphertext":"Aw==",)"
      R"("created_at":"2026-12-15T20:00:00Z"}])";
  std::vector<EndpointCase> cases = {
      {"commit", "POST", kMessages, BodyKind::kJson, commit_body, Reply{.status = 201, .body = R"({"id":-3})"},
       [commit](const NodeApi& a) {
         auto r = run_net(api_post_conversation_messages(a, std::string(kToken), uuid(kConv), commit, 7));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         // Message ids are signed, so a negative one must come through unchanged and not be taken
         // for a failure.
         EXPECT_EQ(*r, -3);
       }},
      {"commit lost its epoch", "POST", kMessages, BodyKind::kJson, commit_body,
       Reply{.status = 409, .body = R"({"code":"stale_epoch"})"},
       [commit](const NodeApi& a) {
         auto r = run_net(api_post_conversation_messages(a, std::string(kToken), uuid(kConv), commit, 7));
         ASSERT_FALSE(r.has_value());
         // The stale epoch must be recognisable from the error itself, and the 409 status must
         // still be readable beside it.
         EXPECT_TRUE(wire::is_stale_epoch(r.error()));
         EXPECT_EQ(http_status_of(r.error()), 409);
       }},
      {"commit reply without id", "POST", kMessages, BodyKind::kJson, commit_body, Reply{.status = 201, .body = "{}"},
       [commit](const NodeApi& a) {
         // A 201 alone isn't enough here, unlike for creating a conversation: the caller needs the
         // id, so a reply without one is an error.
         EXPECT_FALSE(run_net(api_post_conversation_messages(a, std::string(kToken), uuid(kConv), commit, 7)));
       }},
      {"fetch in reply order", "GET", kMessages + "?since=0", BodyKind::kNone, "", Reply{.body = two_messages},
       [](const NodeApi& a) {
         auto r = run_net(api_get_conversation_messages(a, std::string(kToken), uuid(kConv), 0));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         ASSERT_EQ(r->size(), 3u);
         // "AQI=" decodes to the bytes 1 and 2, and the null created_at becomes nullopt, just as
         // the missing one does in the next record.
         EXPECT_EQ((*r)[0], (wire::NodeMessage{11, uuid(kOther), Bytes{1, 2}, std::nullopt}));
         EXPECT_EQ((*r)[1], (wire::NodeMessage{12, uuid(kConv), Bytes{}, std::nullopt}));
         EXPECT_EQ((*r)[2], (wire::NodeMessage{10, uuid(kConv), Bytes{3}, "2026-12-15T20:00:00Z"}));
       }},
      {"fetch since a negative id", "GET", kMessages + "?since=-9223372036854775808", BodyKind::kNone, "",
       Reply{.body = "[]"},
       [](const NodeApi& a) {
         // INT64_MIN is the longest value since can take; it must reach the query with its sign
         // and all 19 digits.
         auto r = run_net(api_get_conversation_messages(a, std::string(kToken), uuid(kConv), INT64_MIN));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         EXPECT_TRUE(r->empty());
       }},
      {"one bad ciphertext fails the fetch", "GET", kMessages + "?since=5", BodyKind::kNone, "",
       Reply{.body = R"([{"id":6,"sender_user_id":"0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50","ciphertext":"AQI="},)"
                     R"({"id":7,"sender_user_id":"0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50","ciphertext":"%%"}])"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_conversation_messages(a, std::string(kToken), uuid(kConv), 5));
         ASSERT_FALSE(r.has_value());
         // The first message is valid but isn't handed over: a partial list would hide the loss of
         // message 7 from the caller.
         EXPECT_TRUE(r.error().text().starts_with("not base64: ")) << r.error().text();
       }},
      {"fractional id", "GET", kMessages + "?since=1", BodyKind::kNone, "",
       Reply{.body = R"([{"id":6.5,"sender_user_id":"0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50","ciphertext":""}])"},
       [](const NodeApi& a) {
         EXPECT_FALSE(run_net(api_get_conversation_messages(a, std::string(kToken), uuid(kConv), 1)).has_value());
       }},
      {"id beyond 64 bits", "GET", kMessages + "?since=2", BodyKind::kNone, "",
       Reply{.body = R"([{"id":9223372036854775808,"sender_user_id":"0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50",)"
                     R"("ciphertext":""}])"},
       [](const NodeApi& a) {
         // 9223372036854775808 is INT64_MAX + 1; it must be refused rather than wrapped to a
         // negative id or rounded.
         EXPECT_FALSE(run_net(api_get_conversation_messages(a, std::string(kToken), uuid(kConv), 2)).has_value());
       }},
      {"404 is an error, not an empty list", "GET", kMessages + "?since=3", BodyKind::kNone, "",
       Reply{.status = 404, .body = "{}"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_conversation_messages(a, std::string(kToken), uuid(kConv), 3));
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(http_status_of(r.error()), 404);
       }},
  };
  run_cases(cases);
}

TEST_F(MessageEndpoints, PostsAndFetchesTakeTheirOwnTimeOutsOthersTheClients) {
  // A reply 400 ms late misses a client limit of 150 ms; a post's own limit is at least 30 s.
  auto options = node_client_options();
  // Applies to the whole client. Since every handler below waits 400 ms, a call succeeds here just
  // when it brings a longer limit of its own.
  options.total_timeout = 150ms;
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client.has_value());
  auto slow_api = node_api_base(server.url(), std::move(*client));
  // Both kinds of post use this path, so the one handler answers the application message and the
  // commit.
  server.on("POST", "/v1" + kMessages,
            [](const testnode::Request&) { return Reply{.body = R"({"id":1})", .head_delay = 400ms}; });
  server.on("GET", "/v1" + kMessages,
            [](const testnode::Request&) { return Reply{.body = "[]", .head_delay = 400ms}; });
  server.on("GET", "/v1/conversations/mine",
            [](const testnode::Request&) { return Reply{.body = "[]", .head_delay = 400ms}; });

  auto posted = run_net(post_application_message(slow_api, "t", "hi", uuid(kConv), to_bytes("c")));
  EXPECT_TRUE(posted.has_value()) << posted.error().chain_text();
  auto committed = run_net(api_post_conversation_messages(slow_api, "t", uuid(kConv), to_bytes("c"), 1));
  EXPECT_TRUE(committed.has_value()) << committed.error().chain_text();
  // The fetch is a download: its budget replaces the client's limit too.
  auto fetched = run_net(api_get_conversation_messages(slow_api, "t", uuid(kConv), 0));
  EXPECT_TRUE(fetched.has_value()) << fetched.error().chain_text();
  // This is the control: it shows that the 150 ms limit is really in force, without which the
  // three successes above would prove nothing.
  auto listed = run_net(api_get_conversations_mine(slow_api, "t"));
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().is<TransportError>()) << listed.error().chain_text();
}

}  // namespace endpoints_messages_test
}  // namespace ravik::net
