#include <algorithm>
#include <iostream>
#include <utility>

#include "common/text.h"
#include "core/net/endpoints_members.h"
#include "core/net/endpoints_messages.h"
#include "core/session/commit.h"
#include "core/session/groups.h"
#include "core/session/history.h"
#include "core/session/servers.h"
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

// The external join of one conversation, with up to three attempts when the commit lost its
// epoch. After a failure the MLS storage is as it was before the attempt.
AsyncResult<JoinOutcome> join_externally(SessionPtr session, common::Uuid conversation_id) {
  mls::MlsStorage& storage = session->mls.provider->storage;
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

    auto posting = post_commit(session, conversation_id, joined->commit, epoch);
    Result<std::int64_t> posted = co_await std::move(posting);
    if (posted.has_value()) {
      auto saving = mls::save_mls_storage(storage, session->store);
      CO_TRYV(co_await std::move(saving));
      auto publishing = upload_group_info(session, joined->group, conversation_id);
      co_await std::move(publishing);
      auto naming = joined_conversation_name(session, conversation_id);
      std::string name = co_await std::move(naming);
      auto storing = store::upsert_conversation(*session->store, conversation_id.to_string(), std::move(name));
      CO_TRYV(co_await std::move(storing));
      // The device's history starts after its own join. The row must exist first: the update
      // of a conversation without a row changes nothing.
      auto marking = store::set_last_seen(*session->store, conversation_id.to_string(), *posted);
      CO_TRYV(co_await std::move(marking));
      co_return JoinOutcome{JoinEnd::kJoined, AcceptedWelcome{conversation_id, joined->group.epoch()}};
    }

    mls::restore_storage(storage, std::move(snapshot));
    auto saving = mls::save_mls_storage(storage, session->store);
    CO_TRYV(co_await std::move(saving));
    Error refused = std::move(posted).error();
    if (!wire::is_stale_epoch(refused) || attempt >= kCommitAttempts) co_return std::unexpected(std::move(refused));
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
