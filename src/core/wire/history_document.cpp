/*
 * Reads the JSON text of a history document into typed records and writes the raw kind back as
 * text. The public readers hand a record reader to read_document, which has the text parsed once
 * and runs that reader on the parsed value. Readers nest as the document does and return a Result,
 * so a fault in an inner record normally ends the whole reading. read_history_document settles the
 * kind before it picks the conversation reader, and passes web conversations through
 * import_web_conversations so that its result has a single form.
 */
#include "core/wire/history_document.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/wire/imported_body.h"
#include "core/wire/json_read.h"
#include "i18n/i18n.h"

namespace ravik::wire {
namespace {

using nlohmann::json;

// read_body words its faults as a failed reply; a history document is no reply, so its
// failure is the reader's own fault text.
Error reader_error(Error e) {
  // The cause lies under the context added for replies and holds the fault with its line and
  // column; an error without a cause is passed on unchanged.
  if (const Error* cause = e.cause()) return *cause;
  return e;
}

template <class T, class F>
Result<T> read_document(std::string_view document, F&& read) {
  auto r = read_body<T>(document, std::forward<F>(read));
  if (!r) return fail(reader_error(std::move(r).error()));
  return r;
}

// A member that reads as `fallback` when absent; null is refused like any other wrong value.
template <class T, class F>
Result<T> defaulted(const Object& o, const json& object, std::string_view key, T fallback, F&& read) {
  // get_opt gives nothing both for an absent member and for null, so the object is asked again
  // below: a missing "size" reads as 0, while `"size": null` is a fault.
  auto v = TRY(o.get_opt<T>(key, std::forward<F>(read)));
  if (v) return std::move(*v);
  auto it = object.find(std::string(key));
  // This fault carries no position of its own, so it is reported at the place of an enclosing
  // value.
  if (it != object.end()) return fail(fmt::format("invalid type: null, expected a value for `{}`", key));
  return fallback;
}

// The element reader is captured by value, so the returned function stays valid after this call
// ends.
template <class T, class F>
auto list_of(F read) {
  return [read](const json& v) -> Result<std::vector<T>> { return read_list<T>(v, read); };
}

// [message id, sender id, text]: exactly three elements.
Result<HistoryRow> read_row(const json& v) {
  if (!v.is_array()) return fail(fmt::format("invalid type: {}, expected a tuple of size 3", v.type_name()));
  // The length must be settled before the elements are read, because indexing a const JSON array
  // past its end is undefined.
  if (v.size() < 3) return fail(fmt::format("invalid length {}, expected a tuple of size 3", v.size()));
  if (v.size() > 3) return fail("trailing characters");
  HistoryRow row;
  row.message_id = TRY(read_i64(v[0]));
  row.sender = TRY(read_uuid(v[1]));
  row.text = TRY(read_string(v[2]));
  return row;
}

// JSON keys are text, so each one is converted back to a message id; a single bad key or time
// fails the whole map.
Result<std::map<std::int64_t, std::string>> read_created_at(const json& v) {
  std::map<std::int64_t, std::string> out;
  TRY(for_each_member(v, "a map", [&](const std::string& key, const json& value) -> Result<void> {
    std::int64_t id = 0;
    const char* end = key.data() + key.size();
    auto [p, ec] = std::from_chars(key.data(), end, id);
    // from_chars stops at the first character it can't use, so "12a" is caught by p != end, and a
    // number beyond 64 bits by ec. "-3" is accepted, "+3" and " 3" are not.
    if (key.empty() || ec != std::errc() || p != end) {
      return fail(fmt::format("invalid value: string {}, expected i64", json(key).dump()));
    }
    // Two spellings of one id, such as "07" and "7", share an entry. Members come in key order, so
    // the time under "7" replaces the one under "07".
    out[id] = TRY(read_string(value));
    return {};
  }));
  return out;
}

Result<RawConv> read_raw_conv(const json& v) {
  const Object o = TRY(Object::open(v, "RawConv"));
  RawConv c;
  c.id = TRY(o.uuid("id"));
  c.messages = TRY(o.list<HistoryRow>("messages", read_row));
  c.created_at = TRY(defaulted<std::map<std::int64_t, std::string>>(o, v, "created_at", {}, read_created_at));
  return c;
}

Result<HistoryFile> read_history_file(const json& v) {
  const Object o = TRY(Object::open(v, "HistoryFile"));
  HistoryFile f;
  f.blob_id = TRY(o.uuid("blob_id"));
  f.copy = TRY(o.get<FileRef>("copy", read_file_ref));
  return f;
}

// A missing blob id or key is no fault at this stage: web_file_ref_value later gives no body for
// such an attachment, and the entry falls back to its text.
Result<WebFileRef> read_web_file_ref(const json& v) {
  const Object o = TRY(Object::open(v, "WebFileRef"));
  WebFileRef f;
  f.blob_id = TRY(o.opt_uuid("blobId"));
  f.key = TRY(o.opt_str("key"));
  f.name = TRY(o.str_or("name", ""));
  f.mime = TRY(o.opt_str("mime"));
  f.size = TRY(defaulted<std::uint64_t>(o, v, "size", 0, read_u64));
  f.thumb = TRY(o.opt_str("thumb"));
  return f;
}

// For the optional members null counts as absent, but a null "mine" or "deleted" is a fault,
// because bool_or falls back only when the member is missing.
Result<WebEntry> read_web_entry(const json& v) {
  const Object o = TRY(Object::open(v, "WebEntry"));
  WebEntry e;
  e.id = TRY(o.opt_i64("id"));
  e.mine = TRY(o.bool_or("mine", false));
  e.sender_user_id = TRY(o.opt_uuid("senderUserId"));
  e.created_at = TRY(o.opt_str("createdAt"));
  e.text = TRY(o.opt_str("text"));
  e.image = TRY(o.get_opt<WebFileRef>("image", read_web_file_ref));
  e.file = TRY(o.get_opt<WebFileRef>("file", read_web_file_ref));
  e.reply_to = TRY(o.opt_i64("replyTo"));
  e.deleted = TRY(o.bool_or("deleted", false));
  return e;
}

// A two-element array read as a pair.
template <class A, class B>
Result<std::pair<A, B>> read_pair(const json& v, Result<A> (*first)(const json&),
                                  const std::function<Result<B>(const json&)>& second) {
  if (!v.is_array()) return fail(fmt::format("invalid type: {}, expected a tuple of size 2", v.type_name()));
  if (v.size() < 2) return fail(fmt::format("invalid length {}, expected a tuple of size 2", v.size()));
  if (v.size() > 2) return fail("trailing characters");
  A a = TRY(first(v[0]));
  B b = TRY(second(v[1]));
  return std::pair<A, B>(std::move(a), std::move(b));
}

Result<WebReaction> read_web_reaction(const json& v) {
  const std::function<Result<std::vector<Uuid>>(const json&)> users = list_of<Uuid>(read_uuid);
  auto p = TRY((read_pair<std::string, std::vector<Uuid>>(v, read_string, users)));
  return WebReaction{std::move(p.first), std::move(p.second)};
}

// For example, `[7, [["x", [u1, u2]]]]` becomes message_id 7 with one reaction "x" by two users.
// Whether message 7 is in the conversation is not checked.
Result<WebReactionGroup> read_web_reaction_group(const json& v) {
  const std::function<Result<std::vector<WebReaction>>(const json&)> reactions =
      list_of<WebReaction>(read_web_reaction);
  auto p = TRY((read_pair<std::int64_t, std::vector<WebReaction>>(v, read_i64, reactions)));
  return WebReactionGroup{p.first, std::move(p.second)};
}

Result<WebConv> read_web_conv(const json& v) {
  const Object o = TRY(Object::open(v, "WebConv"));
  WebConv c;
  c.id = TRY(o.uuid("id"));
  c.messages = TRY(defaulted<std::vector<WebEntry>>(o, v, "messages", {}, list_of<WebEntry>(read_web_entry)));
  c.reactions = TRY(defaulted<std::vector<WebReactionGroup>>(o, v, "reactions", {},
                                                              list_of<WebReactionGroup>(read_web_reaction_group)));
  return c;
}

// Any string is accepted here; comparing it with the known kinds is left to the caller.
Result<std::string> history_kind_of(const json& v) {
  const Object o = TRY(Object::open(v, "HistoryKind"));
  return o.str("kind");
}

// The top-level list `key` of the document, empty when absent.
template <class T>
Result<std::vector<T>> top_list(const json& v, std::string_view record, std::string_view key,
                                Result<T> (*read)(const json&)) {
  // Opening the value under the caller's record name makes a fault name that record. Other members
  // are ignored, so several lists can be read from the same parsed document.
  const Object o = TRY(Object::open(v, record));
  return defaulted<std::vector<T>>(o, v, key, {}, list_of<T>(read));
}

template <class T>
Result<std::vector<T>> read_top_list(std::string_view document, std::string_view record, std::string_view key,
                                     Result<T> (*read)(const json&)) {
  return read_document<std::vector<T>>(
      document, [&](const json& v) -> Result<std::vector<T>> { return top_list<T>(v, record, key, read); });
}

json raw_conv_value(const RawConv& c) {
  json messages = json::array();
  for (const auto& row : c.messages) messages.push_back(message_row_value(row));
  json created = json::object();
  // Ids become decimal keys that read_created_at can convert back. The keys sort as text, so "-1"
  // comes before "10" and "10" before "2".
  for (const auto& [id, time] : c.created_at) created[std::to_string(id)] = time;
  json v = json::object();
  v["id"] = c.id.to_string();
  v["messages"] = std::move(messages);
  v["created_at"] = std::move(created);
  return v;
}

}  // namespace

Result<std::string> read_history_kind(std::string_view document) {
  return read_document<std::string>(document, history_kind_of);
}

// The "kind" member is not consulted, so a caller that may hold either kind has to ask
// read_history_kind first.
Result<std::vector<RawConv>> read_raw_export(std::string_view document) {
  return read_top_list<RawConv>(document, "RawExport", "conversations", read_raw_conv);
}

Result<std::vector<WebConv>> read_web_export(std::string_view document) {
  return read_top_list<WebConv>(document, "WebExport", "conversations", read_web_conv);
}

// Strict, unlike the file list in read_history_document: one entry that does not read fails the
// call.
Result<std::vector<HistoryFile>> read_history_files(std::string_view document) {
  return read_top_list<HistoryFile>(document, "HistoryFiles", "files", read_history_file);
}

Result<HistoryDocument> read_history_document(std::string_view document, const Uuid& own_user_id) {
  // One parse for the whole document: it may hold every message of every conversation.
  std::string kind;
  // The reader has three outcomes: a document, a fault, or an empty optional for an unknown kind.
  // It stores the kind in the outer variable so that the error text after the parse can name it.
  auto read = [&](const json& v) -> Result<std::optional<HistoryDocument>> {
    kind = TRY(history_kind_of(v));
    HistoryDocument out;
    if (kind == kWebHistoryKind) {
      out.conversations =
          import_web_conversations(TRY(top_list<WebConv>(v, "WebExport", "conversations", read_web_conv)), own_user_id);
    } else if (kind == kRawHistoryKind) {
      out.conversations = TRY(top_list<RawConv>(v, "RawExport", "conversations", read_raw_conv));
    } else {
      return std::optional<HistoryDocument>();  // failed below, without a place in the document
    }
    // The list stops at its first fault, so one unreadable entry empties all of `files`, while the
    // conversations read above are kept.
    if (auto files = top_list<HistoryFile>(v, "HistoryFiles", "files", read_history_file)) out.files = std::move(*files);
    return std::optional<HistoryDocument>(std::move(out));
  };
  auto doc = TRY(read_document<std::optional<HistoryDocument>>(document, read));
  if (!doc) return fail(format_message(i18n::current_language(), "core-import-history-1", {{"other", kind}}));
  return std::move(*doc);
}

std::string raw_history_json(const std::vector<RawConv>& conversations, const std::vector<HistoryFile>& files) {
  json convs = json::array();
  for (const auto& c : conversations) convs.push_back(raw_conv_value(c));
  std::vector<std::pair<Uuid, FileRef>> pairs;
  pairs.reserve(files.size());
  for (const auto& f : files) pairs.emplace_back(f.blob_id, f.copy);
  json doc = json::object();
  doc["kind"] = kRawHistoryKind;
  doc["conversations"] = std::move(convs);
  doc["files"] = history_file_entries(pairs);
  // With the default handler dump throws on invalid UTF-8, so one damaged stored text would stop
  // the whole export; replace writes U+FFFD for the bad bytes instead.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace ravik::wire
