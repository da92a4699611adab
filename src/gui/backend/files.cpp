/*
 * Turns the send and download commands into background transfers whose progress and outcome the
 * interface reads from FilesState. A send command first prepares its data, with image and voice
 * work on the blocking pool, then goes through record_sent_file, which lists the transfer and
 * spawns upload_task on the session's task set. A download arrives in download_task, which holds a
 * permit from a shared semaphore while it fetches. Both kinds of task wrap their transfer in
 * with_ticks, which copies the session's transfer table into FilesState at a fixed period until
 * the transfer ends. Uploads report their end through sent_callback, downloads only through the
 * file's status.
 */
#include "gui/backend/files.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "base/executor.h"
#include "common/text.h"
#include "core/session/file_transfer.h"
#include "crypto/primitives.h"
#include "core/wire/node_errors.h"
#include "core/wire/transfer.h"
#include "gui/backend/attachments.h"
#include "gui/backend/files_state.h"
#include "gui/backend/media_prep.h"
#include "gui/backend/report.h"
#include "i18n/i18n.h"

namespace ravik::backend {

// Named, not anonymous: the library may be compiled as unity batches.
namespace files_detail {

using session::SessionPtr;

// The operation and a periodic tick, on one strand so that neither races the other; the tick
// runs at once, then every `period` until the operation has ended.
template <class T>
struct TickedRun {
  // The timer is built on the same strand, so its waits complete there too and cancel() from the
  // operation's side cannot overlap the loop's use of it.
  explicit TickedRun(asio::strand<asio::any_io_executor> s) : strand(s), timer(s) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  // Empty while the operation runs; being filled is the loop's only sign to stop.
  std::optional<Result<T>> outcome;
};

// Both coroutines hold their own share of `run`, so the strand, timer and outcome live until the
// later of the two has finished. A thrown std::exception becomes an ordinary error here, because
// the coroutine is spawned detached and nobody would receive it.
template <class T>
asio::awaitable<void> run_to_outcome(std::shared_ptr<TickedRun<T>> run, asio::awaitable<Result<T>> op) {
  Result<T> r = fail(Error("the transfer task ended unexpectedly"));
  try {
    r = co_await std::move(op);
  } catch (const std::exception& e) {
    r = fail(Error(e.what()));
  }
  // Stored before the cancel: the cancel wakes the loop, which then looks at the outcome. If no
  // wait is pending the cancel does nothing, and the loop still finds the outcome before its next
  // tick.
  run->outcome.emplace(std::move(r));
  run->timer.cancel();
}

template <class T>
asio::awaitable<Result<T>> ticking(std::shared_ptr<TickedRun<T>> run, asio::awaitable<Result<T>> op,
                                   std::chrono::milliseconds period, std::function<void()> tick) {
  asio::co_spawn(run->strand, run_to_outcome(run, std::move(op)), asio::detached);
  // With a period of 200 ms and an operation that ends after 450 ms, the tick runs at about 0, 200
  // and 400 ms; the cancel then ends the fourth wait early and the loop leaves without another
  // tick.
  for (;;) {
    if (run->outcome) break;
    tick();
    run->timer.expires_after(period);
    boost::system::error_code ec;
    // redirect_error turns a cancelled wait into a code instead of an exception. The code is not
    // read, since expiry and cancellation both lead back to the test of the outcome.
    auto waiting = run->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(waiting);
  }
  co_return std::move(*run->outcome);
}

// Runs `op` under a strand of its own and suspends the caller until the result is there. `tick` is
// called on that strand and not in the caller's coroutine, so it should touch only state that can
// be used from there.
template <class T>
asio::awaitable<Result<T>> with_ticks(asio::awaitable<Result<T>> op, std::chrono::milliseconds period,
                                      std::function<void()> tick) {
  auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<TickedRun<T>>(asio::make_strand(ex));
  auto body = ticking<T>(run, std::move(op), period, std::move(tick));
  auto running = asio::co_spawn(run->strand, std::move(body), asio::use_awaitable);
  co_return co_await std::move(running);
}

// Chooses the session call by the kind of source. `source` is held by value in this coroutine's
// frame, so it stays alive until the awaited send has ended.
AsyncResult<session::SentFile> send_source(SessionPtr session, SendSource source, std::string name, std::string mime,
                                           std::optional<Bytes> thumbnail, common::Uuid conversation_id,
                                           common::Uuid transfer_id) {
  if (auto* bytes = std::get_if<Bytes>(&source)) {
    auto sending = session::send_bytes_as_file(session, std::move(*bytes), std::move(name), std::move(mime),
                                               std::move(thumbnail), conversation_id, transfer_id);
    co_return co_await std::move(sending);
  }
  auto sending = session::send_file(session, std::get<std::filesystem::path>(source), std::move(name),
                                    std::move(mime), std::move(thumbnail), conversation_id, transfer_id);
  co_return co_await std::move(sending);
}

// Sends, takes the entry off the list, then reports. `transfer_id` ties the three together: it
// names the entry in FilesState, the row in the transfer table that the tick reads, and the
// transfer that CancelTransfer stops.
asio::awaitable<void> upload_task(SessionPtr session, SendSource source, std::string name, std::string mime,
                                  std::optional<Bytes> thumbnail, common::Uuid transfer_id, SentContext context) {
  FilesState& files = files_state();
  auto tick = [session, transfer_id, &files] {
    std::optional<wire::TransferSnapshot> p = wire::transfer_progress(session->transfer_table, transfer_id);
    // Without a row in the table the listed numbers stay as they are, at first 0 of the size that
    // record_sent_file measured.
    if (!p) return;
    files.set_sent_progress(transfer_id, p->done, p->total, p->waiting);
    files.repaint_ui();
  };
  auto sending = send_source(session, std::move(source), std::move(name), std::move(mime), std::move(thumbnail),
                             context.conversation_id, transfer_id);
  auto running = with_ticks<session::SentFile>(std::move(sending), files.progress_period(), tick);
  Result<session::SentFile> sent = co_await std::move(running);
  // Removed before the result is examined, so a success, a failure and a cancellation all take the
  // entry off the list.
  files.remove_sent_file(transfer_id);
  files.repaint_ui();
  if (!sent.has_value()) {
    // A cancelled send ends without a message to the interface; its entry is already gone from the
    // list.
    if (session::blob_transfer_kind(sent.error()) == session::BlobTransferError::Kind::Cancelled) co_return;
    sent_callback(context, std::unexpected(std::move(sent).error()));
    co_return;
  }
  sent_callback(context, std::pair{sent->message_id, wire::file_ref_json(sent->file)});
}

// An error text of the blocking pool's own failure.
Error blocking_failure(std::exception_ptr thrown) {
  // Rethrowing is the way to learn the type of a stored exception. `thrown` must not be null,
  // which holds for std::current_exception() called inside a catch block.
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return Error(std::string("the preparation task failed: ") + e.what());
  } catch (...) {
    return Error("the preparation task failed");
  }
}

// Runs `f` on the blocking pool; an exception there becomes an error of the result.
template <class T, class F>
AsyncResult<T> prepare_blocking(asio::any_io_executor pool, F f) {
  // The catch sits inside the callable, so the exception is converted on the pool's thread and the
  // awaiting side sees a Result in either case.
  auto guarded = [f = std::move(f)]() mutable -> Result<T> {
    try {
      return f();
    } catch (...) {
      return fail(blocking_failure(std::current_exception()));
    }
  };
  auto running = run_blocking(std::move(pool), std::move(guarded));
  co_return co_await std::move(running);
}

// Needs a signed-in state: the session's user id is read without a test.
SentContext sent_context(const LoopState& state, common::Uuid conversation_id) {
  return SentContext{state.emit, conversation_id, state.session->user_id};
}

// The prepared photo sent as "photo.jpg", or the preparation's failure reported.
asio::awaitable<void> send_photo(LoopState& state, common::Uuid conversation_id, AsyncResult<PreparedPhoto> preparing) {
  // The preparation is handed over as an awaitable, so this one function serves both the photo
  // read from disk and the pasted image.
  Result<PreparedPhoto> photo = co_await std::move(preparing);
  if (!photo.has_value()) {
    emit(state.emit, failure_status("gui-backend-spawn-backend-8", photo.error()));
    co_return;
  }
  std::string name(i18n::tr("gui-backend-spawn-backend-7"));
  record_sent_file(state.context.tasks, state.session, conversation_id, std::move(photo->jpeg), std::move(name),
                   "image/jpeg", std::move(photo->thumbnail), sent_context(state, conversation_id));
}

}  // namespace files_detail

