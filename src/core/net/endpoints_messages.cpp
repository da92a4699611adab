/*
 * Turns conversation calls into HTTP requests to the node and reads the replies into values.
 * Application messages and commits differ in their JSON body but share post_message, which sets
 * the upload size, time limit and reply limit and returns the new message id. Fetching messages
 * takes a longer route: send as a download, check the status, read the body, parse it, then decode
 * the records. A step that fails inside CO_TRY ends the call, and the later steps do not run.
 */
#include "core/net/endpoints_messages.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "common/mention.h"
#include "core/net/check_status.h"
#include "core/net/node_calls.h"
#include "core/wire/b64.h"
#include "core/wire/collections.h"
#include "core/wire/json_read.h"
#include "core/wire/post_body.h"
#include "core/wire/small_replies.h"
#include "crypto/signaling.h"

namespace ravik::net {

using calls::conversation_path;
using calls::fetch_as;
using calls::with_json;
using calls::with_token;
using common::Uuid;

namespace {

// Binds the element reader to the list reader, giving the one-argument form that fetch_as is
// handed.
Result<std::vector<Uuid>> read_uuid_array(const nlohmann::json& j) { return wire::read_list<Uuid>(j, wire::read_uuid); }

// `payload_bytes` is the raw ciphertext length, not the length of the JSON text: a 3000-byte
// commit becomes 4000 base64 characters in `body`, yet 3000 is what upload receives.
AsyncResult<std::int64_t> post_message(NodeApi api, std::string token, Uuid conversation_id, nlohmann::json body,
                                       std::uint64_t payload_bytes,
                                       std::optional<std::chrono::milliseconds> time_limit = {}) {
  auto request = with_token(api, "POST", conversation_path(conversation_id, "/messages"), token);
  request.json(body).upload(payload_bytes);
  // Set after upload, whose size governs the time-out when no limit is given; an explicit limit
  // takes its place.
  if (time_limit) request.time_limit(*time_limit);
  request.reply_limit(kRecordReplyLimit);
  auto fetching = fetch_as(std::move(request), wire::read_posted_resp);
  CO_TRY(auto reply, co_await std::move(fetching));
  co_return reply.id;
}

}  // namespace

AsyncResult<void> api_post_conversations(NodeApi api, std::string token, Uuid conversation_id,
                                         std::vector<std::string> member_usernames, bool voice_encrypted) {
  // An empty member list is still sent, as [], rather than left out.
  nlohmann::json body = {
      {"conversation_id", conversation_id.to_string()},
      {"member_usernames", member_usernames},
      {"voice_encrypted", voice_encrypted},
  };
  auto sending = send_unread(with_json(with_token(api, "POST", "/conversations", token), body));
  co_return co_await std::move(sending);
}

AsyncResult<std::vector<Uuid>> api_get_conversations_mine(NodeApi api, std::string token) {
  auto fetching =
      fetch_as(with_token(api, "GET", "/conversations/mine", token).reply_limit(kListReplyLimit), read_uuid_array);
  co_return co_await std::move(fetching);
}

AsyncResult<std::int64_t> post_application_message(NodeApi api, std::string token, std::string plaintext,
                                                   Uuid conversation_id, Bytes ciphertext) {
  const bool visible = crypto::is_visible_content(plaintext);
  // Visibility comes first, so hidden content yields false for both flags even if its text would
  // count as mentioning everyone. The plaintext serves to derive these flags and is not itself put
  // in the body.
  const bool mention = visible && common::mentions_everyone(plaintext);
  nlohmann::json body = wire::message_post_body(ciphertext, visible, mention);
  auto posting = post_message(api, token, conversation_id, std::move(body), ciphertext.size());
  co_return co_await std::move(posting);
}

AsyncResult<std::int64_t> api_post_conversation_messages(NodeApi api, std::string token, Uuid conversation_id,
                                                         Bytes ciphertext, std::uint64_t commit_epoch,
                                                         std::optional<std::chrono::milliseconds> time_limit) {
  // `push` is a constant here, while application messages derive their flags from the plaintext.
  nlohmann::json body = {
      {"ciphertext", wire::to_b64(ciphertext)},
      {"commit_epoch", commit_epoch},
      {"push", false},
  };
  auto posting = post_message(api, token, conversation_id, std::move(body), ciphertext.size(), time_limit);
  co_return co_await std::move(posting);
}

AsyncResult<std::vector<wire::NodeMessage>> api_get_conversation_messages(NodeApi api, std::string token,
                                                                          Uuid conversation_id, std::int64_t since) {
  const std::string since_text = std::to_string(since);
  std::string path = with_query(conversation_path(conversation_id, "/messages"), {{"since", since_text}});
  auto sending = send_download(with_token(api, "GET", path, token));
  CO_TRY(auto reply, co_await std::move(sending));
  // The status is judged before the body is read and parsed, so an error reply is not taken for a
  // list of messages.
  auto checking = check_status(std::move(reply));
  CO_TRY(auto ok, co_await std::move(checking));
  auto reading = read_all(std::move(ok));
  CO_TRY(auto body, co_await std::move(reading));
  CO_TRY(auto raws, wire::read_body<std::vector<wire::RawMessage>>(as_text(body), wire::read_raw_messages));
  co_return wire::decode_raw_records(raws);
}

}  // namespace ravik::net
