/*
 * Starts conversations and carries each new one through to the node, even across a stop of the
 * program. A direct chat first looks for a fitting local conversation and otherwise becomes a
 * group creation with one name. Creation builds the MLS group, saves it together with a record of
 * the steps still owed, and only then registers the conversation, sends the Welcomes and uploads
 * the group info. The record is rewritten as steps succeed and dropped at the end, so a later pass
 * over the kept records resumes where the last one stopped. Both paths meet in finish_creation,
 * which must run under `mls_lock`.
 */
#include <nlohmann/json.hpp>

#include <iostream>
#include <optional>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "core/net/endpoints_messages.h"
#include "core/session/commit.h"
#include "core/session/commits_in_doubt.h"
#include "core/store/store.h"
#include "core/wire/b64.h"
#include "core/wire/json_read.h"
#include "core/wire/node_errors.h"
#include "core/session/groups.h"
#include "core/session/history.h"
#include "crypto/mls_groups.h"
#include "crypto/mls_storage.h"
#include "crypto/primitives.h"
#include "i18n/i18n.h"

namespace ravik::session {
namespace {

// The call is const and leaves the fields intact, so the same object can be called again with
// another token after a first attempt.
struct CreateConversationCall {
  SessionPtr session;
  common::Uuid conversation_id;
  std::vector<std::string> members;
  bool voice_encrypted = false;
  AsyncResult<void> operator()(std::string token) const {
    return net::api_post_conversations(session->api, std::move(token), conversation_id, members, voice_encrypted);
  }
};

// Gives the text for the local row: {"ann", "bob"} becomes "ann, bob", and a single name stays as
// it is. The first write and the resume both use it, so they write the same text.
std::string joined_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

using nlohmann::json;

// One store value under this key holds the whole list, so changing one record means reading,
// editing and writing back all of them.
constexpr std::string_view kUnfinishedCreationsKey = "unfinished_creations";

// A conversation made on this device whose registration, Welcomes or GroupInfo may not have
// reached the node yet. Its group and local row are saved already.
struct UnfinishedCreation {
  common::Uuid id;
  std::vector<std::string> members;
  bool voice_encrypted = false;
  bool registered = false;  // the node holds the conversation
  // The same Welcome and tree serve every recipient in `owed`, so both stay in the record until
  // the last one has been sent.
  Bytes welcome;
  Bytes ratchet_tree;
  std::vector<WelcomeRecipient> owed;  // the devices the Welcome has not reached yet
};

// The type is checked first because get<std::string>() throws on another JSON type, while the
// readers here report errors as a Result.
Result<std::string> read_name(const json& value) {
  if (!value.is_string()) return fail("a member name is a string");
  return value.get<std::string>();
}

// The field names must match those in encode_creations. A missing or malformed field fails the
// record, and with it the whole list.
Result<UnfinishedCreation> read_creation(const json& value) {
  auto o = TRY(wire::Object::open(value, "UnfinishedCreation"));
  UnfinishedCreation c;
  c.id = TRY(o.uuid("conversation_id"));
  c.members = TRY(o.list<std::string>("members", read_name));
  c.voice_encrypted = TRY(o.boolean("voice_encrypted"));
  c.registered = TRY(o.boolean("registered"));
  c.welcome = TRY(o.get<Bytes>("welcome", wire::read_b64_string));
  c.ratchet_tree = TRY(o.get<Bytes>("ratchet_tree", wire::read_b64_string));
  c.owed = TRY(o.list<WelcomeRecipient>("owed", read_welcome_recipient));
  return c;
}

Result<std::vector<UnfinishedCreation>> read_creations(const json& value) {
  return wire::read_list<UnfinishedCreation>(value, read_creation);
}

// An empty list becomes zero bytes instead of "[]"; load_creations takes that as no creations.
Bytes encode_creations(const std::vector<UnfinishedCreation>& creations) {
  if (creations.empty()) return {};
  json list = json::array();
  for (const UnfinishedCreation& c : creations) {
    json owed = json::array();
    for (const WelcomeRecipient& r : c.owed) owed.push_back(welcome_recipient_json(r));
    list.push_back(json{{"conversation_id", c.id.to_string()},
                        {"members", c.members},
                        {"owed", std::move(owed)},
                        {"ratchet_tree", wire::to_b64(c.ratchet_tree)},
                        {"registered", c.registered},
                        {"voice_encrypted", c.voice_encrypted},
                        {"welcome", wire::to_b64(c.welcome)}});
  }
  const std::string text = list.dump();
  return Bytes(text.begin(), text.end());
}

// The kept creations; one list that cannot be read is an error.
AsyncResult<std::vector<UnfinishedCreation>> load_creations(SessionPtr session) {
  auto reading = store::kv_get(*session->store, std::string(kUnfinishedCreationsKey));
  CO_TRY(std::optional<Bytes> stored, co_await std::move(reading));
  // A missing key and an empty value both mean nothing is pending. The empty value must be caught
  // here, since it is not valid JSON and parsing it would give an error.
  if (!stored || stored->empty()) co_return std::vector<UnfinishedCreation>{};
  const std::string_view text(reinterpret_cast<const char*>(stored->data()), stored->size());
  co_return wire::read_body<std::vector<UnfinishedCreation>>(text, read_creations);
}

// The kept creations with the one of `id` replaced (or dropped when `creation` is none).
AsyncResult<Bytes> creations_with(SessionPtr session, common::Uuid id, std::optional<UnfinishedCreation> creation) {
  auto loading = load_creations(session);
  CO_TRY(std::vector<UnfinishedCreation> creations, co_await std::move(loading));
  // Erasing before appending keeps at most one record per id. A replaced record moves to the end
  // of the list, and dropping an id that is not there changes nothing.
  std::erase_if(creations, [&](const UnfinishedCreation& c) { return c.id == id; });
  if (creation) creations.push_back(std::move(*creation));
  co_return encode_creations(creations);
}

// There are waits between the read and the write, so two overlapping calls could each write back a
// list without the other's change. Calls therefore belong under `mls_lock`.
AsyncResult<void> put_creation(SessionPtr session, common::Uuid id, std::optional<UnfinishedCreation> creation) {
  auto listing = creations_with(session, id, std::move(creation));
  CO_TRY(Bytes value, co_await std::move(listing));
  auto writing = store::kv_put(*session->store, std::string(kUnfinishedCreationsKey), std::move(value));
  co_return co_await std::move(writing);
}

// Whether a failed registration is the node's no: it took nothing, and trying again changes
// nothing. A lost answer, a server failure, a time-out or a rate limit may be followed by a yes.
bool is_refusal(const Error& error) {
  // For example 403 is a refusal, while 408, 429, 503 and an error that carries no HTTP status are
  // not. A 409 would count as one too, so finish_creation sorts it out before asking.
  const wire::HttpError* http = wire::as_http_error(error);
  return http != nullptr && http->status >= 400 && http->status < 500 && http->status != 408 &&
         http->status != 429;
}

// The node's side of a kept creation, in order; the record shrinks with each step and goes at
// the end. The caller holds `mls_lock`.
AsyncResult<void> finish_creation(SessionPtr session, UnfinishedCreation c) {
  const common::Uuid id = c.id;
  Result<mls::GroupState> group = mls::load_group(*session->mls.provider, group_id_of(id));
  if (!group.has_value()) {
    // The record and the group are written together: without the group nothing went out.
    auto dropping = put_creation(session, id, std::nullopt);
    CO_TRYV(co_await std::move(dropping));
    co_return std::unexpected(std::move(group).error());
  }
  if (!c.registered) {
    auto registering = with_token_retry<void>(session, CreateConversationCall{session, id, c.members,
                                                                              c.voice_encrypted});
    Result<void> registered = co_await std::move(registering);
    // "conversation_exists" for our own new id: an earlier post was taken, its answer lost.
    if (!registered.has_value() && !wire::is_http_status(registered.error(), 409)) {
      // Only a refusal drops the record and the local row. After any other failure both stay, and
      // a later finish_unfinished_creations posts the same id again.
      if (is_refusal(registered.error())) {
        auto dropping = put_creation(session, id, std::nullopt);
        CO_TRYV(co_await std::move(dropping));
        auto deleting = store::delete_conversation(*session->store, id.to_string());
        CO_TRYV(co_await std::move(deleting));
      }
      co_return std::unexpected(std::move(registered).error());
    }
    // Saved before the first Welcome, so that a resume skips the post and goes straight to the
    // recipients still owed.
    c.registered = true;
    auto noting = put_creation(session, id, c);
    CO_TRYV(co_await std::move(noting));
  }
  while (!c.owed.empty()) {
    // One recipient per send lets the record follow each delivery. With {A, B} owed, a stop after
    // A was noted leaves {B}; a stop between A's send and the note sends to A once more.
    std::vector<WelcomeRecipient> one{c.owed.front()};
    auto welcoming = send_welcome(session, id, std::move(one), c.welcome, c.ratchet_tree);
    CO_TRYV(co_await std::move(welcoming));
    c.owed.erase(c.owed.begin());
    auto shrinking = put_creation(session, id, c);
    CO_TRYV(co_await std::move(shrinking));
  }
  auto publishing = upload_group_info(session, *group, id);
  co_await std::move(publishing);
  // The record goes last: a stop before this leaves it with `registered` set and `owed` empty, and
  // the resume then only repeats the group info upload.
  auto dropping = put_creation(session, id, std::nullopt);
  co_return co_await std::move(dropping);
}

// Whether the conversation is the one-to-one conversation with `name` (or the one with oneself).
AsyncResult<bool> qualifies(SessionPtr session, LocalConversation conversation, std::string name) {
  // The cheap comparison of names comes first and the member listing last. A conversation whose
  // group does not load, or whose members cannot be listed, counts as no match instead of an
  // error, so the search moves on to the next one.
  if (!common::ascii_iequals(conversation.peer_username, name)) co_return false;
  if (!mls::load_group(*session->mls.provider, group_id_of(conversation.id)).has_value()) co_return false;
  auto listing = conversation_members(session, conversation.id);
  Result<std::vector<std::pair<common::Uuid, std::string>>> members = co_await std::move(listing);
  if (!members.has_value()) co_return false;
  if (common::ascii_iequals(name, session->username)) {
    // A conversation with oneself has exactly one member, recognised by user id and not by name.
    co_return members->size() == 1 && (*members)[0].first == session->user_id;
  }
  // The indexing of [0] and [1] below relies on this check. It also keeps out a larger group that
  // happens to hold both users.
  if (members->size() != 2) co_return false;
  const bool has_self = (*members)[0].first == session->user_id || (*members)[1].first == session->user_id;
  const bool has_peer =
      common::ascii_iequals((*members)[0].second, name) || common::ascii_iequals((*members)[1].second, name);
  co_return has_self && has_peer;
}

}  // namespace

// Returns the first local conversation that qualifies and makes a new one only when none does.
// `voice_encrypted` matters only for a new one; a conversation that is found is returned whatever
// its setting.
AsyncResult<common::Uuid> start_direct_conversation(SessionPtr session, std::string user, bool voice_encrypted) {
  CO_TRY(std::string name, parse_user_ref(*session, user));
  auto reading = local_conversations(session);
  CO_TRY(std::vector<LocalConversation> local, co_await std::move(reading));
  for (LocalConversation& conversation : local) {
    // Copied out first, because the conversation is moved into the check on the next line.
    const common::Uuid id = conversation.id;
    auto checking = qualifies(session, std::move(conversation), name);
    CO_TRY(bool found, co_await std::move(checking));
    if (found) co_return id;
  }
  std::vector<std::string> names{std::move(name)};
  auto starting = start_group_conversation(session, std::move(names), voice_encrypted);
  co_return co_await std::move(starting);
}

AsyncResult<common::Uuid> start_group_conversation(SessionPtr session, std::vector<std::string> usernames,
                                                   bool voice_encrypted) {
  // Held until the coroutine ends, so it covers the storage snapshot, the rewriting of the record
  // list and finish_creation, which expects its caller to hold it.
  auto mls_guard = co_await session->mls_lock.lock();
  if (usernames.empty()) co_return fail(std::string(tr("core-start-group-conversation-1")));
  std::vector<std::string> names;
  for (const std::string& given : usernames) {
    CO_TRY(std::string name, parse_user_ref(*session, given));
    names.push_back(std::move(name));
  }

  auto claiming = claim_key_packages_for_new_group(session, names);
  CO_TRY(ClaimedDevices claimed, co_await std::move(claiming));
  const common::Uuid conversation_id = crypto::random_uuid_v4();
  mls::MlsStorage& storage = session->mls.provider->storage;
  // Taken after the claim and right before the group is made, so restoring it undoes the new
  // group's changes to the MLS storage and nothing earlier.
  mls::StorageSnapshot before = mls::snapshot_storage(storage);
  Result<mls::CreatedGroup> made =
      mls::create_group_with_members(session->mls, group_id_of(conversation_id), claimed.key_packages);
  if (!made.has_value()) {
    mls::restore_storage(storage, std::move(before));
    co_return std::unexpected(std::move(made).error());
  }
  mls::CreatedGroup& created = *made;

  // The group and what the rest needs are kept as one before anything leaves the device, so a
  // stop at any later point is carried on, never joined again with the same signature key.
  UnfinishedCreation creation{conversation_id, names,         voice_encrypted, false,
                              created.welcome, created.ratchet_tree, claimed.recipients};
  // Only builds the new list and writes nothing yet; the list goes to the store together with the
  // MLS storage below. Writing it separately could leave a record without its group.
  auto listing = creations_with(session, conversation_id, creation);
  Result<Bytes> creations = co_await std::move(listing);
  // Turns a failure to build the list into the same Result<void> as a failed save, so that both go
  // through the one rollback below.
  Result<void> kept = creations.has_value() ? Result<void>{} : Result<void>(std::unexpected(creations.error()));
  if (kept.has_value()) {
    auto saving = save_mls_storage_with(session, std::string(kUnfinishedCreationsKey), std::move(*creations));
    kept = co_await std::move(saving);
  }
  // Nothing has been sent to the node about this conversation yet, so putting the snapshot back is
  // enough to undo it.
  if (!kept.has_value()) {
    mls::restore_storage(storage, std::move(before));
    co_return std::unexpected(std::move(kept).error());
  }
  // From here on there is no rollback. An error still reaches the caller, but the saved record
  // lets a later pass finish the work, including this row.
  auto storing = store::upsert_conversation(*session->store, conversation_id.to_string(), joined_names(names));
  CO_TRYV(co_await std::move(storing));
  auto finishing = finish_creation(session, std::move(creation));
  CO_TRYV(co_await std::move(finishing));
  co_return conversation_id;
}

// Resumes each kept creation and returns the ids the node still does not hold. It takes no lock
// itself, so the caller must hold `mls_lock` for finish_creation. Failures are logged and not
// returned, and one failed creation does not stop the next.
asio::awaitable<std::vector<common::Uuid>> finish_unfinished_creations(SessionPtr session) {
  auto loading = load_creations(session);
  Result<std::vector<UnfinishedCreation>> creations = co_await std::move(loading);
  if (!creations.has_value()) {
    std::cerr << "[conversations] незавершённые создания не прочитаны: "
              << common::escape_for_log(creations.error().text()) << '\n';
    co_return std::vector<common::Uuid>{};
  }
  for (UnfinishedCreation& c : *creations) {
    // The id is needed for the log after `c` has been moved away.
    const common::Uuid id = c.id;
    // A stop between the record and the row leaves no row.
    auto storing = store::upsert_conversation(*session->store, id.to_string(), joined_names(c.members));
    Result<void> finished = co_await std::move(storing);
    if (finished.has_value()) {
      auto finishing = finish_creation(session, std::move(c));
      finished = co_await std::move(finishing);
    }
    if (!finished.has_value()) {
      std::cerr << "[conversations] создание " << id.to_string() << " не завершено: "
                << common::escape_for_log(finished.error().text()) << '\n';
    }
  }
  // Read again because finish_creation worked on its own copy and noted its progress only in the
  // store. A creation that ended in a 503 on registration is listed here; one refused with 403 is
  // gone, and one that only owes Welcomes is left out. If this read fails, the result is empty.
  auto reloading = load_creations(session);
  Result<std::vector<UnfinishedCreation>> left = co_await std::move(reloading);
  std::vector<common::Uuid> unregistered;
  if (left.has_value()) {
    for (const UnfinishedCreation& c : *left) {
      if (!c.registered) unregistered.push_back(c.id);
    }
  }
  co_return unregistered;
}

}  // namespace ravik::session
