/*
 * Turns lists of records into the shapes other code needs: filtered history requests and rows,
 * JSON entries, participant and ICE entries, shortened or masked texts, and merged sets and maps.
 * The functions are independent and keep no state between calls; the list builders preserve input
 * order, and the `extend_` and `insert_` helpers add to a container the caller owns. Records that
 * do not qualify are left out rather than failing the whole call.
 */
#include "core/wire/collections.h"

#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "core/wire/file_ref.h"
#include "crypto/history_transfer.h"

namespace ravik::wire {

// Takes the list by value so that kept requests can be moved out of it. The signature is checked
// against the identity key together with the username, the requesting device's id and its HPKE
// key, so a request passes only if all of them fit.
std::vector<HistoryRequest> keep_verified_history_requests(std::vector<HistoryRequest> requests,
                                                           const Uuid& own_device_id,
                                                           ByteView identity_pubkey,
                                                           std::string_view username) {
  std::vector<HistoryRequest> kept;
  for (auto& r : requests) {
    // This device's own request is dropped silently, before any signature work.
    if (r.device_id == own_device_id) continue;
    if (!crypto::verify_history_request(identity_pubkey, as_bytes(username), r.device_id.bytes, r.hpke_pubkey,
                                        r.signature)) {
      // A bad signature costs only that one request: it is logged by id and the loop goes on.
      std::fputs(fmt::format("[history] запрос {} с неверной подписью — пропущен\n", r.id.to_string()).c_str(),
                 stderr);
      continue;
    }
    kept.push_back(std::move(r));
  }
  return kept;
}

std::vector<CodedHistoryRequest> add_history_codes(std::vector<HistoryRequest> requests) {
  std::vector<CodedHistoryRequest> out;
  out.reserve(requests.size());
  for (auto& r : requests) {
    // The code is computed in its own statement before `r` is moved, since the move may leave the
    // key empty.
    std::string code = crypto::history_code(r.hpke_pubkey);
    out.push_back(CodedHistoryRequest{std::move(r), std::move(code)});
  }
  return out;
}

// Stored rows hold the sender as text; a row whose sender does not parse is dropped, because it
// could not be compared with the blocked ids.
std::vector<HistoryRow> history_rows_without_blocked(const std::vector<StoredHistoryRow>& rows,
                                                     const UuidSet& blocked, const Uuid& own_user_id) {
  std::vector<HistoryRow> out;
  for (const auto& row : rows) {
    auto sender = common::parse_uuid(row.sender);
    if (!sender) continue;
    // The user's own rows stay even if their id is in the blocked set.
    if (*sender != own_user_id && blocked.contains(*sender)) continue;
    out.push_back(HistoryRow{row.message_id, *sender, row.text});
  }
  return out;
}

// Rows with an unparsable id are skipped, so the result can be shorter than the input.
std::vector<std::pair<Uuid, std::string>> conversation_rows_with_ids(
    const std::vector<std::pair<std::string, std::string>>& rows) {
  std::vector<std::pair<Uuid, std::string>> out;
  for (const auto& [id_text, peer] : rows) {
    if (auto id = common::parse_uuid(id_text)) out.emplace_back(*id, peer);
  }
  return out;
}

std::vector<nlohmann::json> history_file_entries(const std::vector<std::pair<Uuid, FileRef>>& files) {
  std::vector<nlohmann::json> out;
  out.reserve(files.size());
  for (const auto& [blob_id, file] : files) {
    nlohmann::json entry = nlohmann::json::object();
    entry["blob_id"] = blob_id.to_string();
    entry["copy"] = file_ref_value(file);
    out.push_back(std::move(entry));
  }
  return out;
}

// Revoked devices do not count, so a list holding only this device and revoked ones gives false,
// as does an empty list.
bool has_other_active_device(const std::vector<MyDevice>& devices, const Uuid& own_device_id) {
  for (const auto& d : devices) {
    if (!d.revoked && d.id != own_device_id) return true;
  }
  return false;
}

std::vector<std::string> other_member_names(const std::vector<MemberWithRole>& members, const Uuid& own_user_id) {
  std::vector<std::string> out;
  for (const auto& m : members) {
    if (m.user_id != own_user_id) out.push_back(m.username);
  }
  return out;
}

std::vector<ParticipantEntry> participant_entries(const std::vector<Uuid>& participants,
                                                  const UuidMap<std::int32_t>& numbers,
                                                  const std::vector<Uuid>& listed,
                                                  const std::function<float(const Uuid&)>& peer_gain) {
  // Built once so that each participant needs a hash lookup instead of a scan of `listed`.
  const UuidSet in_list(listed.begin(), listed.end());
  std::vector<ParticipantEntry> out;
  out.reserve(participants.size());
  for (const auto& id : participants) {
    ParticipantEntry e;
    e.id = id;
    // A participant without an entry keeps the default number of `ParticipantEntry`.
    if (auto it = numbers.find(id); it != numbers.end()) e.number = it->second;
    // An empty `peer_gain` function would throw when called, so without one everybody gets a gain
    // of 1.0.
    e.gain = peer_gain ? peer_gain(id) : 1.0f;
    e.listed = in_list.contains(id);
    out.push_back(e);
  }
  return out;
}

std::vector<IceServerEntry> ice_server_entries(const std::vector<std::string>& urls) {
  std::vector<IceServerEntry> out;
  out.reserve(urls.size());
  for (const auto& url : urls) out.push_back(IceServerEntry{url, "", ""});
  return out;
}

std::string masked_preview_text(const std::vector<TextPart>& parts) {
  std::string out;
  // A spoiler becomes three block characters whatever its length, so the preview does not give
  // away how long the hidden text is. Both branches are views to give the conditional one type
  // without copying.
  for (const auto& p : parts) out += p.spoiler ? std::string_view("\u2592\u2592\u2592") : std::string_view(p.text);
  return out;
}

// Takes the first code point of each of the first `n` words, with any run of white space as one
// separator. For "anna  maria lee" and 2 it appends "a", skips to "maria", appends "m" and stops
// with "am". The case is left as it is.
std::string first_letters(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size() && words < n;) {
    const auto d = common::decode_utf8(text, pos);
    if (common::is_white_space(d.code)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
      out.append(text.substr(pos, d.length));
    }
    pos += d.length;
  }
  return out;
}

