/*
 * Keeps the file state that background tasks write and the interface reads: pictures, known local
 * copies, download statuses, running sends and a single voice clip. One mutex guards it all;
 * readers get copies, and the repaint handle is called after the lock is released. Disk lookups
 * for local copies run on a separate pool, and a generation number decides whether a late answer
 * still counts. AsyncSemaphore is independent of that state: it suspends coroutines until a permit
 * is free and limits the downloads.
 */
#include "gui/backend/files_state.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <utility>

#include "core/wire/local_copy.h"

namespace ravik::backend {

// The returned number identifies this installation. If handle 1 is replaced by handle 2, a late
// forget_repaint_handle(1) does nothing and the newer handle stays.
std::uint64_t FilesState::set_repaint_handle(RepaintHandle repaint) {
  std::lock_guard lock(mutex_);
  repaint_ = std::move(repaint);
  return ++repaint_number_;
}

void FilesState::forget_repaint_handle(std::uint64_t number) {
  std::lock_guard lock(mutex_);
  if (number == repaint_number_) repaint_ = nullptr;
}

// The handle is copied under the lock and called outside it, so it may read FilesState again
// without deadlock.
void FilesState::repaint_ui() const {
  RepaintHandle repaint;
  {
    std::lock_guard lock(mutex_);
    repaint = repaint_;
  }
  if (repaint) repaint();
}

// Drops whatever was learnt under the old directory. Running sends, the repaint handle, the check
// pool and the picture budget are kept.
void FilesState::set_files_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(mutex_);
  files_dir_ = std::move(dir);
  copies_.clear();
  // Lookups still running for the old directory carry the former number, so their answers are not
  // stored.
  ++copies_generation_;
  copy_checks_ = 0;
  voice_clip_.reset();
  statuses_.clear();
  pictures_.clear();
  ready_order_.clear();
  ready_bytes_ = 0;
}

std::optional<FilePicture> FilesState::file_picture(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = pictures_.find(key);
  if (it == pictures_.end()) return std::nullopt;
  return it->second;
}

// True only for the caller that created the entry, which is then the one to load the picture. A
// later caller gets false, even after a failed load, until the entry is forgotten.
bool FilesState::begin_file_picture(const std::string& key) {
  std::lock_guard lock(mutex_);
  return pictures_.try_emplace(key, FilePicture{}).second;
}

namespace {

std::uint64_t pixel_bytes(const FilePicture& p) { return p.image ? p.image->pixels.size() : 0; }

}  // namespace

// Stores a picture and evicts the oldest ready ones beyond the budget. With a budget of 100, a
// picture of 60 followed by one of 50 makes 110, so the first is dropped and 50 remain.
void FilesState::set_file_picture(const std::string& key, FilePicture picture) {
  std::lock_guard lock(mutex_);
  // An entry being replaced first leaves the sum and the order, otherwise its bytes would be
  // counted twice and its key listed twice.
  if (auto it = pictures_.find(key); it != pictures_.end()) {
    ready_bytes_ -= pixel_bytes(it->second);
    std::erase(ready_order_, key);
  }
  // Measured before the move below empties `picture`.
  const std::uint64_t bytes = pixel_bytes(picture);
  const bool ready = picture.kind == FilePicture::Kind::kReady;
  pictures_.insert_or_assign(key, std::move(picture));
  // Pictures in other states are kept outside the budget and are not evicted.
  if (!ready) return;
  ready_bytes_ += bytes;
  ready_order_.push_back(key);
  // The newest picture stays even alone past the budget: it is the one just asked for.
  while (ready_bytes_ > picture_budget_ && ready_order_.size() > 1) {
    // Oldest by the time it was stored; reading a picture does not move it back in the order.
    auto oldest = pictures_.find(ready_order_.front());
    ready_order_.pop_front();
    if (oldest == pictures_.end()) continue;
    ready_bytes_ -= pixel_bytes(oldest->second);
    pictures_.erase(oldest);
  }
}

void FilesState::forget_file_picture(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = pictures_.find(key);
  if (it == pictures_.end()) return;
  ready_bytes_ -= pixel_bytes(it->second);
  std::erase(ready_order_, key);
  pictures_.erase(it);
}

void FilesState::forget_ready_pictures() {
  std::lock_guard lock(mutex_);
  // Entries that are not ready stay, so a load in progress is not started a second time.
  for (const std::string& key : ready_order_) pictures_.erase(key);
  ready_order_.clear();
  ready_bytes_ = 0;
}

std::uint64_t FilesState::ready_picture_bytes() const {
  std::lock_guard lock(mutex_);
  return ready_bytes_;
}

void FilesState::set_picture_budget(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // Nothing is evicted here; the new limit applies when the next ready picture is stored.
  picture_budget_ = bytes;
}

