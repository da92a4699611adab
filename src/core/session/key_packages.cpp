/*
 * Publishes this device's key package, claims those of other devices for a new or an existing
 * group, and delivers the Welcome. A claimed package is decoded, looked up among the signature
 * keys already known, and then checked against the user's identity key. The list of known keys is
 * shared by pointer and grows with each accepted device, so one list serves a run over several
 * users. Pairs that passed the identity check are remembered in the session under their own mutex.
 */
#include <algorithm>
#include <iostream>
#include <utility>

#include "common/text.h"
#include "core/net/endpoints_devices.h"
#include "core/net/endpoints_identity.h"
#include "core/net/endpoints_members.h"
#include "core/session/groups.h"
#include "core/wire/user_address.h"
#include "crypto/key_packages.h"
#include "crypto/mls_groups.h"
#include "i18n/i18n.h"

namespace ravik::session {
namespace {

// The request types here own their arguments and are called through a const operator, so
// `with_token_retry` can run the same object again with another token and find nothing moved out
// of it.
struct PostKeyPackageCall {
  SessionPtr session;
  Bytes key_package;
  AsyncResult<void> operator()(std::string token) const {
    return net::api_post_key_packages(session->api, std::move(token), session->device_id, key_package);
  }
};

struct ClaimAllCall {
  SessionPtr session;
  std::string username;
  AsyncResult<std::vector<wire::ClaimedKeyPackage>> operator()(std::string token) const {
    return net::api_post_key_packages_claim_all(session->api, std::move(token), username);
  }
};

struct UserDevicesCall {
  SessionPtr session;
  std::string username;
  AsyncResult<std::vector<wire::DeviceRecord>> operator()(std::string token) const {
    return net::api_get_user_devices(session->api, std::move(token), username);
  }
};

struct WelcomeCall {
  SessionPtr session;
  common::Uuid conversation_id;
  net::WelcomeDelivery delivery;
  AsyncResult<void> operator()(std::string token) const {
    return net::api_post_conversation_welcome(session->api, std::move(token), conversation_id, delivery);
  }
};

// Whether the user's identity key vouches for the claimed device: the key package names the user
// on this node, the device is in the user's list with the key package's signature key, and its
// certificate verifies. Without this a node could hand out a key package of its own and read the
// group. An error when the node could not be asked.
AsyncResult<bool> claimed_device_vouched(SessionPtr session, std::string username, common::Uuid device_id,
                                         mls::KeyPackage key_package) {
  const Bytes& identity_bytes = key_package.leaf_node.credential.identity;
  const std::string identity(identity_bytes.begin(), identity_bytes.end());
  const std::optional<std::string> user = mls::local_username(identity, session->node_host);
  if (!user || *user != username) co_return false;
  const Bytes signature_key = mls::key_package_signature_key(key_package);
  // The session remembers the identity text together with the signature key, so a hit skips both
  // node requests below. Only successful checks are stored; a refusal or a failed request is
  // looked up anew next time. The lock ends with its block, before the first co_await.
  std::pair<std::string, Bytes> pair{identity, signature_key};
  {
    std::lock_guard lock(session->verified_device_keys_mutex);
    if (session->verified_device_keys.contains(pair)) co_return true;
  }
  auto listing = with_token_retry<std::vector<wire::DeviceRecord>>(session, UserDevicesCall{session, username});
  CO_TRY(std::vector<wire::DeviceRecord> devices, co_await std::move(listing));
  // Both the id and the key must match: by id alone, a package carrying another key could pass
  // under a listed device.
  auto match = std::find_if(devices.begin(), devices.end(), [&](const wire::DeviceRecord& d) {
    return d.id == device_id && d.signature_pubkey == signature_key;
  });
  if (match == devices.end()) co_return false;
  auto looking_up = net::api_get_identity_pubkey(session->api, username);
  CO_TRY(std::optional<Bytes> identity_key, co_await std::move(looking_up));
  if (!identity_key) co_return false;
  const std::string address = wire::user_at_node(username, session->node_host);
  const Bytes address_bytes(address.begin(), address.end());
  if (!crypto::verify_device_cert(*identity_key, address_bytes, signature_key, match->cert)) co_return false;
  std::lock_guard lock(session->verified_device_keys_mutex);
  session->verified_device_keys.insert(std::move(pair));
  co_return true;
}

// Keeps the two lists parallel: entry i of both belongs to the same device. Two claims of one user
// and one of another give three entries in each.
void append_claims(ClaimedDevices& out, std::vector<ClaimedKeyPackage> claimed) {
  for (ClaimedKeyPackage& c : claimed) {
    out.recipients.push_back(WelcomeRecipient{std::move(c.username), c.device_id});
    out.key_packages.push_back(std::move(c.key_package));
  }
}

}  // namespace

AsyncResult<void> upload_key_packages(SessionPtr session) {
  CO_TRY(mls::KeyPackage key_package, mls::key_package(session->mls));
  CO_TRY(Bytes encoded, mls::encode_key_package(key_package));
  // The private keys are kept before the node can hand the key package out: a Welcome made for
  // it must find them after any stop. A post that fails leaves them saved and unused.
  auto saving = mls::save_mls_storage(session->mls.provider->storage, session->store);
  CO_TRYV(co_await std::move(saving));
  // A re-login sends these same bytes again: one key package per call.
  auto posting = with_token_retry<void>(session, PostKeyPackageCall{session, std::move(encoded)});
  co_return co_await std::move(posting);
}

AsyncResult<std::vector<ClaimedKeyPackage>> claim_device_key_packages(SessionPtr session, std::string username,
                                                                      KnownSignatureKeys known_signature_keys) {
  // The account's own other devices are optional, another user's are required. A failed claim, an
  // undecodable package or a check that could not be made is an error for another user, while for
  // the own account it yields an empty list or skips that one device.
  const bool own = username == session->username;
  auto claiming = with_token_retry<std::vector<wire::ClaimedKeyPackage>>(session, ClaimAllCall{session, username});
  Result<std::vector<wire::ClaimedKeyPackage>> records = co_await std::move(claiming);
  if (!records.has_value()) {
    if (own) co_return std::vector<ClaimedKeyPackage>{};
    co_return std::unexpected(std::move(records).error());
  }

  std::vector<ClaimedKeyPackage> result;
  for (wire::ClaimedKeyPackage& record : *records) {
    Result<mls::KeyPackage> decoded = mls::decode_key_package(session->mls, record.key_package);
    if (!decoded.has_value()) {
      if (!own) co_return std::unexpected(std::move(decoded).error());
      std::cerr << "[devices] свой KeyPackage не разобран, пропущен: "
                << common::escape_for_log(decoded.error().text()) << '\n';
      continue;
    }
    Bytes signature_key = mls::key_package_signature_key(*decoded);
    // A known key belongs to a device that is already in the group, is this device itself, or was
    // accepted earlier in the same run, so none of them is added a second time.
    if (std::find(known_signature_keys->begin(), known_signature_keys->end(), signature_key) !=
        known_signature_keys->end()) {
      continue;
    }
    auto checking = claimed_device_vouched(session, username, record.device_id, *decoded);
    Result<bool> vouched = co_await std::move(checking);
    if (!vouched.has_value()) {
      if (!own) co_return std::unexpected(std::move(vouched).error());
      std::cerr << "[devices] устройство " << record.device_id.to_string() << " не проверено, пропущено: "
                << common::escape_for_log(vouched.error().text()) << '\n';
      continue;
    }
    // A clear refusal, unlike a failed check, drops just this device whoever the user is: of two
    // devices with one refused, the other is still returned.
    if (!*vouched) {
      std::cerr << "[devices] ОТВЕРГНУТ KeyPackage " << common::escape_for_log(username) << ": устройство "
                << record.device_id.to_string() << " не подтверждено ключом-личностью\n";
      continue;
    }
    known_signature_keys->push_back(std::move(signature_key));
    result.push_back(ClaimedKeyPackage{username, record.device_id, std::move(*decoded)});
  }
  // For another user this also covers devices skipped as known: with two devices, both already in
  // the group, `result` is empty and the call fails. For the own account an empty result is
  // normal, as with a single device.
  if (result.empty() && !own) {
    co_return fail(format_message(i18n::current_language(), "core-claim-device-key-packages-1",
                                  {{"username", username}}));
  }
  co_return result;
}

AsyncResult<ClaimedDevices> claim_key_packages_for_new_group(SessionPtr session, std::vector<std::string> usernames) {
  auto known = std::make_shared<std::vector<Bytes>>();
  // This device's own key is known from the start, so the claim for the own account, appended
  // last, brings in just its other devices.
  known->push_back(mls::signer_public_key(session->mls));
  usernames.push_back(session->username);
  ClaimedDevices out;
  for (std::string& name : usernames) {
    auto claiming = claim_device_key_packages(session, std::move(name), known);
    CO_TRY(std::vector<ClaimedKeyPackage> claimed, co_await std::move(claiming));
    append_claims(out, std::move(claimed));
  }
  co_return out;
}

AsyncResult<ClaimedDevices> claim_key_packages_for_group(SessionPtr session, common::Uuid conversation_id,
                                                         std::string username) {
  CO_TRY(mls::GroupState group, mls::load_group(*session->mls.provider, group_id_of(conversation_id)));
  // Starting from the members' keys limits the claim to devices without a leaf, so a new device of
  // an existing member can be added too.
  auto known = std::make_shared<std::vector<Bytes>>(mls::member_signature_keys(group));
  auto claiming = claim_device_key_packages(session, std::move(username), known);
  CO_TRY(std::vector<ClaimedKeyPackage> claimed, co_await std::move(claiming));
  ClaimedDevices out;
  append_claims(out, std::move(claimed));
  co_return out;
}

AsyncResult<void> send_welcome(SessionPtr session, common::Uuid conversation_id,
                               std::vector<WelcomeRecipient> recipients, Bytes welcome, Bytes ratchet_tree) {
  // One post per recipient, in order, each with its own copy of the Welcome and the tree. The
  // first failure ends the loop: earlier posts stand, later recipients are not tried.
  for (WelcomeRecipient& recipient : recipients) {
    WelcomeCall call{session, conversation_id,
                     net::WelcomeDelivery{std::move(recipient.username), recipient.device_id, welcome, ratchet_tree}};
    auto posting = with_token_retry<void>(session, std::move(call));
    CO_TRYV(co_await std::move(posting));
  }
  co_return Result<void>{};
}

}  // namespace ravik::session
