#pragma once
// Conversation membership on the node: members and their roles, the caller's own role, MLS
// Welcomes delivered to and waiting for devices, and the GroupInfo a member's device joins from.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "common/uuid.h"
#include "core/net/node_api.h"
#include "core/wire/message_records.h"
#include "core/wire/server_records.h"

namespace ravik::net {

AsyncResult<std::vector<wire::MemberWithRole>> api_get_conversation_members(NodeApi api, std::string token,
                                                                            common::Uuid conversation_id);
AsyncResult<void> api_post_conversation_members(NodeApi api, std::string token, common::Uuid conversation_id,
                                                std::string username);
AsyncResult<void> api_delete_conversation_member(NodeApi api, std::string token, common::Uuid conversation_id,
                                                 common::Uuid user_id);
// None: the user has no role here.
AsyncResult<std::optional<std::string>> api_get_conversation_member_role(NodeApi api, std::string token,
                                                                         common::Uuid conversation_id,
                                                                         common::Uuid user_id);
AsyncResult<void> api_patch_conversation_member_role(NodeApi api, std::string token, common::Uuid conversation_id,
                                                     common::Uuid user_id, std::string role);
// None: the caller is not a member.
AsyncResult<std::optional<std::string>> api_get_conversation_my_role(NodeApi api, std::string token,
                                                                     common::Uuid conversation_id);

struct WelcomeDelivery {
  std::string recipient_username;
  common::Uuid recipient_device_id;
  Bytes welcome;
  Bytes ratchet_tree;
};
AsyncResult<void> api_post_conversation_welcome(NodeApi api, std::string token, common::Uuid conversation_id,
                                                WelcomeDelivery delivery);

// The Welcomes waiting for `device_id`, byte fields decoded; one bad field fails the whole list.
AsyncResult<std::vector<wire::PendingWelcome>> api_get_conversations_pending_welcomes(NodeApi api,
                                                                                      std::string token,
                                                                                      common::Uuid device_id);
AsyncResult<void> api_post_conversations_pending_welcome_ack(NodeApi api, std::string token,
                                                             std::int64_t welcome_id);

AsyncResult<void> api_put_conversation_group_info(NodeApi api, std::string token, common::Uuid conversation_id,
                                                  std::uint64_t epoch, Bytes group_info);

struct GroupInfoAt {
  std::uint64_t epoch = 0;
  Bytes group_info;
  friend bool operator==(const GroupInfoAt&, const GroupInfoAt&) = default;
};
// None when the node holds no GroupInfo (404); a negative epoch is an error.
AsyncResult<std::optional<GroupInfoAt>> api_get_conversation_group_info(NodeApi api, std::string token,
                                                                        common::Uuid conversation_id);

}  // namespace ravik::net
