#pragma once
// The node's own description (public, read before signing in) and what calls need of it: the
// TURN and STUN settings, the media token of a conversation's call room and the call modes.
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "common/uuid.h"
#include "core/net/node_api.h"
#include "core/wire/node_records.h"

namespace ravik::net {

// Sends no token.
AsyncResult<wire::NodeInfo> api_get_info(NodeApi api);
// None: the node offers no TURN settings (404).
AsyncResult<std::optional<wire::TurnConfig>> api_get_voice_turn_config(NodeApi api, std::string token);
// The conversations whose calls are not end-to-end encrypted; none when the node has no such
// list (404), which is not the same as an empty list.
AsyncResult<std::optional<std::vector<common::Uuid>>> api_get_voice_unencrypted_conversations(NodeApi api,
                                                                                              std::string token);
AsyncResult<wire::MediaToken> api_post_conversation_media_token(NodeApi api, std::string token,
                                                                common::Uuid conversation_id);
// True: the conversation's calls are end-to-end encrypted.
AsyncResult<bool> api_get_conversation_voice_encrypted(NodeApi api, std::string token, common::Uuid conversation_id);
AsyncResult<void> api_put_conversation_voice_encrypted(NodeApi api, std::string token, common::Uuid conversation_id,
                                                       bool voice_encrypted);
AsyncResult<void> api_put_server_voice_default(NodeApi api, std::string token, common::Uuid server_id,
                                               bool voice_encrypted);

}  // namespace ravik::net
