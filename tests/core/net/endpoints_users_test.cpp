/*
 * Checks the display-name and block-list endpoints, first for the requests they send and then for
 * how replies are read. The request table goes to expect_requests, and the reply tests pass a
 * canned body and a call to run_with_reply. The central distinction is between no name, an empty
 * name and a reply of the wrong shape: the first two are successes with different values, the last
 * is a decoding error.
 */
#include "core/net/endpoints_users.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wire/json_read.h"
#include "core/wire/node_errors.h"
#include "endpoint_case_support.h"
#include "i18n/i18n.h"

namespace ravik::net {
namespace endpoints_users_test {

using testing::dropped;
using testing::EndpointCase;
using testing::kEndpointToken;
using testing::run_with_reply;
using testing::uuid;

// Kept at namespace scope so the captureless lambdas in the table can name it.
const std::string kUser = "a1b2c3d4-e5f6-4789-8abc-def012345678";
const std::string kOther = "0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50";

const std::string tok(kEndpointToken);

class UserEndpoints : public testing::EndpointFixture {};

TEST_F(UserEndpoints, EachOperationSendsItsMethodPathAndBody) {
  // The second row checks escaping: the two UTF-8 bytes of the accented letter go out unchanged,
  // while the quotes gain a backslash. Clearing a name is a PUT of an empty text, not a null or a
  // DELETE, and its reply of {} must decode too.
  const std::vector<EndpointCase> cases = {
      {"display name", [](NodeApi a) { return dropped(api_get_user_display_name(a, tok, uuid(kUser))); }, "GET",
       "/users/" + kUser + "/display_name", std::nullopt, R"({"display_name":null})"},
      {"set display name", [](NodeApi a) { return dropped(api_put_users_display_name(a, tok, "Ann \xc3\xa9 \"A\"")); },
       "PUT", "/users/display_name", "{\"display_name\":\"Ann \xc3\xa9 \\\"A\\\"\"}", R"({"display_name":"Ann"})"},
      {"clear display name", [](NodeApi a) { return dropped(api_put_users_display_name(a, tok, "")); }, "PUT",
       "/users/display_name", R"({"display_name":""})", R"({})"},
      {"display names in the given order", [](NodeApi a) {
         // The names are deliberately unsorted, so sorting them on the way out would change the
         // expected body.
         return dropped(api_post_users_display_names(a, tok, {"zed", "ann", "bob.k"}));
       },
       "POST", "/users/display_names", R"({"usernames":["zed","ann","bob.k"]})", "{}"},
      {"block", [](NodeApi a) { return dropped(api_post_blocks(a, tok, "eve_1")); }, "POST", "/blocks",
       R"({"username":"eve_1"})"},
      {"blocks", [](NodeApi a) { return dropped(api_get_blocks(a, tok)); }, "GET", "/blocks", std::nullopt, "[]"},
      {"unblock", [](NodeApi a) { return dropped(api_delete_block(a, tok, uuid(kUser))); }, "DELETE",
       "/blocks/" + kUser, std::nullopt},
  };
  testing::expect_requests(server, cases);
}

// Runs each body through both the read and the write of a display name, since both decode the same
// reply.
TEST_F(UserEndpoints, DisplayNameRepliesGiveTheNameOrNone) {
  auto api = node_api_base(server.url());
  const std::string path = "/users/" + kUser + "/display_name";
  struct Case {
    std::string body;
    bool ok;
    std::optional<std::string> want;
  };
  // A missing member reads the same as null, giving no name, while "" stays a present but empty
  // name. A number, an array or a bare string in place of the object fails.
  const Case cases[] = {
      {R"({"display_name":"Ann"})", true, "Ann"},
      {R"({"display_name":""})", true, ""},
      {R"({"display_name":null})", true, std::nullopt},
      {R"({"user_id":"x"})", true, std::nullopt},
      {R"({"display_name":5})", false, std::nullopt},
      {R"({"display_name":["Ann"]})", false, std::nullopt},
      {R"("Ann")", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = run_with_reply(server, "GET", path, c.body, api_get_user_display_name(api, tok, uuid(kUser)));
    auto set = run_with_reply(server, "PUT", "/users/display_name", c.body, api_put_users_display_name(api, tok, "x"));
    for (const auto* r : {&got, &set}) {
      // Must stop the test on a mismatch, because the branches below open the value or the error
      // that ok promises.
      ASSERT_EQ(r->has_value(), c.ok) << c.body;
      if (c.ok) {
        EXPECT_EQ(**r, c.want) << c.body;
      } else {
        EXPECT_EQ(r->error().text(), wire::kDecodeBodyError) << c.body;
      }
    }
  }
}

// The reply decides which names are in the map: "cy" is asked for but not answered, so it has no
// entry and causes no error.
TEST_F(UserEndpoints, BatchDisplayNamesAreAMapOfTexts) {
  auto api = node_api_base(server.url());
  auto got = run_with_reply(server, "POST", "/users/display_names", R"({"ann":"Ann A.","bob":""})",
                            api_post_users_display_names(api, tok, {"ann", "bob", "cy"}));
  ASSERT_TRUE(got.has_value()) << got.error().chain_text();
  EXPECT_EQ(*got, (wire::DisplayNames{{"ann", "Ann A."}, {"bob", ""}}));

  // Unlike the single read, a null name is an error here. One bad entry fails the whole map, as
  // with {"ann":"A","bob":3}, where "ann" alone would have been fine.
  for (const std::string body : {R"({"ann":null})", R"({"ann":"A","bob":3})", R"([])", R"("x")"}) {
    auto r = run_with_reply(server, "POST", "/users/display_names", body,
                            api_post_users_display_names(api, tok, {"ann", "bob"}));
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error().text(), wire::kDecodeBodyError) << body;
  }
}

TEST_F(UserEndpoints, BlockListReadsWholeAndA404IsAnError) {
  auto api = node_api_base(server.url());
  // The first entry has an extra blocked_at and the second does not; both read the same.
  auto got = run_with_reply(server, "GET", "/blocks",
                            R"([{"user_id":")" + kUser + R"(","username":"eve","blocked_at":"t"},{"user_id":")" +
                                kOther + R"(","username":"mal"}])",
                            api_get_blocks(api, tok));
  ASSERT_TRUE(got.has_value()) << got.error().chain_text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], (wire::BlockedUser{uuid(kUser), "eve"}));
  EXPECT_EQ((*got)[1], (wire::BlockedUser{uuid(kOther), "mal"}));

  // The second user_id is not a UUID, which discards the valid first entry as well.
  auto bad = run_with_reply(server, "GET", "/blocks",
                            R"([{"user_id":")" + kUser + R"(","username":"eve"},{"user_id":"mal","username":"mal"}])",
                            api_get_blocks(api, tok));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), wire::kDecodeBodyError);

  // No avatar-style absence here: a 404 to the display-name read is a failure.
  const std::string path = "/users/" + kUser + "/display_name";
  server.on("GET", "/v1" + path, [](const testnode::Request&) { return testnode::Reply{.status = 404}; });
  auto missing = testing::run_net(api_get_user_display_name(api, tok, uuid(kUser)));
  ASSERT_FALSE(missing.has_value());
  // The status must survive in the error, so that a caller can still recognise the 404.
  EXPECT_TRUE(wire::is_http_status(missing.error(), 404));
}

}  // namespace endpoints_users_test
}  // namespace ravik::net
