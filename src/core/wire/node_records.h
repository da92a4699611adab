#pragma once
// The node's description, the block list, the ICE servers of calls, the account's devices,
// conversation join requests, the mass-mention check and the admission to a call room.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "common/uuid.h"

namespace ravik::wire {

using common::Uuid;

// GET /info.
struct NodeInfo {
  std::string server_name;  // the node part of every user address on this node
  std::string name;         // display name
  std::string version;      // the client version offered for download
  std::string min_client_version;
  std::string install_url;
  std::string registration = "open";  // "open", "invite" or "closed"; others count as open
  std::optional<std::string> privacy_url;
  std::optional<std::string> rules_url;
  std::optional<std::string> contact;
  bool voice_encrypted_default = true;
  friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

struct BlockedUser {
  Uuid user_id;
  std::string username;
  friend bool operator==(const BlockedUser&, const BlockedUser&) = default;
};

struct TurnConfig {
  std::vector<std::string> stun_urls;
  std::string turn_url;
  std::string username;
  std::string credential;
  friend bool operator==(const TurnConfig&, const TurnConfig&) = default;
};

// One of the account's own devices.
struct MyDevice {
  Uuid id;
  std::string name;
  std::string created_at;    // as text from the node
  std::string last_seen_at;  // RFC 3339, UTC
  bool revoked = false;
  bool stale = false;  // waits for sign-in with the account's new password
  friend bool operator==(const MyDevice&, const MyDevice&) = default;
};

// A pending request to join a conversation.
struct JoinRequest {
  std::int64_t id = 0;
  Uuid user_id;
  std::string username;
  friend bool operator==(const JoinRequest&, const JoinRequest&) = default;
};

struct MassMentionCheck {
  bool allowed = false;
  std::optional<std::string> my_role;
  friend bool operator==(const MassMentionCheck&, const MassMentionCheck&) = default;
};

// Admission to a conversation's call room on the node's SFU.
struct MediaToken {
  std::string token;
  std::string join_path;  // relative to the node's web address
  friend bool operator==(const MediaToken&, const MediaToken&) = default;
};

Result<NodeInfo> read_node_info(const nlohmann::json& j);
Result<BlockedUser> read_blocked_user(const nlohmann::json& j);
Result<TurnConfig> read_turn_config(const nlohmann::json& j);
Result<MyDevice> read_my_device(const nlohmann::json& j);
Result<JoinRequest> read_join_request(const nlohmann::json& j);
Result<MassMentionCheck> read_mass_mention_check(const nlohmann::json& j);
Result<MediaToken> read_media_token(const nlohmann::json& j);

Result<std::vector<BlockedUser>> read_blocked_users(const nlohmann::json& j);
Result<std::vector<MyDevice>> read_my_devices(const nlohmann::json& j);
Result<std::vector<JoinRequest>> read_join_requests(const nlohmann::json& j);

}  // namespace ravik::wire
