#pragma once
// A server's channels on the node: the channel and category lists, creating a channel, the
// node's member list of a channel, slow mode, the moderated delete of a message, and the
// moderation log, emoji and sticker lists. Each operation is one attempt with the token its
// caller read; a 404 is an error like any other.
#include <cstdint>
#include <string>
#include <vector>

#include "base/async.h"
#include "common/uuid.h"
#include "core/net/node_api.h"
#include "core/wire/moderation_records.h"
#include "core/wire/server_records.h"

namespace ravik::net {

AsyncResult<std::vector<wire::Channel>> api_get_server_channels(NodeApi api, std::string token,
                                                                common::Uuid server_id);
// Creates the channel under the id the caller chose (the id of its MLS group).
AsyncResult<void> api_post_server_channels(NodeApi api, std::string token, common::Uuid server_id,
                                           common::Uuid channel_id, std::string name, bool is_private,
                                           bool voice_encrypted);
AsyncResult<std::vector<wire::Category>> api_get_server_categories(NodeApi api, std::string token,
                                                                   common::Uuid server_id);
AsyncResult<void> api_post_server_channel_members(NodeApi api, std::string token, common::Uuid server_id,
                                                  common::Uuid channel_id, std::string username);
AsyncResult<void> api_delete_server_channel_member(NodeApi api, std::string token, common::Uuid server_id,
                                                   common::Uuid channel_id, common::Uuid user_id);
AsyncResult<void> api_put_server_channel_slow_mode(NodeApi api, std::string token, common::Uuid server_id,
                                                   common::Uuid channel_id, std::int32_t seconds);
AsyncResult<void> api_delete_server_channel_message(NodeApi api, std::string token, common::Uuid server_id,
                                                    common::Uuid channel_id, std::int64_t message_id);
AsyncResult<std::vector<wire::ModLogEntry>> api_get_server_mod_log(NodeApi api, std::string token,
                                                                   common::Uuid server_id);
AsyncResult<std::vector<wire::ServerEmoji>> api_get_server_emojis(NodeApi api, std::string token,
                                                                  common::Uuid server_id);
AsyncResult<std::vector<wire::ServerEmoji>> api_get_server_stickers(NodeApi api, std::string token,
                                                                    common::Uuid server_id);

}  // namespace ravik::net
