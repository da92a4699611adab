/*
 * Carries out server changes by sending requests to the node through `with_token_retry`, and pairs
 * some of them with MLS or store work on this device. The two creating functions hold `mls_lock`,
 * build and save the channel's group first, then tell the node, and write the conversation row
 * last. Leaving and deleting share one helper that lists the channels, sends the request and then
 * clears stored messages. Some of the invite, channel and role changes first look up the account's
 * own authority, and the role changes also compare ranks; the rest go straight to the node. Steps
 * run in sequence, and in most cases the first error ends the call.
 */
#include "core/session/server_changes.h"

#include <utility>

#include "core/net/endpoints_channels.h"
#include "core/net/endpoints_server_roles.h"
#include "core/net/endpoints_servers.h"
#include "core/session/commit.h"
#include "core/session/groups.h"
#include "core/session/permissions.h"
#include "core/session/servers.h"
#include "core/store/store.h"
#include "crypto/mls_groups.h"
#include "crypto/mls_storage.h"
#include "crypto/primitives.h"
#include "i18n/i18n.h"

namespace ravik::session {
namespace {

using common::Uuid;

// Used only for the conversation row on this device. The node receives `first_channel` as the
// caller gave it, so a missing name is sent as missing and not as this text.
constexpr std::string_view kDefaultChannelName = "general";

// The group of a new channel: this device alone (no Welcome), or with the claimed devices added
// in one commit.
Result<mls::CreatedGroup> make_channel_group(const mls::MlsContext& context, const Uuid& channel_id,
                                             const std::vector<mls::KeyPackage>& key_packages) {
  // `create_channel` later tests the same emptiness to decide whether there is a Welcome to send,
  // so the two conditions have to stay in step.
  if (!key_packages.empty()) return mls::create_group_with_members(context, group_id_of(channel_id), key_packages);
  mls::GroupState group = TRY(mls::create_empty_group(context, group_id_of(channel_id)));
  // The second and third fields stay empty because nobody was added, so there is no Welcome and no
  // ratchet tree to hand on.
  return mls::CreatedGroup{std::move(group), {}, {}};
}

// Everything the node lists as a server's channels, with the re-login retry.
AsyncResult<std::vector<wire::Channel>> all_channels(SessionPtr session, Uuid server_id) {
  // The lambda keeps its own copies and takes the token as an argument, so the request can be
  // built again with a new token when the first one is turned down.
  auto asking = with_token_retry<std::vector<wire::Channel>>(session, [session, server_id](std::string token) {
    return net::api_get_server_channels(session->api, std::move(token), server_id);
  });
  co_return co_await std::move(asking);
}

// The node's part of leaving or deleting, then the stored messages of the channels it listed
// before; a channel list that cannot be read keeps every message.
template <class Request>
AsyncResult<void> end_server_part(SessionPtr session, Uuid server_id, Request request) {
  // The list is read before the request, since afterwards this account may no longer be able to
  // read it. A failure is kept in `channels` and not returned, so it does not stop the leaving or
  // deleting.
  auto listing = server_channels(session, server_id);
  auto channels = co_await std::move(listing);
  auto sending = with_token_retry<void>(session, std::move(request));
  // A refusal returns here, before any message is deleted, so a server the account still belongs
  // to keeps its history.
  CO_TRYV(co_await std::move(sending));
  if (!channels.has_value()) co_return Result<void>{};
  for (const ServerChannelRef& channel : *channels) {
    // Runs once the node has accepted. The first delete that fails ends the loop with its error:
    // with three channels and a failure on the second, the first is cleared and the third is
    // untouched.
    auto deleting = store::delete_messages(*session->store, channel.id.to_string());
    CO_TRYV(co_await std::move(deleting));
  }
  co_return Result<void>{};
}

}  // namespace

AsyncResult<std::pair<Uuid, Uuid>> create_server(SessionPtr session, std::string name,
                                                 std::optional<std::string> first_channel) {
  // Held until the coroutine ends, so no other holder of the lock can change the MLS state between
  // making the group and saving it.
  auto mls_guard = co_await session->mls_lock.lock();
  // Both ids are chosen on this device because the group id is derived from the channel id, and
  // the group has to exist before the node is asked.
  const Uuid server_id = crypto::random_uuid_v4();
  const Uuid channel_id = crypto::random_uuid_v4();
  CO_TRY(mls::GroupState group, mls::create_empty_group(session->mls, group_id_of(channel_id)));
  // Saving comes before the request: if it fails, the node never learns of a channel whose group
  // this device could not keep.
  auto saving = mls::save_mls_storage(session->mls.provider->storage, session->store);
  CO_TRYV(co_await std::move(saving));
  auto creating =
      with_token_retry<void>(session, [session, server_id, name, channel_id, first_channel](std::string token) {
        return net::api_post_servers(session->api, std::move(token), server_id, name, channel_id, first_channel);
      });
  CO_TRYV(co_await std::move(creating));
  auto publishing = upload_group_info(session, group, channel_id);
  // The result is dropped on purpose of flow: a failed upload does not fail the call, as the
  // server already exists at the node by now.
  co_await std::move(publishing);
  std::string channel_name = first_channel.value_or(std::string(kDefaultChannelName));
  auto storing = store::upsert_conversation(*session->store, channel_id.to_string(), std::move(channel_name));
  CO_TRYV(co_await std::move(storing));
  co_return std::pair{server_id, channel_id};
}

AsyncResult<Uuid> create_channel(SessionPtr session, Uuid server_id, std::string name, bool is_private,
                                 bool voice_encrypted) {
  // Taken before the permission check and kept to the end, so the claim, the new group, the save
  // and the Welcome form one unbroken sequence for other holders of the lock.
  auto mls_guard = co_await session->mls_lock.lock();
  auto checking = require_own_server_permission(session, server_id, kChannelsPermission);
  CO_TRYV(co_await std::move(checking));
  // Stays empty for a private channel, so no other member's devices are asked for by name.
  std::vector<std::string> names;
  if (!is_private) {
    auto listing = list_server_members(session, server_id);
    CO_TRY(std::vector<wire::ServerMember> members, co_await std::move(listing));
    for (wire::ServerMember& member : members) {
      // The own account is matched by id and left out. With members A, B and C and A signed in,
      // `names` becomes B and C.
      if (member.user_id != session->user_id) names.push_back(std::move(member.username));
    }
  }
  const Uuid channel_id = crypto::random_uuid_v4();
  auto claiming = claim_key_packages_for_new_group(session, std::move(names));
  CO_TRY(ClaimedDevices claimed, co_await std::move(claiming));
  // The claimed packages decide the shape of the group: none gives a group of this device alone,
  // otherwise all of them join in a single commit.
  CO_TRY(mls::CreatedGroup made, make_channel_group(session->mls, channel_id, claimed.key_packages));
  // Must succeed before the node is told, otherwise the channel could exist there without a saved
  // group here.
  auto saving = mls::save_mls_storage(session->mls.provider->storage, session->store);
  CO_TRYV(co_await std::move(saving));
  // `name` is copied into the lambda, not moved, because the conversation row below still needs
  // it.
  auto creating = with_token_retry<void>(
      session, [session, server_id, channel_id, name, is_private, voice_encrypted](std::string token) {
        return net::api_post_server_channels(session->api, std::move(token), server_id, channel_id, name,
                                             is_private, voice_encrypted);
      });
  CO_TRYV(co_await std::move(creating));
  // The Welcome follows the node's acceptance, so devices are not invited into a channel that was
  // refused. Its parts are moved out of `made`, while `made.group` is left in place for the upload
  // below.
  if (!claimed.key_packages.empty()) {
    auto welcoming = send_welcome(session, channel_id, std::move(claimed.recipients), std::move(made.welcome),
                                  std::move(made.ratchet_tree));
    CO_TRYV(co_await std::move(welcoming));
  }
  auto publishing = upload_group_info(session, made.group, channel_id);
  // The outcome is ignored here too, so the channel is still recorded on this device when the
  // upload fails.
  co_await std::move(publishing);
  auto storing = store::upsert_conversation(*session->store, channel_id.to_string(), std::move(name));
  CO_TRYV(co_await std::move(storing));
  co_return channel_id;
}

AsyncResult<void> set_slow_mode(SessionPtr session, Uuid server_id, Uuid channel_id, std::int32_t seconds) {
  // No authority is looked up first and `seconds` is passed on unchanged; a refusal comes back as
  // this call's error.
  auto sending = with_token_retry<void>(session, [session, server_id, channel_id, seconds](std::string token) {
    return net::api_put_server_channel_slow_mode(session->api, std::move(token), server_id, channel_id, seconds);
  });
  co_return co_await std::move(sending);
}

AsyncResult<std::vector<wire::Category>> server_categories(SessionPtr session, Uuid server_id) {
  auto asking = with_token_retry<std::vector<wire::Category>>(session, [session, server_id](std::string token) {
    return net::api_get_server_categories(session->api, std::move(token), server_id);
  });
  co_return co_await std::move(asking);
}

AsyncResult<wire::UuidMap<Uuid>> channel_categories(SessionPtr session, Uuid server_id) {
  auto listing = all_channels(session, server_id);
  CO_TRY(std::vector<wire::Channel> channels, co_await std::move(listing));
  wire::UuidMap<Uuid> out;
  for (const wire::Channel& channel : channels) {
    // A channel without a category gets no entry, so callers must look ids up with a missing key
    // in mind. Three channels of which one has no category give a map of two.
    if (channel.category_id) out[channel.id] = *channel.category_id;
  }
  co_return out;
}

AsyncResult<std::vector<wire::ServerEmoji>> server_emojis(SessionPtr session, Uuid server_id) {
  auto asking = with_token_retry<std::vector<wire::ServerEmoji>>(session, [session, server_id](std::string token) {
    return net::api_get_server_emojis(session->api, std::move(token), server_id);
  });
  co_return co_await std::move(asking);
}

AsyncResult<std::vector<wire::ServerEmoji>> server_stickers(SessionPtr session, Uuid server_id) {
  auto asking = with_token_retry<std::vector<wire::ServerEmoji>>(session, [session, server_id](std::string token) {
    return net::api_get_server_stickers(session->api, std::move(token), server_id);
  });
  co_return co_await std::move(asking);
}

AsyncResult<void> unban_server_member(SessionPtr session, Uuid server_id, Uuid user_id) {
  auto sending = with_token_retry<void>(session, [session, server_id, user_id](std::string token) {
    return net::api_delete_server_ban(session->api, std::move(token), server_id, user_id);
  });
  co_return co_await std::move(sending);
}

AsyncResult<void> revoke_server_invite(SessionPtr session, Uuid invite_id) {
  // The invite id alone names the invite, so no server id is needed.
  auto sending = with_token_retry<void>(session, [session, invite_id](std::string token) {
    return net::api_delete_servers_invite(session->api, std::move(token), invite_id);
  });
  co_return co_await std::move(sending);
}

AsyncResult<Uuid> create_server_invite(SessionPtr session, Uuid server_id, std::optional<std::string> expires_at,
                                       std::optional<std::int32_t> max_uses) {
  // Runs before the request, so an account without the permission gets its error without an invite
  // being asked for.
  auto checking = require_own_server_permission(session, server_id, kInvitePermission);
  CO_TRYV(co_await std::move(checking));
  auto sending = with_token_retry<Uuid>(session, [session, server_id, expires_at, max_uses](std::string token) {
    return net::api_post_server_invites(session->api, std::move(token), server_id, expires_at, max_uses);
  });
  co_return co_await std::move(sending);
}

AsyncResult<void> decline_server_join_request(SessionPtr session, Uuid server_id, std::int64_t request_id) {
  auto checking = require_own_server_permission(session, server_id, kInvitePermission);
  CO_TRYV(co_await std::move(checking));
  auto sending = with_token_retry<void>(session, [session, server_id, request_id](std::string token) {
    return net::api_delete_server_join_request(session->api, std::move(token), server_id, request_id);
  });
  co_return co_await std::move(sending);
}

AsyncResult<void> leave_server(SessionPtr session, Uuid server_id) {
  // Only the request differs from `delete_server`; the helper calls it between reading the channel
  // list and deleting messages.
  auto leaving = end_server_part(session, server_id, [session, server_id](std::string token) {
    return net::api_post_server_leave(session->api, std::move(token), server_id);
  });
  co_return co_await std::move(leaving);
}

AsyncResult<void> delete_server(SessionPtr session, Uuid server_id) {
  auto deleting = end_server_part(session, server_id, [session, server_id](std::string token) {
    return net::api_delete_server(session->api, std::move(token), server_id);
  });
  co_return co_await std::move(deleting);
}

AsyncResult<void> transfer_server_ownership(SessionPtr session, Uuid server_id, Uuid user_id) {
  // Only the request is made; nothing stored on this device is updated here.
  auto sending = with_token_retry<void>(session, [session, server_id, user_id](std::string token) {
    return net::api_put_server_owner(session->api, std::move(token), server_id, user_id);
  });
  co_return co_await std::move(sending);
}

AsyncResult<Uuid> create_server_role(SessionPtr session, Uuid server_id, std::string name, std::int32_t permissions,
                                     std::int32_t rank) {
  auto checking = require_own_server_permission(session, server_id, kRolesPermission);
  // The authority is kept, not just checked, because the rank comparison below needs it.
  CO_TRY(wire::MemberAuthority own, co_await std::move(checking));
  // The comparison is strict: with an own rank of 5, a new role of rank 4 passes and one of rank 5
  // is refused. An owner skips it.
  if (!own.is_owner && rank >= own.rank) co_return fail(std::string(i18n::tr("core-create-server-role-1")));
  auto sending = with_token_retry<Uuid>(session, [session, server_id, name, permissions, rank](std::string token) {
    return net::api_post_server_roles(session->api, std::move(token), server_id, name, permissions, rank);
  });
  co_return co_await std::move(sending);
}

AsyncResult<void> delete_server_role(SessionPtr session, Uuid server_id, Uuid role_id) {
  auto checking = require_own_server_permission(session, server_id, kRolesPermission);
  CO_TRYV(co_await std::move(checking));
  auto sending = with_token_retry<void>(session, [session, server_id, role_id](std::string token) {
    return net::api_delete_server_role(session->api, std::move(token), server_id, role_id);
  });
  co_return co_await std::move(sending);
}

AsyncResult<void> set_server_member_role(SessionPtr session, Uuid server_id, Uuid user_id, Uuid role_id) {
  auto checking = require_own_server_permission(session, server_id, kRolesPermission);
  CO_TRY(wire::MemberAuthority own, co_await std::move(checking));
  // The member's current standing is fetched first, since the rule depends on who is being changed
  // as well as on the role given.
  auto asking = with_token_retry<std::optional<wire::MemberAuthority>>(
      session, [session, server_id, user_id](std::string token) {
        return net::api_get_server_member_role(session->api, std::move(token), server_id, user_id);
      });
  CO_TRY(std::optional<wire::MemberAuthority> target, co_await std::move(asking));
  // The owner test comes first, so even the owner cannot be given a role. For others an equal rank
  // is refused: own rank 5 may change a member of rank 4 but not of rank 5. When the node reports
  // no authority for the member, this check is passed over.
  if (target && (target->is_owner || (!own.is_owner && own.rank <= target->rank))) {
    co_return fail(std::string(i18n::tr("core-remove-server-member-impl-1")));
  }
  auto listing = list_server_roles(session, server_id);
  CO_TRY(std::vector<wire::ServerRoleInfo> roles, co_await std::move(listing));
  // The role's rank is read from the server's list because the caller supplies only an id. An id
  // that is not listed matches nothing, and the request is still sent.
  for (const wire::ServerRoleInfo& role : roles) {
    if (role.id != role_id) continue;
    // Keeps a member from handing out a role equal to or above their own, by the same strict rule
    // as in `create_server_role`.
    if (!own.is_owner && role.rank >= own.rank) co_return fail(std::string(i18n::tr("core-set-server-member-role-1")));
    break;
  }
  auto sending = with_token_retry<void>(session, [session, server_id, user_id, role_id](std::string token) {
    return net::api_patch_server_member_role(session->api, std::move(token), server_id, user_id, role_id);
  });
  co_return co_await std::move(sending);
}

}  // namespace ravik::session
