#pragma once
// The node's records of stored messages, pending welcomes, claimed key packages, device records,
// history-transfer requests, notification levels and created blobs; and the decoded forms with
// their byte fields as bytes.
//
// Reading keeps byte fields as base64 text; decode_raw (one record) and decode_raw_records
// (collections.h, a whole reply) turn them into bytes with from_b64.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "common/uuid.h"
#include "core/wire/uuid_hash.h"

namespace ravik::wire {

using common::Uuid;

// One message as the node stored it.
struct RawMessage {
  std::int64_t id = 0;
  Uuid sender_user_id;
  std::string ciphertext;                 // base64
  std::optional<std::string> created_at;  // the node's time, as text
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};

// An MLS welcome waiting for this device.
struct RawPendingWelcome {
  std::int64_t id = 0;
  Uuid conversation_id;
  std::string welcome_bytes;       // base64
  std::string ratchet_tree_bytes;  // base64
  friend bool operator==(const RawPendingWelcome&, const RawPendingWelcome&) = default;
};

// One claimed key package of one device.
struct Kp {
  Uuid device_id;
  std::string key_package_bytes;  // base64
  friend bool operator==(const Kp&, const Kp&) = default;
};

// The reply of the key-package claim ("Resp" on the wire).
struct KeyPackagesResp {
  std::vector<Kp> key_packages;
  friend bool operator==(const KeyPackagesResp&, const KeyPackagesResp&) = default;
};

// One device of a user ("Raw" on the wire).
struct RawDevice {
  Uuid id;
  std::string signature_pubkey;  // base64
  std::string cert;              // base64
  friend bool operator==(const RawDevice&, const RawDevice&) = default;
};

// A request of another device of the account for the message history ("Raw" on the wire).
struct RawHistoryRequest {
  Uuid id;
  Uuid device_id;
  std::string device_name;
  std::string hpke_pubkey;  // base64
  std::string signature;    // base64
  friend bool operator==(const RawHistoryRequest&, const RawHistoryRequest&) = default;
};

// The notification level of one conversation ("Row" on the wire).
struct NotificationRow {
  Uuid conversation_id;
  std::string level;
  friend bool operator==(const NotificationRow&, const NotificationRow&) = default;
};

// The id of a newly created blob.
struct Created {
  Uuid id;
  friend bool operator==(const Created&, const Created&) = default;
};

Result<RawMessage> read_raw_message(const nlohmann::json& j);
Result<RawPendingWelcome> read_raw_pending_welcome(const nlohmann::json& j);
Result<Kp> read_kp(const nlohmann::json& j);
Result<KeyPackagesResp> read_key_packages_resp(const nlohmann::json& j);
Result<RawDevice> read_raw_device(const nlohmann::json& j);
Result<RawHistoryRequest> read_raw_history_request(const nlohmann::json& j);
Result<NotificationRow> read_notification_row(const nlohmann::json& j);
Result<Created> read_created(const nlohmann::json& j);

Result<std::vector<RawMessage>> read_raw_messages(const nlohmann::json& j);
Result<std::vector<RawPendingWelcome>> read_raw_pending_welcomes(const nlohmann::json& j);
Result<std::vector<RawDevice>> read_raw_devices(const nlohmann::json& j);
Result<std::vector<RawHistoryRequest>> read_raw_history_requests(const nlohmann::json& j);
Result<std::vector<NotificationRow>> read_notification_rows(const nlohmann::json& j);

// Decoded forms.
struct NodeMessage {
  std::int64_t id = 0;
  Uuid sender_user_id;
  Bytes ciphertext;
  std::optional<std::string> created_at;
  friend bool operator==(const NodeMessage&, const NodeMessage&) = default;
};

struct PendingWelcome {
  std::int64_t id = 0;
  Uuid conversation_id;
  Bytes welcome;
  Bytes ratchet_tree;
  friend bool operator==(const PendingWelcome&, const PendingWelcome&) = default;
};

struct ClaimedKeyPackage {
  Uuid device_id;
  Bytes key_package;
  friend bool operator==(const ClaimedKeyPackage&, const ClaimedKeyPackage&) = default;
};

struct DeviceRecord {
  Uuid id;
  Bytes signature_pubkey;
  Bytes cert;
  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

struct HistoryRequest {
  Uuid id;
  Uuid device_id;
  std::string device_name;
  Bytes hpke_pubkey;
  Bytes signature;
  friend bool operator==(const HistoryRequest&, const HistoryRequest&) = default;
};

// Each byte field through from_b64 in the record's field order; the first failure is the error.
Result<NodeMessage> decode_raw(const RawMessage& raw);
Result<PendingWelcome> decode_raw(const RawPendingWelcome& raw);
Result<ClaimedKeyPackage> decode_raw(const Kp& raw);
Result<DeviceRecord> decode_raw(const RawDevice& raw);
Result<HistoryRequest> decode_raw(const RawHistoryRequest& raw);

// The conversations muted entirely ("none") and those that notify on mentions only
// ("mentions"); any other level is the ordinary one.
struct NotificationSets {
  UuidSet none;
  UuidSet mentions;
};
NotificationSets notification_sets(const std::vector<NotificationRow>& rows);

}  // namespace ravik::wire
