/*
 * Turns the node's JSON objects about servers and conversation members into plain structs, then
 * judges from such structs whether an action is allowed. A single-record reader opens the value as
 * an object under a record name and fills the fields in turn; TRY leaves at the first failure, so
 * a half-filled record never gets out. The list readers hand these functions to read_list. Of the
 * checks at the end, check_server_permission yields the authority that check_rank_over can take as
 * its actor, while conversation roles go through check_role_at_least.
 */
#include "core/wire/server_records.h"

#include <nlohmann/json.hpp>

#include "core/wire/json_read.h"
#include "i18n/i18n.h"

namespace ravik::wire {

Result<ServerSummary> read_server_summary(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "ServerSummary"));
  ServerSummary r;
  r.id = TRY(o.uuid("id"));
  r.name = TRY(o.str("name"));
  r.role_name = TRY(o.str("roleName"));
  r.is_owner = TRY(o.boolean("isOwner"));
  // The fallback matches the struct's initialiser, so a reply without this key counts as encrypted
  // by default.
  r.voice_encrypted_default = TRY(o.bool_or("voiceEncryptedDefault", true));
  return r;
}

Result<ServerMember> read_server_member(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "ServerMember"));
  ServerMember r;
  // Keys must be spelled as the node sends them and cannot be derived from the field names: this
  // record mixes "user_id" and "display_name" with "roleId" and "isOwner".
  r.user_id = TRY(o.uuid("user_id"));
  r.username = TRY(o.str("username"));
  r.display_name = TRY(o.opt_str("display_name"));
  r.role_id = TRY(o.uuid("roleId"));
  r.role_name = TRY(o.str("roleName"));
  r.permissions = TRY(o.i32("permissions"));
  r.rank = TRY(o.i32("rank"));
  r.is_owner = TRY(o.boolean("isOwner"));
  return r;
}

// Reads the role keys of read_server_member without the account fields. read_authority_resp also
// uses this function, for its nested "authority" object.
Result<MemberAuthority> read_member_authority(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "MemberAuthority"));
  MemberAuthority r;
  r.is_owner = TRY(o.boolean("isOwner"));
  r.role_id = TRY(o.uuid("roleId"));
  r.role_name = TRY(o.str("roleName"));
  r.permissions = TRY(o.i32("permissions"));
  r.rank = TRY(o.i32("rank"));
  return r;
}

Result<ServerRoleInfo> read_server_role_info(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "ServerRoleInfo"));
  ServerRoleInfo r;
  r.id = TRY(o.uuid("id"));
  r.name = TRY(o.str("name"));
  r.permissions = TRY(o.i32("permissions"));
  r.rank = TRY(o.i32("rank"));
  r.is_default = TRY(o.boolean("isDefault"));
  return r;
}

Result<ServerBan> read_server_ban(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "ServerBan"));
  ServerBan r;
  r.user_id = TRY(o.uuid("user_id"));
  r.username = TRY(o.str("username"));
  r.banned_at = TRY(o.str("banned_at"));
  r.expires_at = TRY(o.opt_str("expires_at"));
  return r;
}

Result<Channel> read_channel(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "Channel"));
  Channel r;
  r.id = TRY(o.uuid("id"));
  // A channel may come without a name, whereas read_category insists on one.
  r.name = TRY(o.opt_str("name"));
  r.is_private = TRY(o.boolean("isPrivate"));
  r.category_id = TRY(o.opt_uuid("categoryId"));
  r.slow_mode_secs = TRY(o.i32_or("slowModeSecs", 0));
  return r;
}

Result<Category> read_category(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "Category"));
  Category r;
  r.id = TRY(o.uuid("id"));
  r.name = TRY(o.str("name"));
  return r;
}

Result<ServerEmoji> read_server_emoji(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "ServerEmoji"));
  ServerEmoji r;
  r.id = TRY(o.uuid("id"));
  r.name = TRY(o.str("name"));
  return r;
}

Result<ServerJoinRequest> read_server_join_request(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "ServerJoinRequest"));
  ServerJoinRequest r;
  // A join request is numbered with a 64-bit integer, not a UUID like the other records' ids.
  r.id = TRY(o.i64("id"));
  r.user_id = TRY(o.uuid("user_id"));
  r.username = TRY(o.str("username"));
  return r;
}