// Counts code points, not bytes, so the cut does not split a character: three characters of two
// bytes each move `pos` through 2, 4 and 6, and six bytes are returned. A shorter text comes back
// whole.
std::string take_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; pos < text.size() && taken < n; ++taken) pos += common::decode_utf8(text, pos).length;
  return std::string(text.substr(0, pos));
}

void extend_uuid_set(UuidSet& set, const std::vector<Uuid>& ids) { set.insert(ids.begin(), ids.end()); }

void extend_u64_set(std::unordered_set<std::uint64_t>& set, const std::vector<std::uint64_t>& values) {
  set.insert(values.begin(), values.end());
}

void extend_id_set_from_records(UuidSet& set, const std::vector<std::pair<std::string, Uuid>>& records) {
  for (const auto& r : records) set.insert(r.second);
}

void extend_id_set_from_pairs(UuidSet& set, const std::vector<std::pair<Uuid, std::string>>& pairs) {
  for (const auto& p : pairs) set.insert(p.first);
}

void extend_u64_set_from_records(std::unordered_set<std::uint64_t>& set,
                                 const std::vector<std::pair<std::uint64_t, std::string>>& records) {
  for (const auto& r : records) set.insert(r.first);
}

// A record without text leaves an existing entry untouched instead of erasing it; among records
// with the same id, the last one with a text wins.
void insert_present_texts(UuidMap<std::string>& map,
                          const std::vector<std::pair<Uuid, std::optional<std::string>>>& records) {
  for (const auto& [id, text] : records) {
    if (text) map.insert_or_assign(id, *text);
  }
}

void insert_present_ids(UuidMap<Uuid>& map, const std::vector<std::pair<Uuid, std::optional<Uuid>>>& records) {
  for (const auto& [id, second] : records) {
    if (second) map.insert_or_assign(id, *second);
  }
}

// Numbers below 1 are ignored, so the records (A, 3) and (A, 0) leave A at 3.
void insert_positive_numbers(UuidMap<std::int32_t>& map, const std::vector<std::pair<Uuid, std::int32_t>>& records) {
  for (const auto& [id, number] : records) {
    if (number >= 1) map.insert_or_assign(id, number);
  }
}

void insert_levels(UuidMap<std::string>& map, const std::vector<NotificationRow>& rows) {
  for (const auto& row : rows) map.insert_or_assign(row.conversation_id, row.level);
}

// Overwrites existing keys, so for a repeated key the last record counts.
void insert_by_u64_key(std::unordered_map<std::uint64_t, std::string>& map,
                       const std::vector<std::pair<std::uint64_t, std::string>>& records) {
  for (const auto& [key, text] : records) map.insert_or_assign(key, text);
}

}  // namespace ravik::wire
