#pragma once
// What the interface draws of file transfers without asking the backend: the files being sent
// with their progress, the state of every attachment download, the signed-in profile's files
// directory, and the repaint handle through which transfers anywhere wake the interface. One
// process-wide value behind one plain mutex, held only for short reads and updates, never across
// a wait, and with no other lock taken inside it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/uuid.h"
#include "core/wire/file_ref.h"
#include "gui/backend/emit.h"

namespace ravik::backend {

// One outgoing file while it is being sent.
struct SentFile {
  std::string name;
  common::Uuid transfer_id;
  common::Uuid conversation_id;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  friend bool operator==(const SentFile&, const SentFile&) = default;
};

// A download under way (or queued), a blob the node no longer has, or a failed download.
struct FileStatus {
  enum class Kind { kProgress, kGone, kFailed };
  Kind kind = Kind::kProgress;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string error;  // kFailed only
  friend bool operator==(const FileStatus&, const FileStatus&) = default;
};

class FilesState {
 public:
  FilesState() = default;
  FilesState(const FilesState&) = delete;
  FilesState& operator=(const FilesState&) = delete;

  void set_repaint_handle(RepaintHandle repaint);
  // Asks the interface for a repaint; nothing before a handle is stored.
  void repaint_ui() const;
  // Replaces the files directory and forgets every download status; the outgoing list stays.
  void set_files_dir(std::optional<std::filesystem::path> dir);

  // The stored attachment, only when the directory is set and holds its complete local copy.
  std::optional<std::filesystem::path> downloaded_file_path(const wire::FileRef& file) const;
  std::optional<FileStatus> file_status(const common::Uuid& blob_id) const;
  std::vector<SentFile> files_list_for(const common::Uuid& conversation_id) const;

  // ---- Written by the transfer tasks ----
  void add_sent_file(SentFile file);
  void set_sent_progress(const common::Uuid& transfer_id, std::uint64_t done, std::uint64_t total);
  void remove_sent_file(const common::Uuid& transfer_id);
  // Puts Progress {0, total} for the blob unless a download runs or the blob is known gone;
  // whether it did (the caller then starts the download).
  bool begin_download(const common::Uuid& blob_id, std::uint64_t total);
  void set_status(const common::Uuid& blob_id, FileStatus status);
  void clear_status(const common::Uuid& blob_id);

  // How often transfers report their progress; tests shorten it.
  std::chrono::milliseconds progress_period() const;
  void set_progress_period(std::chrono::milliseconds period);

 private:
  struct Less {
    bool operator()(const common::Uuid& a, const common::Uuid& b) const { return a.bytes < b.bytes; }
  };
  mutable std::mutex mutex_;
  std::vector<SentFile> sent_files_;
  std::optional<std::filesystem::path> files_dir_;
  std::map<common::Uuid, FileStatus, Less> statuses_;
  RepaintHandle repaint_;
  std::chrono::milliseconds progress_period_{250};
};

// The process-wide state, created empty on first use.
FilesState& files_state();

// At most `permits` holders at once; the others wait in arrival order.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(int permits) : free_(permits) {}
  boost::asio::awaitable<void> acquire();
  void release();
  // How many wait for a permit now.
  std::size_t waiting();

 private:
  std::mutex mutex_;
  int free_;
  std::deque<std::move_only_function<void()>> waiting_;
};

// The process-wide limit of two downloads at a time.
AsyncSemaphore& download_permits();

}  // namespace ravik::backend
