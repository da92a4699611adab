#include <iostream>

#include "core/net/endpoints_messages.h"
#include "core/session/session.h"
#include "core/wire/timestamps.h"
#include "crypto/mls_groups.h"
#include "crypto/signaling.h"

namespace ravik::session {
namespace {

ByteView group_id_of(const common::Uuid& id) { return ByteView(id.bytes.data(), id.bytes.size()); }

AsyncResult<std::int64_t> post_once(SessionPtr session, std::string token, common::Uuid conversation_id,
                                    std::string plaintext, Bytes ciphertext) {
  auto posting =
      net::post_application_message(session->api, std::move(token), std::move(plaintext), conversation_id, std::move(ciphertext));
  co_return co_await std::move(posting);
}

}  // namespace

AsyncResult<std::int64_t> send_message(SessionPtr session, common::Uuid conversation_id, std::string plaintext) {
  auto mls_guard = co_await session->mls_lock.lock();

  CO_TRY(mls::GroupState group, mls::load_group(*session->mls.provider, group_id_of(conversation_id)));
  const ByteView plain_bytes(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size());
  CO_TRY(Bytes ciphertext, mls::encrypt_message(session->mls, group, plain_bytes));
  // From here on the state that made the ciphertext is kept, whatever becomes of the post: a
  // ciphertext is never posted twice and never made twice from one ratchet position.
  auto saving = mls::save_mls_storage(session->mls.provider->storage, session->store);
  CO_TRYV(co_await std::move(saving));

  auto reading_token = current_token(session);
  std::string token = co_await std::move(reading_token);
  auto posting = post_once(session, token, conversation_id, plaintext, ciphertext);
  Result<std::int64_t> posted = co_await std::move(posting);
  if (!posted.has_value()) {
    Error error = std::move(posted).error();
    auto deciding = relogin_if_unauthorized(session, token, error);
    CO_TRY(bool again, co_await std::move(deciding));
    if (!again) co_return std::unexpected(std::move(error));
    auto rereading = current_token(session);
    std::string renewed = co_await std::move(rereading);
    auto reposting = post_once(session, renewed, conversation_id, plaintext, std::move(ciphertext));
    posted = co_await std::move(reposting);
    if (!posted.has_value()) co_return std::unexpected(std::move(posted).error());
  }
  const std::int64_t message_id = *posted;
  auto storing = save_history_message(session, std::move(plaintext), conversation_id, message_id, session->user_id,
                                      wire::utc_timestamp_now());
  co_await std::move(storing);
  co_return message_id;
}

asio::awaitable<void> save_history_message(SessionPtr session, std::string text, common::Uuid conversation_id,
                                           std::int64_t message_id, common::Uuid sender,
                                           std::optional<std::string> created_at) {
  if (crypto::decode_call_signal(text).has_value()) co_return;
  auto inserting = store::insert_message(*session->store, conversation_id.to_string(), message_id, sender.to_string(),
                                         std::move(text), std::move(created_at));
  Result<void> stored = co_await std::move(inserting);
  if (!stored.has_value()) {
    std::cerr << "[history] не смог сохранить сообщение id=" << message_id << ": " << stored.error().text() << '\n';
  }
}

}  // namespace ravik::session
