/*
 * Stores notes of adds and removals under way and carries both through to their end. Each kind is
 * a JSON array per conversation under its own key in the session's store. An update loads the
 * whole list, replaces one user's entry and writes the list back, so two updates of one list must
 * not interleave. `finish_add` and `remove_listed_member` write the note before they send anything
 * and drop it last, so a failure in between leaves a retry something to go on from.
 */
#include "core/session/unfinished_adds.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/net/endpoints_channels.h"
#include "core/net/endpoints_members.h"
#include "core/store/store.h"
#include "core/wire/b64.h"
#include "core/wire/json_read.h"
#include "crypto/key_packages.h"

namespace ravik::session {
namespace {

using nlohmann::json;

// The field names here and in the readers below must match what the writers in this file put out,
// since notes are read back after a restart.
Result<OwedWelcome> read_owed(const json& value) {
  auto o = TRY(wire::Object::open(value, "OwedWelcome"));
  OwedWelcome w;
  w.recipient.username = TRY(o.str("username"));
  w.recipient.device_id = TRY(o.uuid("device_id"));
  w.signature_key = TRY(o.get<Bytes>("signature_key", wire::read_b64_string));
  return w;
}

Result<UnfinishedAdd> read_add(const json& value) {
  auto o = TRY(wire::Object::open(value, "UnfinishedAdd"));
  UnfinishedAdd a;
  a.username = TRY(o.str("username"));
  // Written as null when the add is not for a server channel.
  a.server_id = TRY(o.opt_uuid("server_id"));
  a.owed = TRY(o.list<OwedWelcome>("owed", read_owed));
  a.welcome = TRY(o.get<Bytes>("welcome", wire::read_b64_string));
  a.ratchet_tree = TRY(o.get<Bytes>("ratchet_tree", wire::read_b64_string));
  a.signature_keys = TRY(o.list<Bytes>("signature_keys", wire::read_b64_string));
  return a;
}

Result<std::vector<UnfinishedAdd>> read_adds(const json& value) {
  return wire::read_list<UnfinishedAdd>(value, read_add);
}

Result<UnfinishedRemoval> read_removal(const json& value) {
  auto o = TRY(wire::Object::open(value, "UnfinishedRemoval"));
  UnfinishedRemoval r;
  r.user_id = TRY(o.uuid("user_id"));
  r.username = TRY(o.str("username"));
  r.server_id = TRY(o.opt_uuid("server_id"));
  return r;
}

Result<std::vector<UnfinishedRemoval>> read_removals(const json& value) {
  return wire::read_list<UnfinishedRemoval>(value, read_removal);
}

// Asks for one device's leaf, not for the user: the same person may have other leaves in the group
// under other keys.
bool has_leaf(const mls::GroupState& group, const Bytes& signature_key) {
  return mls::member_leaf_index(group, signature_key).has_value();
}

}  // namespace

// The prefix is part of the stored data: with another one, notes written earlier would no longer
// be found.
std::string unfinished_adds_key(const common::Uuid& conversation_id) {
  return "unfinished_adds:" + conversation_id.to_string();
}

// Keys, Welcome and tree go in as base64, because JSON strings cannot carry arbitrary bytes.
Bytes encode_unfinished_adds(const std::vector<UnfinishedAdd>& adds) {
  json list = json::array();
  for (const UnfinishedAdd& a : adds) {
    json owed = json::array();
    for (const OwedWelcome& w : a.owed) {
      owed.push_back(json{{"device_id", w.recipient.device_id.to_string()},
                          {"signature_key", wire::to_b64(w.signature_key)},
                          {"username", w.recipient.username}});
    }
    json keys = json::array();
    for (const Bytes& k : a.signature_keys) keys.push_back(wire::to_b64(k));
    list.push_back(json{
        {"owed", std::move(owed)},
        {"ratchet_tree", wire::to_b64(a.ratchet_tree)},
        {"server_id", a.server_id ? json(a.server_id->to_string()) : json(nullptr)},
        {"signature_keys", std::move(keys)},
        {"username", a.username},
        {"welcome", wire::to_b64(a.welcome)},
    });
  }
  const std::string text = list.dump();
  return Bytes(text.begin(), text.end());
}

Result<std::vector<UnfinishedAdd>> decode_unfinished_adds(ByteView value) {
  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  return wire::read_body<std::vector<UnfinishedAdd>>(text, read_adds);
}

AsyncResult<std::vector<UnfinishedAdd>> load_unfinished_adds(SessionPtr session, common::Uuid conversation_id) {
  auto reading = store::kv_get(*session->store, unfinished_adds_key(conversation_id));
  CO_TRY(std::optional<Bytes> stored, co_await std::move(reading));
  // An empty value means no entries: that is what `put_unfinished_add` writes when the last one
  // goes. It is not valid JSON, so it has to be caught before decoding.
  if (!stored || stored->empty()) co_return std::vector<UnfinishedAdd>{};
  co_return decode_unfinished_adds(*stored);
}

AsyncResult<std::optional<UnfinishedAdd>> find_unfinished_add(SessionPtr session, common::Uuid conversation_id,
                                                              std::string username) {
  auto loading = load_unfinished_adds(session, conversation_id);
  CO_TRY(std::vector<UnfinishedAdd> adds, co_await std::move(loading));
  for (UnfinishedAdd& a : adds) {
    // The first match is enough, since `put_unfinished_add` keeps one entry per username.
    if (a.username == username) co_return std::optional<UnfinishedAdd>(std::move(a));
  }
  co_return std::optional<UnfinishedAdd>{};
}

AsyncResult<std::optional<UnfinishedAdd>> find_resumable_add(SessionPtr session, common::Uuid conversation_id,
                                                             std::string username) {
  auto finding = find_unfinished_add(session, conversation_id, username);
  CO_TRY(std::optional<UnfinishedAdd> unfinished, co_await std::move(finding));
  if (!unfinished) co_return unfinished;
  // A group that does not load ends the call here, so the note is not forgotten merely because its
  // leaves could not be looked up.
  CO_TRY(mls::GroupState group, mls::load_group(*session->mls.provider, group_id_of(conversation_id)));
  // One leaf is enough. With keys A, B and C of which only B is still in the group, the add is
  // returned, and `finish_add` later leaves out the Welcomes owed to A and C.
  const bool in_group =
      std::ranges::any_of(unfinished->signature_keys, [&](const Bytes& key) { return has_leaf(group, key); });
  if (in_group) co_return unfinished;
  auto forgetting = put_unfinished_add(session, conversation_id, username, std::nullopt);
  CO_TRYV(co_await std::move(forgetting));
  co_return std::optional<UnfinishedAdd>{};
}

AsyncResult<void> put_unfinished_add(SessionPtr session, common::Uuid conversation_id, std::string username,
                                     std::optional<UnfinishedAdd> add) {
  auto loading = load_unfinished_adds(session, conversation_id);
  CO_TRY(std::vector<UnfinishedAdd> adds, co_await std::move(loading));
  // The old entry goes in either case, so a replacement cannot leave two for one user. The new one
  // is put at the end of the list.
  std::erase_if(adds, [&](const UnfinishedAdd& a) { return a.username == username; });
  if (add) adds.push_back(std::move(*add));
  Bytes value = adds.empty() ? Bytes{} : encode_unfinished_adds(adds);
  auto writing = store::kv_put(*session->store, unfinished_adds_key(conversation_id), std::move(value));
  co_return co_await std::move(writing);
}

// `accepted_add` pairs these keys with the recipients by position, so the order must stay that of
// the key packages.
std::vector<Bytes> signature_keys_of(const std::vector<mls::KeyPackage>& key_packages) {
  std::vector<Bytes> out;
  out.reserve(key_packages.size());
  for (const mls::KeyPackage& kp : key_packages) out.push_back(mls::key_package_signature_key(kp));
  return out;
}

UnfinishedAdd accepted_add(std::string username, std::optional<common::Uuid> server_id,
                           std::vector<WelcomeRecipient> recipients, std::vector<Bytes> signature_keys,
                           CommitOutcome outcome) {
  // The keys are copied here because the loop below moves them out one by one. The entry's own
  // list stays complete while `owed` shrinks, and `find_resumable_add` relies on it to find the
  // add's leaves.
  UnfinishedAdd add{std::move(username), server_id, {}, std::move(outcome.welcome), std::move(outcome.ratchet_tree),
                    signature_keys};
  // Entry i joins recipient i with key i and stops at the shorter list: two recipients with two
  // keys give two owed Welcomes.
  for (std::size_t i = 0; i < recipients.size() && i < signature_keys.size(); ++i) {
    add.owed.push_back(OwedWelcome{std::move(recipients[i]), std::move(signature_keys[i])});
  }
  return add;
}

// Sends nothing by itself; `finish_add` calls the returned function once the Welcomes are out. It
// captures copies, as it outlives this call, and the inner lambda does not move from its own, so
// it can run again with a fresh token.
std::function<AsyncResult<void>()> member_registration(SessionPtr session, common::Uuid conversation_id,
                                                       std::string username, std::optional<common::Uuid> server_id) {
  return [session, conversation_id, username, server_id] {
    return with_token_retry<void>(session, [session, conversation_id, username, server_id](std::string token) {
      if (server_id) {
        return net::api_post_server_channel_members(session->api, std::move(token), *server_id, conversation_id,
                                                    username);
      }
      return net::api_post_conversation_members(session->api, std::move(token), conversation_id, username);
    });
  };
}

AsyncResult<void> finish_add(SessionPtr session, common::Uuid conversation_id, UnfinishedAdd add,
                             std::function<AsyncResult<void>()> registration) {
  const std::string username = add.username;
  // The whole add is on record before the first Welcome goes out, so a stop at any later point can
  // be picked up from the store.
  auto keeping = put_unfinished_add(session, conversation_id, username, add);
  CO_TRYV(co_await std::move(keeping));
  {
    // A device whose leaf is gone (another member's commit took it out) must not join.
    CO_TRY(mls::GroupState group, mls::load_group(*session->mls.provider, group_id_of(conversation_id)));
    // Only the copy in memory shrinks here; the stored entry follows with the next write.
    std::erase_if(add.owed, [&](const OwedWelcome& w) { return !has_leaf(group, w.signature_key); });
  }
  // Owed A, B and C: A gets the Welcome and the entry is rewritten with B and C. If the post to B
  // then fails, a retry begins with B. A stop between a post and its write sends that device the
  // Welcome again instead of leaving it out.
  while (!add.owed.empty()) {
    std::vector<WelcomeRecipient> one{add.owed.front().recipient};
    auto welcoming = send_welcome(session, conversation_id, std::move(one), add.welcome, add.ratchet_tree);
    CO_TRYV(co_await std::move(welcoming));
    add.owed.erase(add.owed.begin());
    auto shrinking = put_unfinished_add(session, conversation_id, username, add);
    CO_TRYV(co_await std::move(shrinking));
  }
  // Reached once no Welcome is owed. If this fails, the entry stays with an empty `owed`, and a
  // retry skips the loop and only registers.
  auto registering = registration();
  CO_TRYV(co_await std::move(registering));
  auto dropping = put_unfinished_add(session, conversation_id, username, std::nullopt);
  co_return co_await std::move(dropping);
}

std::string unfinished_removals_key(const common::Uuid& conversation_id) {
  return "unfinished_removals:" + conversation_id.to_string();
}

AsyncResult<std::vector<UnfinishedRemoval>> load_unfinished_removals(SessionPtr session,
                                                                    common::Uuid conversation_id) {
  auto reading = store::kv_get(*session->store, unfinished_removals_key(conversation_id));
  CO_TRY(std::optional<Bytes> stored, co_await std::move(reading));
  if (!stored || stored->empty()) co_return std::vector<UnfinishedRemoval>{};
  const std::string_view text(reinterpret_cast<const char*>(stored->data()), stored->size());
  co_return wire::read_body<std::vector<UnfinishedRemoval>>(text, read_removals);
}

// Entries are told apart by user id here, while those of adds go by username.
AsyncResult<void> put_unfinished_removal(SessionPtr session, common::Uuid conversation_id, common::Uuid user_id,
                                         std::optional<UnfinishedRemoval> removal) {
  auto loading = load_unfinished_removals(session, conversation_id);
  CO_TRY(std::vector<UnfinishedRemoval> removals, co_await std::move(loading));
  std::erase_if(removals, [&](const UnfinishedRemoval& r) { return r.user_id == user_id; });
  if (removal) removals.push_back(std::move(*removal));
  // Stays empty when no removal is left, which `load_unfinished_removals` reads as an empty list.
  Bytes value;
  if (!removals.empty()) {
    json list = json::array();
    for (const UnfinishedRemoval& r : removals) {
      list.push_back(json{{"server_id", r.server_id ? json(r.server_id->to_string()) : json(nullptr)},
                          {"user_id", r.user_id.to_string()},
                          {"username", r.username}});
    }
    const std::string text = list.dump();
    value.assign(text.begin(), text.end());
  }
  auto writing = store::kv_put(*session->store, unfinished_removals_key(conversation_id), std::move(value));
  co_return co_await std::move(writing);
}

AsyncResult<void> remove_listed_member(SessionPtr session, common::Uuid conversation_id, UnfinishedRemoval removal,
                                       std::string missing_id) {
  const common::Uuid user_id = removal.user_id;
  const std::string username = removal.username;
  auto loading = load_unfinished_removals(session, conversation_id);
  CO_TRY(std::vector<UnfinishedRemoval> noted, co_await std::move(loading));
  // Has to be read before this call writes its own note, which would make every removal look like
  // a repeated one.
  const bool tried_before = std::ranges::any_of(noted, [&](const UnfinishedRemoval& r) { return r.user_id == user_id; });
  std::size_t leaves = 0;
  {
    CO_TRY(mls::GroupState group, mls::load_group(*session->mls.provider, group_id_of(conversation_id)));
    leaves = mls::member_leaf_indices(group, username, session->node_host).size();
  }
  // With leaves in the group, they are removed whether or not there is a note. With neither leaves
  // nor a note, the step still runs, so that it fails with `missing_id`. With a note and no
  // leaves, the earlier commit did its work, and only the steps after it remain.
  if (leaves > 0 || !tried_before) {
    auto noting = put_unfinished_removal(session, conversation_id, user_id, removal);
    CO_TRYV(co_await std::move(noting));
    auto committing =
        commit_with_retry(session, conversation_id, remove_user_step(username, session->node_host, missing_id));
    Result<CommitOutcome> committed = co_await std::move(committing);
    if (!committed.has_value()) {
      // Nothing of this try went out: a note left now would skip the commit next time.
      if (!tried_before) {
        auto unnoting = put_unfinished_removal(session, conversation_id, user_id, std::nullopt);
        co_await std::move(unnoting);
      }
      // The caller gets the commit's error, whatever became of dropping the note.
      co_return std::unexpected(std::move(committed).error());
    }
  }
  // An unfinished add of the same user is dropped as well, or a retry of it could go on to
  // register a member who was just removed.
  auto forgetting = put_unfinished_add(session, conversation_id, username, std::nullopt);
  CO_TRYV(co_await std::move(forgetting));
  auto dropping = drop_member_entry(session, conversation_id, removal);
  CO_TRYV(co_await std::move(dropping));
  // Comes last: if the node's request above fails, the note is still there, and the next try finds
  // no leaves and goes straight on to that request.
  auto unnoting = put_unfinished_removal(session, conversation_id, user_id, std::nullopt);
  co_return co_await std::move(unnoting);
}

AsyncResult<void> drop_member_entry(SessionPtr session, common::Uuid conversation_id, UnfinishedRemoval removal) {
  const common::Uuid user_id = removal.user_id;
  // The same choice as in `member_registration`: what was registered with a channel has to be
  // dropped from the channel. The removal goes by user id, the registration by username.
  if (removal.server_id) {
    const common::Uuid server_id = *removal.server_id;
    auto dropping = with_token_retry<void>(session, [session, server_id, conversation_id, user_id](std::string token) {
      return net::api_delete_server_channel_member(session->api, std::move(token), server_id, conversation_id,
                                                   user_id);
    });
    co_return co_await std::move(dropping);
  }
  auto dropping = with_token_retry<void>(session, [session, conversation_id, user_id](std::string token) {
    return net::api_delete_conversation_member(session->api, std::move(token), conversation_id, user_id);
  });
  co_return co_await std::move(dropping);
}

}  // namespace ravik::session
