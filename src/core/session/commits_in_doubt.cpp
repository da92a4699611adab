/*
 * Keeps each conversation's own commits whose outcome on the node is unknown as one JSON list in
 * the key-value table, and settles them during a fetch. The list is loaded, adopt_commit_in_doubt
 * compares it with incoming messages and marks a match in memory, and settle_commits_in_doubt then
 * takes the same list and sorts it by that mark and by epoch. What remains open is stored again,
 * while adopted additions go on to their Welcomes and member registrations. The live MLS storage
 * in the session is shared by all of this, so adoption has to come before the group is saved, and
 * settling after it.
 */
#include "core/session/commits_in_doubt.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "core/session/commit.h"
#include "core/session/unfinished_adds.h"
#include "core/store/store.h"
#include "core/wire/b64.h"
#include "core/wire/json_read.h"
#include "crypto/mls_storage.h"

namespace ravik::session {
namespace {

using nlohmann::json;

// The inverse of the two-element arrays that encode_commits_in_doubt writes, key first. One string
// or three is an error, not a partial entry.
Result<std::pair<Bytes, Bytes>> read_entry(const json& value) {
  auto pair = TRY(wire::read_list<Bytes>(value, wire::read_b64_string));
  if (pair.size() != 2) return fail("a storage entry is a key and a value");
  return std::pair<Bytes, Bytes>(std::move(pair[0]), std::move(pair[1]));
}

// `adopted` is not part of the record, so a decoded commit starts out as not adopted.
Result<CommitInDoubt> read_commit(const json& value) {
  auto o = TRY(wire::Object::open(value, "CommitInDoubt"));
  CommitInDoubt c;
  c.epoch = TRY(o.get<std::uint64_t>("epoch", wire::read_u64));
  c.commit = TRY(o.get<Bytes>("commit", wire::read_b64_string));
  c.merged = TRY(o.list<std::pair<Bytes, Bytes>>("merged", read_entry));
  c.welcome = TRY(o.get<Bytes>("welcome", wire::read_b64_string));
  c.ratchet_tree = TRY(o.get<Bytes>("ratchet_tree", wire::read_b64_string));
  c.recipients = TRY(o.list<WelcomeRecipient>("recipients", read_welcome_recipient));
  // Records of older builds have neither.
  auto keys = TRY(o.get_opt<std::vector<Bytes>>(
      "signature_keys", [](const json& v) { return wire::read_list<Bytes>(v, wire::read_b64_string); }));
  // When the field is absent the list stays empty. With two recipients the sizes are then 2 and 0,
  // and that mismatch is what finish_adopted_add uses to choose its path without leaves.
  if (keys) c.signature_keys = std::move(*keys);
  c.server_id = TRY(o.opt_uuid("server_id"));
  return c;
}

Result<std::vector<CommitInDoubt>> read_commits(const json& value) {
  return wire::read_list<CommitInDoubt>(value, read_commit);
}

// The add of an adopted commit, finished as its call would have: per user, kept as an
// unfinished add, the Welcome sent to each device and the member registered with the node.
asio::awaitable<void> finish_adopted_add(SessionPtr session, common::Uuid conversation_id, CommitInDoubt c) {
  // This branch moves the Welcome and the tree out of `c`. The loop below reads them only when the
  // two sizes match, so it does not meet the emptied values.
  if (c.signature_keys.size() != c.recipients.size()) {
    // A record of an older build names no leaves: the Welcome goes to every device, then each
    // user is registered.
    auto welcoming = send_welcome(session, conversation_id, c.recipients, std::move(c.welcome),
                                  std::move(c.ratchet_tree));
    Result<void> welcomed = co_await std::move(welcoming);
    // Without a delivered Welcome nobody is registered: the call ends before the loop over the
    // users.
    if (!welcomed.has_value()) {
      std::cerr << "[welcome] Welcome своего коммита эпохи " << c.epoch << " не отправлен: "
                << common::escape_for_log(welcomed.error().text()) << '\n';
      co_return;
    }
  }
  // One entry per user, in order of first appearance: devices of alice, bob and alice again give
  // alice, bob.
  std::vector<std::string> users;
  for (const WelcomeRecipient& r : c.recipients) {
    if (std::ranges::find(users, r.username) == users.end()) users.push_back(r.username);
  }
  for (const std::string& user : users) {
    auto registration = member_registration(session, conversation_id, user, c.server_id);
    Result<void> finished;
    if (c.signature_keys.size() == c.recipients.size()) {
      // The Welcome and the tree are copied, not moved, because the next user's add needs them
      // too.
      UnfinishedAdd add{user, c.server_id, {}, c.welcome, c.ratchet_tree, {}};
      // The index ties a device to its leaf key. With recipients alice, bob, alice, the add for
      // alice takes entries 0 and 2 of both lists, and the one for bob takes entry 1.
      for (std::size_t i = 0; i < c.recipients.size(); ++i) {
        if (c.recipients[i].username != user) continue;
        add.owed.push_back(OwedWelcome{c.recipients[i], c.signature_keys[i]});
        add.signature_keys.push_back(c.signature_keys[i]);
      }
      auto finishing = finish_add(session, conversation_id, std::move(add), std::move(registration));
      finished = co_await std::move(finishing);
    } else {
      auto registering = registration();
      finished = co_await std::move(registering);
    }
    // A failure concerns this user alone; the loop goes on to the next one.
    if (!finished.has_value()) {
      std::cerr << "[welcome] добавление " << common::escape_for_log(user) << " своим коммитом эпохи " << c.epoch
                << " не завершено: " << common::escape_for_log(finished.error().text()) << '\n';
    }
  }
}

}  // namespace

// The field names have to stay those that read_welcome_recipient asks for, since stored records
// are read back through it.
json welcome_recipient_json(const WelcomeRecipient& recipient) {
  return json{{"device_id", recipient.device_id.to_string()}, {"username", recipient.username}};
}

Result<WelcomeRecipient> read_welcome_recipient(const json& value) {
  auto o = TRY(wire::Object::open(value, "WelcomeRecipient"));
  WelcomeRecipient r;
  r.username = TRY(o.str("username"));
  r.device_id = TRY(o.uuid("device_id"));
  return r;
}

std::string commits_in_doubt_key(const common::Uuid& conversation_id) {
  return "commits_in_doubt:" + conversation_id.to_string();
}

// Binary fields go through base64 because a JSON string must be valid UTF-8, which raw commit
// bytes need not be. `adopted` is left out: it has a meaning only within the fetch that set it.
Bytes encode_commits_in_doubt(const std::vector<CommitInDoubt>& commits) {
  json list = json::array();
  for (const CommitInDoubt& c : commits) {
    json merged = json::array();
    for (const auto& [key, value] : c.merged) merged.push_back(json::array({wire::to_b64(key), wire::to_b64(value)}));
    json recipients = json::array();
    for (const WelcomeRecipient& r : c.recipients) recipients.push_back(welcome_recipient_json(r));
    json keys = json::array();
    for (const Bytes& k : c.signature_keys) keys.push_back(wire::to_b64(k));
    list.push_back(json{
        {"commit", wire::to_b64(c.commit)},
        {"epoch", c.epoch},
        {"merged", std::move(merged)},
        {"ratchet_tree", wire::to_b64(c.ratchet_tree)},
        {"recipients", std::move(recipients)},
        {"server_id", c.server_id ? json(c.server_id->to_string()) : json(nullptr)},
        {"signature_keys", std::move(keys)},
        {"welcome", wire::to_b64(c.welcome)},
    });
  }
  const std::string text = list.dump();
  return Bytes(text.begin(), text.end());
}

Result<std::vector<CommitInDoubt>> decode_commits_in_doubt(ByteView value) {
  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  return wire::read_body<std::vector<CommitInDoubt>>(text, read_commits);
}

// Compares by key and value: with a=1, b=2 before and a=1, b=3, c=4 now, the result is b=3 and
// c=4. A key that was in the snapshot and is gone now does not appear in the result.
std::vector<std::pair<Bytes, Bytes>> entries_changed_since(const mls::StorageSnapshot& before,
                                                           const mls::MlsStorage& now) {
  return now.read([&](const mls::Storage& map) {
    std::vector<std::pair<Bytes, Bytes>> changed;
    for (const auto& [key, value] : map) {
      auto old = before.map.find(key);
      if (old == before.map.end() || old->second != value) changed.emplace_back(key, value);
    }
    return changed;
  });
}

asio::awaitable<std::vector<CommitInDoubt>> load_commits_in_doubt(SessionPtr session, common::Uuid conversation_id) {
  auto reading = store::kv_get(*session->store, commits_in_doubt_key(conversation_id));
  Result<std::optional<Bytes>> stored = co_await std::move(reading);
  if (!stored.has_value()) {
    std::cerr << "[fetch_new_messages] коммиты без ответа разговора " << conversation_id.to_string()
              << " не прочитаны: " << stored.error().text() << '\n';
    co_return std::vector<CommitInDoubt>{};
  }
  // An empty value is how a cleared list is stored. It has to be caught here, since zero bytes are
  // not valid JSON and would be logged as a decoding error.
  if (!stored->has_value() || (*stored)->empty()) co_return std::vector<CommitInDoubt>{};
  Result<std::vector<CommitInDoubt>> decoded = decode_commits_in_doubt(**stored);
  if (!decoded.has_value()) {
    std::cerr << "[fetch_new_messages] коммиты без ответа разговора " << conversation_id.to_string()
              << " не разобраны: " << decoded.error().text() << '\n';
    co_return std::vector<CommitInDoubt>{};
  }
  co_return std::move(*decoded);
}

AsyncResult<void> store_commits_in_doubt(SessionPtr session, common::Uuid conversation_id,
                                         std::vector<CommitInDoubt> commits) {
  // No commits are written as an empty value, not as the text "[]"; load_commits_in_doubt takes
  // that for no list.
  Bytes value = commits.empty() ? Bytes{} : encode_commits_in_doubt(commits);
  auto writing = store::kv_put(*session->store, commits_in_doubt_key(conversation_id), std::move(value));
  co_return co_await std::move(writing);
}

AsyncResult<void> save_mls_storage_with(SessionPtr session, std::string key, Bytes value) {
  store::WriteBatch batch;
  // The set of changes is taken once and held by a shared pointer, so that it outlives the batch
  // and the same set can be marked below.
  std::shared_ptr<const crypto::RecordChanges> changes = mls::storage_changes(session->mls.provider->storage);
  batch.mls_records(changes);
  batch.kv_put(std::move(key), std::move(value));
  auto writing = store::write_batch(*session->store, std::move(batch));
  CO_TRYV(co_await std::move(writing));
  // Reached only after the write succeeded. Marking earlier would make a failed write look saved,
  // and a later save could leave those records out.
  session->mls.provider->storage.mark_persisted(*changes);
  co_return Result<void>{};
}

AsyncResult<void> save_group_with_commits_in_doubt(SessionPtr session, common::Uuid conversation_id,
                                                   std::vector<CommitInDoubt> commits) {
  auto saving = save_mls_storage_with(session, commits_in_doubt_key(conversation_id),
                                      commits.empty() ? Bytes{} : encode_commits_in_doubt(commits));
  co_return co_await std::move(saving);
}

bool adopt_commit_in_doubt(Session& session, std::vector<CommitInDoubt>& commits, const wire::NodeMessage& message,
                           mls::GroupState& group) {
  for (CommitInDoubt& c : commits) {
    // The match is on the exact bytes posted. An entry already adopted is passed over, so the same
    // commit is not applied twice.
    if (c.adopted || c.commit != message.ciphertext) continue;
    // Made on a state the group has left: taking it now would branch off the others.
    if (c.epoch != group.epoch()) return false;
    mls::MlsStorage& storage = session.mls.provider->storage;
    // The kept entries go into the live storage before it is known whether a group can be loaded
    // from them, so the way back has to be taken first.
    mls::StorageSnapshot undo = mls::snapshot_storage(storage);
    // An overlay: keys the merge did not write keep their present values.
    storage.write([&](mls::Storage& map) {
      for (const auto& [key, value] : c.merged) map[key] = value;
    });
    const Bytes group_id = group.group_id();
    Result<mls::GroupState> adopted = mls::load_group(*session.mls.provider, group_id);
    // On failure the storage is put back, `group` has not been touched and the entry stays
    // unadopted, so the caller sees the same state as for a message that did not match.
    if (!adopted.has_value()) {
      mls::restore_storage(storage, std::move(undo));
      std::cerr << "[fetch_new_messages] свой коммит id=" << message.id
                << " не принят: сохранённое состояние не загружается: " << adopted.error().text() << '\n';
      return false;
    }
    // Up to here only memory has changed; the new state reaches the database when the caller saves
    // the MLS storage.
    group = std::move(*adopted);
    c.adopted = true;
    std::cerr << "[fetch_new_messages] свой коммит id=" << message.id << " сохранён узлом: группа в эпохе "
              << group.epoch() << '\n';
    return true;
  }
  return false;
}

asio::awaitable<void> settle_commits_in_doubt(SessionPtr session, common::Uuid conversation_id,
                                              std::vector<CommitInDoubt> commits) {
  if (commits.empty()) co_return;
  Result<mls::GroupState> group = mls::load_group(*session->mls.provider, group_id_of(conversation_id));
  // With no group there is no epoch to judge by, so the stored list is left as it is.
  if (!group.has_value()) co_return;
  const std::uint64_t epoch = group->epoch();

  std::vector<CommitInDoubt> open;
  std::vector<CommitInDoubt> adopted;
  for (CommitInDoubt& c : commits) {
    // The mark is tested before the epoch because adoption itself moves the group on. With the
    // group now in epoch 8, an adopted commit made in 7 is finished, an unadopted one made in 7 is
    // dropped, and one made in 8 stays open, since it may still turn up.
    if (c.adopted) {
      adopted.push_back(std::move(c));
    } else if (c.epoch < epoch) {
      std::cerr << "[fetch_new_messages] свой коммит эпохи " << c.epoch
                << " узлом не сохранён, эпоху занял другой коммит: отброшен\n";
    } else {
      open.push_back(std::move(c));
    }
  }
  // Moving elements out does not shrink `commits`, so equal sizes mean that nothing was adopted or
  // dropped and the stored list is still right.
  if (open.size() == commits.size()) co_return;
  // The group is saved in its new epoch before the kept commits go; a crash in between leaves
  // them behind a passed epoch, where the next fetch drops them.
  auto storing = store_commits_in_doubt(session, conversation_id, std::move(open));
  Result<void> stored = co_await std::move(storing);
  // A failed write does not stop the adopted commits from being finished below.
  if (!stored.has_value()) {
    std::cerr << "[fetch_new_messages] коммиты без ответа разговора " << conversation_id.to_string()
              << " не записаны: " << stored.error().text() << '\n';
  }
  if (adopted.empty()) co_return;

  // Published once for the group's present epoch, however many commits were adopted.
  auto publishing = upload_group_info(session, *group, conversation_id);
  co_await std::move(publishing);
  for (CommitInDoubt& c : adopted) {
    if (auto awaited = session->awaited_commits.find(c.commit); awaited != session->awaited_commits.end()) {
      awaited->second = true;  // its commit_with_retry returns it and its caller sends the Welcome
      continue;
    }
    // A removal has no recipients, so it is finished once the GroupInfo has been handled.
    if (c.recipients.empty()) continue;
    auto finishing = finish_adopted_add(session, conversation_id, std::move(c));
    co_await std::move(finishing);
  }
}

}  // namespace ravik::session
