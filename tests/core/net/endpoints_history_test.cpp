/*
 * Tests the calls that move message history between devices: asking for a transfer, listing
 * requests, uploading the sealed blob and fetching it. A table run by run_cases covers requests
 * and replies, above all the difference between a blob that is pending, present, empty or gone.
 * Two further tests set up their own handlers to show that blob calls follow a larger size limit
 * and a longer time limit than ordinary calls.
 */
#include "core/net/endpoints_history.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/wire/b64.h"
#include "endpoint_cases.h"

namespace ravik::net {
namespace endpoints_history_test {

using namespace std::chrono_literals;
using ep_test::BodyKind;
using ep_test::EndpointCase;
using ep_test::http_status_of;
using ep_test::run_net;
using ep_test::tok;
using ep_test::uuid;
using testnode::Reply;

constexpr std::string_view kRequest = "0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50";
constexpr std::string_view kDevice = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
// The path contains kRequest written out, so the two must change together. Fetching adds the
// device id as a query, yet the handlers registered with server.on below use the path without it.
const std::string kBlob = "/history_transfers/0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50/blob";
const std::string kBlobQuery = kBlob + "?device_id=a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

class HistoryEndpoints : public ep_test::EndpointTest {};

TEST_F(HistoryEndpoints, RequestsAndBlob) {
  // Different lengths and fill bytes make a swap of public key and signature visible in the
  // request body.
  const Bytes hpke(32, 0x33);
  const Bytes sig(64, 0x44);
  const std::string request_body = R"({"device_id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d","hpke_pubkey":")" +
                                   wire::to_b64(hpke) + R"(","signature":")" + wire::to_b64(sig) + R"("})";
  // The length is given because the text contains a zero byte: built from the pointer alone, the
  // string would stop after 7 bytes. 1 + 6 + 1 + 7 makes 15.
  const std::string sealed("\x01sealed\x00history", 15);
  std::vector<EndpointCase> cases = {
      {"create a request", "POST", "/history_transfers", BodyKind::kJson, request_body,
       Reply{.status = 201, .body = R"({"id":"0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50"})"},
       [hpke, sig](const NodeApi& a) {
         auto r = run_net(api_post_history_transfers(a, tok(), uuid(kDevice), hpke, sig));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         EXPECT_EQ(*r, uuid(kRequest));
       }},
      {"request id not a UUID", "POST", "/history_transfers", BodyKind::kJson, request_body,
       Reply{.status = 201, .body = R"({"id":42})"},
       [hpke, sig](const NodeApi& a) {
         auto r = run_net(api_post_history_transfers(a, tok(), uuid(kDevice), hpke, sig));
         ASSERT_FALSE(r.has_value());
         // The node answered 201, so this failure comes from reading the id, and the status helper
         // gives 0 for an error without an HTTP status.
         EXPECT_EQ(http_status_of(r.error()), 0);
       }},
      {"pending requests as received", "GET", "/history_transfers", BodyKind::kNone, "",
       Reply{.body = R"([{"id":"0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50","device_id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d",)"
                     R"("device_name":"laptop","hpke_pubkey":"not base64 yet","signature":"AA=="}])"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_history_transfers(a, tok()));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         // Key and signature stay as the text received, so "not base64 yet" passes through and
         // decoding is left to the caller. A missing device_name, by contrast, fails the list two
         // cases further on.
         EXPECT_EQ(*r, (std::vector<wire::RawHistoryRequest>{
                           {uuid(kRequest), uuid(kDevice), "laptop", "not base64 yet", "AA=="}}));
       }},
      {"no pending requests", "GET", "/history_transfers", BodyKind::kNone, "", Reply{.body = "[]"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_history_transfers(a, tok()));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         EXPECT_TRUE(r->empty());
       }},
      {"a request without its name fails the list", "GET", "/history_transfers", BodyKind::kNone, "",
       Reply{.body = R"([{"id":"0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50","device_id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d",)"
                     R"("hpke_pubkey":"","signature":""}])"},
       [](const NodeApi& a) { EXPECT_FALSE(run_net(api_get_history_transfers(a, tok())).has_value()); }},
      {"upload the sealed history", "PUT", kBlob, BodyKind::kRaw, sealed, Reply{.status = 204},
       [sealed](const NodeApi& a) {
         // The blob is sent as raw bytes, not as JSON or base64, so its zero byte must arrive
         // intact.
         EXPECT_TRUE(run_net(api_put_history_transfer_blob(a, tok(), uuid(kRequest), to_bytes(sealed))).has_value());
       }},
      {"blob not uploaded yet", "GET", kBlobQuery, BodyKind::kNone, "", Reply{.status = 202, .body = "pending"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_history_transfer_blob(a, tok(), uuid(kRequest), uuid(kDevice)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         // The result is an optional inside an expected. Status 202 is a success with an empty
         // optional, so a polling caller can tell "not yet" from a failure; its body text is
         // ignored.
         EXPECT_FALSE(r->has_value());
       }},
      {"blob arrived", "GET", kBlobQuery, BodyKind::kNone, "", Reply{.body = sealed},
       [sealed](const NodeApi& a) {
         auto r = run_net(api_get_history_transfer_blob(a, tok(), uuid(kRequest), uuid(kDevice)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         EXPECT_EQ(*r, std::optional<Bytes>(to_bytes(sealed)));
       }},
      {"empty blob is still a blob", "GET", kBlobQuery, BodyKind::kNone, "", Reply{.status = 200},
       [](const NodeApi& a) {
         auto r = run_net(api_get_history_transfer_blob(a, tok(), uuid(kRequest), uuid(kDevice)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         // The status decides, not the length: 200 without a body gives an optional that holds
         // zero bytes, unlike the 202 above.
         EXPECT_EQ(*r, std::optional<Bytes>(Bytes{}));
       }},
      {"request gone", "GET", kBlobQuery, BodyKind::kNone, "", Reply{.status = 404, .body = R"({"code":"not_found"})"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_history_transfer_blob(a, tok(), uuid(kRequest), uuid(kDevice)));
         ASSERT_FALSE(r.has_value());
         // A request that no longer exists is an error with its status kept, so a caller need not
         // go on waiting as it would after a 202.
         EXPECT_EQ(http_status_of(r.error()), 404);
       }},
  };
  run_cases(cases);
}

TEST_F(HistoryEndpoints, TheBlobHasALimitOfItsOwn) {
  // The handler captures this by reference, so one registration serves both halves and the size is
  // changed between the calls.
  std::size_t declared = 0;
  server.on("GET", "/v1" + kBlob, [&](const testnode::Request&) {
    // The head announces a size, but no body follows before the connection closes. The test can
    // therefore declare huge blobs without sending them.
    return Reply{.headers = {{"Content-Length", std::to_string(declared)}}, .close = true};
  });
  // Past the usual reply limit the blob is still read (here the node then breaks off)...
  declared = kNodeReplyLimit + 1;
  auto read = run_net(api_get_history_transfer_blob(api, tok(), uuid(kRequest), uuid(kDevice)));
  ASSERT_FALSE(read.has_value());
  // Both calls fail, so the kind of error is what counts. BodyTooLarge here would mean the
  // ordinary reply limit had been applied to the blob.
  EXPECT_EQ(read.error().find<BodyTooLarge>(), nullptr) << read.error().chain_text();
  // ...past its own limit it is refused before any of it is read.
  declared = kHistoryBlobLimit + 1;
  auto refused = run_net(api_get_history_transfer_blob(api, tok(), uuid(kRequest), uuid(kDevice)));
  ASSERT_FALSE(refused.has_value());
  const auto* big = refused.error().find<BodyTooLarge>();
  ASSERT_NE(big, nullptr) << refused.error().chain_text();
  // The error reports the limit that was applied, which shows it was the blob's own.
  EXPECT_EQ(big->limit, kHistoryBlobLimit);
}

TEST_F(HistoryEndpoints, BlobUploadTakesItsOwnTimeOut) {
  auto options = node_client_options();
  // The client allows 150 ms in total while the handlers below wait 400 ms before sending the
  // head. A call that kept the client's limit would time out.
  options.total_timeout = 150ms;
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client.has_value());
  // The client is moved into the API object and must not be used through this variable afterwards.
  auto slow_api = node_api_base(server.url(), std::move(*client));
  server.on("PUT", "/v1" + kBlob, [](const testnode::Request&) { return Reply{.status = 204, .head_delay = 400ms}; });
  server.on("GET", "/v1" + kBlob, [](const testnode::Request&) { return Reply{.body = "h", .head_delay = 400ms}; });
  server.on("GET", "/v1/history_transfers",
            [](const testnode::Request&) { return Reply{.body = "[]", .head_delay = 400ms}; });

  // Upload and download must both outlast the 150 ms, so each has to replace the client's total
  // limit with a longer one.
  auto put = run_net(api_put_history_transfer_blob(slow_api, tok(), uuid(kRequest), to_bytes("sealed")));
  EXPECT_TRUE(put.has_value()) << put.error().chain_text();
  auto got = run_net(api_get_history_transfer_blob(slow_api, tok(), uuid(kRequest), uuid(kDevice)));
  EXPECT_TRUE(got.has_value()) << got.error().chain_text();
  // This is the control: an ordinary call with the same delay has to fail in transport. Without
  // it, the two successes above could just mean that the short limit was not in force.
  auto listed = run_net(api_get_history_transfers(slow_api, tok()));
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().is<TransportError>()) << listed.error().chain_text();
}

}  // namespace endpoints_history_test
}  // namespace ravik::net
