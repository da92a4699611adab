/*
 * Turns edit, reply, delete and reaction markers into JSON message bodies and reads such bodies
 * back. Each writer joins its text by hand, starting from one shared opening piece, so the key
 * names exist three times: in the writer, in the field list and in the reader. The four marker
 * readers fill a struct through read_content_record and then pass it to a check of its kind; a
 * body that fails either step gives none, with no reason. The last reader returns just the kind,
 * whatever it is. Nothing here keeps state between calls.
 */
#include "core/wire/markers.h"

#include <array>

#include "core/wire/content_read.h"

namespace ravik::wire {
namespace {

// Each list holds exactly the keys that the lambda of its reader asks for; a member added to a
// marker has to go into the list, the lambda and the writer together.
constexpr std::array<std::string_view, 3> kEditFields{"kind", "message_id", "text"};
constexpr std::array<std::string_view, 3> kReplyFields{"kind", "reply_to", "text"};
constexpr std::array<std::string_view, 3> kDeleteFields{"kind", "message_id", "moderated"};
constexpr std::array<std::string_view, 4> kReactionFields{"kind", "message_id", "emoji", "add"};
constexpr std::array<std::string_view, 1> kKindOnlyFields{"kind"};

// Leaves the object open: the caller adds further members with a leading comma and then the
// closing brace.
std::string kind_member(std::string_view kind) { return "{\"kind\":" + json_quoted(kind); }

// std::to_string of a bool would give 1 or 0, which JSON takes as a number and not as a boolean.
const char* bool_text(bool v) { return v ? "true" : "false"; }

// No substring pre-test: the kind is compared after a full read.
template <class T>
std::optional<T> with_kind(std::optional<T> m, std::string_view label) {
  // The whole kind must match, so a body with all the right members but another marker's kind
  // still gives none.
  if (!m || m->kind != label) return std::nullopt;
  return m;
}

}  // namespace

// The kind comes from the struct, not from kEditKind, so a marker holding another kind is written
// as it stands and parse_edit_marker then turns it down.
std::string edit_marker_json(const EditMarker& m) {
  return kind_member(m.kind) + ",\"message_id\":" + std::to_string(m.message_id) +
         ",\"text\":" + json_quoted(m.text) + "}";
}

std::string reply_marker_json(const ReplyMarker& m) {
  return kind_member(m.kind) + ",\"reply_to\":" + std::to_string(m.reply_to) +
         ",\"text\":" + json_quoted(m.text) + "}";
}

std::string delete_marker_json(const DeleteMarker& m) {
  std::string out = kind_member(m.kind) + ",\"message_id\":" + std::to_string(m.message_id);
  // False is left out and the reader falls back to false, so both values survive the round trip:
  // id 7 with moderated false ends at "message_id":7}, with true at
  // "message_id":7,"moderated":true}.
  if (m.moderated) out += ",\"moderated\":true";
  return out + "}";
}

// Unlike moderated above, add is written for false too, because its reader has no fallback for it.
std::string reaction_marker_json(const ReactionMarker& m) {
  return kind_member(m.kind) + ",\"message_id\":" + std::to_string(m.message_id) +
         ",\"emoji\":" + json_quoted(m.emoji) + ",\"add\":" + bool_text(m.add) + "}";
}

std::optional<EditMarker> parse_edit_marker(std::string_view body) {
  auto m = read_content_record<EditMarker>(body, "EditMarker", kEditFields,
                                           [](const ContentFields& f) -> Result<EditMarker> {
                                             EditMarker m;
                                             m.kind = TRY(f.str("kind"));
                                             // TRY leaves the lambda at the first member that
                                             // can't be read, so a half-filled marker never gets
                                             // out.
                                             m.message_id = TRY(f.i64("message_id"));
                                             m.text = TRY(f.str("text"));
                                             return m;
                                           });
  return with_kind(std::move(m), kEditKind);
}

std::optional<ReplyMarker> parse_reply_marker(std::string_view body) {
  auto m = read_content_record<ReplyMarker>(body, "ReplyMarker", kReplyFields,
                                            [](const ContentFields& f) -> Result<ReplyMarker> {
                                              ReplyMarker m;
                                              m.kind = TRY(f.str("kind"));
                                              m.reply_to = TRY(f.i64("reply_to"));
                                              m.text = TRY(f.str("text"));
                                              return m;
                                            });
  return with_kind(std::move(m), kReplyKind);
}

std::optional<DeleteMarker> parse_delete_marker(std::string_view body) {
  auto m = read_content_record<DeleteMarker>(body, "DeleteMarker", kDeleteFields,
                                             [](const ContentFields& f) -> Result<DeleteMarker> {
                                               DeleteMarker m;
                                               m.kind = TRY(f.str("kind"));
                                               m.message_id = TRY(f.i64("message_id"));
                                               m.moderated = TRY(f.bool_or("moderated", false));
                                               return m;
                                             });
  return with_kind(std::move(m), kDeleteKind);
}

std::optional<ReactionMarker> parse_reaction_marker(std::string_view body) {
  auto m = read_content_record<ReactionMarker>(body, "ReactionMarker", kReactionFields,
                                               [](const ContentFields& f) -> Result<ReactionMarker> {
                                                 ReactionMarker m;
                                                 m.kind = TRY(f.str("kind"));
                                                 m.message_id = TRY(f.i64("message_id"));
                                                 m.emoji = TRY(f.str("emoji"));
                                                 m.add = TRY(f.boolean("add"));
                                                 return m;
                                               });
  return with_kind(std::move(m), kReactionKind);
}

// No with_kind here: a result says only that a kind was read, and the caller has to compare it.
std::optional<KindOnly> parse_kind_only(std::string_view body) {
  return read_content_record<KindOnly>(body, "KindOnly", kKindOnlyFields,
                                       [](const ContentFields& f) -> Result<KindOnly> {
                                         return KindOnly{TRY(f.str("kind"))};
                                       });
}

}  // namespace ravik::wire
