/*
 * Drives the server-channel calls of the node API against a local test server and checks both
 * directions: the request a call sends and the record or error its reply becomes. The first test
 * hands a table to expect_requests and looks at method, path and body. The two after it pair a
 * canned reply with a call through run_with_reply and compare decoded values, including what null
 * and missing keys turn into. The last registers its own handler, because it varies the reply
 * status. Paths in the table and in run_with_reply leave out the "/v1" prefix, which a direct
 * server.on must add.
 */
#include "core/net/endpoints_channels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wire/json_read.h"
#include "core/wire/node_errors.h"
#include "endpoint_case_support.h"
#include "i18n/i18n.h"

namespace ravik::net {
namespace endpoints_channels_test {

using testing::dropped;
using testing::EndpointCase;
using testing::kEndpointToken;
using testing::run_with_reply;
using testing::uuid;

// The four ids differ, so a call that mixes up server, channel and user builds another path or
// body and fails. Lists that need more than one id also borrow these, so kUser can turn up as the
// id of a channel or an emoji.
const std::string kServer = "5b0c8d3e-2f41-4a6b-9c7d-8e9f0a1b2c3d";
const std::string kChannel = "0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50";
const std::string kUser = "a1b2c3d4-e5f6-4789-8abc-def012345678";
const std::string kCategory = "77777777-8888-4999-aaaa-bbbbbbbbbbbb";

// At namespace scope the captureless lambdas in the table can name it without capturing it.
const std::string tok(kEndpointToken);

class ChannelEndpoints : public testing::EndpointFixture {};

// A case gives a name, the call, the method, the path, the expected body and, for the list calls,
// the reply. std::nullopt stands where a call has no JSON body to send. The list calls get "[]"
// because they decode their reply as an array; their decoded values are tested further down.
TEST_F(ChannelEndpoints, EachOperationSendsItsMethodPathAndBody) {
  const std::string s = "/servers/" + kServer;
  const std::string c = s + "/channels/" + kChannel;
  const std::vector<EndpointCase> cases = {
      {"channels", [](NodeApi a) { return dropped(api_get_server_channels(a, tok, uuid(kServer))); }, "GET",
       s + "/channels", std::nullopt, "[]"},
      {"create", [](NodeApi a) {
         // The two flags are is_private, then voice_encrypted. They are true and false here and
         // the other way round in the next case, so swapping them cannot pass.
         return dropped(api_post_server_channels(a, tok, uuid(kServer), uuid(kChannel), "news", true, false));
       },
       "POST", s + "/channels",
       R"({"channel_id":")" + kChannel + R"(","is_private":true,"name":"news","voice_encrypted":false})"},
      {"create with an empty name", [](NodeApi a) {
         // An empty name still goes out as "name":"" and is not left out of the body.
         return dropped(api_post_server_channels(a, tok, uuid(kServer), uuid(kChannel), "", false, true));
       },
       "POST", s + "/channels",
       R"({"channel_id":")" + kChannel + R"(","is_private":false,"name":"","voice_encrypted":true})"},
      {"categories", [](NodeApi a) { return dropped(api_get_server_categories(a, tok, uuid(kServer))); }, "GET",
       s + "/categories", std::nullopt, "[]"},
      {"add channel member", [](NodeApi a) {
         // Adding names the member by username in the body, while removal below puts the user's id
         // in the path.
         return dropped(api_post_server_channel_members(a, tok, uuid(kServer), uuid(kChannel), "bob"));
       },
       "POST", c + "/members", R"({"username":"bob"})"},
      {"remove channel member", [](NodeApi a) {
         return dropped(api_delete_server_channel_member(a, tok, uuid(kServer), uuid(kChannel), uuid(kUser)));
       },
       "DELETE", c + "/members/" + kUser, std::nullopt},
      {"slow mode off", [](NodeApi a) {
         // Zero has to be sent as a number: dropping it as a default would leave the node with no
         // seconds value.
         return dropped(api_put_server_channel_slow_mode(a, tok, uuid(kServer), uuid(kChannel), 0));
       },
       "PUT", c + "/slow_mode", R"({"seconds":0})"},
      {"slow mode an hour", [](NodeApi a) {
         return dropped(api_put_server_channel_slow_mode(a, tok, uuid(kServer), uuid(kChannel), 3600));
       },
       "PUT", c + "/slow_mode", R"({"seconds":3600})"},
      {"moderated delete", [](NodeApi a) {
         // This id is 2^53 + 1, which a double cannot hold. Passed through one it would become
         // 9007199254740992 and the path would name another message.
         return dropped(api_delete_server_channel_message(a, tok, uuid(kServer), uuid(kChannel), 9007199254740993));
       },
       "DELETE", c + "/messages/9007199254740993", std::nullopt},
      {"moderated delete of a negative id", [](NodeApi a) {
         // Message ids are signed, and the minus sign goes into the path as it is.
         return dropped(api_delete_server_channel_message(a, tok, uuid(kServer), uuid(kChannel), -12));
       },
       "DELETE", c + "/messages/-12", std::nullopt},
      {"mod log", [](NodeApi a) { return dropped(api_get_server_mod_log(a, tok, uuid(kServer))); }, "GET",
       s + "/mod_log", std::nullopt, "[]"},
      {"emojis", [](NodeApi a) { return dropped(api_get_server_emojis(a, tok, uuid(kServer))); }, "GET",
       s + "/emojis", std::nullopt, "[]"},
      {"stickers", [](NodeApi a) { return dropped(api_get_server_stickers(a, tok, uuid(kServer))); }, "GET",
       s + "/stickers", std::nullopt, "[]"},
  };
  testing::expect_requests(server, cases);
}

TEST_F(ChannelEndpoints, ChannelsReadWithTheirDefaults) {
  const std::string path = "/servers/" + kServer + "/channels";
  auto api = node_api_base(server.url());
  // The first channel is filled in, the second has nulls and the third leaves the optional keys
  // out. The "topic" key has no counterpart in the expected record and must not make decoding
  // fail.
  const std::string body = R"([
    {"id":")" + kChannel + R"(","name":"general","isPrivate":false,"categoryId":")" + kCategory +
                           R"(","slowModeSecs":30,"topic":"hi"},
    {"id":")" + kUser + R"(","name":null,"isPrivate":true,"categoryId":null},
    {"id":")" + kServer + R"(","isPrivate":false}
  ])";
  auto got = run_with_reply(server, "GET", path, body, api_get_server_channels(api, tok, uuid(kServer)));
  // gtest evaluates the streamed message only when the check fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(got.has_value()) << got.error().chain_text();
  // The size is asserted, not just expected, because the indexing below would run past the end of
  // a shorter list.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], (wire::Channel{uuid(kChannel), "general", false, uuid(kCategory), 30}));
  // A null and a missing key read alike: name and category become nullopt. A missing slowModeSecs
  // becomes 0.
  EXPECT_EQ((*got)[1], (wire::Channel{uuid(kUser), std::nullopt, true, std::nullopt, 0}));
  EXPECT_EQ((*got)[2], (wire::Channel{uuid(kServer), std::nullopt, false, std::nullopt, 0}));

