/*
 * Checks the calls for a server's roles, bans, invites and join requests. One table covers the
 * request each operation sends; the other tests feed replies in through run_with_reply and look at
 * the ids and records that come out. Creating a role or an invite must yield a UUID from the
 * reply, and a list is read completely or not at all. Failures in reading are expected as the
 * general decoding error, not as an HTTP error.
 */
#include "core/net/endpoints_server_roles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wire/json_read.h"
#include "core/wire/node_errors.h"
#include "endpoint_case_support.h"
#include "i18n/i18n.h"

namespace ravik::net {
namespace endpoints_server_roles_test {

using testing::dropped;
using testing::EndpointCase;
using testing::kEndpointToken;
using testing::run_with_reply;
using testing::uuid;

// These four ids are interchangeable as far as parsing goes. The list tests reuse them wherever a
// distinct UUID is needed, so kUser also appears as a role id and kRole as a user id.
const std::string kServer = "5b0c8d3e-2f41-4a6b-9c7d-8e9f0a1b2c3d";
const std::string kUser = "a1b2c3d4-e5f6-4789-8abc-def012345678";
const std::string kRole = "77777777-8888-4999-aaaa-bbbbbbbbbbbb";
const std::string kInvite = "c0ffee00-1234-4abc-8def-0123456789ab";

const std::string tok(kEndpointToken);

class ServerRoleEndpoints : public testing::EndpointFixture {};

TEST_F(ServerRoleEndpoints, EachOperationSendsItsMethodPathAndBody) {
  // The create rows need a reply with a real id, because those calls fail without one. The node
  // names the keys differently: roleId for roles, invite_id for invites.
  const std::string role_reply = R"({"roleId":")" + kRole + R"("})";
  const std::string invite_reply = R"({"invite_id":")" + kInvite + R"("})";
  // The body column is nullopt for a request that sends none, which includes the POST that asks to
  // join. Permissions and rank go out as signed numbers, so INT32_MIN appears as -2147483648, and
  // a request id of INT64_MIN is written out in full in the path.
  const std::vector<EndpointCase> cases = {
      {"roles", [](NodeApi a) { return dropped(api_get_server_roles(a, tok, uuid(kServer))); }, "GET",
       "/servers/" + kServer + "/roles", std::nullopt, "[]"},
      {"create role", [](NodeApi a) { return dropped(api_post_server_roles(a, tok, uuid(kServer), "Mods", 3, 10)); },
       "POST", "/servers/" + kServer + "/roles", R"({"name":"Mods","permissions":3,"rank":10})", role_reply},
      {"create role, negative numbers",
       [](NodeApi a) { return dropped(api_post_server_roles(a, tok, uuid(kServer), "", INT32_MIN, -1)); }, "POST",
       "/servers/" + kServer + "/roles", R"({"name":"","permissions":-2147483648,"rank":-1})", role_reply},
      {"delete role", [](NodeApi a) { return dropped(api_delete_server_role(a, tok, uuid(kServer), uuid(kRole))); },
       "DELETE", "/servers/" + kServer + "/roles/" + kRole, std::nullopt},
      {"bans", [](NodeApi a) { return dropped(api_get_server_bans(a, tok, uuid(kServer))); }, "GET",
       "/servers/" + kServer + "/bans", std::nullopt, "[]"},
      {"lift ban", [](NodeApi a) { return dropped(api_delete_server_ban(a, tok, uuid(kServer), uuid(kUser))); },
       "DELETE", "/servers/" + kServer + "/bans/" + kUser, std::nullopt},
      {"invites", [](NodeApi a) { return dropped(api_get_server_invites(a, tok, uuid(kServer))); }, "GET",
       "/servers/" + kServer + "/invites", std::nullopt, "[]"},
      {"create invite without limits",
       [](NodeApi a) { return dropped(api_post_server_invites(a, tok, uuid(kServer), std::nullopt, std::nullopt)); },
       "POST", "/servers/" + kServer + "/invites", R"({"expires_at":null,"max_uses":null})", invite_reply},
      {"create invite with limits",
       [](NodeApi a) {
         // With both limits given, the same two keys carry a string and a number; in the row
         // without limits they are still present, as null.
         return dropped(api_post_server_invites(a, tok, uuid(kServer), "2027-01-01T00:00:00Z", 5));
       },
       "POST", "/servers/" + kServer + "/invites", R"({"expires_at":"2027-01-01T00:00:00Z","max_uses":5})",
       invite_reply},
      {"revoke invite", [](NodeApi a) { return dropped(api_delete_servers_invite(a, tok, uuid(kInvite))); }, "DELETE",
       "/servers/invites/" + kInvite, std::nullopt},
      {"ask to join", [](NodeApi a) { return dropped(api_post_servers_invite_request(a, tok, uuid(kInvite))); }, "POST",
       "/servers/invites/" + kInvite + "/request", std::nullopt},
      {"join requests", [](NodeApi a) { return dropped(api_get_server_join_requests(a, tok, uuid(kServer))); }, "GET",
       "/servers/" + kServer + "/join_requests", std::nullopt, "[]"},
      {"decline request 42",
       [](NodeApi a) { return dropped(api_delete_server_join_request(a, tok, uuid(kServer), 42)); }, "DELETE",
       "/servers/" + kServer + "/join_requests/42", std::nullopt},
      {"decline a negative request id",
       [](NodeApi a) { return dropped(api_delete_server_join_request(a, tok, uuid(kServer), INT64_MIN)); }, "DELETE",
       "/servers/" + kServer + "/join_requests/-9223372036854775808", std::nullopt},
  };
  testing::expect_requests(server, cases);
}

// The caller has no other way to learn the id of what it has just created, so a reply without a
// valid one must be an error even though the request went through.
TEST_F(ServerRoleEndpoints, CreationRepliesMustCarryTheirUuid) {
  auto api = node_api_base(server.url());
  const std::string roles = "/servers/" + kServer + "/roles";
  const std::string invites = "/servers/" + kServer + "/invites";

  // The extra "name" in the reply must be ignored; roleId is all that is needed.
  auto role = run_with_reply(server, "POST", roles, R"({"roleId":")" + kRole + R"(","name":"Mods"})",
                             api_post_server_roles(api, tok, uuid(kServer), "Mods", 3, 10));
  ASSERT_TRUE(role.has_value()) << role.error().chain_text();
  EXPECT_EQ(*role, uuid(kRole));
  auto invite = run_with_reply(server, "POST", invites, R"({"invite_id":")" + kInvite + R"("})",
                               api_post_server_invites(api, tok, uuid(kServer), std::nullopt, std::nullopt));
  ASSERT_TRUE(invite.has_value()) << invite.error().chain_text();
  EXPECT_EQ(*invite, uuid(kInvite));

  // Covers a missing key, a string that isn't a UUID, null, the key in the wrong spelling, an
  // empty body and an array in place of the object. The role_id case shows that the spelling used
  // for invites isn't accepted as an alternative.
  const std::string bad[] = {R"({})", R"({"roleId":"mods"})", R"({"roleId":null})", R"({"role_id":")" + kRole + R"("})",
                             "", "[]"};
  for (const auto& body : bad) {
    auto r = run_with_reply(server, "POST", roles, body, api_post_server_roles(api, tok, uuid(kServer), "Mods", 3, 10));
    ASSERT_FALSE(r.has_value()) << body;
    // Unlike filing a report, which has its own message for a missing id, every case here gives
    // the same decoding error, whether the JSON is broken or just lacks the key.
    EXPECT_EQ(r.error().text(), wire::kDecodeBodyError) << body;
    EXPECT_EQ(wire::as_http_error(r.error()), nullptr) << body;
  }
  // The invite reply has its own key and is therefore tried separately, with a number and with a
  // string that isn't a UUID.
  const std::string bad_invites[] = {R"({})", R"({"invite_id":12})", R"({"invite_id":"not-a-uuid"})"};
  for (const auto& body : bad_invites) {
    auto r = run_with_reply(server, "POST", invites, body,
                            api_post_server_invites(api, tok, uuid(kServer), std::nullopt, std::nullopt));
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error().text(), wire::kDecodeBodyError) << body;
  }
}

TEST_F(ServerRoleEndpoints, ListsReadTheirRecords) {
  auto api = node_api_base(server.url());
  const std::string base = "/servers/" + kServer;

  // The first role has a "color" that the client doesn't know and must skip. Its permissions and
  // rank are both 0, so it can't show whether the two are mixed up; the second role, with 26 and
  // 500, does.
  auto roles = run_with_reply(server, "GET", base + "/roles",
                              R"([{"id":")" + kRole + R"(","name":"Everyone","permissions":0,"rank":0,"isDefault":true,"color":"#fff"},
                                  {"id":")" + kUser + R"(","name":"Mods","permissions":26,"rank":500,"isDefault":false}])",
                              api_get_server_roles(api, tok, uuid(kServer)));
  ASSERT_TRUE(roles.has_value()) << roles.error().chain_text();
  ASSERT_EQ(roles->size(), 2u);
  EXPECT_EQ((*roles)[0], (wire::ServerRoleInfo{uuid(kRole), "Everyone", 0, 0, true}));
  EXPECT_EQ((*roles)[1], (wire::ServerRoleInfo{uuid(kUser), "Mods", 26, 500, false}));

  // The three bans differ in expires_at: null, a time, and no key at all.
  auto bans = run_with_reply(server, "GET", base + "/bans",
                             R"([{"user_id":")" + kUser + R"(","username":"eve","banned_at":"2026-12-01T10:00:00Z","expires_at":null},
                                 {"user_id":")" + kRole + R"(","username":"mal","banned_at":"2026-12-02T10:00:00Z","expires_at":"2026-12-09T10:00:00Z"},
                                 {"user_id":")" + kInvite + R"(","username":"old","banned_at":"2026-11-02T10:00:00Z"}])",
                             api_get_server_bans(api, tok, uuid(kServer)));
  ASSERT_TRUE(bans.has_value()) << bans.error().chain_text();
  ASSERT_EQ(bans->size(), 3u);
  // A null expiry reads as nullopt, and the third ban shows that an absent key means the same.
  EXPECT_EQ((*bans)[0], (wire::ServerBan{uuid(kUser), "eve", "2026-12-01T10:00:00Z", std::nullopt}));
  EXPECT_EQ((*bans)[1].expires_at, "2026-12-09T10:00:00Z");
  EXPECT_EQ((*bans)[2].expires_at, std::nullopt);

  auto invites = run_with_reply(
      server, "GET", base + "/invites",
      R"([{"invite_id":")" + kInvite + R"(","created_by_username":"ann","created_at":"2026-12-01T10:00:00Z","expires_at":null,"max_uses":null,"use_count":0},
          {"invite_id":")" + kRole + R"(","created_by_username":"bob","created_at":"2026-12-02T10:00:00Z","expires_at":"2026-12-03T10:00:00Z","max_uses":10,"use_count":4}])",
      api_get_server_invites(api, tok, uuid(kServer)));
  ASSERT_TRUE(invites.has_value()) << invites.error().chain_text();
  ASSERT_EQ(invites->size(), 2u);
  // A null max_uses becomes nullopt, not 0, which would read as an invite that can't be used.
  // use_count is a plain number and starts at 0.
  EXPECT_EQ((*invites)[0],
            (wire::ServerInviteInfo{uuid(kInvite), "ann", "2026-12-01T10:00:00Z", std::nullopt, std::nullopt, 0}));
  // The last two numbers are max_uses and then use_count: 10 allowed, 4 used.
  EXPECT_EQ((*invites)[1], (wire::ServerInviteInfo{uuid(kRole), "bob", "2026-12-02T10:00:00Z", "2026-12-03T10:00:00Z", 10, 4}));

  auto requests = run_with_reply(server, "GET", base + "/join_requests",
                                 R"([{"id":42,"user_id":")" + kUser + R"(","username":"newbie"},{"id":-7,"user_id":")" +
                                     kRole + R"(","username":"x"}])",
                                 api_get_server_join_requests(api, tok, uuid(kServer)));
  ASSERT_TRUE(requests.has_value()) << requests.error().chain_text();
  ASSERT_EQ(requests->size(), 2u);
  EXPECT_EQ((*requests)[0], (wire::ServerJoinRequest{42, uuid(kUser), "newbie"}));
  // Request ids are signed 64-bit numbers, not UUIDs, so -7 is valid.
  EXPECT_EQ((*requests)[1].id, -7);

  // One bad element fails the whole list.
  struct Bad {
    std::string path;
    std::string body;
  };
  // Each body has a single element with one fault: the role lacks isDefault, the ban lacks
  // banned_at, the invite has a fractional max_uses, and the join request has its id as a string.
  const Bad bad[] = {
      {"/roles", R"([{"id":")" + kRole + R"(","name":"a","permissions":0,"rank":0}])"},
      {"/bans", R"([{"user_id":")" + kUser + R"(","username":"eve"}])"},
      {"/invites", R"([{"invite_id":")" + kInvite + R"(","created_by_username":"a","created_at":"t","max_uses":1.5,"use_count":0}])"},
      {"/join_requests", R"([{"id":"42","user_id":")" + kUser + R"(","username":"n"}])"},
  };
  for (const auto& b : bad) {
    // The handler owns a copy of the body, so it doesn't depend on the loop variable. As
    // run_with_reply isn't used here, the /v1 prefix has to be added by hand.
    server.on("GET", "/v1" + base + b.path, [body = b.body](const testnode::Request&) {
      return testnode::Reply{.body = body};
    });
  }
  // All four handlers are in place before the first call. The lists have different element types;
  // dropped gives the results one common type, which lets the loop below go over them together.
  auto r1 = testing::run_net(dropped(api_get_server_roles(api, tok, uuid(kServer))));
  auto r2 = testing::run_net(dropped(api_get_server_bans(api, tok, uuid(kServer))));
  auto r3 = testing::run_net(dropped(api_get_server_invites(api, tok, uuid(kServer))));
  auto r4 = testing::run_net(dropped(api_get_server_join_requests(api, tok, uuid(kServer))));
  // Goes through pointers so that the results aren't copied into the list.
  for (const auto* r : {&r1, &r2, &r3, &r4}) {
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().text(), wire::kDecodeBodyError);
  }
}

}  // namespace endpoints_server_roles_test
}  // namespace ravik::net
