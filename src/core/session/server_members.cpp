#include "core/session/server_members.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/net/endpoints_channels.h"
#include "core/session/commit.h"
#include "core/session/groups.h"
#include "core/session/history.h"
#include "core/session/permissions.h"
#include "core/session/servers.h"
#include "core/session/unfinished_adds.h"
#include "crypto/mls_groups.h"
#include "i18n/i18n.h"

namespace ravik::session {
namespace {

using common::Uuid;

// (user id, user name) of a member of a channel's group.
using ChannelMember = std::pair<Uuid, std::string>;

// Whether some member of the channel's group is the one `is_them` picks.
AsyncResult<bool> channel_has_member(SessionPtr session, Uuid channel_id,
                                     std::function<bool(const ChannelMember&)> is_them) {
  auto reading = conversation_members(session, channel_id);
  CO_TRY(std::vector<ChannelMember> members, co_await std::move(reading));
  const bool present = std::ranges::any_of(members, is_them);
  co_return present;
}

// Leaves of the user in the channel's group; the caller holds `mls_lock`.
Result<std::size_t> leaves_in(Session& session, const Uuid& channel_id, const std::string& username) {
  mls::GroupState group = TRY(mls::load_group(*session.mls.provider, group_id_of(channel_id)));
  return mls::member_leaf_indices(group, username, session.node_host).size();
}

// One public channel the user is to join: an add of this device's that stopped half-way, or a
// new one, with its key packages when they were claimed ahead.
struct ChannelAdd {
  Uuid channel_id;
  std::optional<UnfinishedAdd> unfinished;
  std::optional<ClaimedDevices> claimed;
};

AsyncResult<void> add_to_channel(SessionPtr session, Uuid server_id, std::string username, ChannelAdd add) {
  const Uuid channel_id = add.channel_id;
  std::function<AsyncResult<void>()> registration = member_registration(session, channel_id, username, server_id);
  if (add.unfinished) {
    auto finishing = finish_add(session, channel_id, std::move(*add.unfinished), std::move(registration));
    co_return co_await std::move(finishing);
  }
  if (!add.claimed) {
    auto claiming = claim_key_packages_for_group(session, channel_id, username);
    CO_TRY(ClaimedDevices claimed, co_await std::move(claiming));
    add.claimed = std::move(claimed);
  }
  ClaimedDevices& claimed = *add.claimed;
  std::vector<Bytes> keys = signature_keys_of(claimed.key_packages);
  auto committing =
      commit_with_retry(session, channel_id,
                        add_members_step(std::move(claimed.key_packages), claimed.recipients, server_id));
  CO_TRY(CommitOutcome outcome, co_await std::move(committing));
  UnfinishedAdd made =
      accepted_add(username, server_id, std::move(claimed.recipients), std::move(keys), std::move(outcome));
  auto finishing = finish_add(session, channel_id, std::move(made), std::move(registration));
  co_return co_await std::move(finishing);
}

}  // namespace

AsyncResult<void> add_server_member(SessionPtr session, Uuid server_id, std::string typed) {
  CO_TRY(std::string username, parse_user_ref(*session, typed));
  auto locking = session->mls_lock.lock();
  auto mls_guard = co_await std::move(locking);

  auto checking = require_own_server_permission(session, server_id, kInvitePermission);
  CO_TRYV(co_await std::move(checking));
  auto listing = server_channels(session, server_id);
  CO_TRY(std::vector<ServerChannelRef> channels, co_await std::move(listing));
  std::vector<ChannelAdd> adds;
  for (const ServerChannelRef& channel : channels) {
    if (channel.is_private) continue;
    const Uuid channel_id = channel.id;
    auto resuming = find_resumable_add(session, channel_id, username);
    CO_TRY(std::optional<UnfinishedAdd> unfinished, co_await std::move(resuming));
    if (unfinished) {
      adds.push_back(ChannelAdd{channel_id, std::move(unfinished), {}});
      continue;
    }
    auto checking_member = channel_has_member(
        session, channel_id, [username](const ChannelMember& member) { return member.second == username; });
    CO_TRY(bool present, co_await std::move(checking_member));
    if (present) continue;
    adds.push_back(ChannelAdd{channel_id, std::nullopt, std::nullopt});
  }
  // Adds that stopped half-way go first: a stop there then spends no key package elsewhere.
  std::ranges::stable_partition(adds, [](const ChannelAdd& a) { return a.unfinished.has_value(); });
  // With none, one claim comes before the node is asked, so that a user without devices is not
  // registered; the other channels claim just before their commit.
  if (!adds.empty() && !adds.front().unfinished) {
    ChannelAdd* first_new = &adds.front();
    auto claiming = claim_key_packages_for_group(session, first_new->channel_id, username);
    CO_TRY(ClaimedDevices claimed, co_await std::move(claiming));
    first_new->claimed = std::move(claimed);
  }
  // The node's yes comes before any leaf: a user it refuses (a banned one) gets none.
  auto joining = with_token_retry<void>(session, [session, server_id, username](std::string token) {
    return net::api_post_server_members(session->api, std::move(token), server_id, username);
  });
  CO_TRYV(co_await std::move(joining));
  for (ChannelAdd& add : adds) {
    auto adding = add_to_channel(session, server_id, username, std::move(add));
    CO_TRYV(co_await std::move(adding));
  }
  co_return Result<void>{};
}

AsyncResult<void> remove_server_member_impl(SessionPtr session, Uuid server_id, Uuid user_id, net::BanChoice ban) {
  auto locking = session->mls_lock.lock();
  auto mls_guard = co_await std::move(locking);

  auto checking = require_own_server_permission(session, server_id, kKickPermission);
  CO_TRY(wire::MemberAuthority own, co_await std::move(checking));
  // The owner may remove anyone; everyone else only a member ranked strictly lower.
  if (!own.is_owner) {
    auto asking = with_token_retry<std::optional<wire::MemberAuthority>>(
        session, [session, server_id, user_id](std::string token) {
          return net::api_get_server_member_role(session->api, std::move(token), server_id, user_id);
        });
    CO_TRY(std::optional<wire::MemberAuthority> target, co_await std::move(asking));
    auto ranked = wire::check_rank_over(own, target);
    if (!ranked.has_value()) co_return std::unexpected(std::move(ranked).error());
  }

  auto listing = list_server_members(session, server_id);
  CO_TRY(std::vector<wire::ServerMember> members, co_await std::move(listing));
  const wire::ServerMember* entry = nullptr;
  for (const wire::ServerMember& m : members) {
    if (m.user_id == user_id) {
      entry = &m;
      break;
    }
  }
  if (entry == nullptr) co_return fail(std::string(tr("core-remove-server-member-impl-2")));
  const std::string username = entry->username;

  auto reading_channels = server_channels(session, server_id);
  CO_TRY(std::vector<ServerChannelRef> channels, co_await std::move(reading_channels));
  for (const ServerChannelRef& channel : channels) {
    if (channel.is_private) continue;
    auto checking_member = channel_has_member(
        session, channel.id, [user_id](const ChannelMember& member) { return member.first == user_id; });
    CO_TRY(bool present, co_await std::move(checking_member));
    // An add that stopped half-way leaves leaves in a channel that does not list the member.
    const Result<std::size_t> leaves = leaves_in(*session, channel.id, username);
    const bool in_group = leaves.has_value() && *leaves > 0;
    if (!present && !in_group) continue;
    const Uuid channel_id = channel.id;
    if (!present) {
      CommitStep removal = remove_user_step(username, session->node_host, "core-remove-server-member-impl-3");
      auto committing = commit_with_retry(session, channel_id, std::move(removal));
      CO_TRYV(co_await std::move(committing));
      auto forgetting = put_unfinished_add(session, channel_id, username, std::nullopt);
      CO_TRYV(co_await std::move(forgetting));
      continue;
    }
    UnfinishedRemoval removal{user_id, username, server_id};
    auto removing = remove_listed_member(session, channel_id, std::move(removal), "core-remove-server-member-impl-3");
    CO_TRYV(co_await std::move(removing));
  }

  auto removing = with_token_retry<void>(session, [session, server_id, user_id, ban](std::string token) {
    return net::api_delete_server_member(session->api, std::move(token), server_id, user_id, ban);
  });
  co_return co_await std::move(removing);
}

}  // namespace ravik::session