// The entry is listed before the task is spawned, so that the task's first progress update finds
// it and its removal cannot come before the listing.
common::Uuid record_sent_file(asio::any_io_executor tasks, session::SessionPtr session, common::Uuid conversation_id,
                              SendSource source, std::string name, std::string mime,
                              std::optional<Bytes> thumbnail, SentContext context) {
  const common::Uuid transfer_id = crypto::random_uuid_v4();
  std::uint64_t size = 0;
  if (const auto* bytes = std::get_if<Bytes>(&source)) {
    size = bytes->size();
  } else {
    std::error_code ec;
    const std::uintmax_t on_disk = std::filesystem::file_size(std::get<std::filesystem::path>(source), ec);
    // A size that cannot be read counts as 0 and does not stop the send; a later tick replaces it
    // with the table's total.
    size = ec ? 0 : on_disk;
  }
  FilesState& files = files_state();
  // `name` is copied here because the upload below takes the original.
  files.add_sent_file(SentFile{name, transfer_id, conversation_id, 0, size});
  files.repaint_ui();
  // Bound before `session` is moved into the task's arguments; the pointer itself must not be used
  // after that.
  session::Session& owner = *session;
  (void)owner.tasks.spawn(tasks, files_detail::upload_task(std::move(session), std::move(source), std::move(name),
                                                           std::move(mime), std::move(thumbnail), transfer_id,
                                                           std::move(context)));
  return transfer_id;
}

