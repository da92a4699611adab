#pragma once
// Element-wise steps that the session, the call room, the backend and the screens apply to lists
// of records, so that every caller follows the same rule: decoding byte fields, filtering history
// requests and blocked senders, id sets and maps, avatar initials and short previews. All are pure
// functions of their arguments.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "common/uuid.h"
#include "core/wire/message_records.h"
#include "core/wire/node_records.h"
#include "core/wire/server_records.h"
#include "core/wire/uuid_hash.h"

namespace ravik::wire {

struct FileRef;

// The records in order with every byte field decoded (decode_raw); the first field that fails
// ends the conversion with its error and nothing is returned.
template <class Raw>
auto decode_raw_records(const std::vector<Raw>& raws)
    -> Result<std::vector<typename decltype(decode_raw(std::declval<const Raw&>()))::value_type>> {
  using Decoded = typename decltype(decode_raw(std::declval<const Raw&>()))::value_type;
  std::vector<Decoded> out;
  out.reserve(raws.size());
  for (const auto& raw : raws) out.push_back(TRY(decode_raw(raw)));
  return out;
}

// The requests in order without this device's own (dropped silently) and without those whose
// signature by the account's identity key does not verify (each dropped with a console line).
std::vector<HistoryRequest> keep_verified_history_requests(std::vector<HistoryRequest> requests,
                                                           const Uuid& own_device_id,
                                                           ByteView identity_pubkey,
                                                           std::string_view username);

// Each request with the six-digit code both devices show.
struct CodedHistoryRequest {
  HistoryRequest request;
  std::string code;
};
std::vector<CodedHistoryRequest> add_history_codes(std::vector<HistoryRequest> requests);

// A stored history row: the sender as the text it was stored as.
struct StoredHistoryRow {
  std::int64_t message_id = 0;
  std::string sender;
  std::string text;
};
struct HistoryRow {
  std::int64_t message_id = 0;
  Uuid sender;
  std::string text;
  friend bool operator==(const HistoryRow&, const HistoryRow&) = default;
};
// The rows in order with their senders as UUIDs; a sender that is not UUID text is dropped, and
// so is a blocked sender unless it is the signed-in user.
std::vector<HistoryRow> history_rows_without_blocked(const std::vector<StoredHistoryRow>& rows,
                                                     const UuidSet& blocked, const Uuid& own_user_id);

// (conversation id text, peer user name) rows -> the rows whose id reads as a UUID.
std::vector<std::pair<Uuid, std::string>> conversation_rows_with_ids(
    const std::vector<std::pair<std::string, std::string>>& rows);

// One {"blob_id": UUID text, "copy": FileRef value} object per pair, for a history transfer's
// file list.
std::vector<nlohmann::json> history_file_entries(const std::vector<std::pair<Uuid, FileRef>>& files);

// Some device that is not revoked and is not this one.
bool has_other_active_device(const std::vector<MyDevice>& devices, const Uuid& own_device_id);

// The user names of the members other than the signed-in user, in order.
std::vector<std::string> other_member_names(const std::vector<MemberWithRole>& members, const Uuid& own_user_id);

struct ParticipantEntry {
  Uuid id;
  std::int32_t number = 0;  // the map's number for the participant, 0 when it has none
  float gain = 1.0f;        // the room's playback gain
  bool listed = false;      // the participant is in the given list
  friend bool operator==(const ParticipantEntry&, const ParticipantEntry&) = default;
};
// Per participant in order. `peer_gain` is the room's gain lookup (1.0 when none was set).
std::vector<ParticipantEntry> participant_entries(const std::vector<Uuid>& participants,
                                                  const UuidMap<std::int32_t>& numbers,
                                                  const std::vector<Uuid>& listed,
                                                  const std::function<float(const Uuid&)>& peer_gain);

// An ICE server with only an address: empty user name and credential.
struct IceServerEntry {
  std::string url;
  std::string username;
  std::string credential;
  friend bool operator==(const IceServerEntry&, const IceServerEntry&) = default;
};
std::vector<IceServerEntry> ice_server_entries(const std::vector<std::string>& urls);

// One part of a message text.
struct TextPart {
  std::string text;
  bool spoiler = false;
};
// The parts joined in order, each spoiler part replaced by "▒▒▒".
std::string masked_preview_text(const std::vector<TextPart>& parts);

// The first character of each of the first n words (split at Unicode white space), unchanged.
std::string first_letters(std::string_view text, std::size_t n);
// The first n characters (Unicode scalar values), or the whole text when shorter.
std::string take_chars(std::string_view text, std::size_t n);

// Set builders.
void extend_uuid_set(UuidSet& set, const std::vector<Uuid>& ids);
void extend_u64_set(std::unordered_set<std::uint64_t>& set, const std::vector<std::uint64_t>& values);
// (name, user id) records.
void extend_id_set_from_records(UuidSet& set, const std::vector<std::pair<std::string, Uuid>>& records);
// (id, text) pairs.
void extend_id_set_from_pairs(UuidSet& set, const std::vector<std::pair<Uuid, std::string>>& pairs);
// (64-bit id, text) records.
void extend_u64_set_from_records(std::unordered_set<std::uint64_t>& set,
                                 const std::vector<std::pair<std::uint64_t, std::string>>& records);

// Map builders; a key that is already there gets the new value.
template <class V>
void extend_map_from_records(UuidMap<V>& map, const std::vector<std::pair<Uuid, V>>& records) {
  for (const auto& [id, value] : records) map.insert_or_assign(id, value);
}
// Only the records that have the text.
void insert_present_texts(UuidMap<std::string>& map,
                          const std::vector<std::pair<Uuid, std::optional<std::string>>>& records);
// Only the records that have a second id.
void insert_present_ids(UuidMap<Uuid>& map, const std::vector<std::pair<Uuid, std::optional<Uuid>>>& records);
// Only the records whose number is at least 1.
void insert_positive_numbers(UuidMap<std::int32_t>& map, const std::vector<std::pair<Uuid, std::int32_t>>& records);
// Notification levels by conversation.
void insert_levels(UuidMap<std::string>& map, const std::vector<NotificationRow>& rows);
void insert_by_u64_key(std::unordered_map<std::uint64_t, std::string>& map,
                       const std::vector<std::pair<std::uint64_t, std::string>>& records);

// The value of the first record with `id` whose value is present.
template <class V>
std::optional<V> find_by_id(const std::vector<std::pair<Uuid, std::optional<V>>>& records, const Uuid& id) {
  for (const auto& [rid, value] : records) {
    if (rid == id && value) return value;
  }
  return std::nullopt;
}

// The first record whose id (`id_of(record)`) is in the set.
template <class R, class F>
const R* first_in_id_set(const std::vector<R>& records, const UuidSet& ids, F&& id_of) {
  for (const auto& r : records) {
    if (ids.contains(id_of(r))) return &r;
  }
  return nullptr;
}

// The pairs, in order, whose id is a key of the map.
template <class V>
std::vector<std::pair<Uuid, std::string>> filter_known_ids(const std::vector<std::pair<Uuid, std::string>>& pairs,
                                                           const UuidMap<V>& known) {
  std::vector<std::pair<Uuid, std::string>> out;
  for (const auto& p : pairs) {
    if (known.contains(p.first)) out.push_back(p);
  }
  return out;
}

}  // namespace ravik::wire
