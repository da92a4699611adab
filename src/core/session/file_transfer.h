#pragma once
// Files sent and received through the node's blob store. A file is sealed chunk by chunk under a
// fresh key and uploaded in parts of one sealed chunk each; a part that fails for a reason that
// may pass is retried after a growing wait, from the number of parts the node says it holds. A
// download asks for byte ranges of up to eight sealed chunks, opens the chunks as the ranges
// arrive and grows the plaintext in "<blob id>.part", renamed to "<blob id>" only once the last
// chunk has opened; an interrupted download resumes from the last whole chunk of that file. The
// files folder is the owner's alone (0700), and so is every file in it (0600).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/async.h"
#include "base/bytes.h"
#include "common/uuid.h"
#include "core/net/endpoints_blobs.h"
#include "core/session/session.h"
#include "core/wire/file_ref.h"
#include "core/wire/transfer.h"

namespace ravik::session {

// The ways a file transfer ends that callers tell apart, carried in the error value
// (`error.find<BlobTransferError>()`). Their texts are fixed, not catalogue messages.
struct BlobTransferError {
  enum class Kind { Gone, Cancelled, TooLarge, Quota, Corrupt };
  Kind kind = Kind::Gone;
  std::uint64_t mib = 0;  // TooLarge only: the file's size in MiB, rounded up

  // The display text ("файл больше 6 МБ — узел такие не принимает" for TooLarge with 6).
  std::string text() const;
  // The kind's name: "Gone", "Cancelled", "TooLarge", "Quota" or "Corrupt".
  std::string_view debug_name() const;
  friend bool operator==(const BlobTransferError&, const BlobTransferError&) = default;
};

// The error value of a kind, with its fixed text.
Error blob_transfer_error(BlobTransferError::Kind kind, std::uint64_t mib = 0);
// The kind inside an error, or none.
std::optional<BlobTransferError::Kind> blob_transfer_kind(const Error& error);

using net::BlobTarget;

// The deletions of unfinished uploads' blobs that the node did not confirm (kept in the store,
// so that they survive a restart), tried again; one the node confirms, or whose blob it no longer
// has, is taken off. The last failure, if any.
AsyncResult<void> retry_blob_cleanups(SessionPtr session);
// The same now and then again while the session lasts, its waits growing to their bound, until
// none is owed; the session's end cancels it, and what is left waits for the next sign-in.
asio::awaitable<void> keep_cleaning_up_blobs(SessionPtr session);

// Seals and uploads the file at `path` as a new blob for `target`, reporting into `progress`
// (total = the file's size; done = the plaintext of the parts confirmed in order), and completes
// it. A part that fails in a way that may pass is tried again, with growing waits, for as long as
// the transfer is not cancelled; the progress says meanwhile that it waits for the node. A failure
// after the blob was created, cancellation included, deletes the blob: recorded in the store
// first, and tried again later when the node cannot be reached.
AsyncResult<wire::FileRef> upload_blob(SessionPtr session, std::filesystem::path path, std::string name,
                                       std::string mime, std::optional<Bytes> thumbnail, BlobTarget target,
                                       std::shared_ptr<wire::TransferProgress> progress);
// The number of parts the node holds. No re-login.
AsyncResult<std::uint64_t> blob_received_parts(SessionPtr session, common::Uuid blob_id);
AsyncResult<void> delete_blob(SessionPtr session, common::Uuid blob_id);

struct SentFile {
  std::int64_t message_id = 0;  // the node's id of the announcing message
  wire::FileRef file;
};

// Uploads the file for the conversation under the transfer id, keeps a plaintext copy in the
// files directory under the blob id and announces it to the conversation. The file is copied to
// "<transfer id>.out" in the files directory first and the upload reads only that copy, which
// then becomes the local copy; a file changed while it is being sent changes nothing sent.
// "core-send-file-1" when a send with that transfer id is running.
AsyncResult<SentFile> send_file(SessionPtr session, std::filesystem::path path, std::string name, std::string mime,
                                std::optional<Bytes> thumbnail, common::Uuid conversation_id,
                                common::Uuid transfer_id);
// The same for bytes in memory, written meanwhile to "<transfer id>.out" in the files directory
// and removed when the send ends.
AsyncResult<SentFile> send_bytes_as_file(SessionPtr session, Bytes bytes, std::string name, std::string mime,
                                         std::optional<Bytes> thumbnail, common::Uuid conversation_id,
                                         common::Uuid transfer_id);

// The path of the complete plaintext file: the reference's own local copy when there is one (see
// wire/local_copy.h), else downloaded under the blob id in the transfer table. "core-fetch-file-1"
// while the blob is downloading; `Corrupt` also when the blob id's copy belongs to another key,
// which a download never replaces.
AsyncResult<std::filesystem::path> fetch_file(SessionPtr session, wire::FileRef file);
// The download itself, reporting into `progress`; only fetch_file calls it.
AsyncResult<std::filesystem::path> fetch_file_inner(SessionPtr session, wire::FileRef file,
                                                    std::shared_ptr<wire::TransferProgress> progress);
// Removes the reference's own local copy and the blob's partial download, if there are any; a
// copy of the blob id kept for another key stays. Never fails.
AsyncResult<void> remove_local_file(SessionPtr session, wire::FileRef file);
// For the import of a history: the local copy of `from` (the fresh upload that brought the file
// to this device) becomes the local copy of `to` (the reference in the imported message), recorded
// under `to`'s key. None, with nothing moved, when `from` has no copy of its own or `to`'s blob id
// holds another key's copy. `Corrupt` when `to`'s key does not decode.
AsyncResult<std::optional<std::filesystem::path>> adopt_local_copy(SessionPtr session, wire::FileRef from,
                                                                   wire::FileRef to);
// "<blob id>.part".
std::string part_path(const common::Uuid& blob_id);

}  // namespace ravik::session
