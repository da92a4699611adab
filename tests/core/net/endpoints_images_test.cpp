/*
 * Checks the calls that fetch, set and remove avatars and fetch emojis and stickers against a
 * loopback server. A first pass compares the requests with a table, a second runs each fetch
 * through a set of good and bad replies, and a third uses delayed answers to show that uploads and
 * fetches run under different time limits. The image bytes, their base64 text, one id and the
 * token are constants shared by the tests.
 */
#include "core/net/endpoints_images.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/wire/b64.h"
#include "core/wire/json_read.h"
#include "core/wire/node_errors.h"
#include "core/wire/transfer.h"
#include "endpoint_case_support.h"
#include "i18n/i18n.h"

namespace ravik::net {
namespace endpoints_images_test {

using namespace std::chrono_literals;
using testing::dropped;
using testing::EndpointCase;
using testing::kEndpointToken;
using testing::run_with_reply;
using testing::uuid;

const std::string kId = "5b0c8d3e-2f41-4a6b-9c7d-8e9f0a1b2c3d";
// The first bytes of a JPEG file and their base64 text.
const Bytes kImage = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46};
const std::string kImageB64 = "/9j/4AAQSkZJRg==";

// Having static storage, this can be used in the lambdas below without being captured.
const std::string tok(kEndpointToken);

class ImageEndpoints : public testing::EndpointFixture {};

TEST_F(ImageEndpoints, EachOperationSendsItsMethodPathAndBody) {
  // The table below and the fetch test build bodies from kImageB64 and compare with kImage, so the
  // two constants are first checked against each other.
  ASSERT_EQ(wire::to_b64(kImage), kImageB64);
  // The upload body and the fetch reply have the same shape, so one string serves as the expected
  // request in the PUT rows and as the reply in the GET rows.
  const std::string image = R"({"image_b64":")" + kImageB64 + R"("})";
  const std::vector<EndpointCase> cases = {
      {"user avatar", [](NodeApi a) { return dropped(api_get_avatar(a, tok, AvatarKind::kUser, uuid(kId))); }, "GET",
       "/avatars/users/" + kId, std::nullopt, image},
      {"server avatar", [](NodeApi a) { return dropped(api_get_avatar(a, tok, AvatarKind::kServer, uuid(kId))); },
       "GET", "/avatars/servers/" + kId, std::nullopt, image},
      {"own avatar", [](NodeApi a) { return dropped(api_put_avatars_users(a, tok, kImage)); }, "PUT",
       "/avatars/users", image},
      {"remove own avatar", [](NodeApi a) { return dropped(api_delete_avatars_users(a, tok)); }, "DELETE",
       "/avatars/users", std::nullopt, "ignored"},
      {"set server avatar", [](NodeApi a) { return dropped(api_put_avatars_server(a, tok, uuid(kId), kImage)); },
       "PUT", "/avatars/servers/" + kId, image},
      {"remove server avatar", [](NodeApi a) { return dropped(api_delete_avatars_server(a, tok, uuid(kId))); },
       "DELETE", "/avatars/servers/" + kId, std::nullopt},
      {"emoji", [](NodeApi a) { return dropped(api_get_emoji(a, tok, uuid(kId))); }, "GET", "/emojis/" + kId,
       std::nullopt, image},
      {"sticker", [](NodeApi a) { return dropped(api_get_sticker(a, tok, uuid(kId))); }, "GET", "/stickers/" + kId,
       std::nullopt, image},
  };
  // 404 has a meaning of its own for the fetches, so the error pass uses 403.
  testing::expect_requests(server, cases, 403);
}

// Runs 4 fetches against 8 replies, 32 combinations, since the four calls must treat a reply
// alike.
TEST_F(ImageEndpoints, FetchesGiveTheBytesNoneFor404AndFailOnBadReplies) {
  auto api = node_api_base(server.url());
  struct Fetch {
    std::string name;
    std::string path;
    // Kept as a function so that every reply gets a request of its own; a result made once could
    // not be run again for the next reply.
    std::function<AsyncResult<std::optional<Bytes>>()> call;
  };
  const std::vector<Fetch> fetches = {
      {"user", "/avatars/users/" + kId, [api] { return api_get_avatar(api, tok, AvatarKind::kUser, uuid(kId)); }},
      {"server", "/avatars/servers/" + kId, [api] { return api_get_avatar(api, tok, AvatarKind::kServer, uuid(kId)); }},
      {"emoji", "/emojis/" + kId, [api] { return api_get_emoji(api, tok, uuid(kId)); }},
      {"sticker", "/stickers/" + kId, [api] { return api_get_sticker(api, tok, uuid(kId)); }},
  };
  struct Reply {
    int status;
    std::string body;
    // These enumerators are scoped to Reply, so the plain kImage used outside the struct is still
    // the byte constant.
    enum { kImage, kNone, kDecode, kBase64, kHttp } want;
  };
  // A 404 means no image, with or without a body. A missing member, a null and an empty body are
  // decoding errors, while a string that is not base64 gets its own error text. The additional
  // "mime" member is ignored.
  const Reply replies[] = {
      {200, R"({"image_b64":")" + kImageB64 + R"(","mime":"image/jpeg"})", Reply::kImage},
      {404, R"({"code":"not_found"})", Reply::kNone},
      {404, "", Reply::kNone},
      {200, R"({"image":")" + kImageB64 + R"("})", Reply::kDecode},
      {200, R"({"image_b64":null})", Reply::kDecode},
      {200, "", Reply::kDecode},
      {200, R"({"image_b64":"not*base64"})", Reply::kBase64},
      {500, "oops", Reply::kHttp},
  };
  for (const auto& f : fetches) {
    for (const auto& r : replies) {
      SCOPED_TRACE(f.name + " " + std::to_string(r.status) + " " + r.body);
      // Replaces the handler of the previous round for this path; r is captured by copy, so the
      // handler owns its reply.
      server.on("GET", "/v1" + f.path, [r](const testnode::Request&) {
        return testnode::Reply{.status = r.status, .body = r.body};
      });
      auto got = testing::run_net(f.call());
      switch (r.want) {
        case Reply::kImage:
          ASSERT_TRUE(got.has_value()) << got.error().chain_text();
          // Compares with the optional as a whole, so both presence and content are checked.
          EXPECT_EQ(*got, std::optional<Bytes>(kImage));
          break;
        case Reply::kNone:
          ASSERT_TRUE(got.has_value()) << got.error().chain_text();
          EXPECT_EQ(*got, std::nullopt);
          break;
        case Reply::kDecode:
          ASSERT_FALSE(got.has_value());
          EXPECT_EQ(got.error().text(), wire::kDecodeBodyError);
          break;
        case Reply::kBase64:
          ASSERT_FALSE(got.has_value());
          EXPECT_TRUE(got.error().text().starts_with("not base64: ")) << got.error().text();
          break;
        case Reply::kHttp:
          ASSERT_FALSE(got.has_value());
          // A 500 must surface as an HTTP error; treating it like the 404 would make an outage
          // look like a missing image.
          EXPECT_TRUE(wire::is_http_status(got.error(), 500));
          break;
      }
    }
  }
}

TEST_F(ImageEndpoints, UploadsTakeTheirOwnTimeLimit) {
  // A client whose ordinary limit is shorter than the node takes to answer: the upload's own
  // limit (30 s and more) replaces it, while a fetch keeps the client's.
  auto options = node_client_options();
  // Must stay well below the 400 ms delay of both handlers, or the fetch would succeed and the
  // test would show nothing.
  options.total_timeout = 150ms;
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client.has_value());
  auto api = node_api_base(server.url(), std::move(*client));
  server.on("PUT", "/v1/avatars/users", [](const testnode::Request&) {
    return testnode::Reply{.status = 204, .head_delay = 400ms};
  });
  server.on("GET", "/v1/emojis/" + kId, [](const testnode::Request&) {
    return testnode::Reply{.body = R"({"image_b64":""})", .head_delay = 400ms};
  });
  // Succeeds although the answer takes 400 ms and the client's limit is 150 ms, which is possible
  // only if the upload's own limit applies.
  auto up = testing::run_net(api_put_avatars_users(api, tok, Bytes(64'000, 0x5a)));
  EXPECT_TRUE(up.has_value()) << up.error().chain_text();
  auto down = testing::run_net(api_get_emoji(api, tok, uuid(kId)));
  ASSERT_FALSE(down.has_value());
  // The fetch meets the same delay but is cut off at 150 ms. The error is a transport one because
  // no reply had arrived by then.
  EXPECT_TRUE(down.error().is<TransportError>()) << down.error().chain_text();
  // For 64'000 bytes the limit is 32 s, 2 s above the 30 s minimum, so it grows with the size of
  // the upload.
  EXPECT_EQ(wire::transfer_timeout(64'000), 32s);
}

// A user and a server may be given the same id, so the kind has to be part of the path to keep
// their avatars apart.
TEST(AvatarPath, KindsWithTheSameIdHaveDifferentPaths) {
  EXPECT_EQ(avatar_path(AvatarKind::kUser, uuid(kId)), "/avatars/users/" + kId);
  EXPECT_EQ(avatar_path(AvatarKind::kServer, uuid(kId)), "/avatars/servers/" + kId);
}

}  // namespace endpoints_images_test
}  // namespace ravik::net
