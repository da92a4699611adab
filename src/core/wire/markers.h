#pragma once
// Edits, replies, deletions and reactions: each is a message of its own whose body names the
// message it refers to by the node's message id; every device applies them itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravik::wire {

inline constexpr std::string_view kEditKind = "ravik.edit.v1";
inline constexpr std::string_view kReplyKind = "ravik.reply.v1";
inline constexpr std::string_view kDeleteKind = "ravik.delete.v1";
inline constexpr std::string_view kReactionKind = "ravik.reaction.v1";

// The author replaces the text of one of their messages.
struct EditMarker {
  std::string kind = std::string(kEditKind);
  std::int64_t message_id = 0;
  std::string text;
  friend bool operator==(const EditMarker&, const EditMarker&) = default;
};

// A text message that answers another message.
struct ReplyMarker {
  std::string kind = std::string(kReplyKind);
  std::int64_t reply_to = 0;
  std::string text;
  friend bool operator==(const ReplyMarker&, const ReplyMarker&) = default;
};

// A deletion of one message, by its author or by a moderator.
struct DeleteMarker {
  std::string kind = std::string(kDeleteKind);
  std::int64_t message_id = 0;
  bool moderated = false;
  friend bool operator==(const DeleteMarker&, const DeleteMarker&) = default;
};

// One user adds (add = true) or withdraws one emoji on one message.
struct ReactionMarker {
  std::string kind = std::string(kReactionKind);
  std::int64_t message_id = 0;
  std::string emoji;
  bool add = true;
  friend bool operator==(const ReactionMarker&, const ReactionMarker&) = default;
};

// Only the "kind" of a body, the rest unread.
struct KindOnly {
  std::string kind;
  friend bool operator==(const KindOnly&, const KindOnly&) = default;
};

// Compact JSON, fields in the record's order. A deletion carries "moderated" only when it is
// true, so an author's own deletion is "kind" and "message_id" alone.
std::string edit_marker_json(const EditMarker& m);
std::string reply_marker_json(const ReplyMarker& m);
std::string delete_marker_json(const DeleteMarker& m);
std::string reaction_marker_json(const ReactionMarker& m);

// The marker of a body, or none when the body does not read as that record or its kind is not
// exactly the marker's label. Only the required members are demanded: a deletion without
// "moderated" is not moderated; a reaction without "add" is no reaction.
std::optional<EditMarker> parse_edit_marker(std::string_view body);
std::optional<ReplyMarker> parse_reply_marker(std::string_view body);
std::optional<DeleteMarker> parse_delete_marker(std::string_view body);
std::optional<ReactionMarker> parse_reaction_marker(std::string_view body);
// The "kind" of a body that is a record with a text "kind"; none otherwise.
std::optional<KindOnly> parse_kind_only(std::string_view body);

}  // namespace ravik::wire
