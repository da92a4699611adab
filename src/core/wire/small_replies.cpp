/*
 * Reads the node's short replies, plus two JSON objects used as maps, into typed values. Most
 * readers take parsed JSON, open it as an object and pull out one or two fields, with TRY handing
 * the first error to the caller. The two map readers at the end start from text instead and parse
 * it through read_body. They differ on failure: read_display_names reports the error, while
 * read_peer_volumes swallows it and gives an empty map.
 */
#include "core/wire/small_replies.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/wire/json_read.h"

namespace ravik::wire {

namespace {
// The record name that the readers here share when opening their object; read_answer passes its
// own.
constexpr std::string_view kResp = "Resp";
}  // namespace

Result<ImageResp> read_image_resp(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, kResp));
  // TRY is used as an expression inside the braces, so a failed read leaves the function before
  // the struct is built.
  return ImageResp{TRY(o.str("image_b64"))};
}

Result<Answer> read_answer(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "Answer"));
  return Answer{TRY(o.str("sdp"))};
}

Result<RoleResp> read_role_resp(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, kResp));
  // No role is a successful reply holding none, which check_role_at_least then refuses with its
  // own message.
  return RoleResp{TRY(o.opt_str("role"))};
}

Result<PostedResp> read_posted_resp(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, kResp));
  return PostedResp{TRY(o.i64("id"))};
}

Result<UserIdsResp> read_user_ids_resp(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, kResp));
  return UserIdsResp{TRY(o.list<Uuid>("user_ids", read_uuid))};
}

Result<InviteResp> read_invite_resp(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, kResp));
  return InviteResp{TRY(o.uuid("invite_id"))};
}

Result<OprfResp> read_oprf_resp(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, kResp));
  return OprfResp{TRY(o.str("evaluated"))};
}

Result<GroupInfoResp> read_group_info_resp(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, kResp));
  GroupInfoResp r;
  r.epoch = TRY(o.i64("epoch"));
  r.group_info = TRY(o.str("group_info"));
  return r;
}

Result<AuthorityResp> read_authority_resp(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, kResp));
  // An authority that is present must satisfy read_member_authority, required keys included; one
  // faulty field fails the reply rather than passing for "not a member".
  return AuthorityResp{TRY(o.get_opt<MemberAuthority>("authority", read_member_authority))};
}

Result<IdentityPubkeyResp> read_identity_pubkey_resp(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, kResp));
  return IdentityPubkeyResp{TRY(o.str("identity_pubkey"))};
}

Result<ExistsResp> read_exists_resp(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, kResp));
  return ExistsResp{TRY(o.boolean("exists"))};
}

Result<VoiceEncryptedResp> read_voice_encrypted_resp(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, kResp));
  return VoiceEncryptedResp{TRY(o.boolean("voiceEncrypted"))};
}

Result<DisplayNameResp> read_display_name_resp(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, kResp));
  return DisplayNameResp{TRY(o.opt_str("display_name"))};
}

Result<ChallengeResp> read_challenge_resp(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, kResp));
  ChallengeResp r;
  r.challenge_id = TRY(o.uuid("challenge_id"));
  r.nonce = TRY(o.str("nonce"));
  return r;
}

Result<RoleIdResp> read_role_id_resp(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, kResp));
  return RoleIdResp{TRY(o.uuid("roleId"))};
}

Result<PinnedResp> read_pinned_resp(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, kResp));
  // None is kept apart from every number, so no message id has to be reserved to mean "nothing
  // pinned".
  return PinnedResp{TRY(o.opt_i64("message_id"))};
}

Result<TokenResp> read_token_resp(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, kResp));
  return TokenResp{TRY(o.str("token"))};
}

Result<HistoryTransferResp> read_history_transfer_resp(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, kResp));
  return HistoryTransferResp{TRY(o.uuid("id"))};
}

Result<VoiceUnencryptedResp> read_voice_unencrypted_resp(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, kResp));
  return VoiceUnencryptedResp{TRY(o.list<Uuid>("conversation_ids", read_uuid))};
}

Result<LoginResp> read_login_resp(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, kResp));
  LoginResp r;
  r.token = TRY(o.str("token"));
  r.user_id = TRY(o.uuid("user_id"));
  return r;
}

Result<DisplayNames> read_display_names(std::string_view body) {
  // The return type is spelled out because the lambda returns both a plain map and, through TRY,
  // an error; deduction could not reconcile the two.
  return read_body<DisplayNames>(body, [](const nlohmann::json& j) -> Result<DisplayNames> {
    DisplayNames out;
    TRY(for_each_member(j, "a map", [&](const std::string& name, const nlohmann::json& v) -> Result<void> {
      out[name] = TRY(read_string(v));
      return {};
    }));
    return out;
  });
}

PeerVolumes read_peer_volumes(std::optional<std::string_view> stored) {
  if (!stored) return {};
  auto read = [](const nlohmann::json& j) -> Result<PeerVolumes> {
    PeerVolumes out;
    TRY(for_each_member(j, "a map", [&](const std::string& key, const nlohmann::json& v) -> Result<void> {
      // JSON keys are text, so each is parsed into the Uuid that the map is keyed by. One bad key
      // fails the whole read, not just its entry.
      auto id = common::parse_uuid(key);
      if (!id) return fail("not an account id");
      // Held as a double so that the range test sees the value before it is narrowed. 1e39 fits a
      // double but exceeds the largest float, about 3.4e38, and is refused. The test is written
      // negated so that NaN, which fails every comparison, is refused too.
      const double volume = TRY(read_number(v));
      // Beyond the range of a 32-bit float the value is no volume at all.
      if (!(std::fabs(volume) <= std::numeric_limits<float>::max())) return fail("volume out of range");
      out[*id] = static_cast<float>(volume);
      return {};
    }));
    return out;
  };
  auto volumes = read_body<PeerVolumes>(*stored, read);
  // Entries read before the fault are dropped as well, since they lived in the lambda's own map.
  if (!volumes) return {};
  return std::move(*volumes);
}

}  // namespace ravik::wire
