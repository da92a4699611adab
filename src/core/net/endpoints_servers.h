#pragma once
// Servers and their membership on the node: list, create, delete, leave, hand over, members
// (list, add, remove or ban), a member's role and the own authority. Each operation is one
// attempt with the token its caller read; permission and rank checks belong to the callers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "common/uuid.h"
#include "core/net/node_api.h"
#include "core/wire/server_records.h"

namespace ravik::net {

// What removing a member does besides removing: nothing, a ban without end, or a timed ban.
struct BanChoice {
  enum class Kind { kNone, kPermanent, kTimed };
  Kind kind = Kind::kNone;
  std::int64_t seconds = 0;  // of a timed ban

  static BanChoice none() { return {}; }
  static BanChoice permanent() { return {Kind::kPermanent, 0}; }
  static BanChoice timed(std::int64_t seconds) { return {Kind::kTimed, seconds}; }
  friend bool operator==(const BanChoice&, const BanChoice&) = default;
};

// "/servers/{server}/members/{user}", with "?ban=true" for a ban and "&ban_duration_secs=<n>"
// after it for a timed one.
std::string server_member_path(const common::Uuid& server, const common::Uuid& user, BanChoice ban);

AsyncResult<std::vector<wire::ServerSummary>> api_get_servers(NodeApi api, std::string token);
// Creates the server and its first channel at once, under the ids the caller chose.
AsyncResult<void> api_post_servers(NodeApi api, std::string token, common::Uuid server_id, std::string name,
                                   common::Uuid channel_id, std::optional<std::string> first_channel_name);
AsyncResult<void> api_delete_server(NodeApi api, std::string token, common::Uuid server_id);
AsyncResult<void> api_post_server_leave(NodeApi api, std::string token, common::Uuid server_id);
AsyncResult<void> api_put_server_owner(NodeApi api, std::string token, common::Uuid server_id,
                                       common::Uuid user_id);
AsyncResult<std::vector<wire::ServerMember>> api_get_server_members(NodeApi api, std::string token,
                                                                    common::Uuid server_id);
AsyncResult<void> api_post_server_members(NodeApi api, std::string token, common::Uuid server_id,
                                          std::string username);
AsyncResult<void> api_delete_server_member(NodeApi api, std::string token, common::Uuid server_id,
                                           common::Uuid user_id, BanChoice ban);
// A member's authority; none when the node answers "authority": null.
AsyncResult<std::optional<wire::MemberAuthority>> api_get_server_member_role(NodeApi api, std::string token,
                                                                             common::Uuid server_id,
                                                                             common::Uuid user_id);
AsyncResult<void> api_patch_server_member_role(NodeApi api, std::string token, common::Uuid server_id,
                                               common::Uuid user_id, common::Uuid role_id);
// The signed-in user's own authority; none: not a member.
AsyncResult<std::optional<wire::MemberAuthority>> api_get_server_my_role(NodeApi api, std::string token,
                                                                         common::Uuid server_id);

}  // namespace ravik::net
