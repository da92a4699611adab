/*
 * Covers the account from first sign-in to deletion. Requests built straight from NodeRequest
 * carry no token, because they come before a login; those built through with_token act on a
 * signed-in account. For a password user the order is password_identity to obtain the keys,
 * registration with the public key if the account is new, then a challenge whose nonce the
 * identity key signs, and a login that trades the signature for a token. Keys, nonces and
 * signatures are raw bytes for callers and base64 in the JSON.
 */
#include "core/net/endpoints_identity.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "common/text.h"
#include "core/net/node_calls.h"
#include "core/wire/b64.h"
#include "core/wire/small_replies.h"
#include "crypto/oprf.h"
#include "i18n/i18n.h"

namespace ravik::net {

using calls::fetch_as;
using calls::with_json;
using calls::with_token;
using common::Uuid;

namespace {

// The refusal in password_identity carries its own "10" as text, so the two have to be changed
// together.
constexpr std::size_t kMinPasswordChars = 10;

// Keeps the key in the body when there is no value: none gives {"until": null}, not an object
// without "until".
nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

AsyncResult<std::optional<Bytes>> api_get_identity_pubkey(NodeApi api, std::string username) {
  NodeRequest request(api, "GET", with_query("/identity/pubkey", {{"username", username}}));
  request.reply_limit(kRecordReplyLimit);
  auto fetching = calls::fetch_unless_absent(std::move(request), wire::read_identity_pubkey_resp);
  CO_TRY(auto reply, co_await std::move(fetching));
  // Errors have already left through the line above, so an empty reply here means only that the
  // node does not know the user.
  if (!reply) co_return std::optional<Bytes>();
  CO_TRY(auto key, wire::from_b64(reply->identity_pubkey));
  co_return std::optional<Bytes>(std::move(key));
}

AsyncResult<LoginChallenge> api_post_identity_challenge(NodeApi api, std::string username) {
  nlohmann::json body = {{"username", username}};
  auto fetching =
      fetch_as(with_json(NodeRequest(api, "POST", "/identity/challenge"), body).reply_limit(kRecordReplyLimit),
               wire::read_challenge_resp);
  CO_TRY(auto reply, co_await std::move(fetching));
  // The nonce is decoded here because the signature is made over its bytes, not over the base64
  // text.
  CO_TRY(auto nonce, wire::from_b64(reply.nonce));
  co_return LoginChallenge{reply.challenge_id, std::move(nonce)};
}

AsyncResult<LoginResult> api_post_identity_login(NodeApi api, Uuid challenge_id, Bytes signature) {
  nlohmann::json body = {{"challenge_id", challenge_id.to_string()}, {"signature", wire::to_b64(signature)}};
  auto fetching = fetch_as(with_json(NodeRequest(api, "POST", "/identity/login"), body).reply_limit(kRecordReplyLimit),
                           wire::read_login_resp);
  CO_TRY(auto reply, co_await std::move(fetching));
  co_return LoginResult{std::move(reply.token), reply.user_id};
}

AsyncResult<crypto::IdentityKeys> password_identity(NodeApi api, std::string username, std::string password) {
  // Characters are counted, not bytes: nine letters "é" take 18 bytes in UTF-8 but count as 9, so
  // that password is refused.
  if (common::count_chars(password) < kMinPasswordChars) {
    co_return fail(format_message(i18n::current_language(), "core-password-identity-1",
                                  {{"ravik_client_crypto", "10"}}));
  }
  // The blinded state must live across the await. Its blinded_element goes to the node, and
  // finalize needs the whole object again, together with the node's evaluated element, to get the
  // output. An answer therefore belongs only to the call that asked for it.
  CO_TRY(auto blinded, crypto::oprf::new_(username, password));
  nlohmann::json body = {{"blinded", wire::to_b64(blinded.blinded_element)}, {"username", username}};
  auto fetching = fetch_as(with_json(NodeRequest(api, "POST", "/identity/oprf"), body).reply_limit(kRecordReplyLimit),
                           wire::read_oprf_resp);
  CO_TRY(auto reply, co_await std::move(fetching));
  CO_TRY(auto evaluated, wire::from_b64(reply.evaluated));
  CO_TRY(auto output, crypto::oprf::finalize(blinded, evaluated));
  // The keys are made from the user name, the password and the OPRF output together, so this step
  // cannot run before the node has answered.
  co_return crypto::from_password(username, password, output);
}

AsyncResult<void> api_post_identity_register(NodeApi api, std::string username, Bytes identity_pubkey,
                                             std::optional<std::string> invite) {
  nlohmann::json body = {
      {"identity_pubkey", wire::to_b64(identity_pubkey)},
      {"invite", text_or_null(invite)},
      {"username", username},
  };
  auto sending = send_unread(with_json(NodeRequest(api, "POST", "/identity/register"), body));
  co_return co_await std::move(sending);
}

AsyncResult<bool> api_get_identity_exists(NodeApi api, std::string username) {
  NodeRequest request(api, "GET", with_query("/identity/exists", {{"username", username}}));
  request.reply_limit(kRecordReplyLimit);
  auto fetching = fetch_as(std::move(request), wire::read_exists_resp);
  CO_TRY(auto reply, co_await std::move(fetching));
  co_return reply.exists;
}

// Both signatures, the new key and the renewed device certificate go in one body, so the node
// receives the whole change in a single request. The caller prepares them all; nothing is signed
// here.
AsyncResult<void> api_post_identity_change_key(NodeApi api, std::string token, KeyChange change) {
  nlohmann::json body = {
      {"device_cert", wire::to_b64(change.device_cert)},
      {"device_id", change.device_id.to_string()},
      {"new_identity_pubkey", wire::to_b64(change.new_identity_pubkey)},
      {"new_signature", wire::to_b64(change.new_signature)},
      {"old_signature", wire::to_b64(change.old_signature)},
  };
  auto sending = send_unread(with_json(with_token(api, "POST", "/identity/change_key", token), body));
  co_return co_await std::move(sending);
}

AsyncResult<void> api_put_account_dnd(NodeApi api, std::string token, std::optional<std::string> until) {
  nlohmann::json body = {{"until", text_or_null(until)}};
  auto sending = send_unread(with_json(with_token(api, "PUT", "/account/dnd", token), body));
  co_return co_await std::move(sending);
}

AsyncResult<std::optional<std::string>> api_get_account_dnd(NodeApi api, std::string token) {
  // The reply is taken as plain JSON instead of a fixed record, so an unset quiet period is not a
  // failure. {"until": null}, an object without "until" and a reply that is no object all give
  // none; a string is handed on without being parsed as a time.
  auto fetching = fetch_as<nlohmann::json>(with_token(api, "GET", "/account/dnd", token).reply_limit(kRecordReplyLimit),
                                           calls::read_any);
  CO_TRY(auto reply, co_await std::move(fetching));
  if (reply.is_object()) {
    auto it = reply.find("until");
    if (it != reply.end() && it->is_string()) co_return std::optional<std::string>(it->get<std::string>());
  }
  co_return std::optional<std::string>();
}

// Deletion takes a signature in addition to the token, and the caller must have made it
// beforehand.
AsyncResult<void> api_post_account_delete(NodeApi api, std::string token, Bytes signature) {
  nlohmann::json body = {{"signature", wire::to_b64(signature)}};
  auto sending = send_unread(with_json(with_token(api, "POST", "/account/delete", token), body));
  co_return co_await std::move(sending);
}

}  // namespace ravik::net
