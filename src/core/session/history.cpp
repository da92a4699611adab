/*
 * Turns stored rows and messages held only in memory into the history of a conversation, and
 * answers who its members are and whom the account has blocked. Network lookups go through
 * with_token_retry with small call objects, and their results refresh the session's caches, each
 * under its own mutex. Both history loaders first get the blocked ids, then read the store, and
 * then merge, filter and sort in one shared helper. A failed block list does not stop history from
 * loading, while a failed store read does.
 */
#include "core/session/history.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <mutex>

#include "common/text.h"
#include "core/net/endpoints_members.h"
#include "core/net/endpoints_users.h"

namespace ravik::session {
namespace {

// Joins the error's text and those of its causes, outermost first, so an error A caused by B
// caused by C gives "A: B: C".
std::string error_with_causes(const Error& error) {
  std::string out = error.text();
  for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) out += ": " + cause->text();
  return out;
}

// A member with a display name updates its cached name; one without drops it.
template <class Member>
void cache_names(Session& session, const std::vector<Member>& members) {
  std::lock_guard lock(session.display_names_mutex);
  for (const Member& m : members) {
    if (m.display_name) {
      session.display_names[m.user_id] = *m.display_name;
    } else {
      session.display_names.erase(m.user_id);
    }
  }
}

UserIdSet ids_of(const std::vector<wire::BlockedUser>& blocked) {
  UserIdSet ids;
  for (const wire::BlockedUser& b : blocked) ids.insert(b.user_id);
  return ids;
}

AsyncResult<std::vector<wire::BlockedUser>> get_blocks(SessionPtr session, std::string token) {
  auto getting = net::api_get_blocks(session->api, std::move(token));
  co_return co_await std::move(getting);
}

AsyncResult<std::vector<wire::MemberWithRole>> get_members(SessionPtr session, std::string token, common::Uuid id) {
  auto getting = net::api_get_conversation_members(session->api, std::move(token), id);
  co_return co_await std::move(getting);
}

AsyncResult<std::optional<std::string>> get_display_name(SessionPtr session, std::string token, common::Uuid id) {
  auto getting = net::api_get_user_display_name(session->api, std::move(token), id);
  co_return co_await std::move(getting);
}

// The call objects take the token as an argument, so one object can be run with whichever token it
// is handed. The coroutines they start take session, token and id by value, so nothing in them
// refers back to the call object.
struct BlocksCall {
  SessionPtr session;
  AsyncResult<std::vector<wire::BlockedUser>> operator()(std::string token) const { return get_blocks(session, token); }
};
struct MembersCall {
  SessionPtr session;
  common::Uuid id;
  AsyncResult<std::vector<wire::MemberWithRole>> operator()(std::string token) const {
    return get_members(session, token, id);
  }
};
struct DisplayNameCall {
  SessionPtr session;
  common::Uuid id;
  AsyncResult<std::optional<std::string>> operator()(std::string token) const {
    return get_display_name(session, token, id);
  }
};

// Names are cached only after a successful answer; a failure returns its error and leaves the
// cache as it was.
AsyncResult<std::vector<wire::MemberWithRole>> members_with_names(SessionPtr session, common::Uuid conversation_id) {
  auto fetching = with_token_retry<std::vector<wire::MemberWithRole>>(session, MembersCall{session, conversation_id});
  CO_TRY(std::vector<wire::MemberWithRole> members, co_await std::move(fetching));
  cache_member_names(*session, members);
  co_return members;
}

}  // namespace

AsyncResult<std::vector<wire::BlockedUser>> list_blocks(SessionPtr session) {
  auto listing = with_token_retry<std::vector<wire::BlockedUser>>(session, BlocksCall{session});
  CO_TRY(std::vector<wire::BlockedUser> blocked, co_await std::move(listing));
  UserIdSet ids = ids_of(blocked);
  // The set is replaced as a whole, so a user no longer blocked drops out of it. The lock is taken
  // only after the last wait and is not held while the coroutine is suspended.
  std::lock_guard lock(session->blocked_user_cache_mutex);
  session->blocked_user_cache = std::move(ids);
  co_return blocked;
}

