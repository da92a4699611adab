#pragma once
// What this device already holds and who is in a conversation: the stored history without
// blocked senders, the blocked users (cached in the session), the local conversation list,
// display names and the node's member list, each refreshing the session's name cache.
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/session/session.h"
#include "core/wire/node_records.h"
#include "core/wire/server_records.h"
#include "crypto/primitives.h"

namespace ravik::session {

using UserIdSet = std::unordered_set<common::Uuid, wire::UuidHash>;

struct LocalConversation {
  common::Uuid id;
  std::string peer_username;
  friend bool operator==(const LocalConversation&, const LocalConversation&) = default;
};

struct ConversationMember {
  common::Uuid user_id;
  std::string username;
  std::string role;
  friend bool operator==(const ConversationMember&, const ConversationMember&) = default;
};

// The node's list; a success replaces the cached set whole.
AsyncResult<std::vector<wire::BlockedUser>> list_blocks(SessionPtr session);
// The cached set, else a listing; an empty set (logged) when the node cannot say.
asio::awaitable<UserIdSet> blocked_user_ids(SessionPtr session);
// Whether a message of `sender` is dropped: never the account's own, else when blocked.
bool is_blocked_sender(const Session& session, const UserIdSet& blocked, const common::Uuid& sender);
// Removes the messages of blocked senders from a freshly fetched batch.
void drop_blocked_senders(const Session& session, const UserIdSet& blocked, std::vector<FetchedMessage>& batch);

AsyncResult<std::vector<FetchedMessage>> load_history(SessionPtr session, common::Uuid conversation_id);

// One page of the stored history: the newest `rows` rows below `before` (the newest of all
// without it), blocked senders dropped afterwards, so a page may hold fewer messages.
struct HistoryPage {
  std::vector<FetchedMessage> messages;  // ascending ids
  // The id to ask the next earlier page before; none when no earlier row is stored.
  std::optional<std::int64_t> earlier_before;
};
AsyncResult<HistoryPage> load_history_page(SessionPtr session, common::Uuid conversation_id, std::size_t rows,
                                           std::optional<std::int64_t> before = std::nullopt);
AsyncResult<std::vector<LocalConversation>> local_conversations(SessionPtr session);
AsyncResult<std::optional<std::string>> display_name_of(SessionPtr session, common::Uuid user_id);

AsyncResult<std::vector<ConversationMember>> fetch_conversation_members(SessionPtr session,
                                                                         common::Uuid conversation_id);
AsyncResult<std::vector<std::pair<common::Uuid, std::string>>> conversation_members(SessionPtr session,
                                                                                     common::Uuid conversation_id);
asio::awaitable<std::optional<std::unordered_map<common::Uuid, std::string, wire::UuidHash>>> member_display_names(
    SessionPtr session, common::Uuid conversation_id);

void cache_member_names(Session& session, const std::vector<wire::MemberWithRole>& members);
void cache_server_member_names(Session& session, const std::vector<wire::ServerMember>& members);

// ---- User references ----
// A typed user name as this node's normalised name; an address on another node, and a name
// against the user-name rules (with that rule's text), are refused.
Result<std::string> parse_user_ref(const Session& session, std::string_view text);
std::string own_user_address(const Session& session);
struct MediaKey {
  std::uint64_t epoch = 0;
  crypto::SecretBytes key;
};
// The call media key of the group's current epoch.
Result<MediaKey> conversation_media_key(const Session& session, common::Uuid conversation_id);

}  // namespace ravik::session