  struct Bad {
    std::string name;
    std::string body;
  };
  // Each body is valid JSON of the wrong shape. The first puts a good channel before a bad one, so
  // a single bad record must fail the whole list. 2147483648 is one more than a signed 32-bit
  // integer holds and must be refused, not wrapped to a negative delay.
  const Bad bad[] = {
      {"no isPrivate", R"([{"id":")" + kChannel + R"(","name":"a","isPrivate":false},{"id":")" + kUser + R"(","name":"b"}])"},
      {"no id", R"([{"name":"a","isPrivate":false}])"},
      {"id not a UUID", R"([{"id":"general","isPrivate":false}])"},
      {"slow mode beyond 32 bits", R"([{"id":")" + kChannel + R"(","isPrivate":false,"slowModeSecs":2147483648}])"},
      {"not an array", R"({"channels":[]})"},
  };
  for (const auto& b : bad) {
    auto r = run_with_reply(server, "GET", path, b.body, api_get_server_channels(api, tok, uuid(kServer)));
    ASSERT_FALSE(r.has_value()) << b.name;
    // A reply that cannot be decoded has its own error text and carries no HTTP error, so callers
    // can tell it from a refusal by the node.
    EXPECT_EQ(r.error().text(), wire::kDecodeBodyError) << b.name;
    EXPECT_EQ(wire::as_http_error(r.error()), nullptr) << b.name;
  }
}

