/*
 * Reads and sets display names and edits the block list, with one coroutine per request. Replies
 * that hold one name pass through read_display_name_resp under the record limit, while replies
 * that hold many entries get the list limit. Blocking and unblocking go through send_unread and
 * yield only success or an error.
 */
#include "core/net/endpoints_users.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/net/node_calls.h"

namespace ravik::net {

using common::Uuid;
using calls::with_token;
using calls::fetch_as;

AsyncResult<std::optional<std::string>> api_get_user_display_name(NodeApi api, std::string token, Uuid user_id) {
  const std::string u = user_id.to_string();
  auto fetching =
      fetch_as(with_token(api, "GET", fill_path("/users/{}/display_name", {u}), token).reply_limit(kRecordReplyLimit),
               wire::read_display_name_resp);
  // A failure leaves here as an error, so an empty optional returned below is still a successful
  // answer.
  CO_TRY(auto reply, co_await std::move(fetching));
  co_return std::move(reply.display_name);
}

AsyncResult<std::optional<std::string>> api_put_users_display_name(NodeApi api, std::string token,
                                                                   std::string display_name) {
  // An empty name is sent as "" and not left out.
  nlohmann::json body = {{"display_name", display_name}};
  auto request = with_token(api, "PUT", "/users/display_name", token);
  request.json(body);
  request.reply_limit(kRecordReplyLimit);
  auto fetching = fetch_as(std::move(request), wire::read_display_name_resp);
  CO_TRY(auto reply, co_await std::move(fetching));
  co_return std::move(reply.display_name);
}

AsyncResult<wire::DisplayNames> api_post_users_display_names(NodeApi api, std::string token,
                                                             std::vector<std::string> usernames) {
  // An empty vector becomes an empty JSON array, and the request is still sent.
  nlohmann::json body = {{"usernames", usernames}};
  auto request = with_token(api, "POST", "/users/display_names", token);
  request.json(body);
  request.reply_limit(kListReplyLimit);
  // Takes the checked reply itself instead of giving fetch_as a reader; read_display_names then
  // works on the body's text.
  auto fetching = fetch_checked(std::move(request));
  CO_TRY(auto reply, co_await std::move(fetching));
  co_return wire::read_display_names(as_text(reply.body));
}

// Blocking goes by username, but api_delete_block needs the user id.
AsyncResult<void> api_post_blocks(NodeApi api, std::string token, std::string username) {
  nlohmann::json body = {{"username", username}};
  auto request = with_token(api, "POST", "/blocks", token);
  request.json(body);
  auto sending = send_unread(std::move(request));
  co_return co_await std::move(sending);
}

AsyncResult<std::vector<wire::BlockedUser>> api_get_blocks(NodeApi api, std::string token) {
  auto fetching =
      fetch_as(with_token(api, "GET", "/blocks", token).reply_limit(kListReplyLimit), wire::read_blocked_users);
  co_return co_await std::move(fetching);
}

AsyncResult<void> api_delete_block(NodeApi api, std::string token, Uuid user_id) {
  const std::string u = user_id.to_string();
  auto sending = send_unread(with_token(api, "DELETE", fill_path("/blocks/{}", {u}), token));
  co_return co_await std::move(sending);
}

}  // namespace ravik::net