asio::awaitable<UserIdSet> blocked_user_ids(SessionPtr session) {
  {
    // The lock must end with this block: list_blocks below takes the same mutex, and the wait
    // should not hold it.
    std::lock_guard lock(session->blocked_user_cache_mutex);
    if (session->blocked_user_cache) co_return *session->blocked_user_cache;
  }
  auto listing = list_blocks(session);
  Result<std::vector<wire::BlockedUser>> blocked = co_await std::move(listing);
  if (!blocked.has_value()) {
    std::cerr << "[blocks] не смог получить список заблокированных: "
              << common::escape_for_log(error_with_causes(blocked.error())) << '\n';
    // The empty set is not cached, so the next call asks the node again. Until one succeeds,
    // callers filter nobody out.
    co_return UserIdSet{};
  }
  co_return ids_of(*blocked);
}

bool is_blocked_sender(const Session& session, const UserIdSet& blocked, const common::Uuid& sender) {
  // The account's own messages are kept even if its id should appear in the blocked set.
  if (sender == session.user_id) return false;
  return blocked.contains(sender);
}

void drop_blocked_senders(const Session& session, const UserIdSet& blocked, std::vector<FetchedMessage>& batch) {
  std::erase_if(batch, [&](const FetchedMessage& m) { return is_blocked_sender(session, blocked, m.sender_user_id); });
}

namespace {

// The rows as messages, with the messages shown though their rows could not be written (they
// stay in the history while the session lasts) whose ids lie in [from, below).
std::vector<FetchedMessage> history_of_rows(Session& session, const UserIdSet& blocked, common::Uuid conversation_id,
                                            std::vector<store::HistoryRow> rows, std::optional<std::int64_t> from,
                                            std::optional<std::int64_t> below) {
  std::vector<FetchedMessage> out;
  out.reserve(rows.size());
  for (store::HistoryRow& row : rows) {
    std::optional<common::Uuid> sender = common::parse_uuid(row.sender_user_id);
    // A row whose sender id does not parse is left out rather than failing the whole history.
    if (!sender || is_blocked_sender(session, blocked, *sender)) continue;
    out.push_back(FetchedMessage{*sender, row.id, std::move(row.text)});
  }
  {
    // These messages are copied, not moved, because later loads must find them again.
    std::lock_guard lock(session.fetch_retries_mutex);
    if (auto it = session.unstored_messages.find(conversation_id); it != session.unstored_messages.end()) {
      for (const FetchedMessage& m : it->second) {
        if (from && m.id < *from) continue;
        if (below && m.id >= *below) continue;
        if (!is_blocked_sender(session, blocked, m.sender_user_id)) out.push_back(m);
      }
    }
  }
  // The unstored messages were appended after the rows, so the sort puts them in their place by
  // id. Being stable, it keeps a stored row ahead of an unstored message with the same id.
  std::stable_sort(out.begin(), out.end(), [](const FetchedMessage& a, const FetchedMessage& b) { return a.id < b.id; });
  return out;
}

}  // namespace

AsyncResult<std::vector<FetchedMessage>> load_history(SessionPtr session, common::Uuid conversation_id) {
  auto taking_blocked = blocked_user_ids(session);
  UserIdSet blocked = co_await std::move(taking_blocked);
  auto reading = store::conversation_messages(*session->store, conversation_id.to_string());
  CO_TRY(std::vector<store::HistoryRow> rows, co_await std::move(reading));
  // Without bounds, every unstored message of the conversation is considered.
  co_return history_of_rows(*session, blocked, conversation_id, std::move(rows), std::nullopt, std::nullopt);
}

