/*
 * Checks the calls for a conversation's typing, presence, mass mentions, notification levels,
 * pinned message and moderated deletes against a scripted loopback node. Both tests build a table
 * in which a case holds the request that must go out, the reply the node gives and a lambda that
 * runs the operation and judges its result. run_cases installs the reply before it calls the
 * lambda and compares the recorded request afterwards, so a lambda must send exactly one request.
 * Cases may share a path, because the reply is installed anew for each of them.
 */
#include "core/net/endpoints_activity.h"

#include <gtest/gtest.h>

#include <string>

#include "endpoint_cases.h"

namespace ravik::net {
namespace endpoints_activity_test {

using ep_test::BodyKind;
using ep_test::EndpointCase;
using ep_test::http_status_of;
using ep_test::run_net;
using ep_test::tok;
using ep_test::uuid;
using testnode::Reply;

// The same id is written out in kBase and in several reply bodies below, so a change here must be
// made there too.
constexpr std::string_view kConv = "0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50";
constexpr std::string_view kUser = "5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d";
// Must spell the id of kConv: the operations build their path from uuid(kConv), and run_cases
// compares that path with targets made from kBase.
const std::string kBase = "/conversations/0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50";

class ActivityEndpoints : public ep_test::EndpointTest {};

// Fields that must be present are tested next to ones that may be missing: user_ids and allowed
// are required, my_role is not.
TEST_F(ActivityEndpoints, TypingPresenceAndMassMention) {
  std::vector<EndpointCase> cases = {
      {"typing notice has no body", "POST", kBase + "/typing", BodyKind::kNone, "", Reply{.status = 204},
       [](const NodeApi& a) { EXPECT_TRUE(run_net(api_post_conversation_typing(a, tok(), uuid(kConv))).has_value()); }},
      {"who types", "GET", kBase + "/typing", BodyKind::kNone, "",
       Reply{.body = R"({"user_ids":["5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d","0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50"]})"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_conversation_typing(a, tok(), uuid(kConv)));
         // ASSERT leaves just this lambda, so run_cases still checks the request after a failure
         // here; it also keeps the next line from reading a result that holds an error.
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         // The vectors compare element by element, so the ids must come back in the order of the
         // reply. kConv merely serves as a second user id.
         EXPECT_EQ(*r, (std::vector<common::Uuid>{uuid(kUser), uuid(kConv)}));
       }},
      {"nobody online", "GET", kBase + "/presence", BodyKind::kNone, "", Reply{.body = R"({"user_ids":[]})"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_conversation_presence(a, tok(), uuid(kConv)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         // An empty list is a successful answer, while the `{}` of the next case, which has no
         // user_ids at all, must be an error and not an empty list.
         EXPECT_TRUE(r->empty());
       }},
      {"presence without user_ids", "GET", kBase + "/presence", BodyKind::kNone, "", Reply{.body = "{}"},
       [](const NodeApi& a) { EXPECT_FALSE(run_net(api_get_conversation_presence(a, tok(), uuid(kConv))).has_value()); }},
      {"mass mention with role", "GET", kBase + "/mass_mention?sender=5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d",
       BodyKind::kNone, "", Reply{.body = R"({"allowed":true,"my_role":"moderator"})"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_conversation_mass_mention(a, tok(), uuid(kConv), uuid(kUser)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         // The role is kept as the node's text. The sender's id goes out in the query, which the
         // case's target pins down.
         EXPECT_EQ(*r, (wire::MassMentionCheck{true, "moderator"}));
       }},
      {"mass mention without role", "GET", kBase + "/mass_mention?sender=5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d",
       BodyKind::kNone, "", Reply{.body = R"({"allowed":false})"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_conversation_mass_mention(a, tok(), uuid(kConv), uuid(kUser)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         // A missing my_role gives an empty optional, not an empty string.
         EXPECT_EQ(*r, (wire::MassMentionCheck{false, std::nullopt}));
       }},
      {"mass mention without allowed", "GET", kBase + "/mass_mention?sender=5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d",
       BodyKind::kNone, "", Reply{.body = R"({"my_role":"member"})"},
       [](const NodeApi& a) {
         // Without `allowed` there is no answer to the question asked, so the decode must fail
         // rather than settle for a default.
         EXPECT_FALSE(run_net(api_get_conversation_mass_mention(a, tok(), uuid(kConv), uuid(kUser))).has_value());
       }},
      {"404 is an ordinary error", "GET", kBase + "/typing", BodyKind::kNone, "", Reply{.status = 404},
       [](const NodeApi& a) {
         auto r = run_net(api_get_conversation_typing(a, tok(), uuid(kConv)));
         ASSERT_FALSE(r.has_value());
         // http_status_of gives 0 for an error without an HttpError, so this also shows that the
         // failure came from the reply's status and not from decoding its empty body.
         EXPECT_EQ(http_status_of(r.error()), 404);
       }},
  };
  run_cases(cases);
}

// The pinned message cases tell three things apart: an id, no id (null or absent) and a refused
// request. The ids used include zero, negative numbers and the 64-bit maximum, since all of them
// are plain signed integers here.
TEST_F(ActivityEndpoints, NotificationsPinsAndModeratedDeletes) {
  std::vector<EndpointCase> cases = {
      {"set level", "PUT", kBase + "/notifications", BodyKind::kJson, R"({"level":"mentions"})", Reply{.status = 204},
       [](const NodeApi& a) {
         // The level is passed as text and must reach the body unchanged.
         EXPECT_TRUE(run_net(api_put_conversation_notifications(a, tok(), uuid(kConv), "mentions")).has_value());
       }},
      {"levels, a repeated conversation kept in order", "GET", "/notification_levels", BodyKind::kNone, "",
       Reply{.body = R"([{"conversation_id":"0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50","level":"none"},)"
                     R"({"conversation_id":"0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50","level":"all"}])"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_notification_levels(a, tok()));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         // Both rows carry the same conversation and must survive in reply order, \"none\" before
         // \"all\"; collecting them in a map by conversation would lose one.
         EXPECT_EQ(*r, (std::vector<wire::NotificationRow>{{uuid(kConv), "none"}, {uuid(kConv), "all"}}));
       }},
      {"no levels", "GET", "/notification_levels", BodyKind::kNone, "", Reply{.body = "[]"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_notification_levels(a, tok()));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         EXPECT_TRUE(r->empty());
       }},
      {"pinned", "GET", kBase + "/pinned_message", BodyKind::kNone, "", Reply{.body = R"({"message_id":42})"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_conversation_pinned_message(a, tok(), uuid(kConv)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         // The result has two layers: the outer one says whether the call worked, the inner
         // optional whether a message is pinned.
         EXPECT_EQ(*r, std::optional<std::int64_t>(42));
       }},
      {"nothing pinned (null)", "GET", kBase + "/pinned_message", BodyKind::kNone, "",
       Reply{.body = R"({"message_id":null})"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_conversation_pinned_message(a, tok(), uuid(kConv)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         // `r->` asks the inner optional. The call succeeded, and null means that nothing is
         // pinned.
         EXPECT_FALSE(r->has_value());
       }},
      {"nothing pinned (absent)", "GET", kBase + "/pinned_message", BodyKind::kNone, "", Reply{.body = "{}"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_conversation_pinned_message(a, tok(), uuid(kConv)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         // An absent key reads the same as null, unlike the absent user_ids above, which is an
         // error.
         EXPECT_FALSE(r->has_value());
       }},
      {"pin message 0 as an integer", "PUT", kBase + "/pinned_message", BodyKind::kJson, R"({"message_id":0})",
       Reply{.status = 204},
       [](const NodeApi& a) {
         // Zero is an id like any other: it must go out as the number 0, not as null and not left
         // out.
         EXPECT_TRUE(run_net(api_put_conversation_pinned_message(a, tok(), uuid(kConv), 0)).has_value());
       }},
      {"pin a negative id", "PUT", kBase + "/pinned_message", BodyKind::kJson, R"({"message_id":-7})",
       Reply{.status = 403, .body = "{}"},
       [](const NodeApi& a) {
         // The operation does not judge the id itself. -7 is sent as it is, and the refusal comes
         // from the node's 403.
         auto r = run_net(api_put_conversation_pinned_message(a, tok(), uuid(kConv), -7));
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(http_status_of(r.error()), 403);
       }},
      {"unpin has no body", "DELETE", kBase + "/pinned_message", BodyKind::kNone, "", Reply{.status = 204},
       [](const NodeApi& a) {
         // Unpinning is a DELETE of its own, not a PUT with a null id.
         EXPECT_TRUE(run_net(api_delete_conversation_pinned_message(a, tok(), uuid(kConv))).has_value());
       }},
      {"moderated deletes", "GET", kBase + "/moderated_deletes", BodyKind::kNone, "",
       Reply{.body = "[5,-2,9223372036854775807]"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_conversation_moderated_deletes(a, tok(), uuid(kConv)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         // INT64_MAX is 9223372036854775807, which a double cannot hold exactly, so the match
         // shows that the ids are read as integers. The order is kept as well.
         EXPECT_EQ(*r, (std::vector<std::int64_t>{5, -2, INT64_MAX}));
       }},
      {"moderated deletes with a fraction", "GET", kBase + "/moderated_deletes", BodyKind::kNone, "",
       Reply{.body = "[5,2.5]"},
       [](const NodeApi& a) {
         // One bad element fails the whole list; 2.5 is neither cut to 2 nor skipped, though the 5
         // before it is valid.
         EXPECT_FALSE(run_net(api_get_conversation_moderated_deletes(a, tok(), uuid(kConv))).has_value());
       }},
  };
  run_cases(cases);
}

}  // namespace endpoints_activity_test
}  // namespace ravik::net
