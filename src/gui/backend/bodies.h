#pragma once
// The control bodies the backend writes for its text commands, and the sorting of a batch of
// fetched (or stored) messages into what the interface applies: messages to show with their
// authors, call signals, reactions, edits, deletions and reply links.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/uuid.h"
#include "core/session/session.h"
#include "crypto/signaling.h"
#include "gui/backend/events.h"

namespace ravik::backend {

// Compact JSON, members in a fixed order.
std::string edit_body(std::int64_t message_id, std::string_view text);
std::string reply_body(std::int64_t reply_to, std::string_view text);
std::string delete_body(std::int64_t message_id);
std::string reaction_body(std::int64_t message_id, std::string_view emoji, bool add);

struct AuthorPair {
  std::int64_t message_id = 0;
  Uuid sender_id;
  friend bool operator==(const AuthorPair&, const AuthorPair&) = default;
};
struct ReceivedSignal {
  crypto::CallSignal signal;
  Uuid sender_id;
  friend bool operator==(const ReceivedSignal&, const ReceivedSignal&) = default;
};
struct ReactionItem {
  std::int64_t message_id = 0;
  Uuid sender_id;
  std::string emoji;
  bool add = true;
  friend bool operator==(const ReactionItem&, const ReactionItem&) = default;
};
struct EditItem {
  Uuid sender_id;
  std::int64_t message_id = 0;
  std::string text;  // as displayed: own edits carry kOwnMessagePrefix
  friend bool operator==(const EditItem&, const EditItem&) = default;
};
struct DeletionItem {
  std::int64_t message_id = 0;
  Uuid sender_id;
  friend bool operator==(const DeletionItem&, const DeletionItem&) = default;
};
struct ReplyLinkItem {
  std::int64_t message_id = 0;
  std::int64_t reply_to = 0;
  friend bool operator==(const ReplyLinkItem&, const ReplyLinkItem&) = default;
};

// Seven lists, each in batch order.
struct FetchedBatchParts {
  std::vector<ChatMessage> messages;
  std::vector<AuthorPair> authors;
  std::vector<ReceivedSignal> call_signals;
  std::vector<ReactionItem> reactions;
  std::vector<EditItem> edits;
  std::vector<DeletionItem> deletions;  // moderator deletions are not among them
  std::vector<ReplyLinkItem> reply_links;
};

// Each message goes to the first list that takes it; control and signalling bodies that no list
// takes (key changes, call modes, previews, rings, kinds of later versions) are left out.
FetchedBatchParts classify_fetched(const Uuid& own_user_id, const std::vector<session::FetchedMessage>& batch);

// The text with kOwnMessagePrefix when it is the own account's.
std::string displayed(std::string_view text, bool own);
// The text without a leading kOwnMessagePrefix.
std::string_view without_own_prefix(std::string_view text);

// A JSON object whose "kind" is the ringing note of other clients.
bool is_ring_note(std::string_view text);

}  // namespace ravik::backend
