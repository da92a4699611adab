/*
 * Tests the device and key package calls from tables: a case holds the request to expect, the
 * reply to give and a lambda that makes the call and judges the result, and run_cases plays the
 * table at the end of the test. Keys, certificates and key packages travel as base64 text and are
 * compared here as decoded bytes. The cases also fix which failures keep their HTTP status, which
 * become decoding errors and which single one is turned into a hint for the user.
 */
#include "core/net/endpoints_devices.h"

#include <gtest/gtest.h>

#include <string>

#include "core/wire/b64.h"
#include "endpoint_cases.h"

namespace ravik::net {
namespace endpoints_devices_test {

using ep_test::BodyKind;
using ep_test::EndpointCase;
using ep_test::http_status_of;
using ep_test::run_net;
using ep_test::tok;
using ep_test::uuid;
using testnode::Reply;

// The JSON texts and paths below spell these ids out again, so changing one means changing it
// there too.
constexpr std::string_view kDevice = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
constexpr std::string_view kOther = "5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d";
constexpr std::string_view kUser = "0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50";

class DeviceEndpoints : public ep_test::EndpointTest {};

TEST_F(DeviceEndpoints, OwnAndOtherUsersDevices) {
  // Key and certificate differ in length and fill byte, so a swap of the two shows up in the
  // comparison.
  const Bytes spk(32, 0x11);
  const Bytes cert(64, 0x22);
  const std::string user_devices =
      R"([{"id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d","signature_pubkey":")" + wire::to_b64(spk) +
      R"(","cert":")" + wire::to_b64(cert) + R"("},{"id":"5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d",)"
      R"("signature_pubkey":"","cert":"AQ=="}])";
  // Fields run: name, method, path, body kind, expected body, reply, check. The R"j(...)j"
  // delimiter is needed where the text holds "desk (linux)", because its )" would end a plain raw
  // string.
  std::vector<EndpointCase> cases = {
      {"own devices", "GET", "/devices", BodyKind::kNone, "",
       Reply{.body = R"j([{"id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d","name":"desk (linux)",)j"
                     R"("created_at":"2026-01-01T00:00:00Z","last_seen_at":"2026-12-15T20:00:00Z","revoked":false},)"
                     R"({"id":"5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d","name":"old","created_at":"c",)"
                     R"("last_seen_at":"l","revoked":true,"stale":true}])"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_devices(a, tok()));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         ASSERT_EQ(r->size(), 2u);
         // The last two values are revoked and stale. This device has no "stale" key and reads as
         // false, whereas a missing "revoked" fails the whole list in a case below. Times are kept
         // as text, which is why "c" and "l" pass in the second device.
         EXPECT_EQ((*r)[0], (wire::MyDevice{uuid(kDevice), "desk (linux)", "2026-01-01T00:00:00Z",
                                            "2026-12-15T20:00:00Z", false, false}));
         EXPECT_EQ((*r)[1], (wire::MyDevice{uuid(kOther), "old", "c", "l", true, true}));
       }},
      {"no devices", "GET", "/devices", BodyKind::kNone, "", Reply{.body = "[]"},
       [](const NodeApi& a) {
         auto r = run_net(api_get_devices(a, tok()));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         EXPECT_TRUE(r->empty());
       }},
      {"a device without revoked fails the list", "GET", "/devices", BodyKind::kNone, "",
       Reply{.body = R"([{"id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d","name":"n","created_at":"c","last_seen_at":"l"}])"},
       [](const NodeApi& a) { EXPECT_FALSE(run_net(api_get_devices(a, tok())).has_value()); }},
      {"disconnect", "DELETE", "/devices/5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d", BodyKind::kNone, "",
       Reply{.status = 204},
       [](const NodeApi& a) { EXPECT_TRUE(run_net(api_delete_device(a, tok(), uuid(kOther))).has_value()); }},
      {"user devices decoded", "GET", "/users/0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50/devices", BodyKind::kNone, "",
       Reply{.body = user_devices},
       [spk, cert](const NodeApi& a) {
         // The user id is passed as text here, not as a parsed UUID, so it has to be escaped as
         // one path segment. The next case shows it: "../admin" is sent as "..%2Fadmin", its slash
         // no longer splitting the path.
         auto r = run_net(api_get_user_devices(a, tok(), std::string(kUser)));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         ASSERT_EQ(r->size(), 2u);
         EXPECT_EQ((*r)[0], (wire::DeviceRecord{uuid(kDevice), spk, cert}));
         // An empty key text decodes to no bytes and is not an error; "AQ==" is the single byte 1.
         EXPECT_EQ((*r)[1], (wire::DeviceRecord{uuid(kOther), Bytes{}, Bytes{1}}));
       }},
      {"a user id text cannot leave its segment", "GET", "/users/..%2Fadmin/devices", BodyKind::kNone, "",
       Reply{.body = "[]"},
       [](const NodeApi& a) { EXPECT_TRUE(run_net(api_get_user_devices(a, tok(), "../admin")).has_value()); }},
      {"one cert not base64 fails all", "GET", "/users/0f8e4a2c-1b3d-4c5e-8f9a-0b1c2d3e4f50/devices", BodyKind::kNone,
       "",
       Reply{.body = R"([{"id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d","signature_pubkey":"AQ==","cert":"AQ=="},)"
                     R"({"id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d","signature_pubkey":"AQ==","cert":"?"}])"},
       [](const NodeApi& a) {
         // The first record is good and the second has "?" as its cert. The call returns an error,
         // not a shortened list, so a caller cannot mistake a partial list for a complete one.
         auto r = run_net(api_get_user_devices(a, tok(), std::string(kUser)));
         ASSERT_FALSE(r.has_value());
         EXPECT_TRUE(r.error().text().starts_with("not base64: ")) << r.error().text();
       }},
  };
  run_cases(cases);
}

