#pragma once
// Conversation invites and the join requests they lead to.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "common/uuid.h"
#include "core/net/node_api.h"
#include "core/wire/node_records.h"

namespace ravik::net {

// A new invite; each value left out is sent as null. The new invite's id.
AsyncResult<common::Uuid> api_post_conversation_invites(NodeApi api, std::string token, common::Uuid conversation_id,
                                                        std::optional<std::string> expires_at,
                                                        std::optional<std::int32_t> max_uses);
// Asks to be let in through the invite.
AsyncResult<void> api_post_conversations_invite_request(NodeApi api, std::string token, common::Uuid invite_id);
AsyncResult<std::vector<wire::JoinRequest>> api_get_conversation_join_requests(NodeApi api, std::string token,
                                                                               common::Uuid conversation_id);
AsyncResult<void> api_delete_conversation_join_request(NodeApi api, std::string token, common::Uuid conversation_id,
                                                       std::int64_t request_id);

}  // namespace ravik::net
