/*
 * Reads the node's description and call settings and changes the voice encryption modes, with one
 * request per call. Reads go through fetch_as, or through fetch_unless_absent where a 404 is a
 * normal answer and becomes an empty optional. Writes put a JSON flag in the body and give back
 * success or an error, with no value. No state is kept between calls, so a changed mode is seen by
 * asking the node again.
 */
#include "core/net/endpoints_node_info.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/net/node_calls.h"
#include "core/wire/small_replies.h"

namespace ravik::net {

using calls::conversation_path;
using calls::fetch_as;
using calls::with_json;
using calls::with_token;
using common::Uuid;

AsyncResult<wire::NodeInfo> api_get_info(NodeApi api) {
  // Built from NodeRequest directly because with_token would need a token, and this call must work
  // before there is one.
  auto fetching = fetch_as(NodeRequest(api, "GET", "/info").reply_limit(kRecordReplyLimit), wire::read_node_info);
  co_return co_await std::move(fetching);
}

AsyncResult<std::optional<wire::TurnConfig>> api_get_voice_turn_config(NodeApi api, std::string token) {
  // A 404 ends as an empty optional in a successful result, so callers must test the value as well
  // as the error.
  auto fetching = calls::fetch_unless_absent(
      with_token(api, "GET", "/voice/turn_config", token).reply_limit(kRecordReplyLimit), wire::read_turn_config);
  co_return co_await std::move(fetching);
}

AsyncResult<std::optional<std::vector<Uuid>>> api_get_voice_unencrypted_conversations(NodeApi api,
                                                                                      std::string token) {
  auto fetching = calls::fetch_unless_absent(
      with_token(api, "GET", "/voice_unencrypted_conversations", token).reply_limit(kListReplyLimit),
      wire::read_voice_unencrypted_resp);
  CO_TRY(auto reply, co_await std::move(fetching));
  // Keeps the two kinds of nothing apart: a 404 returns an empty optional, while a reply with no
  // ids returns an optional that holds an empty vector.
  if (!reply) co_return std::optional<std::vector<Uuid>>();
  co_return std::optional<std::vector<Uuid>>(std::move(reply->conversation_ids));
}

AsyncResult<wire::MediaToken> api_post_conversation_media_token(NodeApi api, std::string token,
                                                                Uuid conversation_id) {
  auto fetching = fetch_as(calls::bodyless_post(api, conversation_path(conversation_id, "/media_token"), token)
                               .reply_limit(kRecordReplyLimit),
                           wire::read_media_token);
  co_return co_await std::move(fetching);
}

// Plain fetch_as is used, as a bool has no room for "absent": a caller gets true, false or an
// error.
AsyncResult<bool> api_get_conversation_voice_encrypted(NodeApi api, std::string token, Uuid conversation_id) {
  auto fetching = fetch_as(with_token(api, "GET", conversation_path(conversation_id, "/voice_encrypted"), token)
                               .reply_limit(kRecordReplyLimit),
                           wire::read_voice_encrypted_resp);
  CO_TRY(auto reply, co_await std::move(fetching));
  co_return reply.voice_encrypted;
}

AsyncResult<void> api_put_conversation_voice_encrypted(NodeApi api, std::string token, Uuid conversation_id,
                                                       bool voice_encrypted) {
  // The double braces make an object, {"voiceEncrypted": true}; single braces would make the array
  // ["voiceEncrypted", true]. The key is camelCase, unlike the `voice_encrypted` sent when a
  // conversation is created.
  nlohmann::json body = {{"voiceEncrypted", voice_encrypted}};
  auto request = with_json(with_token(api, "PUT", conversation_path(conversation_id, "/voice_encrypted"), token), body);
  auto sending = send_unread(std::move(request));
  co_return co_await std::move(sending);
}

AsyncResult<void> api_put_server_voice_default(NodeApi api, std::string token, Uuid server_id, bool voice_encrypted) {
  const std::string s = server_id.to_string();
  nlohmann::json body = {{"voiceEncrypted", voice_encrypted}};
  auto request = with_json(with_token(api, "PUT", fill_path("/servers/{}/voice_default", {s}), token), body);
  auto sending = send_unread(std::move(request));
  co_return co_await std::move(sending);
}

}  // namespace ravik::net
