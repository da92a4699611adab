#pragma once
// A server's roles, bans, invite links and pending join requests on the node. Approving a join
// request is adding the member and banning is removing one (endpoints_servers.h). Each operation
// is one attempt with the token its caller read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "common/uuid.h"
#include "core/net/node_api.h"
#include "core/wire/server_records.h"

namespace ravik::net {

AsyncResult<std::vector<wire::ServerRoleInfo>> api_get_server_roles(NodeApi api, std::string token,
                                                                    common::Uuid server_id);
// The new role's id.
AsyncResult<common::Uuid> api_post_server_roles(NodeApi api, std::string token, common::Uuid server_id,
                                                std::string name, std::int32_t permissions, std::int32_t rank);
AsyncResult<void> api_delete_server_role(NodeApi api, std::string token, common::Uuid server_id,
                                         common::Uuid role_id);

AsyncResult<std::vector<wire::ServerBan>> api_get_server_bans(NodeApi api, std::string token,
                                                              common::Uuid server_id);
AsyncResult<void> api_delete_server_ban(NodeApi api, std::string token, common::Uuid server_id,
                                        common::Uuid user_id);

AsyncResult<std::vector<wire::ServerInviteInfo>> api_get_server_invites(NodeApi api, std::string token,
                                                                        common::Uuid server_id);
// The new invite link's id. `expires_at` is passed on as given; none of either limit is sent as
// JSON null.
AsyncResult<common::Uuid> api_post_server_invites(NodeApi api, std::string token, common::Uuid server_id,
                                                  std::optional<std::string> expires_at,
                                                  std::optional<std::int32_t> max_uses);
// Revoking a link and asking to join through one name only the invite.
AsyncResult<void> api_delete_servers_invite(NodeApi api, std::string token, common::Uuid invite_id);
AsyncResult<void> api_post_servers_invite_request(NodeApi api, std::string token, common::Uuid invite_id);

AsyncResult<std::vector<wire::ServerJoinRequest>> api_get_server_join_requests(NodeApi api, std::string token,
                                                                               common::Uuid server_id);
AsyncResult<void> api_delete_server_join_request(NodeApi api, std::string token, common::Uuid server_id,
                                                 std::int64_t request_id);

}  // namespace ravik::net
