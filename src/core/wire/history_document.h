#pragma once
// The documents that carry a user's message history from one of their devices to another inside
// a sealed transfer. This client writes the raw kind (rows of its message store) and reads both
// the raw kind and the web kind that the browser client writes; both may list copies of the
// attachments that the messages reference.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/uuid.h"
#include "core/wire/collections.h"
#include "core/wire/file_ref.h"

namespace ravik::wire {

inline constexpr std::string_view kRawHistoryKind = "ravik.history.raw.v1";
inline constexpr std::string_view kWebHistoryKind = "ravik.history.v1";

// One conversation in raw form: its rows (message id, sender, stored body) and the creation
// times that the sending device had, by message id.
struct RawConv {
  Uuid id;
  std::vector<HistoryRow> messages;
  std::map<std::int64_t, std::string> created_at;
  friend bool operator==(const RawConv&, const RawConv&) = default;
};

// One transferred attachment: the blob id that the messages reference, and the same file
// uploaded again by the sending device.
struct HistoryFile {
  Uuid blob_id;
  FileRef copy;
  friend bool operator==(const HistoryFile&, const HistoryFile&) = default;
};

// An attachment of a web entry; every member may be absent.
struct WebFileRef {
  std::optional<Uuid> blob_id;      // "blobId"
  std::optional<std::string> key;   // base64, as in a FileRef
  std::string name;
  std::optional<std::string> mime;
  std::uint64_t size = 0;
  std::optional<std::string> thumb;
  friend bool operator==(const WebFileRef&, const WebFileRef&) = default;
};

// One message of a web document; every member may be absent.
struct WebEntry {
  std::optional<std::int64_t> id;
  bool mine = false;
  std::optional<Uuid> sender_user_id;   // "senderUserId"
  std::optional<std::string> created_at;  // "createdAt"
  std::optional<std::string> text;
  std::optional<WebFileRef> image;
  std::optional<WebFileRef> file;
  std::optional<std::int64_t> reply_to;  // "replyTo"
  bool deleted = false;
  friend bool operator==(const WebEntry&, const WebEntry&) = default;
};

// The users who reacted to one message with one emoji.
struct WebReaction {
  std::string emoji;
  std::vector<Uuid> users;
  friend bool operator==(const WebReaction&, const WebReaction&) = default;
};
struct WebReactionGroup {
  std::int64_t message_id = 0;
  std::vector<WebReaction> reactions;
  friend bool operator==(const WebReactionGroup&, const WebReactionGroup&) = default;
};

// One conversation of a web document.
struct WebConv {
  Uuid id;
  std::vector<WebEntry> messages;
  std::vector<WebReactionGroup> reactions;
  friend bool operator==(const WebConv&, const WebConv&) = default;
};

// Each reader takes the whole document and looks only at its own top-level member; a fault is
// the JSON reader's error ("<fault> at line L column C").
Result<std::string> read_history_kind(std::string_view document);
Result<std::vector<RawConv>> read_raw_export(std::string_view document);
Result<std::vector<WebConv>> read_web_export(std::string_view document);
Result<std::vector<HistoryFile>> read_history_files(std::string_view document);

// A document of either kind with its conversations in raw form (a web document's converted for
// the importing user `own_user_id`) and its file copies.
struct HistoryDocument {
  std::vector<RawConv> conversations;
  std::vector<HistoryFile> files;
};
// Fails with the JSON reader's error when the kind or the conversations do not read, and with
// "core-import-history-1" for a kind that is neither of the two. A "files" member that does not
// read gives no files rather than a failure.
Result<HistoryDocument> read_history_document(std::string_view document, const Uuid& own_user_id);

// The raw document: compact JSON with the keys of every object in ascending byte order
// ("conversations", "files", "kind"; "created_at", "id", "messages"; "blob_id", "copy"),
// message ids in "created_at" as decimal text.
std::string raw_history_json(const std::vector<RawConv>& conversations, const std::vector<HistoryFile>& files);

}  // namespace ravik::wire
