#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>

#include "base/timeout.h"
#include "common/text.h"
#include "core/wire/http_error.h"
#include "core/net/endpoints_messages.h"
#include "core/session/groups.h"
#include "core/session/session.h"
#include "core/wire/timestamps.h"
#include "crypto/mls_groups.h"
#include "crypto/mls_storage.h"
#include "crypto/signaling.h"

namespace ravik::session {
namespace {

AsyncResult<std::int64_t> post_once(SessionPtr session, std::string token, common::Uuid conversation_id,
                                    std::string plaintext, Bytes ciphertext) {
  auto posting =
      net::post_application_message(session->api, std::move(token), std::move(plaintext), conversation_id, std::move(ciphertext));
  co_return co_await std::move(posting);
}

// Local ids of queued messages: unique on this device, rising, and far from any id the node
// gives, so that one is never taken for the other.
std::int64_t next_queued_id() {
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::int64_t seen = last.load();
  std::int64_t next = 0;
  do {
    next = std::max(now, seen + 1);
  } while (!last.compare_exchange_weak(seen, next));
  return next;
}

std::optional<std::int64_t> settled_id(Session& session, std::int64_t queued_id) {
  std::lock_guard lock(session.settled_queued_mutex);
  auto it = session.settled_queued.find(queued_id);
  if (it == session.settled_queued.end()) return std::nullopt;
  return it->second;
}

// An answer that says nothing of the message (no answer at all, or the node or a proxy in front
// of it failing) may be tried again: the same ciphertext posted twice is one message to every
// member, whose ratchet takes each generation once. A refusal is final.
bool worth_another_try(const Error& error) {
  const wire::HttpError* http = error.find<wire::HttpError>();
  if (http == nullptr) return error.is<net::TransportError>();
  return http->status >= 500 || http->status == 408 || http->status == 429;
}

AsyncResult<std::vector<wire::NodeMessage>> messages_since(SessionPtr session, std::string token,
                                                         common::Uuid conversation_id, std::int64_t since) {
  auto getting = net::api_get_conversation_messages(session->api, std::move(token), conversation_id, since);
  co_return co_await std::move(getting);
}

// The node's id of this ciphertext when the node holds it from this user: a try whose answer
// was lost may have been stored. None when it is not there or the node cannot say now.
asio::awaitable<std::optional<std::int64_t>> find_posted(SessionPtr session, common::Uuid conversation_id,
                                                         Bytes ciphertext) {
  auto reading_last = store::last_seen(*session->store, conversation_id.to_string());
  Result<std::optional<std::int64_t>> last = co_await std::move(reading_last);
  const std::int64_t since = last.has_value() ? last->value_or(0) : 0;
  auto getting = with_token_retry<std::vector<wire::NodeMessage>>(
      session, [session, conversation_id, since](std::string token) {
        return messages_since(session, std::move(token), conversation_id, since);
      });
  Result<std::vector<wire::NodeMessage>> messages = co_await std::move(getting);
  if (!messages.has_value()) co_return std::nullopt;
  for (const wire::NodeMessage& m : *messages) {
    if (m.sender_user_id == session->user_id && m.ciphertext == ciphertext) co_return m.id;
  }
  co_return std::nullopt;
}

}  // namespace

AsyncResult<QueuedMessage> queue_message(SessionPtr session, common::Uuid conversation_id, std::string plaintext) {
  auto mls_guard = co_await session->mls_lock.lock();

  CO_TRY(mls::GroupState group, mls::load_group(*session->mls.provider, group_id_of(conversation_id)));
  mls::StorageSnapshot before = mls::snapshot_storage(session->mls.provider->storage);
  const ByteView plain_bytes(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size());
  CO_TRY(Bytes ciphertext, mls::encrypt_message(session->mls, group, plain_bytes));
  QueuedMessage queued{next_queued_id(), conversation_id.to_string(), std::move(plaintext), std::move(ciphertext),
                       wire::utc_timestamp_now()};
  // The ratchet position that made the ciphertext and the ciphertext itself are kept as one:
  // a ciphertext is never made twice from one position, and never lost once its key is spent.
  store::WriteBatch writes;
  std::shared_ptr<const crypto::RecordChanges> changes = mls::storage_changes(session->mls.provider->storage);
  writes.mls_records(changes);
  writes.queue_message(queued);
  auto writing = store::write_batch(*session->store, std::move(writes));
  Result<void> written = co_await std::move(writing);
  if (!written.has_value()) {
    // Nothing of it was kept: the group goes back to where the store still has it.
    mls::restore_storage(session->mls.provider->storage, std::move(before));
    co_return std::unexpected(std::move(written).error());
  }
  session->mls.provider->storage.mark_persisted(*changes);
  co_return queued;
}

AsyncResult<SentMessage> deliver_queued_message(SessionPtr session, QueuedMessage message, bool fresh) {
  const std::optional<common::Uuid> parsed = common::parse_uuid(message.conversation_id);
  if (!parsed) co_return fail(Error::with("a queued message names no conversation", NotSent{message.id}));
  const common::Uuid conversation_id = *parsed;
  const SendSettings settings = session->send_settings;
  // A call signal is of use for moments only: it is tried once, as a call's own timers expect.
  const bool signal = crypto::decode_call_signal(message.text).has_value();
  const auto given_up_at = std::chrono::steady_clock::now() + (signal ? std::chrono::milliseconds(0) : settings.patience);
  std::chrono::milliseconds wait = settings.first_retry;
  Result<std::int64_t> posted = fail("no attempt");
  for (bool first = fresh;; first = false) {
    if (std::optional<std::int64_t> id = settled_id(*session, message.id)) co_return SentMessage{*id, true, true};
    if (!first) {
      // The last try may have reached the node with its answer lost: posting again would give
      // this device's copy a second id that no member shows.
      auto finding = find_posted(session, conversation_id, message.ciphertext);
      if (std::optional<std::int64_t> found = co_await std::move(finding)) {
        posted = *found;
        break;
      }
    }
    auto posting = with_token_retry<std::int64_t>(session, [session, conversation_id, message](std::string token) {
      return post_once(session, std::move(token), conversation_id, message.text, message.ciphertext);
    });
    posted = co_await std::move(posting);
    if (posted.has_value() || !worth_another_try(posted.error()) || session->ended()) break;
    if (std::chrono::steady_clock::now() + wait > given_up_at) break;
    std::cerr << "[send] сообщение не ушло (" << common::escape_for_log(posted.error().text()) << "), повтор через "
              << wait.count() << " мс\n";
    co_await sleep_for(wait);
    wait = std::min(wait * 2, settings.longest_retry);
  }
  if (!posted.has_value()) {
    if (std::optional<std::int64_t> id = settled_id(*session, message.id)) co_return SentMessage{*id, true, true};
    co_return fail(Error::with(posted.error().text(), NotSent{message.id}));
  }
  const std::int64_t message_id = *posted;
  // The message is out and its key spent: the row is its only copy here, so a failing write is
  // tried again. One that never succeeds leaves it queued, and the fetch that brings it back
  // settles it then.
  Result<void> stored = fail("no attempt");
  for (int attempt = 0; attempt < std::max(1, session->fetch_settings.sent_row_attempts) && !stored; ++attempt) {
    store::WriteBatch writes;
    if (crypto::decode_call_signal(message.text).has_value()) {
      auto dropping = store::drop_queued_message(*session->store, message.id);
      Result<bool> dropped = co_await std::move(dropping);
      stored = dropped.has_value() ? Result<void>{} : Result<void>(std::unexpected(std::move(dropped).error()));
      continue;
    }
    writes.settle_queued(message.id, message.conversation_id, message_id, session->user_id.to_string(), message.text,
                         message.created_at);
    auto writing = store::write_batch(*session->store, std::move(writes));
    stored = co_await std::move(writing);
  }
  if (!stored) {
    std::cerr << "[history] не смог сохранить сообщение id=" << message_id << ": "
              << common::escape_for_log(stored.error().text()) << '\n';
    co_return SentMessage{message_id, false};
  }
  // A fetch that settled it first kept the id it saw; that row is the one shown.
  if (std::optional<std::int64_t> id = settled_id(*session, message.id)) co_return SentMessage{*id, true, true};
  co_return SentMessage{message_id, true};
}

AsyncResult<std::vector<QueuedMessage>> queued_messages(SessionPtr session) {
  auto listing = store::queued_messages(*session->store);
  co_return co_await std::move(listing);
}

AsyncResult<bool> drop_queued_message(SessionPtr session, std::int64_t queued_id) {
  auto dropping = store::drop_queued_message(*session->store, queued_id);
  co_return co_await std::move(dropping);
}

AsyncResult<SentMessage> send_message(SessionPtr session, common::Uuid conversation_id, std::string plaintext) {
  auto queuing = queue_message(session, conversation_id, std::move(plaintext));
  CO_TRY(QueuedMessage queued, co_await std::move(queuing));
  auto delivering = deliver_queued_message(session, std::move(queued), true);
  co_return co_await std::move(delivering);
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
