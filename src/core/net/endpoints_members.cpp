/*
 * Keeps a conversation's membership on the node in step with its MLS group: the member list and
 * roles on one side, Welcomes and the GroupInfo on the other. The operations are separate, so
 * adding a member here delivers no Welcome; the caller posts that itself for the new device. A
 * receiving device lists its pending Welcomes and acknowledges each by number. The MLS data is
 * passed along as opaque bytes, base64 in the JSON, and is not examined here.
 */
#include "core/net/endpoints_members.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/net/node_calls.h"
#include "core/wire/b64.h"
#include "core/wire/collections.h"
#include "core/wire/small_replies.h"

namespace ravik::net {

using calls::fetch_as;
using calls::conversation_path;
using calls::with_json;
using calls::with_token;
using common::Uuid;

namespace {

// The tail is joined on after the ids are filled in and must bring its own slash: "" gives the
// member itself, "/role" gives ".../members/{id}/role".
std::string member_path(const Uuid& conversation, const Uuid& user, std::string_view tail) {
  const std::string c = conversation.to_string();
  const std::string u = user.to_string();
  return fill_path("/conversations/{}/members/{}", {c, u}) + std::string(tail);
}

// Shared by both role reads, which differ only in the path: one names a user, the other leaves it
// to the token.
AsyncResult<std::optional<std::string>> role_at(NodeApi api, std::string token, std::string path) {
  auto fetching = fetch_as(with_token(api, "GET", path, token).reply_limit(kRecordReplyLimit), wire::read_role_resp);
  CO_TRY(auto reply, co_await std::move(fetching));
  co_return std::move(reply.role);
}

}  // namespace

AsyncResult<std::vector<wire::MemberWithRole>> api_get_conversation_members(NodeApi api, std::string token,
                                                                            Uuid conversation_id) {
  auto fetching = fetch_as(
      with_token(api, "GET", conversation_path(conversation_id, "/members"), token).reply_limit(kListReplyLimit),
      wire::read_members_with_roles);
  co_return co_await std::move(fetching);
}

AsyncResult<void> api_post_conversation_members(NodeApi api, std::string token, Uuid conversation_id,
                                                std::string username) {
  nlohmann::json body = {{"username", username}};
  auto request = with_json(with_token(api, "POST", conversation_path(conversation_id, "/members"), token), body);
  auto sending = send_unread(std::move(request));
  co_return co_await std::move(sending);
}

AsyncResult<void> api_delete_conversation_member(NodeApi api, std::string token, Uuid conversation_id,
                                                 Uuid user_id) {
  // The empty tail addresses the member itself, so the DELETE removes the membership and not just
  // the role.
  auto sending = send_unread(with_token(api, "DELETE", member_path(conversation_id, user_id, ""), token));
  co_return co_await std::move(sending);
}

AsyncResult<std::optional<std::string>> api_get_conversation_member_role(NodeApi api, std::string token,
                                                                         Uuid conversation_id, Uuid user_id) {
  auto reading = role_at(api, token, member_path(conversation_id, user_id, "/role"));
  co_return co_await std::move(reading);
}

AsyncResult<void> api_patch_conversation_member_role(NodeApi api, std::string token, Uuid conversation_id,
                                                     Uuid user_id, std::string role) {
  nlohmann::json body = {{"role", role}};
  // The same path that the role read uses, here with PATCH and the new role as text. The role is
  // not checked against a list of known names before it is sent.
  auto request = with_json(with_token(api, "PATCH", member_path(conversation_id, user_id, "/role"), token), body);
  auto sending = send_unread(std::move(request));
  co_return co_await std::move(sending);
}

AsyncResult<std::optional<std::string>> api_get_conversation_my_role(NodeApi api, std::string token,
                                                                     Uuid conversation_id) {
  auto reading = role_at(api, token, conversation_path(conversation_id, "/my_role"));
  co_return co_await std::move(reading);
}

// One call reaches one device, since the body has a single recipient_device_id. A user with three
// devices needs three calls, and the ratchet tree travels with the Welcome in each.
AsyncResult<void> api_post_conversation_welcome(NodeApi api, std::string token, Uuid conversation_id,
                                                WelcomeDelivery delivery) {
  nlohmann::json body = {
      {"ratchet_tree_bytes", wire::to_b64(delivery.ratchet_tree)},
      {"recipient_device_id", delivery.recipient_device_id.to_string()},
      {"recipient_username", delivery.recipient_username},
      {"welcome_bytes", wire::to_b64(delivery.welcome)},
  };
  auto request = with_json(with_token(api, "POST", conversation_path(conversation_id, "/welcome"), token), body);
  auto sending = send_unread(std::move(request));
  co_return co_await std::move(sending);
}

AsyncResult<std::vector<wire::PendingWelcome>> api_get_conversations_pending_welcomes(NodeApi api, std::string token,
                                                                                      Uuid device_id) {
  const std::string device = device_id.to_string();
  // The device id goes in the query, so the list is asked for per device and not per account. No
  // kListReplyLimit is set here as it is for the member list; the request keeps the limit it was
  // made with.
  auto request = with_token(api, "GET", with_query("/conversations/pending_welcomes", {{"device_id", device}}), token);
  auto fetching = fetch_as(std::move(request), wire::read_raw_pending_welcomes);
  CO_TRY(auto raws, co_await std::move(fetching));
  co_return wire::decode_raw_records(raws);
}

// Listing the pending Welcomes sends no acknowledgement, so the caller has to make this call for
// each one. The number goes in the path and there is no body: Welcome 17 is posted to
// "/conversations/pending_welcomes/17/ack".
AsyncResult<void> api_post_conversations_pending_welcome_ack(NodeApi api, std::string token,
                                                             std::int64_t welcome_id) {
  const std::string id = std::to_string(welcome_id);
  std::string path = fill_path("/conversations/pending_welcomes/{}/ack", {id});
  auto sending = send_unread(calls::bodyless_post(api, path, token));
  co_return co_await std::move(sending);
}

AsyncResult<void> api_put_conversation_group_info(NodeApi api, std::string token, Uuid conversation_id,
                                                  std::uint64_t epoch, Bytes group_info) {
  // The epoch and the GroupInfo go in one body because the bytes are only meaningful for the epoch
  // they were exported at; reading them back gives the same pair.
  nlohmann::json body = {{"epoch", epoch}, {"group_info", wire::to_b64(group_info)}};
  auto request = with_json(with_token(api, "PUT", conversation_path(conversation_id, "/group_info"), token), body);
  auto sending = send_unread(std::move(request));
  co_return co_await std::move(sending);
}

AsyncResult<std::optional<GroupInfoAt>> api_get_conversation_group_info(NodeApi api, std::string token,
                                                                        Uuid conversation_id) {
  auto fetching = calls::fetch_unless_absent(
      with_token(api, "GET", conversation_path(conversation_id, "/group_info"), token), wire::read_group_info_resp);
  CO_TRY(auto reply, co_await std::move(fetching));
  // None means that the node has no GroupInfo to give for this conversation; any other failure has
  // already been returned as an error.
  if (!reply) co_return std::optional<GroupInfoAt>();
  // The reply's epoch is signed while GroupInfoAt holds an unsigned one. Without this test the
  // cast below would turn -1 into 18446744073709551615, which would pass for a very late epoch.
  if (reply->epoch < 0) co_return fail("the GroupInfo epoch " + std::to_string(reply->epoch) + " is negative");
  CO_TRY(auto bytes, wire::from_b64(reply->group_info));
  co_return std::optional<GroupInfoAt>(GroupInfoAt{static_cast<std::uint64_t>(reply->epoch), std::move(bytes)});
}

}  // namespace ravik::net