Result<ServerInviteInfo> read_server_invite_info(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "ServerInviteInfo"));
  ServerInviteInfo r;
  r.invite_id = TRY(o.uuid("invite_id"));
  r.created_by_username = TRY(o.str("created_by_username"));
  r.created_at = TRY(o.str("created_at"));
  r.expires_at = TRY(o.opt_str("expires_at"));
  // No limit stays distinct from a limit of 0, so test for a value before comparing with
  // use_count.
  r.max_uses = TRY(o.opt_i32("max_uses"));
  r.use_count = TRY(o.i32("use_count"));
  return r;
}

Result<MemberWithRole> read_member_with_role(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "MemberWithRole"));
  MemberWithRole r;
  r.user_id = TRY(o.uuid("user_id"));
  r.username = TRY(o.str("username"));
  // Kept as raw text, so an unknown role does not fail the record; conversation_role later ranks
  // it as a plain member.
  r.role = TRY(o.str("role"));
  r.display_name = TRY(o.opt_str("display_name"));
  return r;
}

Result<std::vector<ServerSummary>> read_server_summaries(const nlohmann::json& j) {
  return read_list<ServerSummary>(j, read_server_summary);
}
Result<std::vector<ServerMember>> read_server_members(const nlohmann::json& j) {
  return read_list<ServerMember>(j, read_server_member);
}
Result<std::vector<ServerRoleInfo>> read_server_roles(const nlohmann::json& j) {
  return read_list<ServerRoleInfo>(j, read_server_role_info);
}
Result<std::vector<ServerBan>> read_server_bans(const nlohmann::json& j) {
  return read_list<ServerBan>(j, read_server_ban);
}
Result<std::vector<Channel>> read_channels(const nlohmann::json& j) {
  return read_list<Channel>(j, read_channel);
}
Result<std::vector<Category>> read_categories(const nlohmann::json& j) {
  return read_list<Category>(j, read_category);
}
Result<std::vector<ServerEmoji>> read_server_emojis(const nlohmann::json& j) {
  return read_list<ServerEmoji>(j, read_server_emoji);
}
Result<std::vector<ServerJoinRequest>> read_server_join_requests(const nlohmann::json& j) {
  return read_list<ServerJoinRequest>(j, read_server_join_request);
}
Result<std::vector<ServerInviteInfo>> read_server_invites(const nlohmann::json& j) {
  return read_list<ServerInviteInfo>(j, read_server_invite_info);
}
Result<std::vector<MemberWithRole>> read_members_with_roles(const nlohmann::json& j) {
  return read_list<MemberWithRole>(j, read_member_with_role);
}

// Walks kServerPermissions, which fixes the order of the result. For example, 37 (32 + 4 + 1)
// gives kInvite, kChannels, kEveryone, and 64 gives an empty vector.
std::vector<ServerPermission> permissions_set(std::int32_t permissions) {
  std::vector<ServerPermission> out;
  for (auto bit : kServerPermissions) {
    if (has_permission(permissions, bit)) out.push_back(bit);
  }
  return out;
}

Result<MemberAuthority> check_server_permission(const std::optional<MemberAuthority>& own,
                                                ServerPermission required) {
  if (!own) return fail(std::string(i18n::tr("core-require-own-server-permission-2")));
  // Ownership is tested first, so an owner whose permissions are 0 still passes. The result is a
  // copy, independent of `own`.
  if (own->is_owner || has_permission(own->permissions, required)) return *own;
  return fail(std::string(i18n::tr("core-require-own-server-permission-1")));
}

Result<void> check_rank_over(const MemberAuthority& actor, const std::optional<MemberAuthority>& target) {
  if (!target) return {};
  // The target's ownership outweighs everything, so even an owner is refused against an owner.
  // Between others a larger rank number wins and a tie is refused: 5 may act on 4, but not on 5.
  const bool allowed = !target->is_owner && (actor.is_owner || actor.rank > target->rank);
  if (!allowed) return fail(std::string(i18n::tr("core-remove-server-member-impl-1")));
  return {};
}

ConversationRole conversation_role(std::string_view role) {
  if (role == "owner") return ConversationRole::kOwner;
  if (role == "moderator") return ConversationRole::kModerator;
  // Unknown text falls to the lowest level, so a role name this code does not know gives no extra
  // rights.
  return ConversationRole::kMember;
}

Result<void> check_role_at_least(const std::optional<std::string>& own_role, ConversationRole required) {
  if (!own_role) return fail(std::string(i18n::tr("core-require-own-role-at-least-2")));
  // Relies on the enumerators' numeric order: "moderator" (1) is below kOwner (2) and fails. With
  // kMember required, any text passes, but an absent role has already been refused above.
  if (conversation_role(*own_role) < required) {
    return fail(std::string(i18n::tr("core-require-own-role-at-least-1")));
  }
  return {};
}

}  // namespace ravik::wire
