/*
 * Reads and writes a conversation's metadata, one request per call, carrying the caller's token.
 * Reads pass through fetch_as, which pairs the request with a wire reader and a reply limit:
 * kListReplyLimit where the reply holds a list, kRecordReplyLimit for a single record. Writes pass
 * through send_unread and hand back only success or an error. The functions are coroutines that
 * take their arguments by value, so each call owns its token and texts while it is suspended. They
 * share no state.
 */
#include "core/net/endpoints_activity.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/net/node_calls.h"
#include "core/wire/json_read.h"
#include "core/wire/small_replies.h"

namespace ravik::net {

using calls::conversation_path;
using calls::fetch_as;
using calls::with_json;
using calls::with_token;
using common::Uuid;

namespace {

// The list reader needs an element reader as its second argument, so this wrapper gives it the
// one-argument form that fetch_as takes.
Result<std::vector<std::int64_t>> read_i64_array(const nlohmann::json& j) {
  return wire::read_list<std::int64_t>(j, wire::read_i64);
}

// Typing and presence replies have the same shape, so one function serves both and only `tail`
// picks the path.
AsyncResult<std::vector<Uuid>> user_ids_of(NodeApi api, std::string token, Uuid conversation_id, std::string tail) {
  auto fetching =
      fetch_as(with_token(api, "GET", conversation_path(conversation_id, tail), token).reply_limit(kListReplyLimit),
               wire::read_user_ids_resp);
  CO_TRY(auto reply, co_await std::move(fetching));
  // A member of a local is not moved implicitly on co_return; without std::move the whole vector
  // would be copied.
  co_return std::move(reply.user_ids);
}

}  // namespace

AsyncResult<void> api_post_conversation_typing(NodeApi api, std::string token, Uuid conversation_id) {
  auto sending = send_unread(calls::bodyless_post(api, conversation_path(conversation_id, "/typing"), token));
  co_return co_await std::move(sending);
}

// Same path as the typing POST; only the method separates asking who is typing from announcing it.
AsyncResult<std::vector<Uuid>> api_get_conversation_typing(NodeApi api, std::string token, Uuid conversation_id) {
  auto reading = user_ids_of(api, token, conversation_id, "/typing");
  co_return co_await std::move(reading);
}

AsyncResult<std::vector<Uuid>> api_get_conversation_presence(NodeApi api, std::string token, Uuid conversation_id) {
  auto reading = user_ids_of(api, token, conversation_id, "/presence");
  co_return co_await std::move(reading);
}

// The query goes in as part of the path's tail, so the path ends in "/mass_mention?sender="
// followed by the sender's id.
AsyncResult<wire::MassMentionCheck> api_get_conversation_mass_mention(NodeApi api, std::string token,
                                                                      Uuid conversation_id, Uuid sender_user_id) {
  // The sender is part of the path text; a UUID needs no escaping.
  std::string path = conversation_path(conversation_id, "/mass_mention?sender=") + sender_user_id.to_string();
  auto fetching =
      fetch_as(with_token(api, "GET", path, token).reply_limit(kRecordReplyLimit), wire::read_mass_mention_check);
  co_return co_await std::move(fetching);
}

// The level is sent as given; no check against known levels happens here.
AsyncResult<void> api_put_conversation_notifications(NodeApi api, std::string token, Uuid conversation_id,
                                                     std::string level) {
  // The inner braces matter: a list of key and value pairs becomes a JSON object, while a single
  // pair of braces would make the array ["level", level].
  nlohmann::json body = {{"level", level}};
  auto request = with_json(with_token(api, "PUT", conversation_path(conversation_id, "/notifications"), token), body);
  auto sending = send_unread(std::move(request));
  co_return co_await std::move(sending);
}

// The path names no conversation: one request brings the rows together.
AsyncResult<std::vector<wire::NotificationRow>> api_get_notification_levels(NodeApi api, std::string token) {
  auto fetching = fetch_as(with_token(api, "GET", "/notification_levels", token).reply_limit(kListReplyLimit),
                           wire::read_notification_rows);
  co_return co_await std::move(fetching);
}

// Two outcomes must stay apart: an error means the question failed, an empty optional means the
// node answered that nothing is pinned.
AsyncResult<std::optional<std::int64_t>> api_get_conversation_pinned_message(NodeApi api, std::string token,
                                                                             Uuid conversation_id) {
  auto fetching = fetch_as(with_token(api, "GET", conversation_path(conversation_id, "/pinned_message"), token)
                               .reply_limit(kRecordReplyLimit),
                           wire::read_pinned_resp);
  CO_TRY(auto reply, co_await std::move(fetching));
  co_return reply.message_id;
}

AsyncResult<void> api_put_conversation_pinned_message(NodeApi api, std::string token, Uuid conversation_id,
                                                      std::int64_t message_id) {
  // The id travels as a JSON number, as in {"message_id": 42}, unlike the UUIDs, which are sent as
  // text.
  nlohmann::json body = {{"message_id", message_id}};
  auto request = with_json(with_token(api, "PUT", conversation_path(conversation_id, "/pinned_message"), token), body);
  auto sending = send_unread(std::move(request));
  co_return co_await std::move(sending);
}

// The request carries no message id, so a caller cannot tie the removal to one particular message.
AsyncResult<void> api_delete_conversation_pinned_message(NodeApi api, std::string token, Uuid conversation_id) {
  auto sending = send_unread(with_token(api, "DELETE", conversation_path(conversation_id, "/pinned_message"), token));
  co_return co_await std::move(sending);
}

// This reply is a bare array of numbers such as [5, 9], not an object with a named list, hence the
// local reader.
AsyncResult<std::vector<std::int64_t>> api_get_conversation_moderated_deletes(NodeApi api, std::string token,
                                                                              Uuid conversation_id) {
  auto fetching = fetch_as(with_token(api, "GET", conversation_path(conversation_id, "/moderated_deletes"), token)
                               .reply_limit(kListReplyLimit),
                           read_i64_array);
  co_return co_await std::move(fetching);
}

}  // namespace ravik::net
