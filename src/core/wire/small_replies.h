#pragma once
// The one-off replies of single node operations (each named "Resp" on the wire), the SFU's
// answer to a call join, and two JSON objects used as maps: the display names of a list of
// users and the stored playback volumes of call participants.
//
// Byte fields stay base64 text here; callers turn them into bytes with from_b64 after reading.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "common/uuid.h"
#include "core/wire/server_records.h"
#include "core/wire/uuid_hash.h"

namespace ravik::wire {

using common::Uuid;

// Avatar, custom emoji or sticker image.
struct ImageResp {
  std::string image_b64;  // base64
  friend bool operator==(const ImageResp&, const ImageResp&) = default;
};

// The SFU's SDP answer to a call join.
struct Answer {
  std::string sdp;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// A conversation role; none: not a member.
struct RoleResp {
  std::optional<std::string> role;
  friend bool operator==(const RoleResp&, const RoleResp&) = default;
};

// The node's id of a posted message.
struct PostedResp {
  std::int64_t id = 0;
  friend bool operator==(const PostedResp&, const PostedResp&) = default;
};

// Typing or present accounts.
struct UserIdsResp {
  std::vector<Uuid> user_ids;
  friend bool operator==(const UserIdsResp&, const UserIdsResp&) = default;
};

// A new conversation or server invite.
struct InviteResp {
  Uuid invite_id;
  friend bool operator==(const InviteResp&, const InviteResp&) = default;
};

// The node's evaluated OPRF element.
struct OprfResp {
  std::string evaluated;  // base64
  friend bool operator==(const OprfResp&, const OprfResp&) = default;
};

struct GroupInfoResp {
  std::int64_t epoch = 0;
  std::string group_info;  // base64
  friend bool operator==(const GroupInfoResp&, const GroupInfoResp&) = default;
};

// A member's authority on a server; none: not a member.
struct AuthorityResp {
  std::optional<MemberAuthority> authority;
  friend bool operator==(const AuthorityResp&, const AuthorityResp&) = default;
};

struct IdentityPubkeyResp {
  std::string identity_pubkey;  // base64
  friend bool operator==(const IdentityPubkeyResp&, const IdentityPubkeyResp&) = default;
};

struct ExistsResp {
  bool exists = false;
  friend bool operator==(const ExistsResp&, const ExistsResp&) = default;
};

struct VoiceEncryptedResp {
  bool voice_encrypted = false;  // "voiceEncrypted"
  friend bool operator==(const VoiceEncryptedResp&, const VoiceEncryptedResp&) = default;
};

// A display name; none: the account has none (or it was cleared).
struct DisplayNameResp {
  std::optional<std::string> display_name;
  friend bool operator==(const DisplayNameResp&, const DisplayNameResp&) = default;
};

// A login challenge whose nonce the identity key signs.
struct ChallengeResp {
  Uuid challenge_id;
  std::string nonce;  // base64
  friend bool operator==(const ChallengeResp&, const ChallengeResp&) = default;
};

// A new server role.
struct RoleIdResp {
  Uuid role_id;  // "roleId"
  friend bool operator==(const RoleIdResp&, const RoleIdResp&) = default;
};

// The pinned message; none: nothing is pinned.
struct PinnedResp {
  std::optional<std::int64_t> message_id;
  friend bool operator==(const PinnedResp&, const PinnedResp&) = default;
};

// A bearer token (after a key change).
struct TokenResp {
  std::string token;
  friend bool operator==(const TokenResp&, const TokenResp&) = default;
};

// A new history-transfer request.
struct HistoryTransferResp {
  Uuid id;
  friend bool operator==(const HistoryTransferResp&, const HistoryTransferResp&) = default;
};

// Conversations whose calls are not encrypted end to end.
struct VoiceUnencryptedResp {
  std::vector<Uuid> conversation_ids;
  friend bool operator==(const VoiceUnencryptedResp&, const VoiceUnencryptedResp&) = default;
};

struct LoginResp {
  std::string token;
  Uuid user_id;
  friend bool operator==(const LoginResp&, const LoginResp&) = default;
};

Result<ImageResp> read_image_resp(const nlohmann::json& j);
Result<Answer> read_answer(const nlohmann::json& j);
Result<RoleResp> read_role_resp(const nlohmann::json& j);
Result<PostedResp> read_posted_resp(const nlohmann::json& j);
Result<UserIdsResp> read_user_ids_resp(const nlohmann::json& j);
Result<InviteResp> read_invite_resp(const nlohmann::json& j);
Result<OprfResp> read_oprf_resp(const nlohmann::json& j);
Result<GroupInfoResp> read_group_info_resp(const nlohmann::json& j);
Result<AuthorityResp> read_authority_resp(const nlohmann::json& j);
Result<IdentityPubkeyResp> read_identity_pubkey_resp(const nlohmann::json& j);
Result<ExistsResp> read_exists_resp(const nlohmann::json& j);
Result<VoiceEncryptedResp> read_voice_encrypted_resp(const nlohmann::json& j);
Result<DisplayNameResp> read_display_name_resp(const nlohmann::json& j);
Result<ChallengeResp> read_challenge_resp(const nlohmann::json& j);
Result<RoleIdResp> read_role_id_resp(const nlohmann::json& j);
Result<PinnedResp> read_pinned_resp(const nlohmann::json& j);
Result<TokenResp> read_token_resp(const nlohmann::json& j);
Result<HistoryTransferResp> read_history_transfer_resp(const nlohmann::json& j);
Result<VoiceUnencryptedResp> read_voice_unencrypted_resp(const nlohmann::json& j);
Result<LoginResp> read_login_resp(const nlohmann::json& j);

using DisplayNames = std::unordered_map<std::string, std::string>;
using PeerVolumes = std::unordered_map<Uuid, float, UuidHash>;

// User name -> display name. Every value must be a string; of a key given twice the later
// value counts. A fault fails the whole reply with read_body's error.
Result<DisplayNames> read_display_names(std::string_view body);

// Account id -> playback volume, from the stored "peer_volumes" value. Never fails: nothing
// stored, or anything that is not an object of UUID text keys and 32-bit numbers, gives no
// volumes at all.
PeerVolumes read_peer_volumes(std::optional<std::string_view> stored);

}  // namespace ravik::wire
