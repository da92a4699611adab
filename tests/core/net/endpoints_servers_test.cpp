/*
 * Checks the server endpoints in both directions: the request each operation builds, and how a
 * reply becomes a value or an error. One table pairs calls with the method, path and body they
 * must send, and goes to expect_requests with the fixture's server. The other network tests hand
 * run_with_reply a canned body along with the call, then inspect the result. Paths given to these
 * helpers leave out the /v1 prefix, while a handler registered straight on the server has to spell
 * it out.
 */
#include "core/net/endpoints_servers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wire/json_read.h"
#include "core/wire/node_errors.h"
#include "endpoint_case_support.h"
#include "i18n/i18n.h"

namespace ravik::net {
namespace endpoints_servers_test {

using testing::dropped;
using testing::EndpointCase;
using testing::kEndpointToken;
using testing::run_with_reply;
using testing::uuid;

// These values sit at namespace scope because the lambdas in the case table capture nothing; a
// local id could not be named inside them without a capture.
const std::string kServer = "5b0c8d3e-2f41-4a6b-9c7d-8e9f0a1b2c3d";
const std::string kUser = "a1b2c3d4-e5f6-4789-8abc-def012345678";
// Doubles as the id of a second server and of a second user in the reply tests, where any distinct
// well-formed UUID will do.
const std::string kChannel = "0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50";
const std::string kRole = "77777777-8888-4999-aaaa-bbbbbbbbbbbb";

const std::string tok(kEndpointToken);

// Adds nothing to the fixture; it gives these tests a suite name of their own, and the inherited
// server is what they talk to.
class ServerEndpoints : public testing::EndpointFixture {};

TEST_F(ServerEndpoints, EachOperationSendsItsMethodPathAndBody) {
  // Each row holds a name, the call, the method, the path, the expected body and, where the
  // operation decodes its answer, a reply it can decode. A body of std::nullopt marks a request
  // that carries none. The two create rows differ in the optional channel name: when absent it is
  // sent as an explicit null, not left out, and an empty server name is sent as it stands.
  // Expected JSON keys are spelled in alphabetical order, whatever the argument order of the call.
  const std::vector<EndpointCase> cases = {
      {"list", [](NodeApi a) { return dropped(api_get_servers(a, tok)); }, "GET", "/servers", std::nullopt, "[]"},
      {"create with a first channel name",
       [](NodeApi a) { return dropped(api_post_servers(a, tok, uuid(kServer), "Book club", uuid(kChannel), "lobby")); },
       "POST", "/servers",
       R"({"channel_id":")" + kChannel + R"(","first_channel_name":"lobby","name":"Book club","server_id":")" +
           kServer + R"("})"},
      {"create without a first channel name",
       [](NodeApi a) { return dropped(api_post_servers(a, tok, uuid(kServer), "", uuid(kChannel), std::nullopt)); },
       "POST", "/servers",
       R"({"channel_id":")" + kChannel + R"(","first_channel_name":null,"name":"","server_id":")" + kServer +
           R"("})"},
      {"delete", [](NodeApi a) { return dropped(api_delete_server(a, tok, uuid(kServer))); }, "DELETE",
       "/servers/" + kServer, std::nullopt},
      {"leave", [](NodeApi a) { return dropped(api_post_server_leave(a, tok, uuid(kServer))); }, "POST",
       "/servers/" + kServer + "/leave", std::nullopt},
      {"hand over", [](NodeApi a) { return dropped(api_put_server_owner(a, tok, uuid(kServer), uuid(kUser))); }, "PUT",
       "/servers/" + kServer + "/owner", R"({"user_id":")" + kUser + R"("})"},
      {"members", [](NodeApi a) { return dropped(api_get_server_members(a, tok, uuid(kServer))); }, "GET",
       "/servers/" + kServer + "/members", std::nullopt, "[]"},
      {"add member", [](NodeApi a) { return dropped(api_post_server_members(a, tok, uuid(kServer), "bob.k-9")); },
       "POST", "/servers/" + kServer + "/members", R"({"username":"bob.k-9"})"},
      {"remove", [](NodeApi a) {
         // Removing and banning share one DELETE path; the BanChoice alone decides the query, so a
         // plain removal must end at the user id.
         return dropped(api_delete_server_member(a, tok, uuid(kServer), uuid(kUser), BanChoice::none()));
       },
       "DELETE", "/servers/" + kServer + "/members/" + kUser, std::nullopt},
      {"ban without end", [](NodeApi a) {
         // A ban without end is marked by the missing duration: ban=true stands alone.
         return dropped(api_delete_server_member(a, tok, uuid(kServer), uuid(kUser), BanChoice::permanent()));
       },
       "DELETE", "/servers/" + kServer + "/members/" + kUser + "?ban=true", std::nullopt},
      {"ban for a day", [](NodeApi a) {
         // One day is 24 * 60 * 60 = 86400 seconds, and the duration follows ban=true in the
         // query.
         return dropped(api_delete_server_member(a, tok, uuid(kServer), uuid(kUser), BanChoice::timed(86400)));
       },
       "DELETE", "/servers/" + kServer + "/members/" + kUser + "?ban=true&ban_duration_secs=86400", std::nullopt},
      {"member role", [](NodeApi a) { return dropped(api_get_server_member_role(a, tok, uuid(kServer), uuid(kUser))); },
       "GET", "/servers/" + kServer + "/members/" + kUser + "/role", std::nullopt, R"({"authority":null})"},
      {"set member role", [](NodeApi a) {
         // The user goes into the path and the new role into the body; both are UUIDs, so swapping
         // the arguments would compile and only the compared request would show it.
         return dropped(api_patch_server_member_role(a, tok, uuid(kServer), uuid(kUser), uuid(kRole)));
       },
       "PATCH", "/servers/" + kServer + "/members/" + kUser + "/role", R"({"role_id":")" + kRole + R"("})"},
      {"own role", [](NodeApi a) { return dropped(api_get_server_my_role(a, tok, uuid(kServer))); }, "GET",
       "/servers/" + kServer + "/my_role", std::nullopt, R"({"authority":null})"},
  };
  testing::expect_requests(server, cases);
}

