#include "core/wire/local_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "crypto/primitives.h"

namespace ravik::wire {

namespace fs = std::filesystem;

namespace {

// Bound into the hash, so that the record is of no use as any other value derived from the key.
constexpr std::string_view kRecordLabel = "ravik.localcopy.v1";

Error errno_error(int err, const fs::path& path) {
  return Error(std::system_category().message(err) + ": " + path.string());
}

fs::path record_path(const fs::path& files_dir, const Uuid& blob_id) { return files_dir / local_key_name(blob_id); }

// The record beside the copy of the blob id, or none when there is none (or it is not one).
std::optional<Bytes> read_record(const fs::path& files_dir, const Uuid& blob_id) {
  const fs::path path = record_path(files_dir, blob_id);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // One byte more than a record, to tell a longer file from one.
  Bytes out(crypto::kSha256Size + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != crypto::kSha256Size) return std::nullopt;
  out.resize(got);
  return out;
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// `data` as the whole of `path`, owner-only, written under a temporary name and on disk before it
// takes the name, so the name never holds half a record.
Result<void> write_private(const fs::path& path, ByteView data) {
  const fs::path temp = path.string() + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno_error(errno, temp));
  int err = 0;
  if (::fchmod(fd, 0600) != 0) err = errno;  // a leftover temporary keeps its old mode otherwise
  for (std::size_t put = 0; err == 0 && put < data.size();) {
    const ssize_t n = ::write(fd, data.data() + put, data.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    put += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return fail(errno_error(err, path));
  }
  return {};
}

Result<void> unlink_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno_error(errno, path));
  return {};
}

}  // namespace

std::string local_key_name(const Uuid& blob_id) { return blob_id.to_string() + ".key"; }

Bytes local_key_record(ByteView key) { return crypto::sha256(concat(as_bytes(kRecordLabel), key)); }

bool local_copy_belongs(const fs::path& files_dir, const FileRef& file) {
  const auto key = file_key_bytes(file);
  if (!key) return false;
  const auto recorded = read_record(files_dir, file.blob_id);
  return recorded && *recorded == local_key_record(*key);
}

std::optional<fs::path> local_file_path(const fs::path& files_dir, const FileRef& file) {
  // The name is the blob id's own text (hex digits and hyphens), so it cannot leave the folder.
  fs::path path = files_dir / file.blob_id.to_string();
  if (!is_regular(path) || !local_copy_belongs(files_dir, file)) return std::nullopt;
  return path;
}

Result<std::optional<fs::path>> install_local_copy(const fs::path& files_dir, const fs::path& ready,
                                                   const Uuid& blob_id, ByteView key) {
  const fs::path copy = files_dir / blob_id.to_string();
  const fs::path record = record_path(files_dir, blob_id);
  const Bytes wanted = local_key_record(key);
  if (is_regular(copy)) {
    const auto recorded = read_record(files_dir, blob_id);
    if (recorded && *recorded != wanted) return std::optional<fs::path>();
  }
  if (::chmod(ready.c_str(), 0600) != 0) return fail(errno_error(errno, ready));
  TRY(unlink_if_present(record));
  if (::rename(ready.c_str(), copy.c_str()) != 0) return fail(errno_error(errno, copy));
  TRY(write_private(record, wanted));
  return std::optional<fs::path>(copy);
}

bool remove_local_copy(const fs::path& files_dir, const FileRef& file) {
  if (!local_copy_belongs(files_dir, file)) return false;
  // The file before its record: a record left alone belongs to nothing that exists.
  const bool removed = ::unlink((files_dir / file.blob_id.to_string()).c_str()) == 0;
  ::unlink(record_path(files_dir, file.blob_id).c_str());
  return removed;
}

}  // namespace ravik::wire