AsyncResult<HistoryPage> load_history_page(SessionPtr session, common::Uuid conversation_id, std::size_t rows,
                                           std::optional<std::int64_t> before) {
  auto taking_blocked = blocked_user_ids(session);
  UserIdSet blocked = co_await std::move(taking_blocked);
  // One row more than asked tells whether an earlier page exists.
  const std::size_t asked = rows == SIZE_MAX ? rows : rows + 1;
  auto reading = store::conversation_messages(*session->store, conversation_id.to_string(), asked, before);
  CO_TRY(std::vector<store::HistoryRow> stored, co_await std::move(reading));
  HistoryPage page;
  if (rows == 0) {
    // A page of no rows only tells whether anything is there. With no bound given, the cursor is
    // one past the last row's id: for a row with id 9 it is 10, so the next page, which takes ids
    // below it, still includes 9.
    if (!stored.empty()) page.earlier_before = before.value_or(stored.back().id + 1);
    co_return page;
  }
  std::optional<std::int64_t> from;
  // The extra row is the oldest and belongs to the earlier page. With rows = 2 and stored ids 5,
  // 7, 9, row 5 is dropped and 7 becomes both the lower bound here and the next cursor. An
  // unstored message 6 thus waits for the earlier page instead of showing in both. Since rows is
  // at least 1 here, a row is left for front().
  if (stored.size() > rows) {
    stored.erase(stored.begin());
    from = stored.front().id;
    page.earlier_before = from;
  }
  // Blocked senders are filtered after the cursor is set, so a page may hold fewer messages than
  // asked, even none, while earlier ones exist.
  page.messages = history_of_rows(*session, blocked, conversation_id, std::move(stored), from, before);
  co_return page;
}

AsyncResult<std::vector<LocalConversation>> local_conversations(SessionPtr session) {
  auto reading = store::conversations(*session->store);
  CO_TRY(std::vector<store::ConversationRow> rows, co_await std::move(reading));
  std::vector<LocalConversation> out;
  for (store::ConversationRow& row : rows) {
    std::optional<common::Uuid> id = common::parse_uuid(row.id);
    if (!id) continue;
    out.push_back(LocalConversation{*id, std::move(row.peer_username)});
  }
  co_return out;
}

// Success without a value means the user has no display name, which differs from an error. The
// answer is not written to the name cache.
AsyncResult<std::optional<std::string>> display_name_of(SessionPtr session, common::Uuid user_id) {
  auto asking = with_token_retry<std::optional<std::string>>(session, DisplayNameCall{session, user_id});
  co_return co_await std::move(asking);
}

AsyncResult<std::vector<ConversationMember>> fetch_conversation_members(SessionPtr session,
                                                                         common::Uuid conversation_id) {
  auto fetching = members_with_names(session, conversation_id);
  CO_TRY(std::vector<wire::MemberWithRole> members, co_await std::move(fetching));
  {
    // Kept to name a user after the node stopped listing them (an add that stopped half-way).
    std::lock_guard lock(session->member_usernames_mutex);
    // The names are copied here because the loop below moves them out of members; this step has to
    // come first.
    for (const wire::MemberWithRole& m : members) session->member_usernames[m.user_id] = m.username;
  }
  std::vector<ConversationMember> out;
  for (wire::MemberWithRole& m : members) out.push_back(ConversationMember{m.user_id, std::move(m.username), std::move(m.role)});
  co_return out;
}

// Goes through fetch_conversation_members, so it also refreshes the remembered user names and the
// display name cache.
AsyncResult<std::vector<std::pair<common::Uuid, std::string>>> conversation_members(SessionPtr session,
                                                                                     common::Uuid conversation_id) {
  auto fetching = fetch_conversation_members(session, conversation_id);
  CO_TRY(std::vector<ConversationMember> members, co_await std::move(fetching));
  std::vector<std::pair<common::Uuid, std::string>> out;
  for (ConversationMember& m : members) out.emplace_back(m.user_id, std::move(m.username));
  co_return out;
}

asio::awaitable<std::optional<std::unordered_map<common::Uuid, std::string, wire::UuidHash>>> member_display_names(
    SessionPtr session, common::Uuid conversation_id) {
  auto fetching = members_with_names(session, conversation_id);
  Result<std::vector<wire::MemberWithRole>> members = co_await std::move(fetching);
  // No value means the lookup failed; an empty map means that no member has a display name.
  if (!members.has_value()) co_return std::nullopt;
  std::unordered_map<common::Uuid, std::string, wire::UuidHash> names;
  for (const wire::MemberWithRole& m : *members) {
    if (m.display_name) names[m.user_id] = *m.display_name;
  }
  co_return names;
}

void cache_member_names(Session& session, const std::vector<wire::MemberWithRole>& members) {
  cache_names(session, members);
}

void cache_server_member_names(Session& session, const std::vector<wire::ServerMember>& members) {
  cache_names(session, members);
}

}  // namespace ravik::session
