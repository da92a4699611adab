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

// Sends the key change and, once the node took it, puts the new key and the node's new token in
// place. The re-login lock is held from reading the token until both are swapped, so no other
// task signs in with the old key in between.
AsyncResult<void> switch_identity(SessionPtr session, crypto::IdentityKeys fresh, net::KeyChange change) {
  for (int attempt = 1;; ++attempt) {
    std::string used_token;
    std::optional<Error> failure;
    {
      auto relogin_guard = co_await session->relogin_lock.lock();
      auto reading_token = session::current_token(session);
      used_token = co_await std::move(reading_token);
      auto sending = net::api_post_identity_change_key(session->api, used_token, change);
      Result<std::string> reply = co_await std::move(sending);
      if (reply.has_value()) {
        auto saving = crypto::save_login_key(fresh, session->store);
        CO_TRYV(co_await std::move(saving));
        {
          std::unique_lock lock(session->identity_mutex);
          session->identity = std::move(fresh);  // the old seed is wiped as it is replaced
        }
        auto token_guard = co_await session->token_lock.write();
        session->token = std::move(*reply);
        co_return Result<void>{};
      }
      failure.emplace(std::move(reply).error());
    }
    // `relogin` takes the re-login lock itself, so it runs only after the guard above is gone.
    if (attempt > 1 || !is_unauthorized(*failure)) co_return std::unexpected(std::move(*failure));
    auto signing_in = session::relogin(session, used_token);
    CO_TRYV(co_await std::move(signing_in));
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