namespace {

// Past this many learnt references the table starts again: they are learnt anew when shown.
constexpr std::size_t kMostLearntCopies = 16384;

}  // namespace

// The blob id comes first so that all entries of one blob lie side by side in the ordered map,
// which forget_local_copy relies on.
std::string FilesState::copy_key(const wire::FileRef& file) { return file.blob_id.to_string() + ":" + file.key; }

// Answers from memory without touching the disk. An empty answer can mean no directory, no copy,
// or a lookup still under way; the repaint after the lookup gives the caller its occasion to ask
// again.
std::optional<std::filesystem::path> FilesState::downloaded_file_path(const wire::FileRef& file) const {
  std::lock_guard lock(mutex_);
  if (!files_dir_) return std::nullopt;
  // An entry still being checked has no path yet and is returned as such, which keeps repeated
  // calls from starting a second lookup.
  if (auto it = copies_.find(copy_key(file)); it != copies_.end()) return it->second.path;
  start_check(file);
  return std::nullopt;
}

// The caller must hold mutex_. Without a pool no entry is made, so a later call tries again.
void FilesState::start_check(const wire::FileRef& file) const {
  if (!check_pool_ || !files_dir_) return;
  if (copies_.size() >= kMostLearntCopies) {
    copies_.clear();
    ++copies_generation_;
  }
  copies_[copy_key(file)].checking = true;
  // Posted, never run inside this call: the task locks mutex_, which the caller still holds. It
  // takes copies of the directory and the generation, so the disk is read without the lock.
  boost::asio::post(*check_pool_, [this, file, dir = *files_dir_, generation = copies_generation_] {
    std::optional<std::filesystem::path> found;
    try {
      found = wire::local_file_path(dir, file);
    } catch (const std::exception&) {
      // A directory that cannot be read holds no copy.
    }
    {
      std::lock_guard lock(mutex_);
      ++copy_checks_;
      auto it = copies_.find(copy_key(file));
      // The entry was removed, or set_local_copy has answered in the meantime; what is there now
      // stands.
      if (it == copies_.end() || !it->second.checking) return;
      // Any change counts, even one to another file: a lookup begun at generation 5 is discarded
      // if a finished download has raised it to 6, and the repaint below leads to a fresh one.
      if (generation == copies_generation_) {
        // An absent copy is stored too, as an empty path, so it is not looked up at each repaint.
        it->second = LocalCopy{false, std::move(found)};
      } else {
        // Learnt before a change: asked again, it is looked up again.
        copies_.erase(it);
      }
    }
    repaint_ui();
  });
}

std::optional<std::filesystem::path> FilesState::files_dir() const {
  std::lock_guard lock(mutex_);
  return files_dir_;
}

// Replaces a pending check as well; with `checking` now false, that lookup's late answer is
// ignored.
void FilesState::set_local_copy(const wire::FileRef& file, std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  if (!files_dir_) return;
  ++copies_generation_;
  copies_.insert_or_assign(copy_key(file), LocalCopy{false, std::move(path)});
}

void FilesState::forget_local_copy(const common::Uuid& blob_id) {
  std::lock_guard lock(mutex_);
  ++copies_generation_;
  const std::string prefix = blob_id.to_string() + ":";
  // Starts at the first key with this prefix and stops at the first without it, so only this
  // blob's entries are visited.
  for (auto it = copies_.lower_bound(prefix); it != copies_.end() && it->first.starts_with(prefix);) {
    it = copies_.erase(it);
  }
}

std::uint64_t FilesState::set_check_pool(boost::asio::any_io_executor pool) {
  std::lock_guard lock(mutex_);
  check_pool_ = std::move(pool);
  // Lookups an old pool never ran are asked for again.
  std::erase_if(copies_, [](const auto& entry) { return entry.second.checking; });
  ++copies_generation_;
  return ++check_pool_number_;
}

void FilesState::forget_check_pool(std::uint64_t number) {
  std::lock_guard lock(mutex_);
  if (number != check_pool_number_) return;
  check_pool_.reset();
  // Checks that the departing pool may never run would otherwise stay marked as pending and block
  // new lookups of their files.
  std::erase_if(copies_, [](const auto& entry) { return entry.second.checking; });
  ++copies_generation_;
}

std::uint64_t FilesState::local_copy_checks() const {
  std::lock_guard lock(mutex_);
  return copy_checks_;
}

std::optional<FileStatus> FilesState::file_status(const common::Uuid& blob_id) const {
  std::lock_guard lock(mutex_);
  auto it = statuses_.find(blob_id);
  if (it == statuses_.end()) return std::nullopt;
  return it->second;
}