TEST_F(ChannelEndpoints, CategoriesLogEmojiAndStickersReadTheirRecords) {
  auto api = node_api_base(server.url());
  const std::string s = "/servers/" + kServer;

  auto categories = run_with_reply(server, "GET", s + "/categories",
                                   R"([{"id":")" + kCategory + R"(","name":"Text","position":1}])",
                                   api_get_server_categories(api, tok, uuid(kServer)));
  ASSERT_TRUE(categories.has_value()) << categories.error().chain_text();
  ASSERT_EQ(categories->size(), 1u);
  // The reply's "position" is accepted but does not appear in the expected record.
  EXPECT_EQ((*categories)[0], (wire::Category{uuid(kCategory), "Text"}));

  auto log = run_with_reply(
      server, "GET", s + "/mod_log",
      R"([{"created_at":"2026-12-01T10:00:00Z","actor_username":"ann","action":"ban","target_username":"eve","detail":"spam"},
          {"created_at":"2026-12-02T10:00:00Z","actor_username":"bob","action":"slow_mode","target_username":null}])",
      api_get_server_mod_log(api, tok, uuid(kServer)));
  ASSERT_TRUE(log.has_value()) << log.error().chain_text();
  ASSERT_EQ(log->size(), 2u);
  // The record starts with the actor and ends with the time, unlike the reply, so these positional
  // values follow the struct's order.
  EXPECT_EQ((*log)[0], (wire::ModLogEntry{"ann", "ban", "eve", "spam", "2026-12-01T10:00:00Z"}));
  // A null target and a missing detail both become nullopt.
  EXPECT_EQ((*log)[1], (wire::ModLogEntry{"bob", "slow_mode", std::nullopt, std::nullopt, "2026-12-02T10:00:00Z"}));

  // Emojis and stickers decode into the same record type, so one body serves both calls and one
  // loop checks both results.
  const std::string emoji = R"([{"id":")" + kUser + R"(","name":"party"},{"id":")" + kChannel + R"(","name":"cat"}])";
  auto emojis = run_with_reply(server, "GET", s + "/emojis", emoji, api_get_server_emojis(api, tok, uuid(kServer)));
  auto stickers = run_with_reply(server, "GET", s + "/stickers", emoji, api_get_server_stickers(api, tok, uuid(kServer)));
  for (const auto* r : {&emojis, &stickers}) {
    ASSERT_TRUE(r->has_value()) << r->error().chain_text();
    ASSERT_EQ((*r)->size(), 2u);
    EXPECT_EQ((**r)[0], (wire::ServerEmoji{uuid(kUser), "party"}));
    EXPECT_EQ((**r)[1], (wire::ServerEmoji{uuid(kChannel), "cat"}));
  }

  // What fails this entry is the missing actor_username; target and detail are optional, as the
  // second entry above shows.
  auto bad_log = run_with_reply(server, "GET", s + "/mod_log", R"([{"created_at":"t","action":"ban"}])",
                                api_get_server_mod_log(api, tok, uuid(kServer)));
  ASSERT_FALSE(bad_log.has_value());
  EXPECT_EQ(bad_log.error().text(), wire::kDecodeBodyError);
}

TEST_F(ChannelEndpoints, UnreadRepliesCompleteOnAnySuccessStatus) {
  const std::string path = "/servers/" + kServer + "/channels/" + kChannel + "/slow_mode";
  auto api = node_api_base(server.url());
  // Setting slow mode needs no data back, so a success status alone must complete it. The 200 and
  // 201 replies carry broken JSON, which would fail the call if it were parsed; 204 has no body by
  // definition.
  for (int status : {200, 201, 204}) {
    server.on("PUT", "/v1" + path, [status](const testnode::Request&) {
      return testnode::Reply{.status = status, .body = status == 204 ? "" : "{not json"};
    });
    auto r = testing::run_net(api_put_server_channel_slow_mode(api, tok, uuid(kServer), uuid(kChannel), 10));
    EXPECT_TRUE(r.has_value()) << status << " " << r.error().chain_text();
  }
}

}  // namespace endpoints_channels_test
}  // namespace ravik::net
