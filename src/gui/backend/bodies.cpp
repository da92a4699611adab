/*
 * Writes the JSON bodies for edits, replies, deletions and reactions, and turns received bodies
 * back into lists the interface can apply. Sorting tries the marker parsers first and leaves the
 * rest to the display rules, which show, replace or drop a body by its kind. Own messages are told
 * apart by a text prefix, added while sorting and stripped again by readers of the display text.
 */
#include "gui/backend/bodies.h"

#include <optional>
#include <utility>
#include <variant>

#include "core/wire/content_kind.h"
#include "core/wire/markers.h"
#include "i18n/i18n.h"

namespace ravik::backend {

namespace {

// Bodies of the family that are shown as messages; every other label of the family is a
// control or signalling body that the loop handles by other means, or one of a later version.
bool is_displayed_kind(wire::ContentKind kind) {
  switch (kind) {
    case wire::ContentKind::File:
    case wire::ContentKind::LegacyFile:
    case wire::ContentKind::LegacyImage:
    case wire::ContentKind::Forward:
    case wire::ContentKind::Sticker:
    case wire::ContentKind::Reply:
      return true;
    default:
      return false;
  }
}

// The display text of a body no earlier list took; none when it is not shown.
std::optional<std::string> display_text_of(const std::string& body, bool own) {
  const wire::BodyKind kind = wire::body_kind(body);
  // A body labelled with an unknown kind is dropped here, or the user would see its raw JSON.
  if (std::holds_alternative<wire::UnknownKind>(kind)) return std::nullopt;
  if (const auto* known = std::get_if<wire::ContentKind>(&kind)) {
    if (!is_displayed_kind(*known)) return std::nullopt;
    // The old attachment kinds are shown as a fixed translated note in place of their body.
    if (*known == wire::ContentKind::LegacyFile || *known == wire::ContentKind::LegacyImage) {
      return displayed(i18n::tr("gui-legacy-attachment"), own);
    }
  }
  // Reached by bodies without a kind, such as plain text, and by the other displayed kinds, whose
  // body passes through whole for the interface to interpret.
  return displayed(body, own);
}

}  // namespace

std::string edit_body(std::int64_t message_id, std::string_view text) {
  wire::EditMarker m;
  m.message_id = message_id;
  m.text = std::string(text);
  return wire::edit_marker_json(m);
}

std::string reply_body(std::int64_t reply_to, std::string_view text) {
  wire::ReplyMarker m;
  m.reply_to = reply_to;
  m.text = std::string(text);
  return wire::reply_marker_json(m);
}

std::string delete_body(std::int64_t message_id) {
  wire::DeleteMarker m;
  m.message_id = message_id;
  return wire::delete_marker_json(m);
}

std::string reaction_body(std::int64_t message_id, std::string_view emoji, bool add) {
  wire::ReactionMarker m;
  m.message_id = message_id;
  m.emoji = std::string(emoji);
  m.add = add;
  return wire::reaction_marker_json(m);
}

std::string displayed(std::string_view text, bool own) {
  if (!own) return std::string(text);
  std::string out(kOwnMessagePrefix);
  out += text;
  return out;
}

std::string_view without_own_prefix(std::string_view text) {
  // At most one prefix is removed, so a text that itself begins with the prefix survives a round
  // trip through displayed.
  if (text.starts_with(kOwnMessagePrefix)) text.remove_prefix(kOwnMessagePrefix.size());
  return text;
}

bool is_ring_note(std::string_view text) {
  const wire::BodyKind kind = wire::body_kind(text);
  const auto* known = std::get_if<wire::ContentKind>(&kind);
  return known != nullptr && *known == wire::ContentKind::Ring;
}

// The order of the tests matters: the first parser that accepts a body ends the search. Replies
// must be tried before display_text_of, which counts Reply as a displayed kind and would show the
// JSON.
FetchedBatchParts classify_fetched(const Uuid& own_user_id, const std::vector<session::FetchedMessage>& batch) {
  FetchedBatchParts out;
  for (const auto& m : batch) {
    const bool own = m.sender_user_id == own_user_id;
    if (auto signal = crypto::decode_call_signal(m.text)) {
      out.call_signals.push_back(ReceivedSignal{std::move(*signal), m.sender_user_id});
    } else if (auto reaction = wire::parse_reaction_marker(m.text)) {
      out.reactions.push_back(ReactionItem{reaction->message_id, m.sender_user_id, std::move(reaction->emoji),
                                           reaction->add});
    } else if (auto edit = wire::parse_edit_marker(m.text)) {
      // The prefix follows the sender of the edit; whether that sender wrote the edited message is
      // not checked here.
      out.edits.push_back(EditItem{m.sender_user_id, edit->message_id, displayed(edit->text, own)});
    } else if (auto deletion = wire::parse_delete_marker(m.text)) {
      // A moderated deletion is taken by this branch and then left out, so it does not fall
      // through to the display.
      if (!deletion->moderated) out.deletions.push_back(DeletionItem{deletion->message_id, m.sender_user_id});
    } else if (auto reply = wire::parse_reply_marker(m.text)) {
      // A reply fills three lists under its own id. Message 12 answering 9 gives an author and a
      // text for 12, and the link 12 to 9.
      out.authors.push_back(AuthorPair{m.id, m.sender_user_id});
      out.messages.push_back(ChatMessage{m.id, displayed(reply->text, own)});
      out.reply_links.push_back(ReplyLinkItem{m.id, reply->reply_to});
    } else if (auto text = display_text_of(m.text, own)) {
      out.authors.push_back(AuthorPair{m.id, m.sender_user_id});
      out.messages.push_back(ChatMessage{m.id, std::move(*text)});
    }
  }
  return out;
}

}  // namespace ravik::backend
