/*
 * Turns the node's JSON replies about messages, welcomes, devices and history requests into typed
 * records, in two steps. A reader opens the object, takes out each member by name and type, and
 * leaves byte fields as base64 text; a decode_raw overload then copies the plain fields and runs
 * the base64 ones through from_b64. A failed TRY ends either step with its error, so the caller
 * gets a complete record or none. Notification rows hold no base64 and are sorted into sets
 * instead.
 */
#include "core/wire/message_records.h"

#include <nlohmann/json.hpp>

#include "core/wire/b64.h"
#include "core/wire/json_read.h"

namespace ravik::wire {

Result<RawMessage> read_raw_message(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "RawMessage"));
  RawMessage r;
  r.id = TRY(o.i64("id"));
  r.sender_user_id = TRY(o.uuid("sender_user_id"));
  r.ciphertext = TRY(o.str("ciphertext"));
  // Read as optional, unlike the other three members, so a record can come back without a time.
  r.created_at = TRY(o.opt_str("created_at"));
  return r;
}

Result<RawPendingWelcome> read_raw_pending_welcome(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "RawPendingWelcome"));
  RawPendingWelcome r;
  r.id = TRY(o.i64("id"));
  r.conversation_id = TRY(o.uuid("conversation_id"));
  r.welcome_bytes = TRY(o.str("welcome_bytes"));
  r.ratchet_tree_bytes = TRY(o.str("ratchet_tree_bytes"));
  return r;
}

Result<Kp> read_kp(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "Kp"));
  Kp r;
  r.device_id = TRY(o.uuid("device_id"));
  r.key_package_bytes = TRY(o.str("key_package_bytes"));
  return r;
}

Result<KeyPackagesResp> read_key_packages_resp(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "Resp"));
  // Each element goes through read_kp and its key package is still base64 here; decode_raw(const
  // Kp&) makes the bytes.
  return KeyPackagesResp{TRY(o.list<Kp>("key_packages", read_kp))};
}

Result<RawDevice> read_raw_device(const nlohmann::json& j) {
  // The same label is used for history requests, so "Raw" alone does not tell which of the two
  // records was being read.
  auto o = TRY(Object::open(j, "Raw"));
  RawDevice r;
  r.id = TRY(o.uuid("id"));
  r.signature_pubkey = TRY(o.str("signature_pubkey"));
  r.cert = TRY(o.str("cert"));
  return r;
}

Result<RawHistoryRequest> read_raw_history_request(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "Raw"));
  RawHistoryRequest r;
  r.id = TRY(o.uuid("id"));
  r.device_id = TRY(o.uuid("device_id"));
  r.device_name = TRY(o.str("device_name"));
  r.hpke_pubkey = TRY(o.str("hpke_pubkey"));
  r.signature = TRY(o.str("signature"));
  return r;
}

Result<NotificationRow> read_notification_row(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "Row"));
  NotificationRow r;
  r.conversation_id = TRY(o.uuid("conversation_id"));
  // Kept as text without a check: an unfamiliar level does not fail the read, and
  // notification_sets decides what it means.
  r.level = TRY(o.str("level"));
  return r;
}

Result<Created> read_created(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "Created"));
  return Created{TRY(o.uuid("id"))};
}

Result<std::vector<RawMessage>> read_raw_messages(const nlohmann::json& j) {
  return read_list<RawMessage>(j, read_raw_message);
}
Result<std::vector<RawPendingWelcome>> read_raw_pending_welcomes(const nlohmann::json& j) {
  return read_list<RawPendingWelcome>(j, read_raw_pending_welcome);
}
Result<std::vector<RawDevice>> read_raw_devices(const nlohmann::json& j) {
  return read_list<RawDevice>(j, read_raw_device);
}
Result<std::vector<RawHistoryRequest>> read_raw_history_requests(const nlohmann::json& j) {
  return read_list<RawHistoryRequest>(j, read_raw_history_request);
}
Result<std::vector<NotificationRow>> read_notification_rows(const nlohmann::json& j) {
  return read_list<NotificationRow>(j, read_notification_row);
}

Result<NodeMessage> decode_raw(const RawMessage& raw) {
  // Filled by position, so the order here must follow NodeMessage's field order. Only the
  // ciphertext can fail; a missing created_at is passed on as none.
  return NodeMessage{raw.id, raw.sender_user_id, TRY(from_b64(raw.ciphertext)), raw.created_at};
}

Result<PendingWelcome> decode_raw(const RawPendingWelcome& raw) {
  PendingWelcome w;
  w.id = raw.id;
  w.conversation_id = raw.conversation_id;
  // The welcome is decoded before the tree, so when both are malformed the error returned is the
  // welcome's.
  w.welcome = TRY(from_b64(raw.welcome_bytes));
  w.ratchet_tree = TRY(from_b64(raw.ratchet_tree_bytes));
  return w;
}

Result<ClaimedKeyPackage> decode_raw(const Kp& raw) {
  return ClaimedKeyPackage{raw.device_id, TRY(from_b64(raw.key_package_bytes))};
}

Result<DeviceRecord> decode_raw(const RawDevice& raw) {
  DeviceRecord d;
  d.id = raw.id;
  d.signature_pubkey = TRY(from_b64(raw.signature_pubkey));
  d.cert = TRY(from_b64(raw.cert));
  return d;
}

Result<HistoryRequest> decode_raw(const RawHistoryRequest& raw) {
  HistoryRequest h;
  h.id = raw.id;
  h.device_id = raw.device_id;
  h.device_name = raw.device_name;
  h.hpke_pubkey = TRY(from_b64(raw.hpke_pubkey));
  h.signature = TRY(from_b64(raw.signature));
  return h;
}

// Rows (A, "none"), (B, "mentions") and (C, "all") give none = {A} and mentions = {B}, with C in
// neither set. The comparison is exact, so "None" also lands in neither. Rows are taken
// independently: a conversation listed once with each level ends up in both sets.
NotificationSets notification_sets(const std::vector<NotificationRow>& rows) {
  NotificationSets out;
  for (const auto& row : rows) {
    if (row.level == "none") {
      out.none.insert(row.conversation_id);
    } else if (row.level == "mentions") {
      out.mentions.insert(row.conversation_id);
    }
  }
  return out;
}

}  // namespace ravik::wire
