/*
 * Turns server operations into HTTP requests: ids become path segments, other input becomes a
 * query or a JSON body, and with_token joins method, path and token. Calls without a result end in
 * send_unread; calls with one give fetch_as a reader from wire, after a reply limit is set. Both
 * authority lookups share fetch_authority. The api functions are coroutines that keep no state
 * between calls and take their arguments by value, because an asio awaitable starts only when it
 * is awaited and a reference could dangle by then.
 */
#include "core/net/endpoints_servers.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/net/node_calls.h"
#include "core/wire/small_replies.h"

namespace ravik::net {

using common::Uuid;
using calls::with_token;
using calls::fetch_as;

// The kind alone decides the query, so `seconds` counts only for a timed ban. For example,
// timed(3600) ends in "?ban=true&ban_duration_secs=3600", permanent() stops after "?ban=true", and
// none() returns the bare path.
std::string server_member_path(const Uuid& server, const Uuid& user, BanChoice ban) {
  const std::string s = server.to_string();
  const std::string u = user.to_string();
  std::string path = fill_path("/servers/{}/members/{}", {s, u});
  if (ban.kind == BanChoice::Kind::kNone) return path;
  path += "?ban=true";
  if (ban.kind == BanChoice::Kind::kTimed) path += "&ban_duration_secs=" + std::to_string(ban.seconds);
  return path;
}

AsyncResult<std::vector<wire::ServerSummary>> api_get_servers(NodeApi api, std::string token) {
  auto fetching =
      fetch_as(with_token(api, "GET", "/servers", token).reply_limit(kListReplyLimit), wire::read_server_summaries);
  co_return co_await std::move(fetching);
}

AsyncResult<void> api_post_servers(NodeApi api, std::string token, Uuid server_id, std::string name, Uuid channel_id,
                                   std::optional<std::string> first_channel_name) {
  // The key first_channel_name is present either way: no value goes out as JSON null, an empty
  // text as "". Wrapping both arms in json gives the conditional a single type.
  nlohmann::json body = {
      {"channel_id", channel_id.to_string()},
      {"first_channel_name", first_channel_name ? nlohmann::json(*first_channel_name) : nlohmann::json(nullptr)},
      {"name", name},
      {"server_id", server_id.to_string()},
  };
  auto request = with_token(api, "POST", "/servers", token);
  request.json(body);
  auto sending = send_unread(std::move(request));
  co_return co_await std::move(sending);
}

AsyncResult<void> api_delete_server(NodeApi api, std::string token, Uuid server_id) {
  const std::string s = server_id.to_string();
  auto sending = send_unread(with_token(api, "DELETE", fill_path("/servers/{}", {s}), token));
  co_return co_await std::move(sending);
}

AsyncResult<void> api_post_server_leave(NodeApi api, std::string token, Uuid server_id) {
  const std::string s = server_id.to_string();
  auto sending = send_unread(with_token(api, "POST", fill_path("/servers/{}/leave", {s}), token));
  co_return co_await std::move(sending);
}

AsyncResult<void> api_put_server_owner(NodeApi api, std::string token, Uuid server_id, Uuid user_id) {
  const std::string s = server_id.to_string();
  // The double braces matter: a key and value pair inside an outer list makes an object, while a
  // single level of braces would make an array of two strings.
  nlohmann::json body = {{"user_id", user_id.to_string()}};
  auto request = with_token(api, "PUT", fill_path("/servers/{}/owner", {s}), token);
  request.json(body);
  auto sending = send_unread(std::move(request));
  co_return co_await std::move(sending);
}

AsyncResult<std::vector<wire::ServerMember>> api_get_server_members(NodeApi api, std::string token, Uuid server_id) {
  const std::string s = server_id.to_string();
  auto fetching =
      fetch_as(with_token(api, "GET", fill_path("/servers/{}/members", {s}), token).reply_limit(kListReplyLimit),
               wire::read_server_members);
  co_return co_await std::move(fetching);
}

// The new member is given by username, whereas removal and role changes address a member by user
// id.
AsyncResult<void> api_post_server_members(NodeApi api, std::string token, Uuid server_id, std::string username) {
  const std::string s = server_id.to_string();
  nlohmann::json body = {{"username", username}};
  auto request = with_token(api, "POST", fill_path("/servers/{}/members", {s}), token);
  request.json(body);
  auto sending = send_unread(std::move(request));
  co_return co_await std::move(sending);
}

AsyncResult<void> api_delete_server_member(NodeApi api, std::string token, Uuid server_id, Uuid user_id,
                                           BanChoice ban) {
  // The path comes complete with its query, so it does not go through fill_path again.
  auto sending = send_unread(with_token(api, "DELETE", server_member_path(server_id, user_id, ban), token));
  co_return co_await std::move(sending);
}

namespace {

// Takes the request over, so the limit set here holds for both lookups. A failed fetch leaves
// through CO_TRY as an error; an empty optional is therefore a success whose reply carried no
// authority.
AsyncResult<std::optional<wire::MemberAuthority>> fetch_authority(NodeRequest request) {
  request.reply_limit(kRecordReplyLimit);
  auto fetching = fetch_as(std::move(request), wire::read_authority_resp);
  CO_TRY(auto reply, co_await std::move(fetching));
  // A member of a local is not moved implicitly by co_return, hence the explicit move.
  co_return std::move(reply.authority);
}

}  // namespace

AsyncResult<std::optional<wire::MemberAuthority>> api_get_server_member_role(NodeApi api, std::string token,
                                                                             Uuid server_id, Uuid user_id) {
  const std::string s = server_id.to_string();
  const std::string u = user_id.to_string();
  // Both ids are plain strings by now, so the compiler would not notice them swapped; the server
  // must fill the first placeholder.
  auto fetching = fetch_authority(with_token(api, "GET", fill_path("/servers/{}/members/{}/role", {s, u}), token));
  co_return co_await std::move(fetching);
}

AsyncResult<void> api_patch_server_member_role(NodeApi api, std::string token, Uuid server_id, Uuid user_id,
                                               Uuid role_id) {
  const std::string s = server_id.to_string();
  const std::string u = user_id.to_string();
  nlohmann::json body = {{"role_id", role_id.to_string()}};
  auto request = with_token(api, "PATCH", fill_path("/servers/{}/members/{}/role", {s, u}), token);
  request.json(body);
  auto sending = send_unread(std::move(request));
  co_return co_await std::move(sending);
}

AsyncResult<std::optional<wire::MemberAuthority>> api_get_server_my_role(NodeApi api, std::string token,
                                                                         Uuid server_id) {
  const std::string s = server_id.to_string();
  auto fetching = fetch_authority(with_token(api, "GET", fill_path("/servers/{}/my_role", {s}), token));
  co_return co_await std::move(fetching);
}

}  // namespace ravik::net