TEST_F(DeviceEndpoints, RegistrationAndKeyPackages) {
  const Bytes spk(32, 0x11);
  const Bytes cert(64, 0x22);
  // The body's keys are in alphabetical order, while DeviceRegistration below takes id, name, key
  // and certificate in that order.
  const std::string registration = R"({"cert":")" + wire::to_b64(cert) +
                                   R"j(","device_id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d","name":"desk (linux)",)j"
                                   R"("signature_pubkey":")" + wire::to_b64(spk) + R"("})";
  const DeviceRegistration device{uuid(kDevice), "desk (linux)", spk, cert};
  // "a3Ax" is base64 for the three bytes "kp1" and "a3Ay" for "kp2".
  const std::string claim_reply =
      R"({"key_packages":[{"device_id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d","key_package_bytes":"a3Ax"},)"
      R"({"device_id":"5d2c9a7e-3f41-4b8a-9c6d-1e2f3a4b5c6d","key_package_bytes":"a3Ay"}]})";
  // The expected hint is built from the same message key and username, so rewording the message
  // does not break the test.
  const std::string hint = format_message("en", "core-no-key-packages-hint-1", {{"username", "bob"}});
  std::vector<EndpointCase> cases = {
      {"register", "POST", "/devices", BodyKind::kJson, registration, Reply{.status = 201},
       [device](const NodeApi& a) { EXPECT_TRUE(run_net(api_post_devices(a, tok(), device)).has_value()); }},
      {"register a revoked device", "POST", "/devices", BodyKind::kJson, registration,
       Reply{.status = 403, .body = R"({"code":"device_revoked"})"},
       [device](const NodeApi& a) {
         auto r = run_net(api_post_devices(a, tok(), device));
         ASSERT_FALSE(r.has_value());
         // The pointer is null when the error holds no HTTP error, so it is asserted before
         // is_device_gone reads it. A 403 with the code "device_revoked" has to count as the
         // device being gone.
         const auto* http = wire::as_http_error(r.error());
         ASSERT_NE(http, nullptr);
         EXPECT_TRUE(wire::is_device_gone(*http));
       }},
      {"publish one key package", "POST", "/key_packages", BodyKind::kJson,
       R"({"device_id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d","key_package_bytes":"a3Ax"})", Reply{.status = 201},
       [](const NodeApi& a) {
         // The raw bytes are given to the call, which encodes them: "kp1" must arrive as "a3Ax".
         EXPECT_TRUE(run_net(api_post_key_packages(a, tok(), uuid(kDevice), to_bytes("kp1"))).has_value());
       }},
      {"claim", "POST", "/key_packages/claim_all", BodyKind::kJson, R"({"username":"bob"})",
       Reply{.body = claim_reply},
       [](const NodeApi& a) {
         auto r = run_net(api_post_key_packages_claim_all(a, tok(), "bob"));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         // The packages come back in reply order, each still paired with its own device id.
         EXPECT_EQ(*r, (std::vector<wire::ClaimedKeyPackage>{{uuid(kDevice), to_bytes("kp1")},
                                                             {uuid(kOther), to_bytes("kp2")}}));
       }},
      {"claim nothing", "POST", "/key_packages/claim_all", BodyKind::kJson, R"({"username":"bob"})",
       Reply{.body = R"({"key_packages":[]})"},
       [](const NodeApi& a) {
         // An empty list in a successful reply is a plain empty result. The hint belongs to the
         // 404 in the next case.
         auto r = run_net(api_post_key_packages_claim_all(a, tok(), "bob"));
         ASSERT_TRUE(r.has_value()) << r.error().chain_text();
         EXPECT_TRUE(r->empty());
       }},
      {"claim from a user out of key packages", "POST", "/key_packages/claim_all", BodyKind::kJson,
       R"({"username":"bob"})", Reply{.status = 404, .body = R"({"code":"no_key_packages"})"},
       [hint](const NodeApi& a) {
         // With status 404 and the code "no_key_packages", the error's text becomes exactly the
         // hint, with bob's name filled in.
         auto r = run_net(api_post_key_packages_claim_all(a, tok(), "bob"));
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(r.error().text(), hint);
       }},
      {"claim refused otherwise", "POST", "/key_packages/claim_all", BodyKind::kJson, R"({"username":"bob"})",
       Reply{.status = 500, .body = "down"},
       [hint](const NodeApi& a) {
         // Another failure must not borrow the hint. Its status stays readable even though the
         // body "down" is not JSON.
         auto r = run_net(api_post_key_packages_claim_all(a, tok(), "bob"));
         ASSERT_FALSE(r.has_value());
         EXPECT_NE(r.error().text(), hint);
         EXPECT_EQ(http_status_of(r.error()), 500);
       }},
      {"claim reply with a bad key package", "POST", "/key_packages/claim_all", BodyKind::kJson,
       R"({"username":"bob"})",
       Reply{.body = R"({"key_packages":[{"device_id":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d",)"
                     R"("key_package_bytes":"no_key_packages"}]})"},
       [hint](const NodeApi& a) {
         // The bad value is the same text as the error code, but inside a successful reply. Its
         // underscores are outside the standard base64 alphabet, so decoding fails, and that error
         // must come through instead of the hint for a user out of packages.
         auto r = run_net(api_post_key_packages_claim_all(a, tok(), "bob"));
         ASSERT_FALSE(r.has_value());
         EXPECT_TRUE(r.error().text().starts_with("not base64: ")) << r.error().text();
       }},
  };
  run_cases(cases);
}

}  // namespace endpoints_devices_test
}  // namespace ravik::net
