#include <algorithm>
#include <iostream>
#include <map>
#include <utility>

#include "common/text.h"
#include "core/net/endpoints_members.h"
#include "core/session/device_leaves.h"
#include "core/session/groups.h"
#include "core/session/history.h"
#include "core/wire/node_errors.h"
#include "crypto/mls_groups.h"
#include "crypto/mls_storage.h"
#include "i18n/i18n.h"

namespace ravik::session {
namespace {

struct PendingWelcomesCall {
  SessionPtr session;
  AsyncResult<std::vector<wire::PendingWelcome>> operator()(std::string token) const {
    return net::api_get_conversations_pending_welcomes(session->api, std::move(token), session->device_id);
  }
};

struct AckCall {
  SessionPtr session;
  std::int64_t welcome_id = 0;
  AsyncResult<void> operator()(std::string token) const {
    return net::api_post_conversations_pending_welcome_ack(session->api, std::move(token), welcome_id);
  }
};

AsyncResult<void> acknowledge(SessionPtr session, std::int64_t welcome_id) {
  auto acking = with_token_retry<void>(session, AckCall{session, welcome_id});
  co_return co_await std::move(acking);
}

// Joins the group of a Welcome, but only when it is the conversation's own; otherwise the
// storage is put back, so that a group of another conversation is not replaced by it.
// `snapshot` is the storage from before, for a join undone later.
Result<mls::GroupState> join_conversation_group(const Session& session, const wire::PendingWelcome& pending,
                                                mls::StorageSnapshot& snapshot) {
  mls::MlsStorage& storage = session.mls.provider->storage;
  mls::Welcome welcome = TRY(mls::decode_welcome(pending.welcome));
  snapshot = mls::snapshot_storage(storage);
  Result<mls::GroupState> joined = mls::join_group_from_welcome(session.mls, welcome, pending.ratchet_tree);
  if (!joined.has_value()) {
    mls::restore_storage(storage, std::move(snapshot));
    return joined;
  }
  if (!is_group_of(*joined, pending.conversation_id)) {
    mls::restore_storage(storage, std::move(snapshot));
    return fail("Welcome другой группы, не этого разговора");
  }
  return joined;
}

// Joins (or takes the already held group of) one pending Welcome, stores the conversation and
// acknowledges the Welcome. `existing` is the group this device held before.
AsyncResult<AcceptedWelcome> accept_one(SessionPtr session, wire::PendingWelcome pending,
                                        std::optional<mls::GroupState> existing) {
  const bool existed = existing.has_value();
  std::optional<mls::GroupState> group = std::move(existing);
  std::vector<mls::NewLeaf> untrusted;
  if (!existed) {
    mls::StorageSnapshot before;
    CO_TRY(mls::GroupState joined, join_conversation_group(*session, pending, before));
    // The tree came with the Welcome: each of its leaves is checked before the group is kept.
    // A refused or held join leaves no group behind, so the next attempt checks again.
    auto checking = check_joined_leaves(session, pending.conversation_id, joined, joined.welcome_signer().value_or(0));
    Result<std::vector<mls::NewLeaf>> checked = co_await std::move(checking);
    if (!checked.has_value()) {
      mls::restore_storage(session->mls.provider->storage, std::move(before));
      co_return std::unexpected(std::move(checked).error());
    }
    untrusted = std::move(*checked);
    auto keeping = keep_untrusted_leaves(session, pending.conversation_id, untrusted);
    Result<void> kept = co_await std::move(keeping);
    if (!kept.has_value()) {
      mls::restore_storage(session->mls.provider->storage, std::move(before));
      co_return std::unexpected(std::move(kept).error());
    }
    group.emplace(std::move(joined));
  }
  auto listing = conversation_members(session, pending.conversation_id);
  CO_TRY(auto members, co_await std::move(listing));
  if (existed) {
    const bool listed = std::any_of(members.begin(), members.end(),
                                    [&](const auto& m) { return m.first == session->user_id; });
    if (!listed) co_return fail("лишний Welcome — нас в разговоре уже нет");
  }
  std::string peers = other_member_names(members, session->username);
  if (peers.empty()) peers = "?";
  auto saving = mls::save_mls_storage(session->mls.provider->storage, session->store);
  CO_TRYV(co_await std::move(saving));
  auto storing = store::upsert_conversation(*session->store, pending.conversation_id.to_string(), peers);
  CO_TRYV(co_await std::move(storing));
  auto acking = acknowledge(session, pending.id);
  CO_TRYV(co_await std::move(acking));
  notice_untrusted_leaves(*session, pending.conversation_id, untrusted);
  co_return AcceptedWelcome{pending.conversation_id, group->epoch()};
}

// Whether the Welcome's group is of a later epoch than `held_epoch`. A tree holds each signature
// key once, so a Welcome of a later epoch than the group this device holds means the device's
// old leaf was removed. The join is only tried: the storage is put back either way.
bool welcome_is_newer(const Session& session, const wire::PendingWelcome& pending, std::uint64_t held_epoch) {
  mls::StorageSnapshot before;
  Result<mls::GroupState> joined = join_conversation_group(session, pending, before);
  if (!joined.has_value()) return false;
  const bool newer = joined->epoch() > held_epoch;
  mls::restore_storage(session.mls.provider->storage, std::move(before));
  return newer;
}

// Whether the membership sync is due; marks it as started when it is.
bool take_membership_sync_turn(Session& session) {
  std::lock_guard lock(session.last_membership_sync_mutex);
  const auto now = std::chrono::steady_clock::now();
  if (session.last_membership_sync && now - *session.last_membership_sync < session.membership_sync_pause) return false;
  session.last_membership_sync = now;
  return true;
}

}  // namespace

bool is_group_of(const mls::GroupState& group, const common::Uuid& conversation_id) {
  return std::ranges::equal(group.group_id(), group_id_of(conversation_id));
}

std::string other_member_names(const std::vector<std::pair<common::Uuid, std::string>>& members,
                               const std::string& own) {
  std::string out;
  for (const auto& [id, name] : members) {
    if (name == own) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

AsyncResult<std::vector<wire::PendingWelcome>> list_pending_welcomes(SessionPtr session) {
  auto listing = with_token_retry<std::vector<wire::PendingWelcome>>(session, PendingWelcomesCall{session});
  co_return co_await std::move(listing);
}

AsyncResult<std::vector<AcceptedWelcome>> accept_pending_welcomes(SessionPtr session) {
  auto mls_guard = co_await session->mls_lock.lock();

  auto listing = list_pending_welcomes(session);
  Result<std::vector<wire::PendingWelcome>> pending = co_await std::move(listing);
  if (!pending.has_value()) {
    const wire::HttpError* http = wire::as_http_error(pending.error());
    if (http != nullptr && wire::is_device_gone(*http)) {
      co_return fail(std::string(tr("core-accept-pending-welcomes-1")));
    }
    co_return std::unexpected(std::move(pending).error());
  }

  auto reading = store::conversations(*session->store);
  CO_TRY(std::vector<store::ConversationRow> rows, co_await std::move(reading));
  std::map<std::string, std::string> local;
  for (store::ConversationRow& row : rows) local.emplace(std::move(row.id), std::move(row.peer_username));

  std::vector<AcceptedWelcome> accepted;
  for (wire::PendingWelcome& welcome : *pending) {
    const std::string conversation_text = welcome.conversation_id.to_string();
    Result<mls::GroupState> held = mls::load_group(*session->mls.provider, group_id_of(welcome.conversation_id));
    // A removed member cannot follow the commit that removed it and keeps the group of that
    // epoch; a Welcome of a later epoch has added it again, and its group replaces the old one.
    const bool added_again = held.has_value() && welcome_is_newer(*session, welcome, held->epoch());
    if (held.has_value() && !added_again && local.contains(conversation_text)) {
      auto acking = acknowledge(session, welcome.id);
      Result<void> acked = co_await std::move(acking);
      if (!acked.has_value()) {
        std::cerr << "[welcome] ack лишнего Welcome " << welcome.id << " не прошёл: "
                  << common::escape_for_log(acked.error().text()) << '\n';
      }
      continue;
    }
    if (added_again) {
      // The old group still reads what was sent before the removal: that is taken first, and
      // the Welcome waits for the next time when the node cannot be asked now.
      auto catching_up = fetch_new_messages(session, welcome.conversation_id);
      Result<std::vector<FetchedMessage>> caught = co_await std::move(catching_up);
      if (!caught.has_value()) {
        std::cerr << "[welcome] " << conversation_text << " отложен: старая группа не дочитана: "
                  << common::escape_for_log(caught.error().text()) << '\n';
        continue;
      }
      if (!caught->empty()) {
        auto stashing = stash_messages(session, welcome.conversation_id, std::move(*caught));
        co_await std::move(stashing);
      }
    }
    std::optional<mls::GroupState> existing;
    if (held.has_value() && !added_again) existing = std::move(*held);
    auto accepting = accept_one(session, std::move(welcome), std::move(existing));
    Result<AcceptedWelcome> one = co_await std::move(accepting);
    if (!one.has_value()) {
      std::cerr << "[welcome] " << conversation_text << " не принят, повторим: "
                << common::escape_for_log(one.error().text()) << '\n';
      continue;
    }
    accepted.push_back(*one);
  }

  if (take_membership_sync_turn(*session)) {
    auto syncing = sync_device_memberships(session);
    Result<std::vector<AcceptedWelcome>> joined = co_await std::move(syncing);
    if (joined.has_value()) {
      accepted.insert(accepted.end(), joined->begin(), joined->end());
    } else {
      std::cerr << "[devices] синхронизация разговоров устройства не удалась: "
                << common::escape_for_log(joined.error().text()) << '\n';
    }
  }
  co_return accepted;
}

}  // namespace ravik::session
