#include <algorithm>
#include <iostream>
#include <set>

#include "common/text.h"
#include "core/net/endpoints_messages.h"
#include "core/session/ahead_messages.h"
#include "core/session/commits_in_doubt.h"
#include "core/session/device_leaves.h"
#include "core/session/history.h"
#include "core/session/session.h"
#include "core/wire/http_error.h"
#include "crypto/mls_groups.h"
#include "crypto/mls_storage.h"
#include "crypto/signaling.h"

namespace ravik::session {
namespace {

AsyncResult<std::vector<wire::NodeMessage>> get_messages(SessionPtr session, std::string token,
                                                         common::Uuid conversation_id, std::int64_t since) {
  auto getting = net::api_get_conversation_messages(session->api, std::move(token), conversation_id, since);
  co_return co_await std::move(getting);
}

// One decrypted message with what the node and MLS said of it.
struct Decrypted {
  FetchedMessage message;  // its queued_id set: this device's own queued message, come back
  std::string mls_identity;  // the sender's credential, user@node
  Bytes sender_key;          // the signature key of the sender's leaf
  std::optional<std::string> created_at;
};

// One fetch's work on one conversation: the group as it moves through the batch, and what the
// batch leaves behind once it is kept as a whole. Nothing reaches the session before that.
struct Batch {
  SessionPtr session;
  common::Uuid conversation_id;
  mls::GroupState group;
  std::vector<AheadMessage> ahead;  // ascending ids
  bool ahead_changed = false;
  std::vector<Decrypted> decrypted;
  std::vector<NewDeviceNotice> notices;
  // Own commits posted without a clear answer: found among the fetched ones, they are adopted.
  std::vector<CommitInDoubt> doubts;
  // This device's queued messages of the conversation: one that comes back is settled.
  std::vector<QueuedMessage> queued;
};

std::chrono::system_clock::time_point now_of(const Session& session) { return session.fetch_clock(); }

void keep_ahead(Batch& b, const wire::NodeMessage& m, std::uint64_t epoch) {
  auto at = std::lower_bound(b.ahead.begin(), b.ahead.end(), m.id,
                             [](const AheadMessage& a, std::int64_t id) { return a.message.id < id; });
  if (at != b.ahead.end() && at->message.id == m.id) return;
  std::cerr << "[fetch_new_messages] кадр id=" << m.id << " эпохи " << epoch
            << " пришёл раньше своего коммита, отложен\n";
  const auto kept_at = std::chrono::duration_cast<std::chrono::seconds>(now_of(*b.session).time_since_epoch());
  b.ahead.insert(at, AheadMessage{m, epoch, kept_at.count()});
  b.ahead_changed = true;
}

AsyncResult<void> process_one(Batch& b, const wire::NodeMessage& m);

// Whether a stored message's text is kept as a history row; call signals never are.
bool kept_as_row(const std::string& text) { return !crypto::decode_call_signal(text).has_value(); }

// True when `m` is one of this device's queued messages, which then joins the batch as its own.
bool settle_come_back(Batch& b, const wire::NodeMessage& m) {
  auto found = std::find_if(b.queued.begin(), b.queued.end(),
                            [&](const QueuedMessage& q) { return q.ciphertext == m.ciphertext; });
  if (found == b.queued.end()) return false;
  if (!kept_as_row(found->text)) {
    // A call signal of this device's own: nothing to show or keep; its delivery drops it.
    b.queued.erase(found);
    return true;
  }
  FetchedMessage own{b.session->user_id, m.id, found->text};
  own.queued_id = found->id;
  b.decrypted.push_back(
      Decrypted{std::move(own), b.session->user_at_node(), mls::signer_public_key(b.session->mls), found->created_at});
  // A second copy (a retry the node stored as well) is not this message again.
  b.queued.erase(found);
  return true;
}

// True for a message this device sent: the user's own, with the row its sending kept. (A store
// that cannot tell is read as no: the message is then processed as any other.)
asio::awaitable<bool> sent_from_here(SessionPtr session, std::string conversation_text, common::Uuid sender,
                                     std::int64_t message_id) {
  if (sender != session->user_id) co_return false;
  auto looking = store::has_message(*session->store, std::move(conversation_text), message_id);
  Result<bool> found = co_await std::move(looking);
  co_return found.has_value() && *found;
}

// Checks every new leaf of the commit and merges it when none is rejected; an error leaves
// the batch for a later fetch. True when merged.
AsyncResult<bool> check_and_merge(Batch& b, const wire::NodeMessage& m, mls::incoming::Commit& commit) {
  std::set<Bytes> unverified;
  for (const mls::NewLeaf& leaf : commit.new_leaves) {
    auto checking = check_device_leaf(b.session, leaf);
    Result<LeafCheck> check = co_await std::move(checking);
    if (!check.has_value()) {
      if (!device_check_wait_over(*b.session, b.conversation_id)) co_return std::unexpected(std::move(check).error());
      std::cerr << "[devices] лист " << common::escape_for_log(leaf.identity) << " так и не проверен — принят непроверенным\n";
      check = LeafCheck::kUnlisted;
    }
    if (*check == LeafCheck::kRejected) {
      std::cerr << "[fetch_new_messages] коммит id=" << m.id << " ОТВЕРГНУТ: непроверенное устройство\n";
      co_return false;
    }
    // Not cached as verified: the next commit that carries the leaf checks it again.
    if (*check == LeafCheck::kUnlisted) unverified.insert(leaf.signature_key);
  }

  const std::vector<Bytes> current_keys = mls::member_signature_keys(b.group);
  std::vector<NewDeviceNotice> notices;
  for (const mls::NewLeaf& leaf : commit.new_leaves) {
    if (std::find(current_keys.begin(), current_keys.end(), leaf.signature_key) != current_keys.end()) continue;
    std::optional<std::string> user = mls::local_username(leaf.identity, b.session->node_host);
    if (!user) continue;
    const bool unchecked = unverified.contains(leaf.signature_key);
    if (unchecked || !mls::member_leaf_indices(b.group, *user, b.session->node_host).empty()) {
      notices.push_back(NewDeviceNotice{std::move(*user), b.conversation_id, unchecked});
    }
  }
  Result<void> merged = mls::merge_commit(*b.session->mls.provider, b.group, commit.staged);
  if (!merged.has_value()) {
    std::cerr << "[fetch_new_messages] коммит id=" << m.id << " не применён: " << common::escape_for_log(merged.error().text()) << '\n';
    co_return false;
  }
  for (NewDeviceNotice& n : notices) b.notices.push_back(std::move(n));
  co_return true;
}

// After a merged commit: every kept message that the group's epoch has reached, in id order.
AsyncResult<void> retry_ahead(Batch& b) {
  for (;;) {
    auto due = std::find_if(b.ahead.begin(), b.ahead.end(),
                            [&](const AheadMessage& a) { return a.epoch <= b.group.epoch(); });
    if (due == b.ahead.end()) co_return Result<void>{};
    const wire::NodeMessage m = std::move(due->message);
    b.ahead.erase(due);
    b.ahead_changed = true;
    auto processing = process_one(b, m);
    CO_TRYV(co_await std::move(processing));
  }
}

AsyncResult<void> process_one(Batch& b, const wire::NodeMessage& m) {
  if (adopt_commit_in_doubt(*b.session, b.doubts, m, b.group)) {
    auto retrying = retry_ahead(b);
    co_return co_await std::move(retrying);
  }
  Result<mls::IncomingMessage> incoming = mls::process_incoming(*b.session->mls.provider, b.group, m.ciphertext);
  if (!incoming.has_value()) {
    std::cerr << "[fetch_new_messages] кадр id=" << m.id << " от " << m.sender_user_id.to_string()
              << " не обработан, пропущен: " << common::escape_for_log(incoming.error().text()) << '\n';
    co_return Result<void>{};
  }
  if (auto* ahead = std::get_if<mls::incoming::Ahead>(&*incoming)) {
    keep_ahead(b, m, ahead->epoch);
    co_return Result<void>{};
  }
  if (auto* app = std::get_if<mls::incoming::Application>(&*incoming)) {
    std::string_view raw(reinterpret_cast<const char*>(app->data.data()), app->data.size());
    b.decrypted.push_back(Decrypted{FetchedMessage{m.sender_user_id, m.id, common::to_valid_utf8(raw)},
                                    app->sender_identity,
                                    mls::leaf_signature_key(b.group, app->sender_leaf).value_or(Bytes{}),
                                    m.created_at});
    co_return Result<void>{};
  }
  auto* commit = std::get_if<mls::incoming::Commit>(&*incoming);
  if (commit == nullptr) co_return Result<void>{};
  auto checking = check_and_merge(b, m, *commit);
  CO_TRY(const bool merged, co_await std::move(checking));
  if (!merged) co_return Result<void>{};
  auto retrying = retry_ahead(b);
  co_return co_await std::move(retrying);
}

std::optional<std::string> cached_username(Session& session, const common::Uuid& user_id) {
  std::lock_guard lock(session.member_usernames_mutex);
  auto it = session.member_usernames.find(user_id);
  if (it == session.member_usernames.end()) return std::nullopt;
  return it->second;
}

std::optional<common::Uuid> cached_user_id(Session& session, std::string_view username) {
  std::lock_guard lock(session.member_usernames_mutex);
  for (const auto& [id, name] : session.member_usernames) {
    if (common::ascii_iequals(name, username)) return id;
  }
  return std::nullopt;
}

bool claim_holds(Session& session, const Decrypted& d) {
  std::optional<std::string> user = mls::local_username(d.mls_identity, session.node_host);
  std::optional<std::string> claimed = cached_username(session, d.message.sender_user_id);
  return user && claimed && common::ascii_iequals(*user, *claimed);
}

// Each message is put down to the member whose leaf MLS authenticated, found by user name in
// the member list; the node's record only names a user, and a node could name the wrong one.
// A leaf that failed the device check when the group was joined speaks for no one.
AsyncResult<void> attribute_senders(Batch& b) {
  Session& session = *b.session;
  {
    std::lock_guard lock(session.member_usernames_mutex);
    session.member_usernames.try_emplace(session.user_id, session.username);
  }
  std::vector<Decrypted*> pending;
  if (!b.decrypted.empty()) {
    auto loading = load_untrusted_leaves(b.session, b.conversation_id);
    Result<std::set<Bytes>> untrusted = co_await std::move(loading);
    // Without the list no sender can be told: the batch is taken again next time.
    if (!untrusted.has_value()) co_return std::unexpected(std::move(untrusted).error());
    for (Decrypted& d : b.decrypted) {
      if (!untrusted->contains(d.sender_key)) {
        pending.push_back(&d);
        continue;
      }
      std::cerr << "[fetch_new_messages] кадр id=" << d.message.id << ": лист " << common::escape_for_log(d.mls_identity)
                << " не проверен при вступлении — сообщение не приписано никому\n";
      d.message.sender_user_id = common::Uuid{};
    }
  }
  const bool all_hold =
      std::all_of(pending.begin(), pending.end(), [&](const Decrypted* d) { return claim_holds(session, *d); });
  if (all_hold) co_return Result<void>{};
  auto listing = fetch_conversation_members(b.session, b.conversation_id);
  Result<std::vector<ConversationMember>> members = co_await std::move(listing);
  if (members.has_value()) {
    std::lock_guard lock(session.member_usernames_mutex);
    for (const ConversationMember& member : *members) session.member_usernames[member.user_id] = member.username;
  } else {
    std::cerr << "[fetch_new_messages] участники " << b.conversation_id.to_string() << " не получены ("
              << common::escape_for_log(members.error().text()) << ")\n";
  }
  for (Decrypted* d : pending) {
    if (claim_holds(session, *d)) continue;
    const common::Uuid claimed = d->message.sender_user_id;
    std::optional<std::string> user = mls::local_username(d->mls_identity, session.node_host);
    std::optional<common::Uuid> found = user ? cached_user_id(session, *user) : std::nullopt;
    // A writer with no id we know: the message is kept under no one's name rather than under
    // one the node chose.
    d->message.sender_user_id = found.value_or(common::Uuid{});
    std::cerr << "[fetch_new_messages] кадр id=" << d->message.id << ": узел назвал отправителем "
              << claimed.to_string() << ", по MLS это " << common::escape_for_log(d->mls_identity) << " ("
              << d->message.sender_user_id.to_string() << ")\n";
  }
  co_return Result<void>{};
}

// Undoes every change the batch made to the MLS state, so that the next fetch takes the same
// messages from the same state.
void undo_batch(Batch& b, mls::StorageSnapshot& before) {
  mls::restore_storage(b.session->mls.provider->storage, std::move(before));
}


// Writes the batch's rows, its kept messages, the MLS state and the last seen id as one
// transaction, so a crash at any point leaves either all of them or none: the next fetch then
// takes the same messages from the same state. A failing row undoes the batch until it has failed
// on a bounded number of fetches; after that the message goes on unstored, kept in memory, and
// the rest is written without it.
AsyncResult<void> store_batch(Batch& b, mls::StorageSnapshot& before, std::int64_t last_seen, std::int64_t running_max) {
  const std::string conversation_text = b.conversation_id.to_string();
  // Which decrypted message each row of the store batch is.
  std::vector<Decrypted*> rows;
  for (Decrypted& d : b.decrypted) {
    if (kept_as_row(d.message.text)) rows.push_back(&d);
  }
  for (;;) {
    store::WriteBatch writes;
    for (const Decrypted* d : rows) {
      if (d->message.queued_id) {
        writes.settle_queued(*d->message.queued_id, conversation_text, d->message.id, d->message.sender_user_id.to_string(),
                             d->message.text, d->created_at);
      } else {
        writes.insert_message(conversation_text, d->message.id, d->message.sender_user_id.to_string(), d->message.text,
                              d->created_at);
      }
    }
    if (b.ahead_changed) put_ahead_messages(writes, b.conversation_id, b.ahead);
    std::shared_ptr<const crypto::RecordChanges> changes = mls::storage_changes(b.session->mls.provider->storage);
    writes.mls_records(changes);
    if (running_max != last_seen) writes.set_last_seen(conversation_text, running_max);
    auto writing = store::write_batch(*b.session->store, std::move(writes));
    Result<void> written = co_await std::move(writing);
    if (written.has_value()) {
      b.session->mls.provider->storage.mark_persisted(*changes);
      co_return Result<void>{};
    }
    const store::FailedWrite* failed = written.error().find<store::FailedWrite>();
    if (failed == nullptr || failed->index >= rows.size()) {
      undo_batch(b, before);
      co_return std::unexpected(std::move(written).error());
    }
    Decrypted& d = *rows[failed->index];
    int failures = 0;
    {
      std::lock_guard lock(b.session->fetch_retries_mutex);
      failures = ++b.session->failed_row_fetches[b.conversation_id];
    }
    if (failures < b.session->fetch_settings.row_attempts) {
      std::cerr << "[history] не смог сохранить сообщение id=" << d.message.id << ": " << common::escape_for_log(written.error().text())
                << " — пакет будет получен снова\n";
      undo_batch(b, before);
      co_return std::unexpected(std::move(written).error());
    }
    std::cerr << "[history] не смог сохранить сообщение id=" << d.message.id << ": " << common::escape_for_log(written.error().text())
              << " — показано без сохранения\n";
    d.message.stored = false;
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(failed->index));
  }
}

// The batch is kept: its notices, its unstored messages and the end of its waits.
void settle_batch(Batch& b) {
  {
    std::lock_guard lock(b.session->fetch_retries_mutex);
    b.session->device_checks_failing_since.erase(b.conversation_id);
    b.session->failed_row_fetches.erase(b.conversation_id);
    for (const Decrypted& d : b.decrypted) {
      if (!d.message.stored) b.session->unstored_messages[b.conversation_id].push_back(d.message);
    }
  }
  {
    std::lock_guard lock(b.session->settled_queued_mutex);
    for (const Decrypted& d : b.decrypted) {
      if (d.message.queued_id) b.session->settled_queued[*d.message.queued_id] = d.message.id;
    }
  }
  std::lock_guard lock(b.session->new_device_notices_mutex);
  for (NewDeviceNotice& n : b.notices) b.session->new_device_notices.push_back(std::move(n));
}

}  // namespace

