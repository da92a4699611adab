/*
 * Requests to the node, each run through with_token_retry, plus the reshaping of some answers. The
 * lambdas capture the session pointer and the ids by value, since a 401 makes the retry call them
 * again after a wait. Several functions hand the node's answer on as it came; others build refs or
 * tables keyed by id, and list_server_members also feeds name caches in the session. An error at
 * any step returns at once, so later steps do not run.
 */
#include "core/session/servers.h"

#include <mutex>
#include <utility>

#include "core/net/endpoints_activity.h"
#include "core/net/endpoints_channels.h"
#include "core/net/endpoints_devices.h"
#include "core/net/endpoints_identity.h"
#include "core/net/endpoints_invites.h"
#include "core/net/endpoints_node_info.h"
#include "core/net/endpoints_reports.h"
#include "core/net/endpoints_server_roles.h"
#include "core/net/endpoints_servers.h"
#include "core/session/history.h"
#include "core/session/permissions.h"
#include "core/wire/collections.h"
#include "core/wire/markers.h"

namespace ravik::session {
namespace {

using common::Uuid;

// Shared by server_channels and channel_slow_modes. Nothing is kept between calls: each use asks
// the node again, so two results taken one after the other can differ.
AsyncResult<std::vector<wire::Channel>> channels_of(SessionPtr session, Uuid server_id) {
  auto asking = with_token_retry<std::vector<wire::Channel>>(session, [session, server_id](std::string token) {
    // Only the token may be moved out here, being this call's own copy. `session` and `server_id`
    // belong to the lambda and must survive for a second call with the renewed token.
    return net::api_get_server_channels(session->api, std::move(token), server_id);
  });
  co_return co_await std::move(asking);
}

}  // namespace

AsyncResult<std::vector<wire::ServerSummary>> list_servers(SessionPtr session) {
  auto asking = with_token_retry<std::vector<wire::ServerSummary>>(
      session, [session](std::string token) { return net::api_get_servers(session->api, std::move(token)); });
  co_return co_await std::move(asking);
}

AsyncResult<std::vector<wire::ServerMember>> list_server_members(SessionPtr session, Uuid server_id) {
  auto asking = with_token_retry<std::vector<wire::ServerMember>>(session, [session, server_id](std::string token) {
    return net::api_get_server_members(session->api, std::move(token), server_id);
  });
  CO_TRY(std::vector<wire::ServerMember> members, co_await std::move(asking));
  cache_server_member_names(*session, members);
  {
    // The inner block releases this blocking mutex before the coroutine returns, in keeping with
    // the rule that such mutexes are never held across a wait. Names are added or overwritten but
    // not removed: a renamed user gets the new name, while one who has left the server keeps the
    // last name seen, so older messages can still be matched to a sender.
    std::lock_guard lock(session->member_usernames_mutex);
    for (const wire::ServerMember& m : members) session->member_usernames[m.user_id] = m.username;
  }
  co_return members;
}

AsyncResult<std::vector<wire::ServerRoleInfo>> list_server_roles(SessionPtr session, Uuid server_id) {
  auto asking = with_token_retry<std::vector<wire::ServerRoleInfo>>(session, [session, server_id](std::string token) {
    return net::api_get_server_roles(session->api, std::move(token), server_id);
  });
  co_return co_await std::move(asking);
}

AsyncResult<std::vector<wire::JoinRequest>> list_join_requests(SessionPtr session, Uuid conversation_id) {
  // The role check is awaited before the list is requested; if it fails, its error is returned and
  // the join requests are not asked for.
  auto checking = require_own_role_at_least(session, conversation_id, "moderator");
  CO_TRYV(co_await std::move(checking));
  auto asking = with_token_retry<std::vector<wire::JoinRequest>>(session, [session, conversation_id](std::string token) {
    return net::api_get_conversation_join_requests(session->api, std::move(token), conversation_id);
  });
  co_return co_await std::move(asking);
}

AsyncResult<std::vector<wire::ServerJoinRequest>> list_server_join_requests(SessionPtr session, Uuid server_id) {
  // Same order as in list_join_requests, but the check is for a permission on the server instead
  // of a role in one conversation.
  auto checking = require_own_server_permission(session, server_id, kInvitePermission);
  CO_TRYV(co_await std::move(checking));
  auto asking = with_token_retry<std::vector<wire::ServerJoinRequest>>(session, [session, server_id](std::string token) {
    return net::api_get_server_join_requests(session->api, std::move(token), server_id);
  });
  co_return co_await std::move(asking);
}

AsyncResult<std::vector<ServerChannelRef>> server_channels(SessionPtr session, Uuid server_id) {
  auto asking = channels_of(session, server_id);
  CO_TRY(std::vector<wire::Channel> channels, co_await std::move(asking));
  std::vector<ServerChannelRef> out;
  out.reserve(channels.size());
  // The loop variable is not const so that the name can be moved out; the id and the privacy flag
  // are separate fields and stay readable after that. A channel without a name becomes an empty
  // string, not a skipped entry, so the result has as many entries as the node's list, in the same
  // order.
  for (wire::Channel& c : channels) out.push_back(ServerChannelRef{std::move(c.name).value_or(""), c.id, c.is_private});
  co_return out;
}

AsyncResult<wire::UuidMap<std::int32_t>> channel_slow_modes(SessionPtr session, Uuid server_id) {
  auto asking = channels_of(session, server_id);
  CO_TRY(std::vector<wire::Channel> channels, co_await std::move(asking));
  wire::UuidMap<std::int32_t> table;
  for (const wire::Channel& c : channels) {
    // Zero means off and gets no entry: channels with 0, 10 and 30 seconds give a table of two. A
    // reader must take a missing id as no slow mode, not as an unknown channel.
    if (c.slow_mode_secs > 0) table.insert_or_assign(c.id, c.slow_mode_secs);
  }
  co_return table;
}

AsyncResult<void> request_server_join(SessionPtr session, Uuid invite_id) {
  auto asking = with_token_retry<void>(session, [session, invite_id](std::string token) {
    return net::api_post_servers_invite_request(session->api, std::move(token), invite_id);
  });
  co_return co_await std::move(asking);
}

// Call this without holding `mls_lock`, because send_message takes it.
AsyncResult<void> delete_channel_message(SessionPtr session, Uuid server_id, Uuid channel_id,
                                         std::int64_t message_id) {
  auto deleting = with_token_retry<void>(session, [session, server_id, channel_id, message_id](std::string token) {
    return net::api_delete_server_channel_message(session->api, std::move(token), server_id, channel_id, message_id);
  });
  // The node decides first: if it refuses the deletion, the function returns here and no note
  // reaches the channel.
  CO_TRYV(co_await std::move(deleting));
  wire::DeleteMarker marker;
  marker.message_id = message_id;
  marker.moderated = true;
  // The channel id serves as the conversation id, as both are the same. If this send fails, the
  // caller gets an error although the message is already deleted on the node.
  auto telling = send_message(session, channel_id, wire::delete_marker_json(marker));
  CO_TRYV(co_await std::move(telling));
  co_return Result<void>{};
}

AsyncResult<std::vector<wire::Report>> list_reports(SessionPtr session, std::optional<Uuid> server_id) {
  auto asking = with_token_retry<std::vector<wire::Report>>(session, [session, server_id](std::string token) {
    return net::api_get_server_reports(session->api, std::move(token), server_id);
  });
  co_return co_await std::move(asking);
}

// Two layers to tell apart: an error means the request failed, while a success holding no value
// means the node answered without a time.
AsyncResult<std::optional<std::string>> dnd_until(SessionPtr session) {
  auto asking = with_token_retry<std::optional<std::string>>(
      session, [session](std::string token) { return net::api_get_account_dnd(session->api, std::move(token)); });
  co_return co_await std::move(asking);
}

AsyncResult<wire::UuidMap<std::string>> notification_levels(SessionPtr session) {
  auto asking = with_token_retry<std::vector<wire::NotificationRow>>(
      session, [session](std::string token) { return net::api_get_notification_levels(session->api, std::move(token)); });
  CO_TRY(std::vector<wire::NotificationRow> rows, co_await std::move(asking));
  // Starts empty on each call, so levels from an earlier answer do not linger.
  wire::UuidMap<std::string> table;
  wire::insert_levels(table, rows);
  co_return table;
}

// A failed request comes back as an error and not as false, so callers can tell "not known" from
// "not encrypted".
AsyncResult<bool> voice_encrypted(SessionPtr session, Uuid conversation_id) {
  auto asking = with_token_retry<bool>(session, [session, conversation_id](std::string token) {
    return net::api_get_conversation_voice_encrypted(session->api, std::move(token), conversation_id);
  });
  co_return co_await std::move(asking);
}

AsyncResult<std::vector<wire::MyDevice>> list_devices(SessionPtr session) {
  auto asking = with_token_retry<std::vector<wire::MyDevice>>(
      session, [session](std::string token) { return net::api_get_devices(session->api, std::move(token)); });
  co_return co_await std::move(asking);
}

}  // namespace ravik::session
