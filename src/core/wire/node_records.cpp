/*
 * Reads the node's description and several account and call records from JSON, checking each
 * member's type as it is taken. Members read through str_or or bool_or have a fallback, the opt_
 * ones may be none, and failure on any member makes the whole read fail. The list readers apply
 * the matching single reader through read_list.
 */
#include "core/wire/node_records.h"

#include <nlohmann/json.hpp>

#include "core/wire/json_read.h"

namespace ravik::wire {

Result<NodeInfo> read_node_info(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "NodeInfo"));
  NodeInfo r;
  r.server_name = TRY(o.str("server_name"));
  r.name = TRY(o.str("name"));
  r.version = TRY(o.str("version"));
  r.min_client_version = TRY(o.str("min_client_version"));
  r.install_url = TRY(o.str("install_url"));
  // The fallback fills in only for a missing value; other text is kept as sent, even when it is
  // not one of the known modes.
  r.registration = TRY(o.str_or("registration", "open"));
  r.privacy_url = TRY(o.opt_str("privacy_url"));
  r.rules_url = TRY(o.opt_str("rules_url"));
  r.contact = TRY(o.opt_str("contact"));
  // The fallback repeats the initialiser in NodeInfo. The two are written separately, so a change
  // of the default has to be made in both places.
  r.voice_encrypted_default = TRY(o.bool_or("voice_encrypted_default", true));
  return r;
}

Result<BlockedUser> read_blocked_user(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "BlockedUser"));
  BlockedUser r;
  r.user_id = TRY(o.uuid("user_id"));
  r.username = TRY(o.str("username"));
  return r;
}

Result<TurnConfig> read_turn_config(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "TurnConfig"));
  TurnConfig r;
  // read_string is applied to each element, so the list holds plain strings with no further
  // parsing of the URLs.
  r.stun_urls = TRY(o.list<std::string>("stun_urls", read_string));
  r.turn_url = TRY(o.str("turn_url"));
  r.username = TRY(o.str("username"));
  r.credential = TRY(o.str("credential"));
  return r;
}

Result<MyDevice> read_my_device(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "MyDevice"));
  MyDevice r;
  r.id = TRY(o.uuid("id"));
  r.name = TRY(o.str("name"));
  r.created_at = TRY(o.str("created_at"));
  r.last_seen_at = TRY(o.str("last_seen_at"));
  r.revoked = TRY(o.boolean("revoked"));
  // Falls back to false, while revoked just above has no fallback and must be supplied.
  r.stale = TRY(o.bool_or("stale", false));
  return r;
}

Result<JoinRequest> read_join_request(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "JoinRequest"));
  JoinRequest r;
  r.id = TRY(o.i64("id"));
  r.user_id = TRY(o.uuid("user_id"));
  r.username = TRY(o.str("username"));
  return r;
}

Result<MassMentionCheck> read_mass_mention_check(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "MassMentionCheck"));
  MassMentionCheck r;
  // Required, so a reply without it is an error rather than a silent refusal; the role may be
  // none.
  r.allowed = TRY(o.boolean("allowed"));
  r.my_role = TRY(o.opt_str("my_role"));
  return r;
}

Result<MediaToken> read_media_token(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "MediaToken"));
  MediaToken r;
  r.token = TRY(o.str("token"));
  r.join_path = TRY(o.str("join_path"));
  return r;
}

Result<std::vector<BlockedUser>> read_blocked_users(const nlohmann::json& j) {
  return read_list<BlockedUser>(j, read_blocked_user);
}
Result<std::vector<MyDevice>> read_my_devices(const nlohmann::json& j) {
  return read_list<MyDevice>(j, read_my_device);
}
Result<std::vector<JoinRequest>> read_join_requests(const nlohmann::json& j) {
  return read_list<JoinRequest>(j, read_join_request);
}

}  // namespace ravik::wire