// Calls the path builder directly, so it needs neither fixture nor server. The duration is written
// in decimal with no range check: 0, -5 and the largest 64-bit value all pass through. A duration
// of 0 still writes its parameter, which keeps timed(0) distinct from permanent().
TEST(ServerMemberPath, BanChoicesAppendTheirQueryAsWritten) {
  struct Case {
    BanChoice ban;
    // Expected text after the user id; it also labels a failed comparison.
    std::string suffix;
  };
  const Case cases[] = {
      {BanChoice::none(), ""},
      {BanChoice::permanent(), "?ban=true"},
      {BanChoice::timed(3600), "?ban=true&ban_duration_secs=3600"},
      {BanChoice::timed(604800), "?ban=true&ban_duration_secs=604800"},
      {BanChoice::timed(0), "?ban=true&ban_duration_secs=0"},
      {BanChoice::timed(-5), "?ban=true&ban_duration_secs=-5"},
      {BanChoice::timed(INT64_MAX), "?ban=true&ban_duration_secs=9223372036854775807"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_member_path(uuid(kServer), uuid(kUser), c.ban), "/servers/" + kServer + "/members/" + kUser + c.suffix)
        << c.suffix;
  }
}

// Covers the three outcomes of reading a list: a full list, a refused one and an empty one. A list
// is taken whole or not at all, so a caller never gets the elements that happened to parse before
// a bad one.
TEST_F(ServerEndpoints, ServerListIsReadWholeWithUnknownMembersIgnored) {
  // The first element carries an extra memberCount and the second does not, so the same read shows
  // that unknown members are skipped and that they are not expected.
  const std::string body = R"([
    {"id":")" + kServer + R"(","name":"Book club","roleName":"owner","isOwner":true,
     "voiceEncryptedDefault":false,"memberCount":12},
    {"id":")" + kChannel + R"(","name":"Chess","roleName":"member","isOwner":false,"voiceEncryptedDefault":true}
  ])";
  auto got = run_with_reply(server, "GET", "/servers", body, api_get_servers(node_api_base(server.url()), tok));
  // An ASSERT is needed here because the following lines dereference the result, which holds no
  // list after a failure.
  ASSERT_TRUE(got.has_value()) << got.error().chain_text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], (wire::ServerSummary{uuid(kServer), "Book club", "owner", true, false}));
  EXPECT_EQ((*got)[1], (wire::ServerSummary{uuid(kChannel), "Chess", "member", false, true}));

  // One element without a required member fails the whole list with the decoding error.
  struct Bad {
    std::string name;
    std::string body;
  };
  // In the first row the leading element is complete and the second lacks isOwner, so a reader
  // that kept good elements would wrongly succeed. The other rows break the id format and the
  // outer type.
  const Bad bad[] = {
      {"missing isOwner",
       R"([{"id":")" + kServer + R"(","name":"a","roleName":"r","isOwner":true,"voiceEncryptedDefault":true},
           {"id":")" + kChannel + R"(","name":"b","roleName":"r","voiceEncryptedDefault":true}])"},
      {"id not a UUID", R"([{"id":"42","name":"a","roleName":"r","isOwner":true,"voiceEncryptedDefault":true}])"},
      {"not an array", R"({"servers":[]})"},
  };
  for (const auto& b : bad) {
    auto r = run_with_reply(server, "GET", "/servers", b.body, api_get_servers(node_api_base(server.url()), tok));
    ASSERT_FALSE(r.has_value()) << b.name;
    EXPECT_EQ(r.error().text(), wire::kDecodeBodyError) << b.name;
    // A reply that arrived but could not be decoded must not look like an HTTP refusal, so callers
    // can tell the two apart.
    EXPECT_EQ(wire::as_http_error(r.error()), nullptr) << b.name;
  }

  // An empty array is a successful result with no elements, not an error.
  auto empty = run_with_reply(server, "GET", "/servers", "[]", api_get_servers(node_api_base(server.url()), tok));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(ServerEndpoints, MembersKeepTheirDisplayNamesAndAuthority) {
  // The first member holds edge values: a null display name, the lowest 32-bit permissions value
  // and a negative rank. The second holds ordinary ones.
  const std::string body = R"([{"user_id":")" + kUser + R"(","username":"bob","display_name":null,"roleId":")" +
                           kRole + R"(","roleName":"mod","permissions":-2147483648,"rank":-3,"isOwner":false},
    {"user_id":")" + kChannel + R"(","username":"ann","display_name":"Ann","roleId":")" + kRole +
                           R"(","roleName":"mod","permissions":3,"rank":10,"isOwner":true}])";
  const std::string path = "/servers/" + kServer + "/members";
  auto got = run_with_reply(server, "GET", path, body, api_get_server_members(node_api_base(server.url()), tok, uuid(kServer)));
  ASSERT_TRUE(got.has_value()) << got.error().chain_text();
  ASSERT_EQ(got->size(), 2u);
  // A null display name becomes std::nullopt rather than an empty text, and -2147483648 arrives as
  // INT32_MIN with its sign kept.
  EXPECT_EQ((*got)[0], (wire::ServerMember{uuid(kUser), "bob", std::nullopt, uuid(kRole), "mod", INT32_MIN, -3, false}));
  EXPECT_EQ((*got)[1], (wire::ServerMember{uuid(kChannel), "ann", "Ann", uuid(kRole), "mod", 3, 10, true}));

  // Permissions outside 32 bits fail the list.
  const std::string wide = R"([{"user_id":")" + kUser + R"(","username":"bob","display_name":null,"roleId":")" + kRole +
                           R"(","roleName":"mod","permissions":2147483648,"rank":0,"isOwner":false}])";
  // 2147483648 is INT32_MAX + 1. Wrapped into 32 bits it would turn into -2147483648, which the
  // list above accepts as a real value, so it has to be refused.
  auto bad = run_with_reply(server, "GET", path, wide, api_get_server_members(node_api_base(server.url()), tok, uuid(kServer)));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), wire::kDecodeBodyError);
}

