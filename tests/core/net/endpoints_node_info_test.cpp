/*
 * Checks the calls that read a node's description and its voice settings, and those that change
 * the voice mode, against canned replies. Each row gives the expected request, the reply and a
 * lambda that makes the call and asserts on what came back; run_cases takes the table. Much of it
 * is about telling outcomes apart: a value, an answer that there is none, and an error.
 */
#include "core/net/endpoints_node_info.h"

#include <gtest/gtest.h>

#include <string>

#include "endpoint_cases.h"

namespace ravik::net {
namespace endpoints_node_info_test {

using ep_test::BodyKind;
using ep_test::EndpointCase;
using ep_test::http_status_of;
using ep_test::run_net;
using ep_test::tok;
using ep_test::uuid;
using testnode::Reply;

constexpr std::string_view kConv = "0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50";
constexpr std::string_view kServer = "5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d";
// Carries the same id as kConv in written-out form. The rows that read the mode and those that set
// it share this path and differ in method.
const std::string kVoice = "/conversations/0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50/voice_encrypted";

class NodeInfoEndpoints : public ep_test::EndpointTest {};

// api_get_info takes no token, and each row here ends in false, a field that the rows for calls
// with a token leave at its default.
TEST_F(NodeInfoEndpoints, NodeDescriptionIsPublic) {
  std::vector<EndpointCase> cases = {
      {"full description", "GET", "/info", BodyKind::kNone, "",
       Reply{.body = R"({"server_name":"node.example","name":"Node","version":"1.5.0","min_client_version":"1.0.0",)"
                     R"("install_url":"https://node.example/get","registration":"invite","privacy_url":"p",)"
                     R"("rules_url":"r","contact":"c","voice_encrypted_default":false,"other":[]})"},
       [](const NodeApi& a) {
         // The reply also has a key named "other" holding an array; unknown members must not make
         // the description unreadable.
         auto r = run_net(api_get_info(a));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         EXPECT_EQ(r->server_name, "node.example");
         EXPECT_EQ(r->min_client_version, "1.0.0");
         EXPECT_EQ(r->registration, "invite");
         EXPECT_EQ(r->contact, std::optional<std::string>("c"));
         EXPECT_FALSE(r->voice_encrypted_default);
       },
       false},
      {"without the optional members", "GET", "/info", BodyKind::kNone, "",
       Reply{.body = R"({"server_name":"","name":"N","version":"1","min_client_version":"1","install_url":"u"})"},
       [](const NodeApi& a) {
         // Five members are enough for a description. The ones left out, such as contact and
         // privacy_url, become nullopt instead of empty strings, so a caller can tell unset from
         // blank.
         auto r = run_net(api_get_info(a));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         EXPECT_EQ(r->server_name, "");  // refusing an empty name is the connect step's
         EXPECT_FALSE(r->contact.has_value());
         EXPECT_FALSE(r->privacy_url.has_value());
       },
       false},
      {"without min_client_version", "GET", "/info", BodyKind::kNone, "",
       Reply{.body = R"({"server_name":"s","name":"N","version":"1","install_url":"u"})"},
       [](const NodeApi& a) {
         // Unlike contact, min_client_version is required. The error comes from reading the body
         // and not from a refused request, hence the status of 0.
         auto r = run_net(api_get_info(a));
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(http_status_of(r.error()), 0);
       },
       false},
      {"not a node", "GET", "/info", BodyKind::kNone, "", Reply{.body = "<html>hello</html>"},
       [](const NodeApi& a) { EXPECT_FALSE(run_net(api_get_info(a)).has_value()); }, false},
  };
  run_cases(cases);
}

// The TURN settings and the list of unencrypted conversations come back in two layers: the outer
// result says whether the call worked, the inner optional whether the node has such a thing. A 404
// fills the first and leaves the second empty.
TEST_F(NodeInfoEndpoints, CallSettingsAndModes) {
  std::vector<EndpointCase> cases = {
      {"turn settings", "GET", "/voice/turn_config", BodyKind::kNone, "",
       Reply{.body = R"({"stun_urls":["stun:a","stun:b"],"turn_url":"turn:t","username":"u","credential":"c"})"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_voice_turn_config(a, tok()));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         // Positional: the STUN list, the TURN URL, the user name, then the credential.
         EXPECT_EQ(*r, (std::optional<wire::TurnConfig>(wire::TurnConfig{{"stun:a", "stun:b"}, "turn:t", "u", "c"})));
       }},
      {"no turn settings", "GET", "/voice/turn_config", BodyKind::kNone, "", Reply{.status = 404, .body = "junk"},
       [](const NodeApi& a) {
         // The body is "junk" and the call still succeeds, so a 404 has to be settled by its
         // status before any JSON is read.
         auto r = run_net(api_get_voice_turn_config(a, tok()));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         EXPECT_FALSE(r->has_value());
       }},
      {"turn settings failure", "GET", "/voice/turn_config", BodyKind::kNone, "", Reply{.status = 500},
       [](const NodeApi& a) {
         auto r = run_net(api_get_voice_turn_config(a, tok()));
         ASSERT_FALSE(r.has_value());
         // The leniency is for 404 alone: a 500 must stay an error, or an outage would look like a
         // node without TURN.
         EXPECT_EQ(http_status_of(r.error()), 500);
       }},
      {"unencrypted conversations", "GET", "/voice_unencrypted_conversations", BodyKind::kNone, "",
       Reply{.body = R"({"conversation_ids":["0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50"]})"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_voice_unencrypted_conversations(a, tok()));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         EXPECT_EQ(*r, (std::optional<std::vector<common::Uuid>>({uuid(kConv)})));
       }},
      {"empty list is not none", "GET", "/voice_unencrypted_conversations", BodyKind::kNone, "",
       Reply{.body = R"({"conversation_ids":[]})"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_voice_unencrypted_conversations(a, tok()));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         // Needed before the next line looks inside: an empty list is an answer and must not
         // collapse into the nullopt that a 404 gives.
         ASSERT_TRUE(r->has_value());
         EXPECT_TRUE((*r)->empty());
       }},
      {"no such list", "GET", "/voice_unencrypted_conversations", BodyKind::kNone, "", Reply{.status = 404},
       [](const NodeApi& a) {
         auto r = run_net(api_get_voice_unencrypted_conversations(a, tok()));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         EXPECT_FALSE(r->has_value());
       }},
      {"media token, post without body", "POST", "/conversations/0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50/media_token",
       BodyKind::kNone, "", Reply{.body = R"({"token":"mt","join_path":"/sfu/join/x"})"},
       [](const NodeApi& a) {
         auto r = run_net(api_post_conversation_media_token(a, tok(), uuid(kConv)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         // join_path is handed on as the node sent it, a path without a host.
         EXPECT_EQ(*r, (wire::MediaToken{"mt", "/sfu/join/x"}));
       }},
      {"media token without join path", "POST",
       "/conversations/0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50/media_token", BodyKind::kNone, "",
       Reply{.body = R"({"token":"mt"})"},
       [](const NodeApi& a) {
         EXPECT_FALSE(run_net(api_post_conversation_media_token(a, tok(), uuid(kConv))).has_value());
       }},
      {"call mode", "GET", kVoice, BodyKind::kNone, "", Reply{.body = R"({"voiceEncrypted":false})"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_conversation_voice_encrypted(a, tok(), uuid(kConv)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         // Checks the mode itself, not success, which the assertion above has settled. Using false
         // shows that the value was read from the reply.
         EXPECT_FALSE(*r);
       }},
      {"call mode missing", "GET", kVoice, BodyKind::kNone, "", Reply{.body = R"({"voice_encrypted":true})"},
       [](const NodeApi& a) {
         // The reply spells the key voice_encrypted, but this endpoint uses voiceEncrypted.
         // Guessing a mode from an absent key could misstate whether a call is encrypted, so it
         // has to be an error.
         EXPECT_FALSE(run_net(api_get_conversation_voice_encrypted(a, tok(), uuid(kConv))).has_value());
       }},
      {"set call mode on", "PUT", kVoice, BodyKind::kJson, R"({"voiceEncrypted":true})", Reply{.status = 204},
       [](const NodeApi& a) {
         // A 204 has no body, so success must not depend on parsing one.
         EXPECT_TRUE(run_net(api_put_conversation_voice_encrypted(a, tok(), uuid(kConv), true)).has_value());
       }},
      {"set call mode off", "PUT", kVoice, BodyKind::kJson, R"({"voiceEncrypted":false})", Reply{.status = 204},
       [](const NodeApi& a) {
         EXPECT_TRUE(run_net(api_put_conversation_voice_encrypted(a, tok(), uuid(kConv), false)).has_value());
       }},
      {"server default", "PUT", "/servers/5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d/voice_default", BodyKind::kJson,
       R"({"voiceEncrypted":false})", Reply{.status = 204},
       [](const NodeApi& a) {
         // Same body as for a conversation; the path under /servers is what makes it the server's
         // default.
         EXPECT_TRUE(run_net(api_put_server_voice_default(a, tok(), uuid(kServer), false)).has_value());
       }},
  };
  run_cases(cases);
}

}  // namespace endpoints_node_info_test
}  // namespace ravik::net
