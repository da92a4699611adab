#include <algorithm>
#include <iostream>

#include "common/text.h"
#include "core/net/endpoints_messages.h"
#include "core/session/groups.h"
#include "core/session/session.h"
#include "core/wire/timestamps.h"
#include "crypto/mls_groups.h"
#include "crypto/signaling.h"

namespace ravik::session {
namespace {

AsyncResult<std::int64_t> post_once(SessionPtr session, std::string token, common::Uuid conversation_id,
                                    std::string plaintext, Bytes ciphertext) {
  auto posting =
      net::post_application_message(session->api, std::move(token), std::move(plaintext), conversation_id, std::move(ciphertext));
  co_return co_await std::move(posting);
}

}  // namespace

AsyncResult<SentMessage> send_message(SessionPtr session, common::Uuid conversation_id, std::string plaintext) {
  auto mls_guard = co_await session->mls_lock.lock();

  CO_TRY(mls::GroupState group, mls::load_group(*session->mls.provider, group_id_of(conversation_id)));
  const ByteView plain_bytes(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size());
  CO_TRY(Bytes ciphertext, mls::encrypt_message(session->mls, group, plain_bytes));
  // From here on the state that made the ciphertext is kept, whatever becomes of the post: a
  // ciphertext is never posted twice and never made twice from one ratchet position.
  auto saving = mls::save_mls_storage(session->mls.provider->storage, session->store);
  CO_TRYV(co_await std::move(saving));

  auto posting = with_token_retry<std::int64_t>(
      session, [session, conversation_id, plaintext, ciphertext = std::move(ciphertext)](std::string token) {
        return post_once(session, std::move(token), conversation_id, plaintext, ciphertext);
      });
  CO_TRY(const std::int64_t message_id, co_await std::move(posting));
  // The message is out and its key spent: the row is its only copy here, so a failing write is
  // tried again before the caller is told that it is missing.
  const std::string created_at = wire::utc_timestamp_now();
  Result<void> stored = fail("no attempt");
  for (int attempt = 0; attempt < std::max(1, session->fetch_settings.sent_row_attempts) && !stored; ++attempt) {
    auto storing = store_history_message(session, plaintext, conversation_id, message_id, session->user_id, created_at);
    stored = co_await std::move(storing);
  }
  if (!stored) {
    std::cerr << "[history] не смог сохранить сообщение id=" << message_id << ": " << stored.error().text() << '\n';
    co_return SentMessage{message_id, false};
  }
  co_return SentMessage{message_id, true};
}

AsyncResult<void> store_history_message(SessionPtr session, std::string text, common::Uuid conversation_id,
                                        std::int64_t message_id, common::Uuid sender,
                                        std::optional<std::string> created_at) {
  if (crypto::decode_call_signal(text).has_value()) co_return Result<void>{};
  auto inserting = store::insert_message(*session->store, conversation_id.to_string(), message_id, sender.to_string(),
                                         std::move(text), std::move(created_at));
  co_return co_await std::move(inserting);
}

asio::awaitable<void> save_history_message(SessionPtr session, std::string text, common::Uuid conversation_id,
                                           std::int64_t message_id, common::Uuid sender,
                                           std::optional<std::string> created_at) {
  auto storing = store_history_message(session, std::move(text), conversation_id, message_id, sender,
                                       std::move(created_at));
  Result<void> stored = co_await std::move(storing);
  if (!stored.has_value()) {
    std::cerr << "[history] не смог сохранить сообщение id=" << message_id << ": "
              << common::escape_for_log(stored.error().text()) << '\n';
  }
}

}  // namespace ravik::session
