#include "core/session/server_members.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/net/endpoints_channels.h"
#include "core/session/commit.h"
#include "core/session/groups.h"
#include "core/session/history.h"
#include "core/session/permissions.h"
#include "core/session/servers.h"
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

AsyncResult<void> add_to_channel(SessionPtr session, Uuid server_id, Uuid channel_id, std::string username) {
  auto claiming = claim_key_packages_for_group(session, channel_id, username);
  CO_TRY(ClaimedDevices claimed, co_await std::move(claiming));
  auto committing =
      commit_with_retry(session, channel_id, add_members_step(std::move(claimed.key_packages), claimed.recipients));
  CO_TRY(CommitOutcome outcome, co_await std::move(committing));
  auto welcoming = send_welcome(session, channel_id, std::move(claimed.recipients), std::move(outcome.welcome),
                                std::move(outcome.ratchet_tree));
  CO_TRYV(co_await std::move(welcoming));
  auto registering = with_token_retry<void>(session, [session, server_id, channel_id, username](std::string token) {
    return net::api_post_server_channel_members(session->api, std::move(token), server_id, channel_id, username);
  });
  co_return co_await std::move(registering);
}

}  // namespace

AsyncResult<void> add_server_member(SessionPtr session, Uuid server_id, std::string username) {
  auto locking = session->mls_lock.lock();
  auto mls_guard = co_await std::move(locking);

  auto checking = require_own_server_permission(session, server_id, kInvitePermission);
  CO_TRYV(co_await std::move(checking));
  auto listing = server_channels(session, server_id);
  CO_TRY(std::vector<ServerChannelRef> channels, co_await std::move(listing));
  for (const ServerChannelRef& channel : channels) {
    if (channel.is_private) continue;
    auto checking_member = channel_has_member(
        session, channel.id, [username](const ChannelMember& member) { return member.second == username; });
    CO_TRY(bool present, co_await std::move(checking_member));
    if (present) continue;
    auto adding = add_to_channel(session, server_id, channel.id, username);
    CO_TRYV(co_await std::move(adding));
  }
  auto joining = with_token_retry<void>(session, [session, server_id, username](std::string token) {
    return net::api_post_server_members(session->api, std::move(token), server_id, username);
  });
  co_return co_await std::move(joining);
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
    if (!present) continue;
    CommitStep removal = remove_user_step(username, session->node_host, "core-remove-server-member-impl-3");
    auto committing = commit_with_retry(session, channel.id, std::move(removal));
    CO_TRYV(co_await std::move(committing));
    const Uuid channel_id = channel.id;
    auto dropping = with_token_retry<void>(session, [session, server_id, channel_id, user_id](std::string token) {
      return net::api_delete_server_channel_member(session->api, std::move(token), server_id, channel_id, user_id);
    });
    CO_TRYV(co_await std::move(dropping));
  }

  auto removing = with_token_retry<void>(session, [session, server_id, user_id, ban](std::string token) {
    return net::api_delete_server_member(session->api, std::move(token), server_id, user_id, ban);
  });
  co_return co_await std::move(removing);
}

}  // namespace ravik::session
