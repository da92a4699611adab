/*
 * Stores a conversation's waiting messages as one JSON array under one key and keeps that array
 * within bounds. Loading turns the array back into a list sorted by id, and trimming by count
 * relies on that order. Trimming changes only the list in memory: the result lasts once it is put
 * into a write batch and that batch is written. Each write replaces the whole array, so the list
 * passed in must be complete.
 */
#include "core/session/ahead_messages.h"

#include <algorithm>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/wire/b64.h"

namespace ravik::session {
namespace {

using nlohmann::json;

std::string ahead_key(common::Uuid conversation_id) { return "ahead_messages:" + conversation_id.to_string(); }

json to_json_entry(const AheadMessage& a) {
  json j = json::object();
  j["ciphertext"] = wire::to_b64(a.message.ciphertext);
  j["created_at"] = a.message.created_at ? json(*a.message.created_at) : json(nullptr);
  j["epoch"] = a.epoch;
  j["id"] = a.message.id;
  j["kept_at"] = a.kept_at;
  j["sender_user_id"] = a.message.sender_user_id.to_string();
  return j;
}

// Every field must be present, even a null created_at: a missing one or a wrong JSON type throws
// inside the try and comes back as a failure of this entry alone.
Result<AheadMessage> from_json_entry(const json& j) {
  if (!j.is_object()) return fail("not an object");
  AheadMessage a;
  try {
    auto sender = common::parse_uuid(j.at("sender_user_id").get<std::string>());
    if (!sender) return fail("sender_user_id is not a UUID");
    a.message.sender_user_id = *sender;
    a.message.id = j.at("id").get<std::int64_t>();
    a.message.ciphertext = TRY(wire::from_b64(j.at("ciphertext").get<std::string>()));
    if (const json& when = j.at("created_at"); !when.is_null()) a.message.created_at = when.get<std::string>();
    a.epoch = j.at("epoch").get<std::uint64_t>();
    a.kept_at = j.at("kept_at").get<std::int64_t>();
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  return a;
}

void log_dropped(const AheadMessage& a, const char* why) {
  std::cerr << "[fetch_new_messages] кадр id=" << a.message.id << " эпохи " << a.epoch
            << " не дождался своего коммита, отброшен: " << why << '\n';
}

}  // namespace

AsyncResult<std::vector<AheadMessage>> load_ahead_messages(SessionPtr session, common::Uuid conversation_id) {
  auto reading = store::kv_get(*session->store, ahead_key(conversation_id));
  CO_TRY(std::optional<Bytes> value, co_await std::move(reading));
  std::vector<AheadMessage> out;
  if (!value || value->empty()) co_return out;
  // With exceptions turned off, broken text yields a discarded value, which the array test below
  // rejects.
  json list = json::parse(value->begin(), value->end(), nullptr, false);
  if (!list.is_array()) {
    std::cerr << "[fetch_new_messages] список ожидающих кадров " << conversation_id.to_string() << " не читается\n";
    co_return out;
  }
  for (const json& j : list) {
    Result<AheadMessage> entry = from_json_entry(j);
    if (!entry) {
      std::cerr << "[fetch_new_messages] ожидающий кадр не читается: " << entry.error().text() << '\n';
      // One bad entry does not cost the others, but it is gone from the store after the next write
      // of this list.
      continue;
    }
    out.push_back(std::move(*entry));
  }
  std::sort(out.begin(), out.end(), [](const AheadMessage& a, const AheadMessage& b) { return a.message.id < b.message.id; });
  co_return out;
}

void put_ahead_messages(store::WriteBatch& batch, common::Uuid conversation_id,
                        const std::vector<AheadMessage>& messages) {
  Bytes value;
  // An empty list is written as zero bytes, not as "[]"; loading treats that the same as an absent
  // key.
  if (!messages.empty()) {
    json list = json::array();
    for (const AheadMessage& a : messages) list.push_back(to_json_entry(a));
    const std::string text = list.dump();
    value.assign(text.begin(), text.end());
  }
  batch.kv_put(ahead_key(conversation_id), std::move(value));
}

bool bound_ahead_messages(std::vector<AheadMessage>& messages, const FetchSettings& settings,
                          std::chrono::system_clock::time_point now) {
  // The bound is inclusive: with now at 1000 s and an age limit of 600 s this is 400, so a message
  // kept at 400 stays and one kept at 399 goes.
  const std::int64_t oldest_kept =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch() - settings.ahead_age).count();
  const std::size_t before = messages.size();
  // Age goes first, so that expired messages do not take up places in the count below.
  std::erase_if(messages, [&](const AheadMessage& a) {
    if (a.kept_at >= oldest_kept) return false;
    log_dropped(a, "слишком долго");
    return true;
  });
  if (messages.size() > settings.ahead_count) {
    // The list is in id order: the earliest are kept, as the next commit opens them first.
    const auto kept = messages.begin() + static_cast<std::ptrdiff_t>(settings.ahead_count);
    // With a limit of 2 and ids 5, 7 and 9, only 9 is dropped.
    for (auto it = kept; it != messages.end(); ++it) log_dropped(*it, "слишком много");
    messages.erase(kept, messages.end());
  }
  return messages.size() != before;
}

}  // namespace ravik::session
