/*
 * Checks the calls that create invites, ask to join through one, and list or dismiss join
 * requests. A single table gives for each call the expected request, the reply to send back and
 * the checks on the result, and the fixture's run_cases works through it. Rows with faulty or
 * refusing replies sit next to the successful ones for the same call.
 */
#include "core/net/endpoints_invites.h"

#include <gtest/gtest.h>

#include <string>

#include "endpoint_cases.h"

namespace ravik::net {
namespace endpoints_invites_test {

using ep_test::BodyKind;
using ep_test::EndpointCase;
using ep_test::http_status_of;
using ep_test::run_net;
using ep_test::tok;
using ep_test::uuid;
using testnode::Reply;

constexpr std::string_view kConv = "0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50";
constexpr std::string_view kInvite = "5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d";
// Spells out the id of kConv, which the calls receive; the two must be changed together or the
// expected paths no longer match.
const std::string kBase = "/conversations/0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50";

class InviteEndpoints : public ep_test::EndpointTest {};

TEST_F(InviteEndpoints, InvitesAndJoinRequests) {
  std::vector<EndpointCase> cases = {
      {"invite with nothing given", "POST", kBase + "/invites", BodyKind::kJson, R"({"expires_at":null,"max_uses":null})",
       Reply{.status = 201, .body = R"({"invite_id":"5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d"})"},
       [](const NodeApi& a) {
         // Both limits are sent as explicit nulls when not given. The reply's invite_id is the
         // call's result.
         auto r = run_net(api_post_conversation_invites(a, tok(), uuid(kConv), std::nullopt, std::nullopt));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         EXPECT_EQ(*r, uuid(kInvite));
       }},
      {"invite with both given", "POST", kBase + "/invites", BodyKind::kJson,
       R"({"expires_at":"2027-01-01T00:00:00Z","max_uses":-1})",
       Reply{.status = 201, .body = R"({"invite_id":"5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d"})"},
       [](const NodeApi& a) {
         // The -1 goes out unchanged: the client does not check the range of max_uses and leaves
         // that to the node.
         auto r = run_net(api_post_conversation_invites(a, tok(), uuid(kConv), "2027-01-01T00:00:00Z", -1));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
       }},
      {"invite id not a UUID", "POST", kBase + "/invites", BodyKind::kJson, R"({"expires_at":null,"max_uses":null})",
       Reply{.status = 201, .body = R"({"invite_id":"abc"})"},
       [](const NodeApi& a) {
         // "abc" is a proper JSON string but not a UUID, so the call fails while reading the
         // reply, and the status found in the error is 0.
         auto r = run_net(api_post_conversation_invites(a, tok(), uuid(kConv), std::nullopt, std::nullopt));
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(http_status_of(r.error()), 0);
       }},
      {"join request, no body", "POST", "/conversations/invites/5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d/request",
       BodyKind::kNone, "", Reply{.status = 202},
       [](const NodeApi& a) {
         // A 202 counts as success and needs no body. The invite is named by the path alone, so
         // nothing is sent in the body either.
         EXPECT_TRUE(run_net(api_post_conversations_invite_request(a, tok(), uuid(kInvite))).has_value());
       }},
      {"join request with an invalid invite", "POST",
       "/conversations/invites/5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d/request", BodyKind::kNone, "",
       Reply{.status = 404, .body = R"({"code":"invite_invalid"})"},
       [](const NodeApi& a) {
         // The code "invite_invalid" is turned into a readable message for the user, yet the 404
         // can still be found in the error for callers that decide by status.
         auto r = run_net(api_post_conversations_invite_request(a, tok(), uuid(kInvite)));
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(r.error().text(), "The invite is invalid: expired, already used or revoked");
         EXPECT_EQ(http_status_of(r.error()), 404);
       }},
      {"join requests", "GET", kBase + "/join_requests", BodyKind::kNone, "",
       Reply{.body = R"([{"id":-3,"user_id":"5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d","username":"bob"}])"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_conversation_join_requests(a, tok(), uuid(kConv)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         // Ids of join requests are signed, hence the -3. The user_id in the reply has the same
         // text as kInvite, so that constant is reused for the comparison.
         EXPECT_EQ(*r, (std::vector<wire::JoinRequest>{{-3, uuid(kInvite), "bob"}}));
       }},
      {"no join requests", "GET", kBase + "/join_requests", BodyKind::kNone, "", Reply{.body = "[]"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_conversation_join_requests(a, tok(), uuid(kConv)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         // An empty array is a normal answer and gives an empty list, not an error.
         EXPECT_TRUE(r->empty());
       }},
      {"dismiss a negative id", "DELETE", kBase + "/join_requests/-3", BodyKind::kNone, "", Reply{.status = 204},
       [](const NodeApi& a) {
         // The minus sign is kept in the path, giving "/join_requests/-3"; an unsigned conversion
         // would address another request.
         EXPECT_TRUE(run_net(api_delete_conversation_join_request(a, tok(), uuid(kConv), -3)).has_value());
       }},
  };
  run_cases(cases);
}

}  // namespace endpoints_invites_test
}  // namespace ravik::net
