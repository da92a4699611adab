#pragma once
// The local copy of an attachment: its plaintext in the files directory under the blob id, with
// a record beside it ("<blob id>.key") of the key it was kept for. A blob id alone proves
// nothing, since anyone in a conversation can post a reference with another file's blob id under
// a name and key of their choosing; such a reference neither finds nor removes the copy, and its
// own download fails on its own.
#include <filesystem>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "common/uuid.h"
#include "core/wire/file_ref.h"

namespace ravik::wire {

// "<blob id>.key".
std::string local_key_name(const Uuid& blob_id);

// What the record holds for a key: a hash of it, so that the file gives nothing that opens the
// blob.
Bytes local_key_record(ByteView key);

// True when the record beside the copy of the blob id names the reference's key (which must
// decode to 32 bytes).
bool local_copy_belongs(const std::filesystem::path& files_dir, const FileRef& file);

// The local copy of the file: the regular file named by its blob id in the files directory, when
// its record names this reference's key. The one lookup for every user of local copies (download,
// forward, history export and import, the interface's open and save).
std::optional<std::filesystem::path> local_file_path(const std::filesystem::path& files_dir, const FileRef& file);

// Makes `ready`, a finished plaintext inside the files directory, the owner-only local copy of the
// blob id for `key`, replacing a copy that belongs to no key, and returns its path. None, with
// nothing moved, when the blob id already has a copy recorded under another key: that is another
// file's copy and stays. The old record goes first, then the file moves, then the new record is
// written, so a crash between the steps leaves a copy that belongs to no reference, never one
// recorded under a key it was not kept for.
Result<std::optional<std::filesystem::path>> install_local_copy(const std::filesystem::path& files_dir,
                                                                const std::filesystem::path& ready,
                                                                const Uuid& blob_id, ByteView key);

// Removes the copy and its record when they belong to the reference; returns whether it did.
bool remove_local_copy(const std::filesystem::path& files_dir, const FileRef& file);

}  // namespace ravik::wire
