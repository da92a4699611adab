// The settings window's two commands on the account as a whole: a new password (which replaces
// the identity key) and the deletion of the account.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/executor.h"
#include "base/timeout.h"
#include "common/address.h"
#include "core/net/endpoints_identity.h"
#include "core/session/history.h"
#include "core/session/servers.h"
#include "core/wire/node_errors.h"
#include "crypto/identity.h"
#include "crypto/key_packages.h"
#include "crypto/mls_storage.h"
#include "gui/backend/account.h"
#include "i18n/i18n.h"

namespace ravik::backend {

namespace {

using session::SessionPtr;

// How long the deletion waits for the ended session's tasks before it removes the profile.
constexpr std::chrono::seconds kTaskEndLimit{5};

// Sent into every conversation so that members learn why this account's key changed.
constexpr std::string_view kKeyChangeNote = R"({"kind":"ravik.keychange.v1"})";

bool is_unauthorized(const Error& error) {
  const wire::HttpError* http = wire::as_http_error(error);
  return http != nullptr && http->status == 401;
}

net::KeyChange key_change_of(const session::Session& session, const crypto::IdentityKeys& fresh) {
  const std::string address = session::own_user_address(session);
  const Bytes input = common::key_change_signing_input(as_bytes(address), fresh.public_key());
  net::KeyChange change;
  change.new_identity_pubkey = fresh.public_key();
  {
    std::shared_lock lock(session.identity_mutex);
    change.old_signature = crypto::sign_with_identity(session.identity, input);
  }
  change.new_signature = crypto::sign_with_identity(fresh, input);
  change.device_id = session.device_id;
  change.device_cert = crypto::sign_device_cert(fresh, as_bytes(address), mls::signer_public_key(session.mls));
  return change;
}

// Whether the node holds `key` as the account's identity key now; none when it cannot be asked.
asio::awaitable<std::optional<bool>> node_holds_key(SessionPtr session, Bytes key) {
  auto looking_up = net::api_get_identity_pubkey(session->api, session->username);
  Result<std::optional<Bytes>> known = co_await std::move(looking_up);
  if (!known.has_value() || !known->has_value()) co_return std::nullopt;
  co_return **known == key;
}

// The new key in place of the old one, once the node is known to hold it: swapped in (requests
// from here on sign in with it), then stored as the login key. A store that fails here still
// keeps the new key as the pending one, which the next sign-in takes up.
AsyncResult<void> adopt_identity(SessionPtr session, crypto::IdentityKeys fresh) {
  {
    std::unique_lock lock(session->identity_mutex);
    session->identity = fresh;  // the old seed is wiped as it is replaced
  }
  auto saving = crypto::save_login_key(std::move(fresh), session->store);
  CO_TRYV(co_await std::move(saving));
  auto clearing = crypto::clear_pending_login_key(session->store);
  Result<void> cleared = co_await std::move(clearing);
  if (!cleared.has_value()) {
    // Harmless: the kept key is the login key now, and the next sign-in sees the node holds it.
    std::cerr << "[keychange] не стёр отложенный ключ: " << wire::error_text(cleared.error()) << "\n";
  }
  co_return Result<void>{};
}

// Sends the key change and, once the node took it, puts the new key in place. The new key is
// stored beside the old one before the request goes: with a lost answer the node may hold either,
// and the next sign-in asks the node which one and signs in with it. A failed request asks the
// node at once; only a node known to hold the old key lets the kept new key go. The re-login lock
// is held from reading the token until the new key is in place, so no other task signs in with
// the old key in between. The token used expires with the old key: a new one is signed for once
// the lock is free.
AsyncResult<void> switch_identity(SessionPtr session, crypto::IdentityKeys fresh, net::KeyChange change) {
  auto keeping = crypto::save_pending_login_key(fresh, session->store);
  CO_TRYV(co_await std::move(keeping));
  for (int attempt = 1;; ++attempt) {
    std::string used_token;
    std::optional<Error> failure;
    {
      auto relogin_guard = co_await session->relogin_lock.lock();
      auto reading_token = session::current_token(session);
      used_token = co_await std::move(reading_token);
      auto sending = net::api_post_identity_change_key(session->api, used_token, change);
      Result<void> sent = co_await std::move(sending);
      bool taken = sent.has_value();
      if (!taken) {
        // The answer may be lost after the node took the change (a repeat of the request is then
        // refused, as the token used expired with it): the node says which key it holds.
        auto asking = node_holds_key(session, fresh.public_key());
        std::optional<bool> holds_new = co_await std::move(asking);
        if (!holds_new.has_value()) co_return std::unexpected(std::move(sent).error());
        taken = *holds_new;
        if (!taken && (attempt > 1 || !is_unauthorized(sent.error()))) {
          auto clearing = crypto::clear_pending_login_key(session->store);
          (void)co_await std::move(clearing);
          co_return std::unexpected(std::move(sent).error());
        }
      }
      if (taken) {
        auto adopting = adopt_identity(session, std::move(fresh));
        Result<void> adopted = co_await std::move(adopting);
        if (!adopted.has_value()) co_return adopted;
      } else {
        failure.emplace(std::move(sent).error());
      }
    }
    // `relogin` takes the re-login lock itself, so it runs only after the guard above is gone.
    auto signing_in = session::relogin(session, used_token);
    Result<void> signed_in = co_await std::move(signing_in);
    if (!failure) {
      if (!signed_in.has_value()) {
        std::cerr << "[keychange] вход с новым ключом отложен: " << wire::error_text(signed_in.error()) << "\n";
      }
      co_return Result<void>{};
    }
    if (!signed_in.has_value()) co_return std::unexpected(std::move(signed_in).error());
  }
}

AsyncResult<void> change_password(SessionPtr session, std::string current_secret, std::string new_password) {
  auto verifying = session::verify_current_secret(session, std::move(current_secret));
  CO_TRYV(co_await std::move(verifying));
  Bytes current_key;
  {
    std::shared_lock lock(session->identity_mutex);
    current_key = session->identity.public_key();
  }
  auto deriving = net::password_identity(session->api, session->username, std::move(new_password));
  CO_TRY(crypto::IdentityKeys fresh, co_await std::move(deriving));
  if (fresh.public_key() == current_key) co_return fail(std::string(i18n::tr("core-change-password-1")));
  net::KeyChange change = key_change_of(*session, fresh);
  auto switching = switch_identity(session, std::move(fresh), std::move(change));
  CO_TRYV(co_await std::move(switching));

  // The node has the new key from here on; a note that cannot be sent is not worth failing for.
  auto listing = session::local_conversations(session);
  CO_TRY(auto conversations, co_await std::move(listing));
  for (const auto& conversation : conversations) {
    auto sending = session::send_message(session, conversation.id, std::string(kKeyChangeNote));
    auto sent = co_await std::move(sending);
    if (!sent.has_value()) {
      std::cerr << "[keychange] не отправил уведомление в " << conversation.id.to_string() << ": "
                << wire::error_text(sent.error()) << "\n";
    }
  }
  co_return Result<void>{};
}

AsyncResult<void> delete_account(SessionPtr session, std::string secret) {
  auto verifying = session::verify_current_secret(session, std::move(secret));
  CO_TRYV(co_await std::move(verifying));
  const Bytes statement = common::account_deletion_statement(session->user_id.to_string());
  Bytes signature;
  {
    std::shared_lock lock(session->identity_mutex);
    signature = crypto::sign_with_identity(session->identity, statement);
  }
  auto deleting = session::with_token_retry<void>(session, [api = session->api, signature](std::string token) {
    return net::api_post_account_delete(api, std::move(token), signature);
  });
  co_return co_await std::move(deleting);
}

}  // namespace

asio::awaitable<void> handle(LoopState& state, command::ChangePassword c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  auto changing = change_password(session, std::move(c.current_secret), std::move(c.new_password));
  Result<void> changed = co_await std::move(changing);
  emit(state.emit, event::PasswordChanged{changed.has_value() ? std::nullopt
                                                              : std::optional(wire::error_text(changed.error()))});
  auto listing = session::list_devices(session);
  auto devices = co_await std::move(listing);
  if (devices.has_value()) emit(state.emit, event::Devices{std::move(*devices), session->device_id});
}

asio::awaitable<void> handle(LoopState& state, command::DeleteAccount c) {
  if (!state.session) co_return;
  auto deleting = delete_account(state.session, std::move(c.secret));
  Result<void> deleted = co_await std::move(deleting);
  if (!deleted.has_value()) {
    emit(state.emit, event::AccountDeleted{wire::error_text(deleted.error())});
    co_return;
  }
  SessionPtr ended = state.session;
  end_session(state);
  // The profile goes once the session's tasks are over, so none writes into it afterwards; a
  // task that will not unwind in time does not keep the folder.
  auto settling = ended->tasks.finished_within(kTaskEndLimit);
  (void)co_await std::move(settling);
  auto removing = run_blocking(state.context.blocking, [dir = ended->profile_dir] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) std::cerr << "[account] не стёр профиль " << dir.string() << ": " << ec.message() << "\n";
    return !ec;
  });
  (void)co_await std::move(removing);
  emit(state.emit, event::AccountDeleted{std::nullopt});
}

}  // namespace ravik::backend