namespace files_detail {

// The download's permit and its status entry, given back however the task ends: a task cut by
// sign-out or an account switch unwinds by exception, or its frame is simply destroyed, and a
// permit kept then would stop every later download of the process. A download that did not
// finish leaves no "in progress" behind, so it can be asked for again.
class DownloadSlot {
 public:
  // Takes over a permit that has already been acquired; building a slot without one would give
  // back a permit nobody took.
  DownloadSlot(AsyncSemaphore& permits, FilesState& files, common::Uuid blob_id)
      : permits_(permits), files_(files), blob_id_(blob_id) {}
  // A copy would release the same permit twice and let more downloads run than the semaphore
  // allows.
  DownloadSlot(const DownloadSlot&) = delete;
  DownloadSlot& operator=(const DownloadSlot&) = delete;
  // The status goes first and the permit last, so the blob is no longer marked when the next
  // waiter is let in.
  ~DownloadSlot() {
    if (!reported_) {
      files_.clear_status(blob_id_);
      files_.repaint_ui();
    }
    permits_.release();
  }
  // Call once the final status is stored: the destructor then leaves that status alone and only
  // releases the permit.
  void reported() { reported_ = true; }

 private:
  AsyncSemaphore& permits_;
  FilesState& files_;
  common::Uuid blob_id_;
  bool reported_ = false;
};

}  // namespace files_detail

// Waits for a permit, fetches with progress, then records one of three ends: a local copy, gone,
// or failed with its text.
asio::awaitable<void> download_task(session::SessionPtr session, wire::FileRef file) {
  AsyncSemaphore& permits = download_permits();
  auto acquiring = permits.acquire();
  co_await std::move(acquiring);
  FilesState& files = files_state();
  const common::Uuid blob_id = file.blob_id;
  // Built directly after the permit is granted, so everything from here on is covered by its
  // destructor.
  files_detail::DownloadSlot slot(permits, files, blob_id);
  // Downloads are looked up in the transfer table by blob id, where uploads use their transfer id.
  auto tick = [session, blob_id, &files] {
    std::optional<wire::TransferSnapshot> p = wire::transfer_progress(session->transfer_table, blob_id);
    if (!p) return;
    files.set_status(blob_id, FileStatus{FileStatus::Kind::kProgress, p->done, p->total, {}});
    files.repaint_ui();
  };
  auto fetching = session::fetch_file(session, file);
  auto running = files_detail::with_ticks<std::filesystem::path>(std::move(fetching), files.progress_period(), tick);
  Result<std::filesystem::path> fetched = co_await std::move(running);
  if (fetched.has_value()) {
    // The copy is recorded before the status is cleared; the other way round, a repaint in between
    // would find neither and show the file as not downloaded.
    files.set_local_copy(file, *fetched);
    files.clear_status(blob_id);
  } else if (session::blob_transfer_kind(fetched.error()) == session::BlobTransferError::Kind::Gone) {
    // Kept apart from kFailed because begin_download accepts a new attempt after a failure, but
    // not while the status says gone.
    files.set_status(blob_id, FileStatus{FileStatus::Kind::kGone, 0, 0, {}});
  } else {
    files.set_status(blob_id, FileStatus{FileStatus::Kind::kFailed, 0, 0, fetched.error().text()});
  }
  slot.reported();
  files.repaint_ui();
}

// The returned view points at string literals, so it stays valid after `path` is gone.
std::string_view mime_for_path(const std::filesystem::path& path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {"jpg", "image/jpeg"},   {"jpeg", "image/jpeg"},       {"png", "image/png"},        {"gif", "image/gif"},
      {"webp", "image/webp"},  {"mp4", "video/mp4"},         {"m4v", "video/mp4"},        {"mov", "video/quicktime"},
      {"webm", "video/webm"},  {"mp3", "audio/mpeg"},        {"ogg", "audio/ogg"},        {"opus", "audio/ogg"},
      {"m4a", "audio/mp4"},    {"pdf", "application/pdf"},   {"txt", "text/plain"},       {"zip", "application/zip"},
  }};
  std::string ext = path.extension().string();
  // The extension includes its dot, so a size below 2 means none at all or a lone dot, as in
  // "notes.". For "IMG.JPG" it is ".JPG", which loses the dot, becomes "jpg" and gives
  // "image/jpeg"; "a.tar.gz" is looked up as "gz" and falls through to the default.
  if (ext.size() < 2 || !common::is_valid_utf8(ext)) return "application/octet-stream";
  ext = common::ascii_lower(std::string_view(ext).substr(1));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::string file_name_or_default(const std::filesystem::path& path, std::string_view fallback) {
  const std::string last = path.filename().string();
  // A path that ends in a separator, such as "dir/", has an empty last component and gets the
  // fallback.
  if (last.empty()) return std::string(fallback);
  return common::to_valid_utf8(last);
}

