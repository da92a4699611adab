#pragma once
// Writing the raw history document that one device sends another: the stored conversations and
// messages (without blocked senders), their times, and fresh uploads of the attachments that
// are present locally. The store and the upload are the caller's, behind the two interfaces.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/async.h"
#include "core/wire/collections.h"
#include "core/wire/file_ref.h"
#include "core/wire/uuid_hash.h"

namespace ravik::wire {

// What the writer reads of the local message store.
class HistoryStore {
 public:
  virtual ~HistoryStore() = default;
  // (conversation id as stored, peer user name) of every stored conversation.
  virtual AsyncResult<std::vector<std::pair<std::string, std::string>>> conversations() = 0;
  // The conversation's stored messages in ascending id order.
  virtual AsyncResult<std::vector<StoredHistoryRow>> messages(std::string conversation_id) = 0;
  // (message id, created_at) of each of its stored messages that has a time, whoever sent it.
  virtual AsyncResult<std::vector<std::pair<std::int64_t, std::string>>> message_times(
      std::string conversation_id) = 0;
};

// Uploads a local file again as a new blob under the given name and type.
class HistoryUploader {
 public:
  virtual ~HistoryUploader() = default;
  virtual AsyncResult<FileRef> upload_copy(std::filesystem::path path, std::string name, std::string mime) = 0;
};

struct HistoryWriterInput {
  Uuid own_user_id;
  UuidSet blocked;                 // their messages are left out, unless they are the user's own
  std::filesystem::path files_dir;  // where local copies of attachments lie (see local_copy.h)
};

struct WrittenHistory {
  std::string document;  // the raw document's JSON text
  std::size_t sent = 0;  // messages written
};

// Conversations whose id is not a UUID, or with no message left, are not written. Each
// attachment (sent directly or forwarded) with a local copy of its own (same blob id and key) is
// uploaded once per conversation; a failed upload is logged and leaves that file out. A store error fails the
// whole writing.
AsyncResult<WrittenHistory> write_raw_history(std::shared_ptr<HistoryStore> store,
                                              std::shared_ptr<HistoryUploader> uploader, HistoryWriterInput input);

}  // namespace ravik::wire
