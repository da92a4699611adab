/*
 * Signs a user in to a node and builds the Session from the result. Both finish_connect overloads
 * check the address and pass a client to connect_through, which asks the node for its name, loads
 * the MLS state for the user's address there, registers the identity if needed, logs in by signing
 * a challenge and registers the device. The order matters: the node's name is part of the address
 * that the MLS state and the device certificate are made for, and registering the device needs the
 * login token. The Session is created last, so a failed step returns an error and no session,
 * though what was already written to the store stays there.
 */
#include <utility>

#include "core/net/endpoints_devices.h"
#include "core/net/endpoints_identity.h"
#include "core/net/endpoints_node_info.h"
#include "core/session/history_transfers.h"
#include "core/session/connect.h"
#include "core/session/session.h"
#include "core/wire/device_name.h"
#include "core/wire/node_errors.h"
#include "core/wire/user_address.h"
#include "crypto/history_transfer.h"
#include "crypto/identity.h"
#include "crypto/key_packages.h"
#include "crypto/primitives.h"
#include "i18n/i18n.h"

namespace ravik::session {
namespace {

constexpr std::string_view kDeviceIdKey = "device_id";

// The raw 16 bytes, the form load_or_make_device_id expects when it reads the id back.
Bytes uuid_bytes(const common::Uuid& id) { return Bytes(id.bytes.begin(), id.bytes.end()); }

AsyncResult<common::Uuid> load_or_make_device_id(std::shared_ptr<store::Store> store) {
  auto reading = store::kv_get(*store, std::string(kDeviceIdKey));
  CO_TRY(std::optional<Bytes> stored, co_await std::move(reading));
  if (stored) {
    // Any other length, zero included, ends the sign-in. A longer value would be copied past the
    // end of the id, and a shorter one would leave part of it unset.
    if (stored->size() != 16) co_return fail("invalid length of the stored device id");
    common::Uuid id;
    std::copy(stored->begin(), stored->end(), id.bytes.begin());
    co_return id;
  }
  // The new id is stored before it is returned, so a sign-in that fails later finds the same id on
  // its next run.
  common::Uuid id = crypto::random_uuid_v4();
  auto putting_id = store::kv_put(*store, std::string(kDeviceIdKey), uuid_bytes(id));
  CO_TRYV(co_await std::move(putting_id));
  // Set only along with a newly made id; a stored id has returned above and leaves this entry
  // alone.
  auto putting_offer = store::kv_put(*store, std::string(kHistoryOffer), Bytes(1, 0x01));
  CO_TRYV(co_await std::move(putting_offer));
  co_return id;
}

// The sign-in itself, on a client made for the node's address.
AsyncResult<SessionPtr> connect_through(net::NodeApi api, std::string username, std::filesystem::path profile_dir,
                                        std::optional<std::string> invite, crypto::IdentityKeys identity,
                                        std::shared_ptr<store::Store> store, bool allow_device_reset) {
  auto asking_info = net::api_get_info(api);
  CO_TRY(wire::NodeInfo info, co_await std::move(asking_info));
  // Without a name no user address can be formed, so the call ends before any MLS state is loaded
  // or created.
  if (info.server_name.empty()) co_return fail(std::string(tr("core-node-home-1")));
  const std::string node_host = info.server_name;
  // Built from the name the node reports, not from the address it was reached by.
  const std::string address = wire::user_at_node(username, node_host);
  const Bytes address_bytes(address.begin(), address.end());
  std::shared_ptr<crypto::KvStore> kv = store;

  auto loading_mls = mls::load_or_create(kv, address_bytes);
  CO_TRY(mls::MlsContext mls_state, co_await std::move(loading_mls));

  // A failed lookup is treated like a missing key: registering is then the way forward, and the
  // node refuses it when the name belongs to someone else.
  auto looking_up = net::api_get_identity_pubkey(api, username);
  Result<std::optional<Bytes>> known = co_await std::move(looking_up);
  // The order of the tests guards the dereferences: first that the lookup succeeded, then that it
  // returned a key, then its length and bytes. A different key under this name also counts as not
  // registered and leads to the registration below.
  const bool registered = known.has_value() && known->has_value() && (*known)->size() == 32 &&
                          **known == identity.public_key();
  if (!registered) {
    // The invite is used only here; for an identity the node already knows it is not sent.
    auto registering = net::api_post_identity_register(api, username, identity.public_key(), invite);
    CO_TRYV(co_await std::move(registering));
  }

  auto challenging = net::api_post_identity_challenge(api, username);
  CO_TRY(net::LoginChallenge challenge, co_await std::move(challenging));
  // Signing the nonce proves possession of the identity key, and the challenge id tells the node
  // which nonce was signed.
  Bytes signature = crypto::sign_with_identity(identity, challenge.nonce);
  auto logging_in = net::api_post_identity_login(api, challenge.challenge_id, signature);
  CO_TRY(net::LoginResult login, co_await std::move(logging_in));

  // Comes after the login, so a refused login does not create a device id.
  auto device_lookup = load_or_make_device_id(store);
  CO_TRY(common::Uuid device_id, co_await std::move(device_lookup));

  bool reset_done = false;
  // Runs at most twice: a first refusal as a gone device may lead to one reset and a second post,
  // and a second such refusal ends in the error.
  for (;;) {
    // Taken anew on each pass because a reset replaces `mls_state`. The certificate covers this
    // key and has to be signed again with it.
    const Bytes& mls_key = mls::signer_public_key(mls_state);
    Bytes cert = crypto::sign_device_cert(identity, address_bytes, mls_key);
    net::DeviceRegistration registration{device_id, wire::device_name(), mls_key, std::move(cert)};
    auto posting = net::api_post_devices(api, login.token, std::move(registration));
    Result<void> posted = co_await std::move(posting);
    if (posted.has_value()) break;
    const wire::HttpError* http = wire::as_http_error(posted.error());
    // Only the node's answer that the device is gone may lead to a reset. A lost connection or any
    // other refusal is returned as it is, with the local groups kept.
    if (http == nullptr || !wire::is_device_gone(*http)) co_return std::unexpected(std::move(posted).error());
    // Tested before anything is overwritten, so a caller that does not allow a reset keeps its
    // device id and MLS state.
    if (!allow_device_reset || reset_done) co_return fail(std::string(tr("core-finish-connect-1")));

    // The device was disconnected or its id is taken: become a new device with a fresh MLS
    // state; the old groups are gone from this device.
    reset_done = true;
    device_id = crypto::random_uuid_v4();
    auto putting_id = store::kv_put(*store, std::string(kDeviceIdKey), uuid_bytes(device_id));
    CO_TRYV(co_await std::move(putting_id));
    // Both history transfer entries are emptied, so that the new device does not carry on a
    // transfer recorded for the former one.
    auto clearing_request = store::kv_put(*store, std::string(crypto::kHistoryTransferRequest), Bytes());
    CO_TRYV(co_await std::move(clearing_request));
    auto clearing_received = store::kv_put(*store, std::string(crypto::kHistoryTransferReceived), Bytes());
    CO_TRYV(co_await std::move(clearing_received));
    auto putting_offer = store::kv_put(*store, std::string(kHistoryOffer), Bytes(1, 0x01));
    CO_TRYV(co_await std::move(putting_offer));
    auto recreating = mls::recreate(kv, address_bytes);
    CO_TRYV(co_await std::move(recreating));
    // Loads the context for the recreated state; the next pass takes its signing key from it.
    auto reloading = mls::load_or_create(kv, address_bytes);
    CO_TRY(mls::MlsContext fresh, co_await std::move(reloading));
    mls_state = std::move(fresh);
  }

  // The client is moved only now, since the requests above still used it.
  auto session = std::make_shared<Session>(std::move(api));
  session->mls = std::move(mls_state);
  session->identity = std::move(identity);
  session->user_id = login.user_id;
  // After a reset this is the new id, the one the node has just accepted.
  session->device_id = device_id;
  session->username = std::move(username);
  session->node_host = node_host;
  session->profile_dir = profile_dir;
  session->files_dir = profile_dir / "files";
  // Has to be read before `store` is moved into the session on the next line, which leaves the
  // local pointer null.
  session->file_pool = store->pool()->blocking();
  session->store = std::move(store);
  session->token = std::move(login.token);
  co_return session;
}

}  // namespace

AsyncResult<SessionPtr> finish_connect(std::string node_address, std::string username,
                                       std::filesystem::path profile_dir, std::optional<std::string> invite,
                                       crypto::IdentityKeys identity, std::shared_ptr<store::Store> store,
                                       bool allow_device_reset) {
  // Checked first, so an address with user info in it is refused before any request is made.
  if (net::has_userinfo(node_address)) co_return fail(std::string(tr("core-node-address-userinfo")));
  auto connecting = connect_through(net::node_api_base(node_address), std::move(username), std::move(profile_dir),
                                    std::move(invite), std::move(identity), std::move(store), allow_device_reset);
  co_return co_await std::move(connecting);
}

AsyncResult<SessionPtr> finish_connect(std::string node_address, std::string username,
                                       std::filesystem::path profile_dir, std::optional<std::string> invite,
                                       crypto::IdentityKeys identity, std::shared_ptr<store::Store> store,
                                       bool allow_device_reset, net::HttpClientOptions client_options) {
  if (net::has_userinfo(node_address)) co_return fail(std::string(tr("core-node-address-userinfo")));
  // The client is made from the caller's options; if that fails, the error is returned before the
  // node is contacted. From here on the path is that of the other overload.
  CO_TRY(net::HttpClient client, net::HttpClient::create(std::move(client_options)));
  auto connecting = connect_through(net::node_api_base(node_address, std::move(client)), std::move(username),
                                    std::move(profile_dir), std::move(invite), std::move(identity), std::move(store),
                                    allow_device_reset);
  co_return co_await std::move(connecting);
}

}  // namespace ravik::session
