/*
 * Checks the calls on a conversation's members and roles, and those that pass group state between
 * devices: welcomes and group info. Both tests fill a table of expected requests, canned replies
 * and result checks and hand it to the fixture's run_cases. Byte fields travel as base64 inside
 * JSON, so the rows also cover how empty, padded and broken text is decoded. Where the node may
 * have nothing to give, the rows fix which replies mean "absent" and which are errors.
 */
#include "core/net/endpoints_members.h"

#include <gtest/gtest.h>

#include <string>

#include "core/wire/b64.h"
#include "endpoint_cases.h"

namespace ravik::net {
namespace endpoints_members_test {

using ep_test::BodyKind;
using ep_test::EndpointCase;
using ep_test::http_status_of;
using ep_test::run_net;
using ep_test::tok;
using ep_test::uuid;
using testnode::Reply;

constexpr std::string_view kConv = "0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50";
// Serves as the member's id and also as the id of a second conversation in the pending welcomes.
constexpr std::string_view kUser = "5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d";
constexpr std::string_view kDevice = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
// Contains the text of kConv, and kMember below adds that of kUser. The calls get the constants
// while the expected paths use these strings, so they must agree.
const std::string kBase = "/conversations/0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50";
const std::string kMember = kBase + "/members/5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d";

class MemberEndpoints : public ep_test::EndpointTest {};

// Covers the member list, adding and removing, and roles. A role is optional: null or a missing
// member means none, but a value of another type, such as the number 1, is an error.
TEST_F(MemberEndpoints, MembersAndRoles) {
  std::vector<EndpointCase> cases = {
      {"members", "GET", kBase + "/members", BodyKind::kNone, "",
       Reply{.body = R"([{"user_id":"5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d","username":"bob","role":"owner",)"
                     R"("display_name":"Bob"},{"user_id":"0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50",)"
                     R"("username":"al","role":"member","display_name":null}])"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_conversation_members(a, tok(), uuid(kConv)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         ASSERT_EQ(r->size(), 2u);
         // The list keeps the order of the reply, so the entries can be checked by index.
         EXPECT_EQ((*r)[0], (wire::MemberWithRole{uuid(kUser), "bob", "owner", "Bob"}));
         // The second entry borrows kConv simply as another valid id. Its null display_name must
         // become an empty optional and not an empty string.
         EXPECT_EQ((*r)[1], (wire::MemberWithRole{uuid(kConv), "al", "member", std::nullopt}));
       }},
      {"no members", "GET", kBase + "/members", BodyKind::kNone, "", Reply{.body = "[]"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_conversation_members(a, tok(), uuid(kConv)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         EXPECT_TRUE(r->empty());
       }},
      {"add member", "POST", kBase + "/members", BodyKind::kJson, R"({"username":"carol.b-c_d"})",
       Reply{.status = 201},
       [](const NodeApi& a) {
         // The dot, hyphen and underscore must pass through the JSON body unchanged.
         EXPECT_TRUE(run_net(api_post_conversation_members(a, tok(), uuid(kConv), "carol.b-c_d")).has_value());
       }},
      {"remove member", "DELETE", kMember, BodyKind::kNone, "", Reply{.status = 204},
       [](const NodeApi& a) {
         EXPECT_TRUE(run_net(api_delete_conversation_member(a, tok(), uuid(kConv), uuid(kUser))).has_value());
       }},
      {"remove member, 404 is an error", "DELETE", kMember, BodyKind::kNone, "", Reply{.status = 404},
       [](const NodeApi& a) {
         // A 404 is not taken as "already removed"; the caller gets the error and decides. This
         // differs from the group info read below, where 404 is a valid answer.
         auto r = run_net(api_delete_conversation_member(a, tok(), uuid(kConv), uuid(kUser)));
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(http_status_of(r.error()), 404);
       }},
      {"member role", "GET", kMember + "/role", BodyKind::kNone, "", Reply{.body = R"({"role":"owner"})"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_conversation_member_role(a, tok(), uuid(kConv), uuid(kUser)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         // The role is handed back as the node's text; comparing with a filled optional checks
         // presence and value together.
         EXPECT_EQ(*r, std::optional<std::string>("owner"));
       }},
      {"member role null", "GET", kMember + "/role", BodyKind::kNone, "", Reply{.body = R"({"role":null})"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_conversation_member_role(a, tok(), uuid(kConv), uuid(kUser)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         // The call succeeded, so the emptiness of the inner optional is the answer: this user has
         // no role.
         EXPECT_FALSE(r->has_value());
       }},
      {"set role", "PATCH", kMember + "/role", BodyKind::kJson, R"({"role":"moderator"})", Reply{.status = 204},
       [](const NodeApi& a) {
         // The role name is sent as given, and a 204 without a body is enough for success.
         EXPECT_TRUE(
             run_net(api_patch_conversation_member_role(a, tok(), uuid(kConv), uuid(kUser), "moderator")).has_value());
       }},
      {"my role absent", "GET", kBase + "/my_role", BodyKind::kNone, "", Reply{.body = "{}"},
       [](const NodeApi& a) {
         // An empty object gives the same result as "role":null in the row for another member.
         auto r = run_net(api_get_conversation_my_role(a, tok(), uuid(kConv)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         EXPECT_FALSE(r->has_value());
       }},
      {"my role of the wrong type", "GET", kBase + "/my_role", BodyKind::kNone, "", Reply{.body = R"({"role":1})"},
       [](const NodeApi& a) { EXPECT_FALSE(run_net(api_get_conversation_my_role(a, tok(), uuid(kConv))).has_value()); }},
  };
  run_cases(cases);
}

// Covers sending, listing and acknowledging welcomes, then storing and reading group info. The
// epoch is unsigned over the full 64 bits, so a reply with -1 must be rejected and not wrapped to
// a huge number.
TEST_F(MemberEndpoints, WelcomesAndGroupInfo) {
  // The keys are in alphabetical order, as the expected bodies in this table are, whatever the
  // order of the fields in WelcomeDelivery.
  const std::string welcome_body =
      R"({"ratchet_tree_bytes":"dHJlZQ==","recipient_device_id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d",)"
      R"("recipient_username":"bob","welcome_bytes":"d2VsY29tZQ=="})";
  std::vector<EndpointCase> cases = {
      {"welcome, device id lower-cased", "POST", kBase + "/welcome", BodyKind::kJson, welcome_body,
       Reply{.status = 201},
       [](const NodeApi& a) {
         // "welcome" and "tree" encode to different base64 texts, so mixing up the two byte fields
         // would show in the body.
         WelcomeDelivery d{"bob", uuid("A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D"), to_bytes("welcome"), to_bytes("tree")};
         EXPECT_TRUE(run_net(api_post_conversation_welcome(a, tok(), uuid(kConv), d)).has_value());
       }},
      {"pending welcomes", "GET", "/conversations/pending_welcomes?device_id=a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d",
       BodyKind::kNone, "",
       Reply{.body = R"([{"id":-4,"conversation_id":"0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50","welcome_bytes":"AQ==",)"
                     R"("ratchet_tree_bytes":"AgM="},{"id":8,"conversation_id":"5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d",)"
                     R"("welcome_bytes":"","ratchet_tree_bytes":"BA=="}])"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_conversations_pending_welcomes(a, tok(), uuid(kDevice)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         ASSERT_EQ(r->size(), 2u);
         // "AQ==" decodes to the byte 1 and "AgM=" to 2 and 3. The id is signed, so -4 must
         // survive the read.
         EXPECT_EQ((*r)[0], (wire::PendingWelcome{-4, uuid(kConv), Bytes{1}, Bytes{2, 3}}));
         // An empty welcome_bytes string decodes to no bytes and is accepted.
         EXPECT_EQ((*r)[1], (wire::PendingWelcome{8, uuid(kUser), Bytes{}, Bytes{4}}));
       }},
      {"no pending welcomes", "GET", "/conversations/pending_welcomes?device_id=a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d",
       BodyKind::kNone, "", Reply{.body = "[]"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_conversations_pending_welcomes(a, tok(), uuid(kDevice)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         EXPECT_TRUE(r->empty());
       }},
      {"one bad ratchet tree fails all", "GET",
       "/conversations/pending_welcomes?device_id=a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d", BodyKind::kNone, "",
       Reply{.body = R"([{"id":1,"conversation_id":"0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50","welcome_bytes":"AQ==",)"
                     R"("ratchet_tree_bytes":"AgM="},{"id":2,"conversation_id":"0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50",)"
                     R"("welcome_bytes":"AQ==","ratchet_tree_bytes":"A"}])"},
       [](const NodeApi& a) {
         // The first entry is valid, but the second has "A" as its ratchet tree, and one base64
         // character holds too few bits for a byte. The whole call fails instead of returning the
         // good entry alone, so the caller never works with a list that has silently lost a
         // welcome.
         auto r = run_net(api_get_conversations_pending_welcomes(a, tok(), uuid(kDevice)));
         ASSERT_FALSE(r.has_value());
         EXPECT_TRUE(r.error().text().starts_with("not base64: ")) << r.error().text();
       }},
      {"ack a negative id, no body", "POST", "/conversations/pending_welcomes/-4/ack", BodyKind::kNone, "",
       Reply{.status = 204},
       [](const NodeApi& a) {
         // The negative id from the listing has to go back unchanged, here as "/-4/ack".
         EXPECT_TRUE(run_net(api_post_conversations_pending_welcome_ack(a, tok(), -4)).has_value());
       }},
      {"group info upload, epoch before group_info", "PUT", kBase + "/group_info", BodyKind::kJson,
       R"({"epoch":18446744073709551615,"group_info":"Z2k="})", Reply{.status = 204},
       [](const NodeApi& a) {
         // UINT64_MAX is the strictest value for the number format: read as signed it would be
         // sent as -1, and passed through a double it would be rounded to 18446744073709551616.
         EXPECT_TRUE(run_net(api_put_conversation_group_info(a, tok(), uuid(kConv), UINT64_MAX, to_bytes("gi")))
                         .has_value());
       }},
      {"group info", "GET", kBase + "/group_info", BodyKind::kNone, "",
       Reply{.body = R"({"group_info":"Z2k=","epoch":12})"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_conversation_group_info(a, tok(), uuid(kConv)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         // The reply puts group_info before epoch, the reverse of the upload, so the read must
         // find members by name and not by position.
         EXPECT_EQ(*r, (std::optional<GroupInfoAt>(GroupInfoAt{12, to_bytes("gi")})));
       }},
      {"group info at epoch 0", "GET", kBase + "/group_info", BodyKind::kNone, "",
       Reply{.body = R"({"epoch":0,"group_info":""})"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_conversation_group_info(a, tok(), uuid(kConv)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         // Epoch 0 with empty bytes is a real value. It must not be confused with "no group info",
         // so the optional has to be filled.
         EXPECT_EQ(*r, (std::optional<GroupInfoAt>(GroupInfoAt{0, {}})));
       }},
      {"no group info yet (404 with an error body)", "GET", kBase + "/group_info", BodyKind::kNone, "",
       Reply{.status = 404, .body = R"({"code":"not_found"})"},
       [](const NodeApi& a) {
         // Here 404 means that nothing has been stored yet, so the call succeeds with an empty
         // optional. The error body must not get in the way.
         auto r = run_net(api_get_conversation_group_info(a, tok(), uuid(kConv)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         EXPECT_FALSE(r->has_value());
       }},
      {"negative epoch", "GET", kBase + "/group_info", BodyKind::kNone, "",
       Reply{.body = R"({"epoch":-1,"group_info":"Z2k="})"},
       [](const NodeApi& a) { EXPECT_FALSE(run_net(api_get_conversation_group_info(a, tok(), uuid(kConv))).has_value()); }},
      {"group info not base64", "GET", kBase + "/group_info", BodyKind::kNone, "",
       Reply{.body = R"({"epoch":1,"group_info":"Z2k"})"},
       [](const NodeApi& a) {
         // "Z2k" is the "Z2k=" of the earlier rows without its padding, so the decoder insists on
         // the padding character.
         auto r = run_net(api_get_conversation_group_info(a, tok(), uuid(kConv)));
         ASSERT_FALSE(r.has_value());
         EXPECT_TRUE(r.error().text().starts_with("not base64: ")) << r.error().text();
       }},
      {"group info 500", "GET", kBase + "/group_info", BodyKind::kNone, "", Reply{.status = 500},
       [](const NodeApi& a) {
         auto r = run_net(api_get_conversation_group_info(a, tok(), uuid(kConv)));
         // Treating a server failure as absence would tell the caller that no group info exists
         // when it may well be there.
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(http_status_of(r.error()), 500);
       }},
  };
  run_cases(cases);
}

}  // namespace endpoints_members_test
}  // namespace ravik::net
