#pragma once
// The account's identity on the node: the public-key directory, the challenge login, the
// password identity through the OPRF exchange, registration, the user-name check, the identity
// key change, and the account's do-not-disturb and deletion. The six identity reads and
// sign-in steps are public and send no token; the rest take the caller's bearer token.
#include <optional>
#include <string>

#include "base/async.h"
#include "base/bytes.h"
#include "common/uuid.h"
#include "core/net/node_api.h"
#include "crypto/identity.h"

namespace ravik::net {

// The user's identity public key as the node holds it, of whatever length; none when the node
// does not know the user (404).
AsyncResult<std::optional<Bytes>> api_get_identity_pubkey(NodeApi api, std::string username);

struct LoginChallenge {
  common::Uuid challenge_id;
  Bytes nonce;  // signed as it stands by the identity key
  friend bool operator==(const LoginChallenge&, const LoginChallenge&) = default;
};
AsyncResult<LoginChallenge> api_post_identity_challenge(NodeApi api, std::string username);

struct LoginResult {
  std::string token;
  common::Uuid user_id;
  friend bool operator==(const LoginResult&, const LoginResult&) = default;
};
// The challenge id stands for the account; the body names no user.
AsyncResult<LoginResult> api_post_identity_login(NodeApi api, common::Uuid challenge_id, Bytes signature);

// The identity keys of a user name and password. A password of fewer than 10 characters
// (Unicode scalar values) is refused before anything is sent; the node sees only the user name
// and the blinded element.
AsyncResult<crypto::IdentityKeys> password_identity(NodeApi api, std::string username, std::string password);

// `invite` none is sent as null.
AsyncResult<void> api_post_identity_register(NodeApi api, std::string username, Bytes identity_pubkey,
                                             std::optional<std::string> invite);

AsyncResult<bool> api_get_identity_exists(NodeApi api, std::string username);

struct KeyChange {
  Bytes new_identity_pubkey;
  Bytes old_signature;  // by the current identity key
  Bytes new_signature;  // by the new identity key, over the same input
  common::Uuid device_id;
  Bytes device_cert;  // made anew with the new identity key
};
// The node's answer carries nothing this device relies on; the token used expires with the old
// key, and the next sign-in is made with the new one.
AsyncResult<void> api_post_identity_change_key(NodeApi api, std::string token, KeyChange change);

// `until` none ends the quiet period.
AsyncResult<void> api_put_account_dnd(NodeApi api, std::string token, std::optional<std::string> until);
// The end of the quiet period when the reply's "until" is a string; none otherwise.
AsyncResult<std::optional<std::string>> api_get_account_dnd(NodeApi api, std::string token);

AsyncResult<void> api_post_account_delete(NodeApi api, std::string token, Bytes signature);

}  // namespace ravik::net
