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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/uuid.h"
#include "core/wire/file_ref.h"
#include "gui/backend/emit.h"
#include "gui/backend/events.h"

namespace ravik::backend {

// One outgoing file while it is being sent.
struct SentFile {
  std::string name;
  common::Uuid transfer_id;
  common::Uuid conversation_id;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool waiting = false;  // the upload waits for the node to answer again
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

// A picture the window asked the backend to decode (command::DecodePicture), by the window's
// key: being decoded, ready to be uploaded, or failed for good.
struct FilePicture {
  enum class Kind { kDecoding, kReady, kFailed };
  Kind kind = Kind::kDecoding;
  std::shared_ptr<const RgbaImage> image;  // kReady only
  std::string error;                       // kFailed only
};

// A voice message the window asked the backend to decode (command::DecodeVoice), by the
// window's key: being read and decoded, its samples, or the text of why there are none.
struct VoiceClip {
  enum class Kind { kDecoding, kReady, kFailed };
  Kind kind = Kind::kDecoding;
  std::shared_ptr<const std::vector<std::int16_t>> samples;  // kReady only
  std::string error;                                         // kFailed only
};

class FilesState {
 public:
  FilesState() = default;
  FilesState(const FilesState&) = delete;
  FilesState& operator=(const FilesState&) = delete;

  // Stores the handle and returns its number, for `forget_repaint_handle`.
  std::uint64_t set_repaint_handle(RepaintHandle repaint);
  // Drops the handle of that number, unless another has replaced it since.
  void forget_repaint_handle(std::uint64_t number);
  // Asks the interface for a repaint; nothing before a handle is stored.
  void repaint_ui() const;
  // Replaces the files directory and forgets every download status; the outgoing list stays.
  void set_files_dir(std::optional<std::filesystem::path> dir);

  // The stored attachment as last learnt, from memory alone: the window asks for every bubble
  // every frame, and a look at the disk opens and hashes the key record. A reference not learnt
  // yet is looked up once on the check pool, which then asks for a repaint; none until then.
  std::optional<std::filesystem::path> downloaded_file_path(const wire::FileRef& file) const;
  std::optional<std::filesystem::path> files_dir() const;
  // Where a copy appeared (a download or an install ended) or went (`path` none).
  void set_local_copy(const wire::FileRef& file, std::optional<std::filesystem::path> path);
  // Every reference to the blob is learnt again from the disk when next asked for.
  void forget_local_copy(const common::Uuid& blob_id);
  // The pool that runs the lookups (the backend's blocking pool) and its number, for
  // `forget_check_pool`; with none nothing is looked up.
  std::uint64_t set_check_pool(boost::asio::any_io_executor pool);
  // Drops the pool of that number, unless another has replaced it since.
  void forget_check_pool(std::uint64_t number);
  // How many lookups read the disk since the files directory was set.
  std::uint64_t local_copy_checks() const;
  std::optional<FileStatus> file_status(const common::Uuid& blob_id) const;
  std::vector<SentFile> files_list_for(const common::Uuid& conversation_id) const;

  // ---- Written by the transfer tasks ----
  void add_sent_file(SentFile file);
  void set_sent_progress(const common::Uuid& transfer_id, std::uint64_t done, std::uint64_t total,
                         bool waiting = false);
  void remove_sent_file(const common::Uuid& transfer_id);
  // Puts Progress {0, total} for the blob unless a download runs or the blob is known gone;
  // whether it did (the caller then starts the download).
  bool begin_download(const common::Uuid& blob_id, std::uint64_t total);
  void set_status(const common::Uuid& blob_id, FileStatus status);
  void clear_status(const common::Uuid& blob_id);

  // ---- Decoded pictures, read by the window every frame ----
  // The picture's state, none when it was never asked for (or was forgotten).
  std::optional<FilePicture> file_picture(const std::string& key) const;
  // Marks the picture as being decoded unless it is known; whether it was unknown (the caller
  // then sends command::DecodePicture for it, once).
  bool begin_file_picture(const std::string& key);
  // Written by the decode: a ready picture or a failure. Ready pixels beyond the budget push the
  // oldest ready pictures out (the window asks again for one it still shows).
  void set_file_picture(const std::string& key, FilePicture picture);
  // Drops one key, whatever its state (a mark whose decode could not start).
  void forget_file_picture(const std::string& key);
  // Frees every ready picture (a conversation closed, its textures gone); failures are kept, so
  // a picture that does not decode is never tried again while the files directory stays.
  void forget_ready_pictures();
  std::uint64_t ready_picture_bytes() const;
  void set_picture_budget(std::uint64_t bytes);

  // ---- The voice message being made ready to play: one at a time ----
  std::optional<VoiceClip> voice_clip(const std::string& key) const;
  // A clip being decoded replaces the one kept, whatever its key; a finished one is kept only
  // while its key is the one being decoded (a request asked since outdates it).
  void set_voice_clip(const std::string& key, VoiceClip clip);
  // The clip of that key once it is no longer being decoded, no longer kept.
  std::optional<VoiceClip> take_voice_clip(const std::string& key);

  // How often transfers report their progress; tests shorten it.
  std::chrono::milliseconds progress_period() const;
  void set_progress_period(std::chrono::milliseconds period);

 private:
  struct Less {
    bool operator()(const common::Uuid& a, const common::Uuid& b) const { return a.bytes < b.bytes; }
  };
  // A reference's local copy: being looked up, or learnt (a path or none).
  struct LocalCopy {
    bool checking = false;
    std::optional<std::filesystem::path> path;
  };
  static std::string copy_key(const wire::FileRef& file);
  void start_check(const wire::FileRef& file) const;  // with mutex_ held

  mutable std::mutex mutex_;
  std::vector<SentFile> sent_files_;
  std::optional<std::filesystem::path> files_dir_;
  std::map<common::Uuid, FileStatus, Less> statuses_;
  RepaintHandle repaint_;
  std::uint64_t repaint_number_ = 0;
  std::chrono::milliseconds progress_period_{250};
  // By blob id and key: a reference under another key does not share the blob's copy.
  mutable std::map<std::string, LocalCopy> copies_;
  // Raised whenever learnt copies are dropped, so a lookup begun before stores nothing.
  mutable std::uint64_t copies_generation_ = 0;
  mutable std::uint64_t copy_checks_ = 0;
  std::optional<boost::asio::any_io_executor> check_pool_;
  std::uint64_t check_pool_number_ = 0;
  std::optional<std::pair<std::string, VoiceClip>> voice_clip_;
  std::map<std::string, FilePicture> pictures_;
  std::deque<std::string> ready_order_;  // ready keys, oldest first
  std::uint64_t ready_bytes_ = 0;
  // Pictures wait here only until the window draws them, each at the size it is drawn.
  std::uint64_t picture_budget_ = std::uint64_t{16} << 20;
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
