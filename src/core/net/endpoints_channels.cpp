/*
 * Requests about a server's channels, their members and messages, its moderation log, emojis and
 * stickers. Ids are turned to text and filled into the path, while names and settings travel in a
 * JSON body. Lists come back through fetch_as with a wire reader and kListReplyLimit; changes go
 * through send_unread and return only success or an error. Each call stands alone, with no state
 * kept between them.
 */
#include "core/net/endpoints_channels.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/net/node_calls.h"

namespace ravik::net {

using common::Uuid;
using calls::with_token;
using calls::fetch_as;

// The server id is the only input besides the token; there is no paging parameter, so the list
// must fit within kListReplyLimit.
AsyncResult<std::vector<wire::Channel>> api_get_server_channels(NodeApi api, std::string token, Uuid server_id) {
  const std::string s = server_id.to_string();
  auto fetching =
      fetch_as(with_token(api, "GET", fill_path("/servers/{}/channels", {s}), token).reply_limit(kListReplyLimit),
               wire::read_channels);
  co_return co_await std::move(fetching);
}

// The caller chooses the new channel's id, so nothing has to be read back: on success the channel
// is known by the `channel_id` that was passed in.
AsyncResult<void> api_post_server_channels(NodeApi api, std::string token, Uuid server_id, Uuid channel_id,
                                           std::string name, bool is_private, bool voice_encrypted) {
  const std::string s = server_id.to_string();
  // Every element is a pair starting with a string, which is what makes the library build an
  // object here rather than an array of arrays.
  nlohmann::json body = {
      {"channel_id", channel_id.to_string()},
      {"is_private", is_private},
      {"name", name},
      {"voice_encrypted", voice_encrypted},
  };
  auto request = with_token(api, "POST", fill_path("/servers/{}/channels", {s}), token);
  request.json(body);
  auto sending = send_unread(std::move(request));
  co_return co_await std::move(sending);
}

AsyncResult<std::vector<wire::Category>> api_get_server_categories(NodeApi api, std::string token, Uuid server_id) {
  const std::string s = server_id.to_string();
  auto fetching =
      fetch_as(with_token(api, "GET", fill_path("/servers/{}/categories", {s}), token).reply_limit(kListReplyLimit),
               wire::read_categories);
  co_return co_await std::move(fetching);
}

// Members are added by user name but removed by user id, so a caller that does both needs both.
// The name goes in the body, where JSON quoting takes care of its characters, and not in the path.
AsyncResult<void> api_post_server_channel_members(NodeApi api, std::string token, Uuid server_id, Uuid channel_id,
                                                  std::string username) {
  const std::string s = server_id.to_string();
  const std::string c = channel_id.to_string();
  nlohmann::json body = {{"username", username}};
  auto request = with_token(api, "POST", fill_path("/servers/{}/channels/{}/members", {s, c}), token);
  request.json(body);
  auto sending = send_unread(std::move(request));
  co_return co_await std::move(sending);
}

AsyncResult<void> api_delete_server_channel_member(NodeApi api, std::string token, Uuid server_id, Uuid channel_id,
                                                   Uuid user_id) {
  const std::string s = server_id.to_string();
  const std::string c = channel_id.to_string();
  const std::string u = user_id.to_string();
  // The placeholders are filled from left to right: server, channel, user. All three are plain
  // strings, so the compiler would not notice a swapped pair.
  auto sending =
      send_unread(with_token(api, "DELETE", fill_path("/servers/{}/channels/{}/members/{}", {s, c, u}), token));
  co_return co_await std::move(sending);
}

// The value is passed on without a range check, so zero or a negative number reaches the node as
// it is; 30 is sent as {"seconds": 30}.
AsyncResult<void> api_put_server_channel_slow_mode(NodeApi api, std::string token, Uuid server_id, Uuid channel_id,
                                                   std::int32_t seconds) {
  const std::string s = server_id.to_string();
  const std::string c = channel_id.to_string();
  nlohmann::json body = {{"seconds", seconds}};
  auto request = with_token(api, "PUT", fill_path("/servers/{}/channels/{}/slow_mode", {s, c}), token);
  request.json(body);
  auto sending = send_unread(std::move(request));
  co_return co_await std::move(sending);
}

// Unlike the UUIDs beside it, the message id is a signed integer and enters the path as decimal
// text, so 42 ends the path in "/messages/42".
AsyncResult<void> api_delete_server_channel_message(NodeApi api, std::string token, Uuid server_id,
                                                    Uuid channel_id, std::int64_t message_id) {
  const std::string s = server_id.to_string();
  const std::string c = channel_id.to_string();
  const std::string m = std::to_string(message_id);
  auto sending =
      send_unread(with_token(api, "DELETE", fill_path("/servers/{}/channels/{}/messages/{}", {s, c, m}), token));
  co_return co_await std::move(sending);
}

// Asks for the log without any range or starting point; kListReplyLimit alone bounds the reply.
AsyncResult<std::vector<wire::ModLogEntry>> api_get_server_mod_log(NodeApi api, std::string token, Uuid server_id) {
  const std::string s = server_id.to_string();
  auto fetching =
      fetch_as(with_token(api, "GET", fill_path("/servers/{}/mod_log", {s}), token).reply_limit(kListReplyLimit),
               wire::read_mod_log);
  co_return co_await std::move(fetching);
}

AsyncResult<std::vector<wire::ServerEmoji>> api_get_server_emojis(NodeApi api, std::string token, Uuid server_id) {
  const std::string s = server_id.to_string();
  auto fetching =
      fetch_as(with_token(api, "GET", fill_path("/servers/{}/emojis", {s}), token).reply_limit(kListReplyLimit),
               wire::read_server_emojis);
  co_return co_await std::move(fetching);
}

// Stickers arrive in the same record type as emojis and share their reader, so only the path tells
// the two lists apart. A change to read_server_emojis or to wire::ServerEmoji affects both calls.
AsyncResult<std::vector<wire::ServerEmoji>> api_get_server_stickers(NodeApi api, std::string token,
                                                                    Uuid server_id) {
  const std::string s = server_id.to_string();
  auto fetching =
      fetch_as(with_token(api, "GET", fill_path("/servers/{}/stickers", {s}), token).reply_limit(kListReplyLimit),
               wire::read_server_emojis);
  co_return co_await std::move(fetching);
}

}  // namespace ravik::net