// Both role reads answer with the same envelope, so every body is sent through both and must give
// the same outcome.
TEST_F(ServerEndpoints, AuthorityNullIsNoneAndAnObjectIsTheAuthority) {
  const std::string authority = R"({"authority":{"isOwner":false,"roleId":")" + kRole +
                                R"(","roleName":"Moderator","permissions":10,"rank":50}})";
  const wire::MemberAuthority want{false, uuid(kRole), "Moderator", 10, 50};
  auto api = node_api_base(server.url());
  const std::string member = "/servers/" + kServer + "/members/" + kUser + "/role";
  const std::string mine = "/servers/" + kServer + "/my_role";

  struct Case {
    std::string name;
    std::string body;
    bool ok;
    // Is std::nullopt both for a null authority and for a failed read; the ok flag tells these
    // rows apart.
    std::optional<wire::MemberAuthority> want;
  };
  const Case cases[] = {
      {"null", R"({"authority":null})", true, std::nullopt},
      {"object", authority, true, want},
      {"incomplete", R"({"authority":{"isOwner":true}})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto of_member = run_with_reply(server, "GET", member, c.body, api_get_server_member_role(api, tok, uuid(kServer), uuid(kUser)));
    auto of_mine = run_with_reply(server, "GET", mine, c.body, api_get_server_my_role(api, tok, uuid(kServer)));
    // Takes pointers so that the two results are checked in place without being copied.
    for (const auto* r : {&of_member, &of_mine}) {
      ASSERT_EQ(r->has_value(), c.ok) << c.name;
      if (c.ok) {
        // The first star follows the pointer and the second opens the result, leaving the optional
        // authority to compare.
        EXPECT_EQ(**r, c.want) << c.name;
      } else {
        EXPECT_EQ(r->error().text(), wire::kDecodeBodyError) << c.name;
      }
    }
  }
}

TEST_F(ServerEndpoints, NothingResultsIgnoreTheReplyBodyAndUnauthorizedIsBare) {
  const std::string path = "/servers/" + kServer + "/leave";
  auto api = node_api_base(server.url());
  // The body is not JSON, so a call that tried to decode it would fail. The streamed error text is
  // evaluated only when the expectation fails, so error() is not called on a success.
  auto junk = run_with_reply(server, "POST", path, "<html>not json</html>", api_post_server_leave(api, tok, uuid(kServer)));
  EXPECT_TRUE(junk.has_value()) << junk.error().chain_text();

  // Registered by hand because this reply needs a status of its own, hence the written-out /v1
  // prefix.
  server.on("POST", "/v1" + path, [](const testnode::Request&) {
    return testnode::Reply{.status = 401, .body = "expired"};
  });
  auto expired = testing::run_net(api_post_server_leave(api, tok, uuid(kServer)));
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(wire::is_http_status(expired.error(), 401));
  // The text joins the status and the raw reply body, here 401 and "expired".
  EXPECT_EQ(expired.error().text(), "the server rejected the request: 401 expired");
}

}  // namespace endpoints_servers_test
}  // namespace ravik::net
