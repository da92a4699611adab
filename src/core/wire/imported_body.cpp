/*
 * Flattens web conversations into raw rows, messages first and reactions after them. For each
 * entry web_conversation_to_raw settles the sender and then the body, asking web_file_ref_value
 * about attachments. No errors are reported: whatever can't become a row is skipped.
 */
#include "core/wire/imported_body.h"

#include <nlohmann/json.hpp>

#include "core/wire/markers.h"

namespace ravik::wire {
namespace {

using nlohmann::json;

std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::optional<std::string> web_file_ref_value(const WebFileRef& w) {
  if (!w.blob_id || !w.key) return std::nullopt;
  const FileRef f{.kind = std::string(kFileKind),
                  .blob_id = *w.blob_id,
                  .key = *w.key,
                  .name = w.name,
                  .mime = w.mime ? *w.mime : std::string(kDefaultMime),
                  .size = w.size,
                  .thumb = w.thumb};
  return compact(file_ref_value(f));
}

RawConv web_conversation_to_raw(const WebConv& conv, const Uuid& own_user_id) {
  RawConv out;
  out.id = conv.id;
  for (const WebEntry& e : conv.messages) {
    if (!e.id || e.deleted) continue;
    Uuid sender;
    // `mine` wins over a sender id given in the same entry.
    if (e.mine) {
      sender = own_user_id;
    } else if (e.sender_user_id) {
      sender = *e.sender_user_id;
    } else {
      continue;
    }
    // Only one attachment is considered: if `file` is present but lacks a key, `image` is not
    // tried and the text is used.
    const std::optional<WebFileRef>& attachment = e.file ? e.file : e.image;
    std::optional<std::string> body;
    if (attachment) body = web_file_ref_value(*attachment);
    if (!body) {
      if (!e.text) continue;
      if (e.reply_to) {
        json reply = json::object();
        reply["kind"] = kReplyKind;
        reply["reply_to"] = *e.reply_to;
        reply["text"] = *e.text;
        body = compact(reply);
      } else {
        body = *e.text;
      }
    }
    // Set only once a body exists, so dropped entries leave no time behind.
    if (e.created_at) out.created_at[*e.id] = *e.created_at;
    out.messages.push_back(HistoryRow{*e.id, sender, std::move(*body)});
  }
  // Counting restarts for each conversation, so these ids are unique only within it. Two users on
  // one emoji and one on another give -1, -2 and -3, which keeps them apart from positive message
  // ids.
  std::int64_t next = 0;
  for (const WebReactionGroup& group : conv.reactions) {
    for (const WebReaction& r : group.reactions) {
      for (const Uuid& user : r.users) {
        --next;
        json reaction = json::object();
        reaction["add"] = true;
        reaction["emoji"] = r.emoji;
        reaction["kind"] = kReactionKind;
        reaction["message_id"] = group.message_id;
        out.messages.push_back(HistoryRow{next, user, compact(reaction)});
      }
    }
  }
  return out;
}

std::vector<RawConv> import_web_conversations(const std::vector<WebConv>& convs, const Uuid& own_user_id) {
  std::vector<RawConv> out;
  out.reserve(convs.size());
  for (const auto& c : convs) out.push_back(web_conversation_to_raw(c, own_user_id));
  return out;
}

json message_row_value(const HistoryRow& row) {
  return json::array({row.message_id, row.sender.to_string(), row.text});
}

}  // namespace ravik::wire
