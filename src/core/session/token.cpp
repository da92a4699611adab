/*
 * Renews the session's token when the node refuses it, and checks a secret against the identity
 * held in memory. A login signs the node's nonce with the identity key and exchanges the signature
 * for a token. `relogin_lock` lets one login run at a time, while `token_lock` covers only reads
 * and the swap of the token, so readers do not wait for the network.
 */
#include "core/net/endpoints_identity.h"
#include "core/session/session.h"
#include "core/wire/node_errors.h"
#include "crypto/identity.h"
#include "i18n/i18n.h"

namespace ravik::session {

asio::awaitable<std::string> current_token(SessionPtr session) {
  auto guard = co_await session->token_lock.read();
  std::string copy = session->token;
  co_return copy;
}

AsyncResult<void> relogin(SessionPtr session, std::string failed_token) {
  auto relogin_guard = co_await session->relogin_lock.lock();
  {
    auto read = co_await session->token_lock.read();
    // Two requests fail with token A: the first logs in and stores B, the second then gets the
    // lock, sees B instead of A and returns without another login.
    if (session->token != failed_token) co_return Result<void>{};
  }
  auto challenging = net::api_post_identity_challenge(session->api, session->username);
  CO_TRY(net::LoginChallenge challenge, co_await std::move(challenging));
  Bytes signature;
  {
    // A std lock must be released on the thread that took it, and a coroutine may resume on
    // another, so the scope ends before the next await.
    std::shared_lock lock(session->identity_mutex);
    signature = crypto::sign_with_identity(session->identity, challenge.nonce);
  }
  auto logging_in = net::api_post_identity_login(session->api, challenge.challenge_id, std::move(signature));
  CO_TRY(net::LoginResult login, co_await std::move(logging_in));
  {
    auto write = co_await session->token_lock.write();
    session->token = std::move(login.token);
  }
  co_return Result<void>{};
}

// True means a new token is in place and the request can be repeated; false means the error was
// not a 401 and stands. A failed login is returned as its own error.
AsyncResult<bool> relogin_if_unauthorized(SessionPtr session, std::string failed_token, Error error) {
  const wire::HttpError* http = wire::as_http_error(error);
  if (http == nullptr || http->status != 401) co_return false;
  auto signing_in = relogin(session, std::move(failed_token));
  CO_TRYV(co_await std::move(signing_in));
  co_return true;
}

AsyncResult<void> verify_current_secret(SessionPtr session, std::string secret) {
  Bytes public_key;
  {
    std::shared_lock lock(session->identity_mutex);
    public_key = session->identity.public_key();
  }
  bool phrase_matches = false;
  {
    std::shared_lock lock(session->identity_mutex);
    phrase_matches = crypto::mnemonic_matches(public_key, secret);
  }
  // The recovery phrase is checked locally first; only if it does not match is the secret tried as
  // a password, which goes through the API.
  if (phrase_matches) co_return Result<void>{};
  auto deriving = net::password_identity(session->api, session->username, std::move(secret));
  Result<crypto::IdentityKeys> derived = co_await std::move(deriving);
  // A failed derivation ends in the same error as a wrong secret.
  if (derived.has_value() && derived->public_key() == public_key) co_return Result<void>{};
  co_return fail(std::string(tr("core-verify-current-secret-1")));
}

}  // namespace ravik::session
