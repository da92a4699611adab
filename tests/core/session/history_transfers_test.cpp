/*
 * Checks how a newly signed-in device gets the message history from an older device of the same
 * account. The new device posts a public key signed with the account's identity key; the older one
 * lists the requests, drops those whose signature is wrong, shows a code computed from the key,
 * and seals the history to that key for a single download. The key-value store of the new device
 * holds its pending request and the offer flag, which together with the device list decide whether
 * a transfer is offered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/net/endpoints_devices.h"
#include "core/net/endpoints_history.h"
#include "core/session/history_transfers.h"
#include "core/wire/device_name.h"
#include "core/wire/node_errors.h"
#include "crypto/history_transfer.h"
#include "session_support.h"
#include "testnode/node_admin.h"

namespace ravik::session::testing {
namespace history_transfers_test {

using ravik::testing::run_async;
using ravik::testing::TempDir;

constexpr std::string_view kDevices = "/v1/devices";
constexpr std::string_view kTransfers = "/v1/history_transfers";

// A request as the new device makes it: fresh transfer keys signed with the account's identity
// key (or, for a forgery, with another key).
struct MadeRequest {
  // The id is assigned by the node when the request is posted. The private half of the keys stays
  // here, since the sealed history can be opened only with it.
  common::Uuid id;
  crypto::HistoryTransferKeys keys;
  std::string code;
};

// The signature covers the username, the device id and the public key. The signer is a separate
// parameter so that a test can post a request in the device's name with a foreign identity.
AsyncResult<MadeRequest> post_request(SessionPtr device, crypto::IdentityKeys signer) {
  CO_TRY(crypto::HistoryTransferKeys keys, crypto::new_transfer_keys());
  Bytes signature =
      crypto::sign_history_request(signer, as_bytes(device->username), device->device_id.bytes, keys.public_key);
  auto posting = net::api_post_history_transfers(device->api, device->token, device->device_id, keys.public_key,
                                                 std::move(signature));
  CO_TRY(common::Uuid id, co_await std::move(posting));
  // The code is computed from the public key alone and is not part of the post, so the older
  // device has to work it out for itself from the key the node hands it.
  std::string code = crypto::history_code(keys.public_key);
  co_return MadeRequest{id, std::move(keys), std::move(code)};
}

AsyncResult<void> put_kv(SessionPtr session, std::string key, std::string value) {
  auto putting = store::kv_put(*session->store, std::move(key), Bytes(value.begin(), value.end()));
  co_return co_await std::move(putting);
}

// An absent key gives no value and a key stored empty gives empty bytes. The offer tests below
// rely on that difference.
AsyncResult<std::optional<Bytes>> get_kv(SessionPtr session, std::string key) {
  auto getting = store::kv_get(*session->store, std::move(key));
  co_return co_await std::move(getting);
}

// The code is text and not a number, so leading zeros count: "000123" passes and "123" does not.
bool six_digits(const std::string& code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Alice's older device and the new one she just signed in on.
class HistoryTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The identity has to exist before either connect. Both sessions sign in as alice with the
    // same keys but from different directories, which makes them two devices of one account.
    keys_ = random_identity();
    old_ = connect("old");
    fresh_ = connect("new");
  }
  SessionPtr connect(const std::string& dir) {
    return must(connect_profile(exec_.blocking(), node_.address(), "alice", dir_.path() / dir, keys_, false));
  }

  Executor exec_{1, 2};
  testnode::TestNode node_;
  TempDir dir_;
  crypto::IdentityKeys keys_;
  SessionPtr old_, fresh_;
};

TEST_F(HistoryTransferTest, BothDevicesShowTheSameSixDigitCode) {
  MadeRequest made = must(post_request(fresh_, keys_));
  // The new device keeps its pending request the way the backend stores it.
  crypto::SavedTransferCode saved{made.id, made.keys.private_key, made.code};
  must(put_kv(fresh_, std::string(crypto::kHistoryTransferRequest), crypto::write_saved_transfer_code(saved)));

  // All three fields must survive the round trip through the store; without the private key the
  // device could not open the history after a restart.
  auto pending = must(pending_history_request(fresh_));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->id, made.id);
  EXPECT_EQ(pending->code, made.code);
  EXPECT_EQ(pending->private_key, made.keys.private_key);

  auto listed = must(history_requests_with_codes(old_));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, made.id);
  EXPECT_EQ(listed[0].device_id, fresh_->device_id);
  EXPECT_EQ(listed[0].device_name, wire::device_name());
  EXPECT_EQ(listed[0].code, pending->code);
  EXPECT_TRUE(six_digits(listed[0].code)) << listed[0].code;

  // The new device never sees its own request, and says nothing about it.
  ::testing::internal::CaptureStderr();
  auto own = must(verified_history_requests(fresh_));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(own.empty());
}

TEST_F(HistoryTransferTest, ARequestWhoseSignatureDoesNotVerifyIsNeverListed) {
  // Both requests name the same device and differ only in who signed them, so the signature alone
  // decides which one is listed.
  MadeRequest forged = must(post_request(fresh_, random_identity()));
  MadeRequest good = must(post_request(fresh_, keys_));

  ::testing::internal::CaptureStderr();
  auto verified = must(verified_history_requests(old_));
  auto coded = must(history_requests_with_codes(old_));
  // The capture ends before the first ASSERT, because a failing ASSERT leaves the test at once and
  // would keep stderr captured.
  const std::string console = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(verified.size(), 1u);
  EXPECT_EQ(verified[0].id, good.id);
  EXPECT_EQ(verified[0].hpke_pubkey, good.keys.public_key);
  ASSERT_EQ(coded.size(), 1u);
  EXPECT_EQ(coded[0].id, good.id);
  EXPECT_EQ(coded[0].code, good.code);
  // The Russian text says that the request has a wrong signature and is skipped. Both listing
  // calls verify for themselves and report it once each, hence the same line twice. The comparison
  // is exact, so a change of wording has to be made here too.
  const std::string line = "[history] запрос " + forged.id.to_string() + " с неверной подписью — пропущен\n";
  EXPECT_EQ(console, line + line);
}

TEST_F(HistoryTransferTest, ASignatureOverAnotherDeviceOrUserDoesNotVerifyEither) {
  // Signed by the right key, but over what another device or account would sign.
  crypto::HistoryTransferKeys keys = *crypto::new_transfer_keys();
  // Any random UUID will do for a device that is not the posting one.
  const common::Uuid other_device = random_conversation_id();
  struct Case {
    Bytes signature;
  };
  // Each of the first three signatures is genuine but has one signed field changed: the device id,
  // the username (by the case of one letter) or the public key. The last is 64 zero bytes and no
  // signature at all.
  const Case cases[] = {
      {crypto::sign_history_request(keys_, as_bytes("alice"), other_device.bytes, keys.public_key)},
      {crypto::sign_history_request(keys_, as_bytes("alicE"), fresh_->device_id.bytes, keys.public_key)},
      {crypto::sign_history_request(keys_, as_bytes("alice"), fresh_->device_id.bytes, random_identity().public_key())},
      {Bytes(64, 0)},
  };
  for (const auto& c : cases) {
    // The node accepts all four posts, so it is the listing device that has to reject them.
    must(net::api_post_history_transfers(fresh_->api, fresh_->token, fresh_->device_id, keys.public_key, c.signature));
  }
  ::testing::internal::CaptureStderr();
  auto verified = must(verified_history_requests(old_));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(verified.empty());
}

TEST_F(HistoryTransferTest, TheListIsAskedAgainOnceAfterAnExpiredToken) {
  MadeRequest made = must(post_request(fresh_, keys_));
  node_.expire_tokens("alice");
  // Signing in during SetUp has already used challenges, so the count is compared with this
  // baseline. Exactly one more means a single new sign-in, and the two GETs are the refused
  // listing and its repeat.
  const std::size_t challenges = count_requests(node_, "POST", "/v1/identity/challenge");
  auto listed = must(history_requests_with_codes(old_));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, made.id);
  EXPECT_EQ(count_requests(node_, "POST", "/v1/identity/challenge"), challenges + 1);
  EXPECT_EQ(count_requests(node_, "GET", kTransfers), 2u);
}

TEST_F(HistoryTransferTest, AFailedListingListsNothing) {
  must(post_request(fresh_, keys_));
  node_.fail_path(std::string(kTransfers), 1, 500);
  // A server error must reach the caller as an error with its status. An empty list would look as
  // if no device were waiting.
  auto r = run_async(verified_history_requests(old_), 30s);
  ASSERT_FALSE(r.has_value());
  const wire::HttpError* http = wire::as_http_error(r.error());
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->status, 500);
}

TEST_F(HistoryTransferTest, TheNewDeviceIsOfferedTheHistoryWhileAnotherDeviceIsActive) {
  // A fresh profile is a new device; so was the older one when it first signed in.
  EXPECT_EQ(must(get_kv(fresh_, std::string(kHistoryOffer))), std::optional<Bytes>(Bytes{0x01}));
  EXPECT_TRUE(must(should_offer_history(fresh_)));
  EXPECT_EQ(must(get_kv(fresh_, std::string(kHistoryOffer))), std::optional<Bytes>(Bytes{0x01}));
}

TEST_F(HistoryTransferTest, WithTheOnlyOtherDeviceRevokedTheOfferIsGoneForGood) {
  // Revoking the older device leaves no other device that could hand over a history.
  must(net::api_delete_device(fresh_->api, fresh_->token, old_->device_id));
  EXPECT_FALSE(must(should_offer_history(fresh_)));
  // The flag is now present but empty, which marks the offer as closed for good. The second
  // question is therefore answered from the store alone, and the node's request count stays the
  // same.
  EXPECT_EQ(must(get_kv(fresh_, std::string(kHistoryOffer))), std::optional<Bytes>(Bytes{}));

  const std::size_t before = node_.requests().size();
  EXPECT_FALSE(must(should_offer_history(fresh_)));
  EXPECT_EQ(node_.requests().size(), before);
}

TEST_F(HistoryTransferTest, ADeviceThatWaitsForATransferIsNotOfferedOneAndListsNoDevices) {
  MadeRequest made = must(post_request(fresh_, keys_));
  crypto::SavedTransferCode saved{made.id, made.keys.private_key, made.code};
  must(put_kv(fresh_, std::string(crypto::kHistoryTransferRequest), crypto::write_saved_transfer_code(saved)));
  // The pending request is looked at before the device list, so the number of GETs must not
  // change.
  const std::size_t lists = count_requests(node_, "GET", kDevices);
  EXPECT_FALSE(must(should_offer_history(fresh_)));
  EXPECT_EQ(count_requests(node_, "GET", kDevices), lists);
  // Waiting for a transfer does not close the offer: the flag keeps its 0x01, unlike after the
  // revocation above.
  EXPECT_EQ(must(get_kv(fresh_, std::string(kHistoryOffer))), std::optional<Bytes>(Bytes{0x01}));
}

TEST_F(HistoryTransferTest, StoredPendingRequests) {
  struct Case {
    std::optional<std::string> stored;  // none: the key is absent
    bool pending;
    bool error;
  };
  // Absent and empty both mean that no request is pending. Text that is no JSON, and a record with
  // an id and a code but no private key, are errors, and should_offer_history passes them on
  // instead of treating them as "nothing pending".
  const Case cases[] = {
      {std::nullopt, false, false},
      {"", false, false},
      {"not json", false, true},
      {"{\"id\":\"4b0f8a52-3a3e-4b43-9a33-2b8d53e9d8d1\",\"code\":\"000123\"}", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(absent)"));
    // The cases share one store and a put only overwrites, so the absent case has to come first.
    if (c.stored) must(put_kv(fresh_, std::string(crypto::kHistoryTransferRequest), *c.stored));
    auto pending = run_async(pending_history_request(fresh_), 30s);
    auto offer = run_async(should_offer_history(fresh_), 30s);
    EXPECT_EQ(pending.has_value(), !c.error);
    EXPECT_EQ(offer.has_value(), !c.error);
    if (pending.has_value()) {
      EXPECT_EQ(pending->has_value(), c.pending);
    }
    // Where the record is readable, the offer stands, because the older device is still active.
    if (offer.has_value()) {
      EXPECT_TRUE(*offer);
    }
  }
}

// The rest of the road through the node: the old device seals the history for the request, the
// new device is told "not yet" (202) until then, gets the blob once, and then the node has
// forgotten the request.
TEST_F(HistoryTransferTest, TheSealedHistoryReachesTheNewDeviceOnce) {
  MadeRequest made = must(post_request(fresh_, keys_));
  // "Not yet" is a successful answer without a blob, so must() passes and only the inner optional
  // is empty.
  auto early = must(net::api_get_history_transfer_blob(fresh_->api, fresh_->token, made.id, fresh_->device_id));
  EXPECT_FALSE(early.has_value());

  auto listed = must(verified_history_requests(old_));
  ASSERT_EQ(listed.size(), 1u);
  const std::string history = "{\"kind\":\"history\"}";
  // The history is sealed to the key from the verified listing, which is all the older device
  // knows of the request. The request id goes into both seal and open, so the two sides have to
  // use the same one.
  Bytes sealed = *crypto::history_transfer::seal(listed[0].hpke_pubkey, made.id.bytes, as_bytes(history));
  must(net::api_put_history_transfer_blob(old_->api, old_->token, made.id, sealed));
  // An answered request is no longer offered to the other devices.
  EXPECT_TRUE(must(verified_history_requests(old_)).empty());

  auto arrived = must(net::api_get_history_transfer_blob(fresh_->api, fresh_->token, made.id, fresh_->device_id));
  ASSERT_TRUE(arrived.has_value());
  Bytes opened = *crypto::history_transfer::open(made.keys.private_key, made.id.bytes, *arrived);
  EXPECT_EQ(std::string(opened.begin(), opened.end()), history);
  EXPECT_EQ(testnode::history_transfers_of(node_, "alice"), 0u);

  // After the single download the request is gone, so asking again is a 404 error and not the
  // empty success that came before the upload. A client can thus tell "keep waiting" from "nothing
  // more will come".
  auto again = run_async(net::api_get_history_transfer_blob(fresh_->api, fresh_->token, made.id, fresh_->device_id), 30s);
  ASSERT_FALSE(again.has_value());
  ASSERT_NE(wire::as_http_error(again.error()), nullptr);
  EXPECT_EQ(wire::as_http_error(again.error())->status, 404);
}

}  // namespace history_transfers_test
}  // namespace ravik::session::testing
