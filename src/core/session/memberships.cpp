#include <algorithm>
#include <iostream>
#include <utility>

#include "common/text.h"
#include "core/net/endpoints_members.h"
#include "core/net/endpoints_messages.h"
#include "core/session/commit.h"
#include "core/session/commits_in_doubt.h"
#include "core/session/device_leaves.h"
#include "core/session/groups.h"
#include "core/session/history.h"
#include "core/session/servers.h"
#include "core/store/store.h"
#include "core/wire/node_errors.h"
#include "crypto/key_packages.h"
#include "crypto/mls_groups.h"
#include "crypto/mls_storage.h"

namespace ravik::session {
namespace {

struct MineCall {
  SessionPtr session;
  AsyncResult<std::vector<common::Uuid>> operator()(std::string token) const {
    return net::api_get_conversations_mine(session->api, std::move(token));
  }
};

struct GroupInfoCall {
  SessionPtr session;
  common::Uuid conversation_id;
  AsyncResult<std::optional<net::GroupInfoAt>> operator()(std::string token) const {
    return net::api_get_conversation_group_info(session->api, std::move(token), conversation_id);
  }
};

// The local name of a conversation joined on its own: its channel's name when it is a server
// channel, else the other members' names, else the account's own name; "?" when the members
// cannot be read.
asio::awaitable<std::string> joined_conversation_name(SessionPtr session, common::Uuid conversation_id) {
  auto listing = list_servers(session);
  Result<std::vector<wire::ServerSummary>> servers = co_await std::move(listing);
  if (servers.has_value()) {
    for (const wire::ServerSummary& server : *servers) {
      auto reading = server_channels(session, server.id);
      Result<std::vector<ServerChannelRef>> channels = co_await std::move(reading);
      if (!channels.has_value()) continue;
      for (const ServerChannelRef& channel : *channels) {
        if (channel.id == conversation_id) co_return channel.name;
      }
    }
  }
  auto reading_members = conversation_members(session, conversation_id);
  Result<std::vector<std::pair<common::Uuid, std::string>>> members = co_await std::move(reading_members);
  if (!members.has_value()) co_return std::string("?");
  std::string others = other_member_names(*members, session->username);
  co_return others.empty() ? session->username : others;
}

enum class JoinEnd { kJoined, kSkipped };

struct JoinOutcome {
  JoinEnd end = JoinEnd::kSkipped;
  AcceptedWelcome joined;
};

// External joins whose post got no clear answer, kept (in the format of commits in doubt)
// under "external_joins_in_doubt:{conversation id}" from before the post until the node's
// messages show whether it holds one: a join taken by the node but forgotten here would be
// followed by a second leaf of this device.
std::string joins_in_doubt_key(const common::Uuid& conversation_id) {
  return "external_joins_in_doubt:" + conversation_id.to_string();
}

asio::awaitable<std::vector<CommitInDoubt>> load_joins_in_doubt(SessionPtr session, common::Uuid conversation_id) {
  auto reading = store::kv_get(*session->store, joins_in_doubt_key(conversation_id));
  Result<std::optional<Bytes>> stored = co_await std::move(reading);
  Result<std::vector<CommitInDoubt>> decoded = std::vector<CommitInDoubt>{};
  if (!stored.has_value()) {
    decoded = std::unexpected(std::move(stored).error());
  } else if (stored->has_value() && !(*stored)->empty()) {
    decoded = decode_commits_in_doubt(**stored);
  }
  if (!decoded.has_value()) {
    std::cerr << "[devices] внешние вступления без ответа в " << conversation_id.to_string()
              << " не прочитаны: " << common::escape_for_log(decoded.error().text()) << '\n';
    co_return std::vector<CommitInDoubt>{};
  }
  co_return std::move(*decoded);
}

Bytes encode_joins(const std::vector<CommitInDoubt>& joins) {
  return joins.empty() ? Bytes{} : encode_commits_in_doubt(joins);
}

AsyncResult<void> store_joins_in_doubt(SessionPtr session, common::Uuid conversation_id,
                                       std::vector<CommitInDoubt> joins) {
  auto writing = store::kv_put(*session->store, joins_in_doubt_key(conversation_id), encode_joins(joins));
  co_return co_await std::move(writing);
}

// The MLS storage saved with the conversation's joins in doubt replaced, in one transaction.
AsyncResult<void> save_with_joins_in_doubt(SessionPtr session, common::Uuid conversation_id,
                                           std::vector<CommitInDoubt> joins) {
  auto saving = save_mls_storage_with(session, joins_in_doubt_key(conversation_id), encode_joins(joins));
  co_return co_await std::move(saving);
}

struct StoredJoin {
  std::size_t index = 0;  // in the list looked for
  std::int64_t message_id = 0;
};

// Looks through the conversation's messages on the node for one of `joins`.
AsyncResult<std::optional<StoredJoin>> find_stored_join(SessionPtr session, common::Uuid conversation_id,
                                                        const std::vector<CommitInDoubt>& joins) {
  std::int64_t since = 0;
  for (;;) {
    auto listing = with_token_retry<std::vector<wire::NodeMessage>>(
        session, [session, conversation_id, since](std::string token) {
          return net::api_get_conversation_messages(session->api, std::move(token), conversation_id, since);
        });
    CO_TRY(std::vector<wire::NodeMessage> page, co_await std::move(listing));
    if (page.empty() || page.back().id <= since) co_return std::optional<StoredJoin>{};
    for (const wire::NodeMessage& m : page) {
      for (std::size_t i = 0; i < joins.size(); ++i) {
        if (joins[i].commit == m.ciphertext) co_return StoredJoin{i, m.id};
      }
    }
    since = page.back().id;
  }
}

// A joined group's remainder: its GroupInfo, its row, and its history starting after the join.
AsyncResult<JoinOutcome> finish_join(SessionPtr session, common::Uuid conversation_id, const mls::GroupState& group,
                                     std::int64_t commit_id) {
  const std::uint64_t epoch = group.epoch();
  auto publishing = upload_group_info(session, group, conversation_id);
  co_await std::move(publishing);
  auto naming = joined_conversation_name(session, conversation_id);
  std::string name = co_await std::move(naming);
  auto storing = store::upsert_conversation(*session->store, conversation_id.to_string(), std::move(name));
  CO_TRYV(co_await std::move(storing));
  // The device's history starts after its own join. The row must exist first: the update
  // of a conversation without a row changes nothing.
  auto marking = store::set_last_seen(*session->store, conversation_id.to_string(), commit_id);
  CO_TRYV(co_await std::move(marking));
  co_return JoinOutcome{JoinEnd::kJoined, AcceptedWelcome{conversation_id, epoch}};
}

// Looks for the kept joins on the node; one found becomes the group (its kept state written
// back, the list cleared), and the join is finished. None when none is stored.
AsyncResult<std::optional<JoinOutcome>> resolve_joins_in_doubt(SessionPtr session, common::Uuid conversation_id,
                                                               const std::vector<CommitInDoubt>& joins) {
  if (joins.empty()) co_return std::optional<JoinOutcome>{};
  auto finding = find_stored_join(session, conversation_id, joins);
  CO_TRY(std::optional<StoredJoin> found, co_await std::move(finding));
  if (!found) co_return std::optional<JoinOutcome>{};
  mls::MlsStorage& storage = session->mls.provider->storage;
  mls::StorageSnapshot undo = mls::snapshot_storage(storage);
  storage.write([&](mls::Storage& map) {
    for (const auto& [key, value] : joins[found->index].merged) map[key] = value;
  });
  Result<mls::GroupState> group = mls::load_group(*session->mls.provider, group_id_of(conversation_id));
  if (!group.has_value()) {
    mls::restore_storage(storage, std::move(undo));
    co_return std::unexpected(std::move(group).error());
  }
  std::cerr << "[devices] своё внешнее вступление в " << conversation_id.to_string() << " сохранено узлом (id="
            << found->message_id << ")\n";
  auto saving = save_with_joins_in_doubt(session, conversation_id, {});
  CO_TRYV(co_await std::move(saving));
  auto finishing = finish_join(session, conversation_id, *group, found->message_id);
  CO_TRY(JoinOutcome outcome, co_await std::move(finishing));
  co_return std::optional<JoinOutcome>(std::move(outcome));
}

// The external join of one conversation, with up to three attempts when the commit lost its
// epoch. Each join is kept as a join in doubt before it is posted; a post without a clear
// answer (or a stale epoch, which a repeated post that was taken also gets) is looked for on
// the node before anything is made again. After a failure the MLS storage is as it was before
// the attempt.
AsyncResult<JoinOutcome> join_externally(SessionPtr session, common::Uuid conversation_id) {
  mls::MlsStorage& storage = session->mls.provider->storage;
  auto loading = load_joins_in_doubt(session, conversation_id);
  std::vector<CommitInDoubt> kept = co_await std::move(loading);
  auto resolving = resolve_joins_in_doubt(session, conversation_id, kept);
  CO_TRY(std::optional<JoinOutcome> resolved, co_await std::move(resolving));
  if (resolved) co_return std::move(*resolved);

  for (int attempt = 1;; ++attempt) {
    auto getting = with_token_retry<std::optional<net::GroupInfoAt>>(session, GroupInfoCall{session, conversation_id});
    CO_TRY(std::optional<net::GroupInfoAt> info, co_await std::move(getting));
    if (!info) co_return JoinOutcome{};

    auto listing = list_pending_welcomes(session);
    CO_TRY(std::vector<wire::PendingWelcome> pending, co_await std::move(listing));
    // A Welcome waits for this device: the welcome step joins through it.
    if (std::any_of(pending.begin(), pending.end(),
                    [&](const wire::PendingWelcome& w) { return w.conversation_id == conversation_id; })) {
      co_return JoinOutcome{};
    }

    CO_TRY(std::uint64_t epoch, mls::group_info_epoch(info->group_info));
    // Not on the node, and its epoch is over: it can no longer be taken.
    std::erase_if(kept, [&](const CommitInDoubt& j) { return j.epoch < epoch; });
    mls::StorageSnapshot snapshot = mls::snapshot_storage(storage);
    Result<mls::ExternalJoinResult> joined = mls::external_join(session->mls, info->group_info);
    if (!joined.has_value()) {
      mls::restore_storage(storage, std::move(snapshot));
      co_return std::unexpected(std::move(joined).error());
    }
    // The GroupInfo may be of any group, also of another conversation this device holds, whose
    // state the join has just replaced.
    if (!is_group_of(joined->group, conversation_id)) {
      mls::restore_storage(storage, std::move(snapshot));
      co_return fail("GroupInfo другой группы, не этого разговора");
    }

    // The GroupInfo came from the node: every leaf of its tree is checked before the commit
    // makes this device a member, and a GroupInfo signed by a leaf that fails is not joined.
    auto checking = check_joined_leaves(session, conversation_id, joined->group, joined->signer);
    Result<std::vector<mls::NewLeaf>> untrusted = co_await std::move(checking);
    if (!untrusted.has_value()) {
      mls::restore_storage(storage, std::move(snapshot));
      co_return std::unexpected(std::move(untrusted).error());
    }
    auto keeping = keep_untrusted_leaves(session, conversation_id, *untrusted);
    Result<void> kept_untrusted = co_await std::move(keeping);
    if (!kept_untrusted.has_value()) {
      mls::restore_storage(storage, std::move(snapshot));
      co_return std::unexpected(std::move(kept_untrusted).error());
    }

    std::vector<CommitInDoubt> with_this = kept;
    CommitInDoubt doubt;
    doubt.epoch = epoch;
    doubt.commit = joined->commit;
    doubt.merged = entries_changed_since(snapshot, storage);
    with_this.push_back(std::move(doubt));
    auto noting = store_joins_in_doubt(session, conversation_id, with_this);
    Result<void> noted = co_await std::move(noting);
    if (!noted.has_value()) {
      mls::restore_storage(storage, std::move(snapshot));
      co_return std::unexpected(std::move(noted).error());
    }

    auto post_failure = std::make_shared<std::optional<Error>>();
    auto posting = post_commit_noting_failure(session, conversation_id, joined->commit, epoch, post_failure);
    Result<std::int64_t> posted = co_await std::move(posting);
    if (posted.has_value()) {
      // This join took the epoch: none kept before can be taken now.
      auto saving = save_with_joins_in_doubt(session, conversation_id, {});
      CO_TRYV(co_await std::move(saving));
      auto finishing = finish_join(session, conversation_id, joined->group, *posted);
      CO_TRY(JoinOutcome outcome, co_await std::move(finishing));
      notice_untrusted_leaves(*session, conversation_id, *untrusted);
      co_return outcome;
    }

    mls::restore_storage(storage, std::move(snapshot));
    Error refused = std::move(posted).error();
    const wire::HttpError* answer = wire::as_http_error(post_failure->has_value() ? **post_failure : refused);
    const bool stale = wire::is_stale_epoch(refused);
    if (answer != nullptr && answer->status < 500 && !stale) {
      // A clear no: the node took nothing.
      auto saving = save_with_joins_in_doubt(session, conversation_id, std::move(kept));
      CO_TRYV(co_await std::move(saving));
      co_return std::unexpected(std::move(refused));
    }
    auto saving = mls::save_mls_storage(storage, session->store);
    CO_TRYV(co_await std::move(saving));
    auto looking = resolve_joins_in_doubt(session, conversation_id, with_this);
    CO_TRY(std::optional<JoinOutcome> found, co_await std::move(looking));
    if (found) co_return std::move(*found);
    if (!stale) co_return std::unexpected(std::move(refused));
    // The node is past this epoch and holds none of them: they can never be taken.
    std::erase_if(with_this, [&](const CommitInDoubt& j) { return j.epoch <= epoch; });
    kept = with_this;
    auto forgetting = store_joins_in_doubt(session, conversation_id, kept);
    CO_TRYV(co_await std::move(forgetting));
    if (attempt >= kCommitAttempts) co_return std::unexpected(std::move(refused));
  }
}

}  // namespace

AsyncResult<std::vector<AcceptedWelcome>> sync_device_memberships(SessionPtr session) {
  auto finishing = finish_unfinished_creations(session);
  const std::vector<common::Uuid> creating = co_await std::move(finishing);
  auto listing = with_token_retry<std::vector<common::Uuid>>(session, MineCall{session});
  CO_TRY(std::vector<common::Uuid> listed, co_await std::move(listing));
  auto reading = local_conversations(session);
  CO_TRY(std::vector<LocalConversation> local, co_await std::move(reading));

  for (const LocalConversation& conversation : local) {
    if (std::find(listed.begin(), listed.end(), conversation.id) != listed.end()) continue;
    // Made here, and the node may not hold it yet.
    if (std::find(creating.begin(), creating.end(), conversation.id) != creating.end()) continue;
    const std::string id_text = conversation.id.to_string();
    auto deleting_messages = store::delete_messages(*session->store, id_text);
    CO_TRYV(co_await std::move(deleting_messages));
    auto deleting_row = store::delete_conversation(*session->store, id_text);
    CO_TRYV(co_await std::move(deleting_row));
  }

  std::vector<common::Uuid> missing;
  for (const common::Uuid& id : listed) {
    Result<mls::GroupState> group = mls::load_group(*session->mls.provider, group_id_of(id));
    if (!group.has_value()) {
      missing.push_back(id);
      continue;
    }
    auto reading_epoch = store::kv_get(*session->store, group_info_epoch_key(id));
    CO_TRY(std::optional<Bytes> stored, co_await std::move(reading_epoch));
    if (stored && stored->size() == 8 && get_be(stored->data(), 8) == group->epoch()) continue;
    auto publishing = upload_group_info(session, *group, id);
    co_await std::move(publishing);
  }

  std::vector<AcceptedWelcome> joined;
  for (const common::Uuid& id : missing) {
    auto joining = join_externally(session, id);
    Result<JoinOutcome> outcome = co_await std::move(joining);
    if (!outcome.has_value()) {
      std::cerr << "[devices] внешнее вступление в " << id.to_string() << " не удалось: "
                << common::escape_for_log(outcome.error().text())
                << '\n';
      continue;
    }
    if (outcome->end == JoinEnd::kJoined) joined.push_back(outcome->joined);
  }
  co_return joined;
}

}  // namespace ravik::session
