#pragma once
// Metadata the node keeps around a conversation: typing notices, who is typing or online, the
// mass-mention check, notification levels, the pinned message and moderators' deletions.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "common/uuid.h"
#include "core/net/node_api.h"
#include "core/wire/message_records.h"
#include "core/wire/node_records.h"

namespace ravik::net {

AsyncResult<void> api_post_conversation_typing(NodeApi api, std::string token, common::Uuid conversation_id);
AsyncResult<std::vector<common::Uuid>> api_get_conversation_typing(NodeApi api, std::string token,
                                                                   common::Uuid conversation_id);
AsyncResult<std::vector<common::Uuid>> api_get_conversation_presence(NodeApi api, std::string token,
                                                                     common::Uuid conversation_id);
// Whether `sender` may mention everyone here, and the asking user's role.
AsyncResult<wire::MassMentionCheck> api_get_conversation_mass_mention(NodeApi api, std::string token,
                                                                      common::Uuid conversation_id,
                                                                      common::Uuid sender_user_id);
AsyncResult<void> api_put_conversation_notifications(NodeApi api, std::string token, common::Uuid conversation_id,
                                                     std::string level);
AsyncResult<std::vector<wire::NotificationRow>> api_get_notification_levels(NodeApi api, std::string token);
// None: nothing is pinned.
AsyncResult<std::optional<std::int64_t>> api_get_conversation_pinned_message(NodeApi api, std::string token,
                                                                             common::Uuid conversation_id);
AsyncResult<void> api_put_conversation_pinned_message(NodeApi api, std::string token, common::Uuid conversation_id,
                                                      std::int64_t message_id);
AsyncResult<void> api_delete_conversation_pinned_message(NodeApi api, std::string token,
                                                         common::Uuid conversation_id);
// The ids of the messages that moderators deleted, in reply order.
AsyncResult<std::vector<std::int64_t>> api_get_conversation_moderated_deletes(NodeApi api, std::string token,
                                                                              common::Uuid conversation_id);

}  // namespace ravik::net