AsyncResult<NewMessages> get_new_messages(SessionPtr session, common::Uuid conversation_id) {
  auto reading_last = store::last_seen(*session->store, conversation_id.to_string());
  CO_TRY(std::optional<std::int64_t> stored_last, co_await std::move(reading_last));
  const std::int64_t since = stored_last.value_or(0);
  auto getting = with_token_retry<std::vector<wire::NodeMessage>>(
      session, [session, conversation_id, since](std::string token) {
        return get_messages(session, std::move(token), conversation_id, since);
      });
  CO_TRY(std::vector<wire::NodeMessage> messages, co_await std::move(getting));
  co_return NewMessages{since, std::move(messages)};
}

AsyncResult<std::vector<FetchedMessage>> fetch_new_messages(SessionPtr session, common::Uuid conversation_id) {
  auto getting = get_new_messages(session, conversation_id);
  CO_TRY(NewMessages fetched, co_await std::move(getting));
  auto processing = process_new_messages(session, conversation_id, std::move(fetched));
  co_return co_await std::move(processing);
}

AsyncResult<std::vector<FetchedMessage>> process_new_messages(SessionPtr session, common::Uuid conversation_id,
                                                              NewMessages fetched) {
  const std::string conversation_text = conversation_id.to_string();
  // Read again under the lock: another fetch of the conversation may have kept some of these
  // messages since they were asked for, and none is processed twice.
  auto reading_last = store::last_seen(*session->store, conversation_text);
  CO_TRY(std::optional<std::int64_t> stored_last, co_await std::move(reading_last));
  const std::int64_t last_seen = std::max(stored_last.value_or(0), fetched.since);
  std::vector<wire::NodeMessage> messages = std::move(fetched.messages);
  std::erase_if(messages, [last_seen](const wire::NodeMessage& m) { return m.id <= last_seen; });

  const ByteView group_id(conversation_id.bytes.data(), conversation_id.bytes.size());
  CO_TRY(mls::GroupState group, mls::load_group(*session->mls.provider, group_id));
  auto reading_ahead = load_ahead_messages(session, conversation_id);
  CO_TRY(std::vector<AheadMessage> ahead, co_await std::move(reading_ahead));
  // Taken so that a batch that cannot be kept whole leaves no trace: it is fetched and
  // processed again from the same state next time.
  auto loading_doubts = load_commits_in_doubt(session, conversation_id);
  std::vector<CommitInDoubt> doubts = co_await std::move(loading_doubts);
  auto listing_queued = store::queued_messages(*session->store);
  CO_TRY(std::vector<QueuedMessage> queued, co_await std::move(listing_queued));
  std::erase_if(queued, [&](const QueuedMessage& q) { return q.conversation_id != conversation_text; });
  mls::StorageSnapshot before = mls::snapshot_storage(session->mls.provider->storage);
  Batch batch{session,  conversation_id, std::move(group), std::move(ahead), false, {}, {}, std::move(doubts),
              std::move(queued)};

  // Kept messages that the group has reached since, by a commit of this device's own or one
  // processed before a restart, come first.
  auto catching_up = retry_ahead(batch);
  Result<void> caught_up = co_await std::move(catching_up);
  if (!caught_up.has_value()) {
    undo_batch(batch, before);
    co_return std::unexpected(std::move(caught_up).error());
  }
  std::int64_t running_max = last_seen;
  for (const wire::NodeMessage& m : messages) {
    // Raised before decrypting, so a frame that never decrypts is not asked for again.
    if (m.id > running_max) running_max = m.id;
    // This device's own message comes back too; its key went with the sending and its row was
    // kept then. Another device of the same user has no row here and is decrypted as any member.
    auto looking = sent_from_here(session, conversation_text, m.sender_user_id, m.id);
    const bool sent_here = co_await std::move(looking);
    if (sent_here) continue;
    // Queued here and stored by the node, its answer lost or not yet in: its key is spent, so it
    // is known by its bytes, and its row is written under the node's id.
    if (m.sender_user_id == session->user_id && settle_come_back(batch, m)) continue;
    auto processing = process_one(batch, m);
    Result<void> processed = co_await std::move(processing);
    if (!processed.has_value()) {
      undo_batch(batch, before);
      co_return std::unexpected(std::move(processed).error());
    }
  }
  batch.ahead_changed |= bound_ahead_messages(batch.ahead, session->fetch_settings, now_of(*session));
  std::stable_sort(batch.decrypted.begin(), batch.decrypted.end(),
                   [](const Decrypted& a, const Decrypted& b) { return a.message.id < b.message.id; });

  auto attributing = attribute_senders(batch);
  Result<void> attributed = co_await std::move(attributing);
  if (!attributed.has_value()) {
    undo_batch(batch, before);
    co_return std::unexpected(std::move(attributed).error());
  }
  auto storing = store_batch(batch, before, last_seen, running_max);
  CO_TRYV(co_await std::move(storing));
  settle_batch(batch);
  auto settling = settle_commits_in_doubt(session, conversation_id, std::move(batch.doubts));
  co_await std::move(settling);
  std::vector<FetchedMessage> result;
  for (Decrypted& d : batch.decrypted) result.push_back(std::move(d.message));
  co_return result;
}

}  // namespace ravik::session
