#pragma once
// The node's records about servers (members, roles, bans, channels, categories, emoji, join
// requests, invites) and conversation members, with the permission bits, the rank order and the
// conversation roles that give their numbers a meaning.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/uuid.h"

namespace ravik::wire {

using common::Uuid;

struct ServerSummary {
  Uuid id;
  std::string name;
  std::string role_name;                 // "roleName"
  bool is_owner = false;                 // "isOwner"
  bool voice_encrypted_default = true;   // "voiceEncryptedDefault"
  friend bool operator==(const ServerSummary&, const ServerSummary&) = default;
};

struct ServerMember {
  Uuid user_id;
  std::string username;
  std::optional<std::string> display_name;
  Uuid role_id;             // "roleId"
  std::string role_name;    // "roleName"
  std::int32_t permissions = 0;
  std::int32_t rank = 0;
  bool is_owner = false;    // "isOwner"
  friend bool operator==(const ServerMember&, const ServerMember&) = default;
};

// What one member may do on a server: the value the permission and rank tests use.
struct MemberAuthority {
  bool is_owner = false;    // "isOwner"
  Uuid role_id;             // "roleId"
  std::string role_name;    // "roleName"
  std::int32_t permissions = 0;
  std::int32_t rank = 0;
  friend bool operator==(const MemberAuthority&, const MemberAuthority&) = default;
};

struct ServerRoleInfo {
  Uuid id;
  std::string name;
  std::int32_t permissions = 0;
  std::int32_t rank = 0;
  bool is_default = false;  // "isDefault"
  friend bool operator==(const ServerRoleInfo&, const ServerRoleInfo&) = default;
};

struct ServerBan {
  Uuid user_id;
  std::string username;
  std::string banned_at;                  // RFC 3339 text, kept as sent
  std::optional<std::string> expires_at;  // none: without end
  friend bool operator==(const ServerBan&, const ServerBan&) = default;
};

struct Channel {
  Uuid id;  // also the channel's conversation
  std::optional<std::string> name;
  bool is_private = false;           // "isPrivate"
  std::optional<Uuid> category_id;   // "categoryId"
  std::int32_t slow_mode_secs = 0;   // "slowModeSecs"; 0: off
  friend bool operator==(const Channel&, const Channel&) = default;
};

struct Category {
  Uuid id;
  std::string name;
  friend bool operator==(const Category&, const Category&) = default;
};

// A custom emoji or a sticker.
struct ServerEmoji {
  Uuid id;
  std::string name;
  friend bool operator==(const ServerEmoji&, const ServerEmoji&) = default;
};

struct ServerJoinRequest {
  std::int64_t id = 0;
  Uuid user_id;
  std::string username;
  friend bool operator==(const ServerJoinRequest&, const ServerJoinRequest&) = default;
};

struct ServerInviteInfo {
  Uuid invite_id;
  std::string created_by_username;
  std::string created_at;
  std::optional<std::string> expires_at;  // none: without end
  std::optional<std::int32_t> max_uses;   // none: no limit
  std::int32_t use_count = 0;
  friend bool operator==(const ServerInviteInfo&, const ServerInviteInfo&) = default;
};

// One member of a conversation (direct, group or channel).
struct MemberWithRole {
  Uuid user_id;
  std::string username;
  std::string role;  // see ConversationRole
  std::optional<std::string> display_name;
  friend bool operator==(const MemberWithRole&, const MemberWithRole&) = default;
};

Result<ServerSummary> read_server_summary(const nlohmann::json& j);
Result<ServerMember> read_server_member(const nlohmann::json& j);
Result<MemberAuthority> read_member_authority(const nlohmann::json& j);
Result<ServerRoleInfo> read_server_role_info(const nlohmann::json& j);
Result<ServerBan> read_server_ban(const nlohmann::json& j);
Result<Channel> read_channel(const nlohmann::json& j);
Result<Category> read_category(const nlohmann::json& j);
Result<ServerEmoji> read_server_emoji(const nlohmann::json& j);
Result<ServerJoinRequest> read_server_join_request(const nlohmann::json& j);
Result<ServerInviteInfo> read_server_invite_info(const nlohmann::json& j);
Result<MemberWithRole> read_member_with_role(const nlohmann::json& j);

// Whole list replies (a JSON array of the record; one bad element fails the list).
Result<std::vector<ServerSummary>> read_server_summaries(const nlohmann::json& j);
Result<std::vector<ServerMember>> read_server_members(const nlohmann::json& j);
Result<std::vector<ServerRoleInfo>> read_server_roles(const nlohmann::json& j);
Result<std::vector<ServerBan>> read_server_bans(const nlohmann::json& j);
Result<std::vector<Channel>> read_channels(const nlohmann::json& j);
Result<std::vector<Category>> read_categories(const nlohmann::json& j);
Result<std::vector<ServerEmoji>> read_server_emojis(const nlohmann::json& j);
Result<std::vector<ServerJoinRequest>> read_server_join_requests(const nlohmann::json& j);
Result<std::vector<ServerInviteInfo>> read_server_invites(const nlohmann::json& j);
Result<std::vector<MemberWithRole>> read_members_with_roles(const nlohmann::json& j);

// Server permission bits; of the signed 32-bit field only these six mean anything.
enum class ServerPermission : std::int32_t {
  kInvite = 1,     // invite people, create links, approve requests
  kKick = 2,       // kick and ban lower-ranked members
  kChannels = 4,   // channels, categories, emoji
  kRoles = 8,      // create and assign roles
  kMessages = 16,  // delete others' messages, handle reports
  kEveryone = 32,  // @everyone, @here and @role wake the recipients
};

// The six bits in ascending order: the order of the role editor and of a line of short names.
inline constexpr ServerPermission kServerPermissions[] = {
    ServerPermission::kInvite,   ServerPermission::kKick,     ServerPermission::kChannels,
    ServerPermission::kRoles,    ServerPermission::kMessages, ServerPermission::kEveryone,
};

constexpr bool has_permission(std::int32_t permissions, ServerPermission bit) {
  return (permissions & static_cast<std::int32_t>(bit)) != 0;
}

// The known bits that are set, in ascending order; other bits are ignored.
std::vector<ServerPermission> permissions_set(std::int32_t permissions);

// `permissions` with `bit` set or cleared (the role editor's check boxes).
constexpr std::int32_t with_permission(std::int32_t permissions, ServerPermission bit, bool on) {
  const auto b = static_cast<std::int32_t>(bit);
  return on ? (permissions | b) : (permissions & ~b);
}

// The permission test of an own authority: none is "core-require-own-server-permission-2", an
// owner passes whatever the bits, otherwise the bit must be set ("...-1"). The authority that
// passed is handed back for the rank test.
Result<MemberAuthority> check_server_permission(const std::optional<MemberAuthority>& own,
                                                ServerPermission required);

// Whether `actor` may act on `target`: never on the owner; the owner on anyone else; otherwise
// only on a strictly lower rank. Refusal is "core-remove-server-member-impl-1". No target
// authority (not a member) is not tested.
Result<void> check_rank_over(const MemberAuthority& actor, const std::optional<MemberAuthority>& target);

// Conversation roles and their levels: "owner" 2, "moderator" 1, any other text 0 (the
// comparison is exact, letter case included).
enum class ConversationRole : int { kMember = 0, kModerator = 1, kOwner = 2 };
ConversationRole conversation_role(std::string_view role);
inline int role_level(std::string_view role) { return static_cast<int>(conversation_role(role)); }

// The own conversation role test: none is "core-require-own-role-at-least-2", a level below
// `required` is "core-require-own-role-at-least-1".
Result<void> check_role_at_least(const std::optional<std::string>& own_role, ConversationRole required);

}  // namespace ravik::wire
