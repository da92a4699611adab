/*
 * Lets people into a conversation by way of an invite. A member creates the invite and passes on
 * its id, the invited user posts a request under that id, and the request then shows up in the
 * conversation's list, from which it can be deleted by its number. Only creating and listing read
 * the reply; the other two report just success or failure.
 */
#include "core/net/endpoints_invites.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/net/node_calls.h"
#include "core/wire/small_replies.h"

namespace ravik::net {

using calls::fetch_as;
using calls::with_json;
using calls::with_token;
using common::Uuid;

AsyncResult<Uuid> api_post_conversation_invites(NodeApi api, std::string token, Uuid conversation_id,
                                                std::optional<std::string> expires_at,
                                                std::optional<std::int32_t> max_uses) {
  const std::string c = conversation_id.to_string();
  // Both keys are present in every body. An invite without an end and with five uses sends
  // {"expires_at": null, "max_uses": 5}. The test is for presence, not value, so a max_uses of 0
  // is sent as 0 and not as null.
  nlohmann::json body = {
      {"expires_at", expires_at ? nlohmann::json(*expires_at) : nlohmann::json(nullptr)},
      {"max_uses", max_uses ? nlohmann::json(*max_uses) : nlohmann::json(nullptr)},
  };
  auto request = with_json(with_token(api, "POST", fill_path("/conversations/{}/invites", {c}), token), body);
  request.reply_limit(kRecordReplyLimit);
  auto fetching = fetch_as(std::move(request), wire::read_invite_resp);
  CO_TRY(auto reply, co_await std::move(fetching));
  co_return reply.invite_id;
}

AsyncResult<void> api_post_conversations_invite_request(NodeApi api, std::string token, Uuid invite_id) {
  const std::string i = invite_id.to_string();
  // The path names only the invite, so the asking user does not need to know the conversation's
  // id.
  auto sending = send_unread(calls::bodyless_post(api, fill_path("/conversations/invites/{}/request", {i}), token));
  co_return co_await std::move(sending);
}

AsyncResult<std::vector<wire::JoinRequest>> api_get_conversation_join_requests(NodeApi api, std::string token,
                                                                               Uuid conversation_id) {
  const std::string c = conversation_id.to_string();
  auto fetching = fetch_as(
      with_token(api, "GET", fill_path("/conversations/{}/join_requests", {c}), token).reply_limit(kListReplyLimit),
      wire::read_join_requests);
  co_return co_await std::move(fetching);
}

AsyncResult<void> api_delete_conversation_join_request(NodeApi api, std::string token, Uuid conversation_id,
                                                       std::int64_t request_id) {
  const std::string c = conversation_id.to_string();
  // Join requests are numbered, not named by Uuid: request 42 is deleted at a path ending in
  // "/join_requests/42".
  const std::string r = std::to_string(request_id);
  auto sending =
      send_unread(with_token(api, "DELETE", fill_path("/conversations/{}/join_requests/{}", {c, r}), token));
  co_return co_await std::move(sending);
}

}  // namespace ravik::net