asio::awaitable<void> handle(LoopState& state, command::SendPhoto c) {
  if (!state.session) co_return;
  // Reading the file and preparing the photo both happen on the blocking pool, so neither disk nor
  // image work holds the loop's thread.
  auto preparing = files_detail::prepare_blocking<PreparedPhoto>(state.context.blocking, [path = c.path]() -> Result<PreparedPhoto> {
    const Bytes bytes = TRY(read_image_file(path));
    return prepare_photo_bytes(bytes);
  });
  auto sending = files_detail::send_photo(state, c.conversation_id, std::move(preparing));
  co_await std::move(sending);
}

asio::awaitable<void> handle(LoopState& state, command::SendPastedImage c) {
  if (!state.session) co_return;
  auto preparing = files_detail::prepare_blocking<PreparedPhoto>(
      state.context.blocking, [rgba = std::move(c.rgba), w = c.width, h = c.height] {
        return prepare_clipboard_photo(rgba, w, h);
      });
  auto sending = files_detail::send_photo(state, c.conversation_id, std::move(preparing));
  co_await std::move(sending);
}

asio::awaitable<void> handle(LoopState& state, command::SendFile c) {
  if (!state.session) co_return;
  const std::filesystem::path path(c.path);
  std::string name = file_name_or_default(path, i18n::tr("gui-backend-spawn-backend-9"));
  std::string mime(mime_for_path(path));
  std::optional<Bytes> thumbnail;
  // The type comes from the extension alone, so a file with a misleading name may be tried as an
  // image here and simply end up without a thumbnail.
  if (mime.starts_with("image/")) {
    auto making = files_detail::prepare_blocking<std::optional<Bytes>>(
        state.context.blocking, [path = c.path, mime]() -> Result<std::optional<Bytes>> {
          Result<Bytes> bytes = read_image_file(path);
          // A thumbnail is optional: an unreadable image, or a preparation that fails, leaves it
          // empty and the file is sent all the same.
          if (!bytes.has_value()) return std::optional<Bytes>();
          return thumbnail_for_file(*bytes, mime);
        });
    Result<std::optional<Bytes>> made = co_await std::move(making);
    if (made.has_value()) thumbnail = std::move(*made);
  }
  record_sent_file(state.context.tasks, state.session, c.conversation_id, path, std::move(name), std::move(mime),
                   std::move(thumbnail), files_detail::sent_context(state, c.conversation_id));
}

asio::awaitable<void> handle(LoopState& state, command::SendVoiceMessage c) {
  if (!state.session) co_return;
  // The flag beside the result tells an exception in the task from a failure that the preparation
  // itself returned, because the two are shown through different events below.
  auto preparing = run_blocking(state.context.blocking,
                                [samples = std::move(c.samples)]() -> std::pair<Result<PreparedVoiceMessage>, bool> {
                                  try {
                                    return {prepare_voice_message(samples), false};
                                  } catch (...) {
                                    return {fail(files_detail::blocking_failure(std::current_exception())), true};
                                  }
                                });
  auto [voice, task_failed] = co_await std::move(preparing);
  if (!voice.has_value()) {
    if (task_failed) {
      emit(state.emit, event::ErrorText{voice.error().text()});
    } else {
      emit(state.emit, failure_status("gui-backend-spawn-backend-10", voice.error()));
    }
    co_return;
  }
  record_sent_file(state.context.tasks, state.session, c.conversation_id, std::move(voice->data),
                   std::move(voice->name), "audio/webm", std::nullopt,
                   files_detail::sent_context(state, c.conversation_id));
}

asio::awaitable<void> handle(LoopState& state, command::CancelTransfer c) {
  if (!state.session) co_return;
  // Only the table is told here. The list entry disappears when upload_task's send returns with
  // the cancellation.
  wire::cancel_transfer(state.session->transfer_table, c.transfer_id);
}

asio::awaitable<void> handle(LoopState& state, command::DownloadFile c) {
  if (!state.session) co_return;
  ensure_file_downloaded(state.context.tasks, state.session, std::move(c.file));
}

}  // namespace ravik::backend
