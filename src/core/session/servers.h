#pragma once
// Small node queries about servers, channels and the account, each one request with the
// re-login retry, plus asking to join a server and a moderator's deletion of a channel message.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "common/uuid.h"
#include "core/session/session.h"
#include "core/wire/message_records.h"
#include "core/wire/moderation_records.h"
#include "core/wire/node_records.h"
#include "core/wire/server_records.h"
#include "core/wire/uuid_hash.h"

namespace ravik::session {

// One channel as the code that walks a server's channel conversations needs it.
struct ServerChannelRef {
  std::string name;  // empty for a channel without a name
  common::Uuid id;   // also the id of the channel's conversation and MLS group
  bool is_private = false;
  friend bool operator==(const ServerChannelRef&, const ServerChannelRef&) = default;
};

AsyncResult<std::vector<wire::ServerSummary>> list_servers(SessionPtr session);
// Also brings the session's display-name cache in line with the list.
AsyncResult<std::vector<wire::ServerMember>> list_server_members(SessionPtr session, common::Uuid server_id);
AsyncResult<std::vector<wire::ServerRoleInfo>> list_server_roles(SessionPtr session, common::Uuid server_id);
// Needs the "moderator" role in the conversation.
AsyncResult<std::vector<wire::JoinRequest>> list_join_requests(SessionPtr session, common::Uuid conversation_id);
// Needs the invite permission on the server.
AsyncResult<std::vector<wire::ServerJoinRequest>> list_server_join_requests(SessionPtr session,
                                                                            common::Uuid server_id);
// The server's channels in the node's order.
AsyncResult<std::vector<ServerChannelRef>> server_channels(SessionPtr session, common::Uuid server_id);
// Channel id to slow-mode seconds, for the channels whose slow mode is on.
AsyncResult<wire::UuidMap<std::int32_t>> channel_slow_modes(SessionPtr session, common::Uuid server_id);
AsyncResult<void> request_server_join(SessionPtr session, common::Uuid invite_id);
// Deletes the message on the node, then tells the channel with a moderated deletion note.
AsyncResult<void> delete_channel_message(SessionPtr session, common::Uuid server_id, common::Uuid channel_id,
                                         std::int64_t message_id);
// A server's reports, or the whole node's without a server.
AsyncResult<std::vector<wire::Report>> list_reports(SessionPtr session, std::optional<common::Uuid> server_id);
AsyncResult<std::optional<std::string>> dnd_until(SessionPtr session);
// Conversation id to notification level; a later row for one conversation wins.
AsyncResult<wire::UuidMap<std::string>> notification_levels(SessionPtr session);
AsyncResult<bool> voice_encrypted(SessionPtr session, common::Uuid conversation_id);
AsyncResult<std::vector<wire::MyDevice>> list_devices(SessionPtr session);

}  // namespace ravik::session