std::vector<SentFile> FilesState::files_list_for(const common::Uuid& conversation_id) const {
  std::lock_guard lock(mutex_);
  std::vector<SentFile> out;
  for (const SentFile& f : sent_files_) {
    if (f.conversation_id == conversation_id) out.push_back(f);
  }
  return out;
}

void FilesState::add_sent_file(SentFile file) {
  std::lock_guard lock(mutex_);
  sent_files_.push_back(std::move(file));
}

void FilesState::set_sent_progress(const common::Uuid& transfer_id, std::uint64_t done, std::uint64_t total,
                                   bool waiting) {
  std::lock_guard lock(mutex_);
  // An id no longer in the list changes nothing, so an update after the removal does not bring the
  // entry back.
  for (SentFile& f : sent_files_) {
    if (f.transfer_id != transfer_id) continue;
    f.done = done;
    f.total = total;
    f.waiting = waiting;
  }
}

void FilesState::remove_sent_file(const common::Uuid& transfer_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(sent_files_, [&](const SentFile& f) { return f.transfer_id == transfer_id; });
}

// The test and the mark happen under one lock, so of two simultaneous requests for a blob only one
// gets true. Progress and gone refuse; no status or a failure lets the download begin.
bool FilesState::begin_download(const common::Uuid& blob_id, std::uint64_t total) {
  std::lock_guard lock(mutex_);
  auto it = statuses_.find(blob_id);
  if (it != statuses_.end() && it->second.kind != FileStatus::Kind::kFailed) return false;
  statuses_[blob_id] = FileStatus{FileStatus::Kind::kProgress, 0, total, {}};
  return true;
}

void FilesState::set_status(const common::Uuid& blob_id, FileStatus status) {
  std::lock_guard lock(mutex_);
  statuses_[blob_id] = std::move(status);
}

void FilesState::clear_status(const common::Uuid& blob_id) {
  std::lock_guard lock(mutex_);
  statuses_.erase(blob_id);
}

std::optional<VoiceClip> FilesState::voice_clip(const std::string& key) const {
  std::lock_guard lock(mutex_);
  if (!voice_clip_ || voice_clip_->first != key) return std::nullopt;
  return voice_clip_->second;
}

// A decoding mark is always accepted and takes the single slot. A result is accepted only while
// the slot still shows the same key as decoding: if A is decoding and B then starts, A's result is
// dropped.
void FilesState::set_voice_clip(const std::string& key, VoiceClip clip) {
  std::lock_guard lock(mutex_);
  if (clip.kind != VoiceClip::Kind::kDecoding &&
      (!voice_clip_ || voice_clip_->first != key || voice_clip_->second.kind != VoiceClip::Kind::kDecoding)) {
    return;
  }
  voice_clip_.emplace(key, std::move(clip));
}

// Hands the clip over and empties the slot; a clip still decoding stays where it is.
std::optional<VoiceClip> FilesState::take_voice_clip(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (!voice_clip_ || voice_clip_->first != key || voice_clip_->second.kind == VoiceClip::Kind::kDecoding) {
    return std::nullopt;
  }
  VoiceClip clip = std::move(voice_clip_->second);
  voice_clip_.reset();
  return clip;
}

std::chrono::milliseconds FilesState::progress_period() const {
  std::lock_guard lock(mutex_);
  return progress_period_;
}

void FilesState::set_progress_period(std::chrono::milliseconds period) {
  std::lock_guard lock(mutex_);
  progress_period_ = period;
}

FilesState& files_state() {
  static FilesState state;
  return state;
}

// Two permits and three callers: the first two bring free_ from 2 to 0 and go on, the third is
// queued until a release.
boost::asio::awaitable<void> AsyncSemaphore::acquire() {
  auto init = [this](auto handler) {
    // Keeps the waiter's executor from running out of work while its handler sits only in the
    // queue.
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    std::move_only_function<void()> resume = [h = std::move(handler), work = std::move(work)]() mutable {
      auto ex = work.get_executor();
      // Posted to the waiter's own executor, so release() never runs the resumed coroutine inside
      // its own call.
      boost::asio::post(ex, std::move(h));
    };
    std::unique_lock lock(mutex_);
    if (free_ > 0) {
      --free_;
      lock.unlock();
      resume();
      return;
    }
    waiting_.push_back(std::move(resume));
  };
  auto waiting = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      std::move(init), boost::asio::use_awaitable);
  co_await std::move(waiting);
}

void AsyncSemaphore::release() {
  std::move_only_function<void()> next;
  {
    // When someone waits, free_ stays unchanged, so a newcomer cannot take the permit ahead of the
    // queue.
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      ++free_;
      return;
    }
    // The permit passes straight to the first waiter.
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  next();
}

std::size_t AsyncSemaphore::waiting() {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

AsyncSemaphore& download_permits() {
  static AsyncSemaphore permits(2);
  return permits;
}

}  // namespace ravik::backend
