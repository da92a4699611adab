/*
 * Manages a server's roles, bans, invites and join requests, with one request per call and no
 * state kept between them. Ids are turned into text and set into the path, and values for new
 * records travel as JSON. Listings are read under the larger-scale list limit, creations under the
 * record limit, and the latter unwrap the reply to return just the new id. Deletions yield success
 * or an error, so a caller that shows a list has to fetch it again or drop the entry itself.
 */
#include "core/net/endpoints_server_roles.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/net/node_calls.h"
#include "core/wire/small_replies.h"

namespace ravik::net {

using common::Uuid;
using calls::with_token;
using calls::fetch_as;

AsyncResult<std::vector<wire::ServerRoleInfo>> api_get_server_roles(NodeApi api, std::string token, Uuid server_id) {
  const std::string s = server_id.to_string();
  auto fetching =
      fetch_as(with_token(api, "GET", fill_path("/servers/{}/roles", {s}), token).reply_limit(kListReplyLimit),
               wire::read_server_roles);
  co_return co_await std::move(fetching);
}

AsyncResult<Uuid> api_post_server_roles(NodeApi api, std::string token, Uuid server_id, std::string name,
                                        std::int32_t permissions, std::int32_t rank) {
  const std::string s = server_id.to_string();
  // `permissions` and `rank` go out as signed numbers exactly as given; no range is checked here,
  // so a negative value reaches the node.
  nlohmann::json body = {{"name", name}, {"permissions", permissions}, {"rank", rank}};
  auto request = with_token(api, "POST", fill_path("/servers/{}/roles", {s}), token);
  request.json(body);
  request.reply_limit(kRecordReplyLimit);
  auto fetching = fetch_as(std::move(request), wire::read_role_id_resp);
  CO_TRY(auto reply, co_await std::move(fetching));
  // The reply holds just the id that is passed on from here; a caller wanting the full role record
  // must list the roles.
  co_return reply.role_id;
}

AsyncResult<void> api_delete_server_role(NodeApi api, std::string token, Uuid server_id, Uuid role_id) {
  const std::string s = server_id.to_string();
  const std::string r = role_id.to_string();
  // Both ids are plain strings by now, so swapping them would still compile; the order has to
  // follow the path, server first and role second.
  auto sending = send_unread(with_token(api, "DELETE", fill_path("/servers/{}/roles/{}", {s, r}), token));
  co_return co_await std::move(sending);
}

AsyncResult<std::vector<wire::ServerBan>> api_get_server_bans(NodeApi api, std::string token, Uuid server_id) {
  const std::string s = server_id.to_string();
  auto fetching =
      fetch_as(with_token(api, "GET", fill_path("/servers/{}/bans", {s}), token).reply_limit(kListReplyLimit),
               wire::read_server_bans);
  co_return co_await std::move(fetching);
}

// A ban has no id of its own in this call: the banned user's id, together with the server, names
// it.
AsyncResult<void> api_delete_server_ban(NodeApi api, std::string token, Uuid server_id, Uuid user_id) {
  const std::string s = server_id.to_string();
  const std::string u = user_id.to_string();
  auto sending = send_unread(with_token(api, "DELETE", fill_path("/servers/{}/bans/{}", {s, u}), token));
  co_return co_await std::move(sending);
}

AsyncResult<std::vector<wire::ServerInviteInfo>> api_get_server_invites(NodeApi api, std::string token,
                                                                        Uuid server_id) {
  const std::string s = server_id.to_string();
  auto fetching =
      fetch_as(with_token(api, "GET", fill_path("/servers/{}/invites", {s}), token).reply_limit(kListReplyLimit),
               wire::read_server_invites);
  co_return co_await std::move(fetching);
}

AsyncResult<Uuid> api_post_server_invites(NodeApi api, std::string token, Uuid server_id,
                                          std::optional<std::string> expires_at, std::optional<std::int32_t> max_uses) {
  const std::string s = server_id.to_string();
  // An absent limit keeps its key with a null value. Null and zero stay distinct: no `max_uses`
  // sends null, while 0 sends the number 0, and an empty `expires_at` string is sent as "".
  nlohmann::json body = {
      {"expires_at", expires_at ? nlohmann::json(*expires_at) : nlohmann::json(nullptr)},
      {"max_uses", max_uses ? nlohmann::json(*max_uses) : nlohmann::json(nullptr)},
  };
  auto request = with_token(api, "POST", fill_path("/servers/{}/invites", {s}), token);
  request.json(body);
  request.reply_limit(kRecordReplyLimit);
  auto fetching = fetch_as(std::move(request), wire::read_invite_resp);
  CO_TRY(auto reply, co_await std::move(fetching));
  co_return reply.invite_id;
}

// No server id is needed, since the path holds the invite id alone; the id is the one
// api_post_server_invites returned.
AsyncResult<void> api_delete_servers_invite(NodeApi api, std::string token, Uuid invite_id) {
  const std::string i = invite_id.to_string();
  auto sending = send_unread(with_token(api, "DELETE", fill_path("/servers/invites/{}", {i}), token));
  co_return co_await std::move(sending);
}

// Neither the path nor a body names the account that wants to join, so the token is what tells the
// node who is asking. Success gives no request id back; pending requests are listed by
// api_get_server_join_requests.
AsyncResult<void> api_post_servers_invite_request(NodeApi api, std::string token, Uuid invite_id) {
  const std::string i = invite_id.to_string();
  auto sending = send_unread(with_token(api, "POST", fill_path("/servers/invites/{}/request", {i}), token));
  co_return co_await std::move(sending);
}

AsyncResult<std::vector<wire::ServerJoinRequest>> api_get_server_join_requests(NodeApi api, std::string token,
                                                                               Uuid server_id) {
  const std::string s = server_id.to_string();
  auto fetching =
      fetch_as(with_token(api, "GET", fill_path("/servers/{}/join_requests", {s}), token).reply_limit(kListReplyLimit),
               wire::read_server_join_requests);
  co_return co_await std::move(fetching);
}

// Join requests are numbered rather than named by a Uuid, so the id is written in decimal: request
// 15 ends the path with /join_requests/15.
AsyncResult<void> api_delete_server_join_request(NodeApi api, std::string token, Uuid server_id,
                                                 std::int64_t request_id) {
  const std::string s = server_id.to_string();
  const std::string r = std::to_string(request_id);
  auto sending = send_unread(with_token(api, "DELETE", fill_path("/servers/{}/join_requests/{}", {s, r}), token));
  co_return co_await std::move(sending);
}

}  // namespace ravik::net
