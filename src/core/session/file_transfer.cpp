#include "core/session/file_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <deque>
#include <exception>
#include <iostream>
#include <memory>
#include <set>
#include <system_error>
#include <type_traits>
#include <vector>

#include "base/channel.h"
#include "base/executor.h"
#include "base/timeout.h"
#include "common/address.h"
#include "common/text.h"
#include "core/net/check_status.h"
#include "core/net/endpoints_blobs.h"
#include "core/store/store.h"
#include "core/wire/local_copy.h"
#include "core/wire/node_errors.h"
#include "crypto/blob.h"
#include "i18n/i18n.h"

namespace ravik::session {

namespace fs = std::filesystem;
using common::Uuid;
using crypto::BLOB_CHUNK_PLAIN;
using crypto::kBlobChunkSealed;
using Kind = BlobTransferError::Kind;

namespace {

// Failures of a download in a row before it gives up. An upload has none: it keeps trying while
// the user keeps it, its waits growing to their bound.
constexpr std::uint32_t kRetryBound = 5;
// The longest stretch of an upload's wait before it looks at its cancel flag again.
constexpr std::chrono::milliseconds kCancelLook{250};
// The key-value entry of the blobs whose deletion the node still owes: ids, one a line.
constexpr std::string_view kBlobCleanupKey = "blob_cleanup";
constexpr std::uint64_t kRangeChunks = 8;
// Download ranges out at once: together they hold some 34 sealed megabytes, enough to cover a
// 100 ms round trip at a fast link's rate, while what a download holds stays a few ranges.
constexpr std::size_t kRangesInFlight = 4;
// Parts of an upload out at once, each a request of its own: enough to cover a long round trip
// at a fast link's rate, and what they hold (one sealed mebibyte each) stays small.
constexpr std::size_t kPartsInFlight = 8;
// Parts unanswered at once on an upload's own connection, where none can overtake another. A
// part written is no longer held here (a failure seals it again from the file), so this costs no
// memory: 64 mebibytes keep a 50 ms round trip busy up to some 10 Gbit/s (100 ms to 5 Gbit/s).
// On a slower link the parts out stop at what the link and its buffers hold, far fewer.
constexpr std::size_t kPipelinedParts = 64;
// Sealed parts waiting for the connection to take them: what an upload holds, a few mebibytes,
// while the next part is sealed and the connection never waits for one.
constexpr std::size_t kPartsUnwritten = 3;

// ---- Errors ----

Error errno_error(int err, const fs::path& path) {
  return Error(std::system_category().message(err) + ": " + path.string());
}

bool body_contains(const Error& error, std::string_view code) {
  const wire::HttpError* http = wire::as_http_error(error);
  return http != nullptr && http->body.find(code) != std::string::npos;
}

// ---- File work, run on the session's file pool (or inline when it has none) ----

template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_file_pool(SessionPtr session, F f) {
  if (session->file_pool) {
    auto running = run_blocking(session->file_pool, std::move(f));
    co_return co_await std::move(running);
  }
  co_return f();
}

// One open file descriptor, closed with its owner.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }

  int get() const { return fd_; }
  // The result of close(2): a delayed write error shows up here.
  int close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc;
  }

 private:
  int fd_ = -1;
};

Result<std::uint64_t> regular_file_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(errno_error(errno, path));
  if (!S_ISREG(st.st_mode)) return fail(errno_error(EINVAL, path));
  return static_cast<std::uint64_t>(st.st_size);
}

// A file this code writes is the owner's alone, also when it was left behind wider.
Result<std::shared_ptr<FileHandle>> open_file(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_error(errno, path));
  auto file = std::make_shared<FileHandle>(fd);
  if ((flags & O_CREAT) != 0 && ::fchmod(fd, 0600) != 0) return fail(errno_error(errno, path));
  return file;
}

// Exactly `len` bytes from `offset` into the start of `buffer`; a file that ends first is an error.
Result<void> read_exact(int fd, const fs::path& path, Bytes& buffer, std::uint64_t offset, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, buffer.data() + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno, path));
    }
    if (n == 0) return fail(errno_error(ENODATA, path));  // shorter than when the upload began
    got += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> write_all(int fd, const fs::path& path, ByteView bytes) {
  std::size_t put = 0;
  while (put < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno, path));
    }
    if (n == 0) return fail(errno_error(EIO, path));  // no progress
    put += static_cast<std::size_t>(n);
  }
  return {};
}

// The files folder, with every missing folder on the way, owner-only; a files folder that an
// earlier version left wider is narrowed.
Result<void> create_files_dir(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return fail(errno_error(errno, p));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_error(errno, *it));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(errno_error(errno, dir));
  if (!S_ISDIR(st.st_mode)) return fail(errno_error(ENOTDIR, dir));
  if ((st.st_mode & 0777) != 0700 && st.st_uid == ::geteuid() && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(errno_error(errno, dir));
  }
  return {};
}

// Copies the file at `from` to `to` (created or replaced, owner-only) and puts it on disk.
Result<void> copy_private(const fs::path& from, const fs::path& to) {
  auto source = TRY(open_file(from, O_RDONLY));
  auto target = TRY(open_file(to, O_WRONLY | O_CREAT | O_TRUNC));
  Bytes buffer(static_cast<std::size_t>(BLOB_CHUNK_PLAIN));
  for (;;) {
    const ssize_t n = ::read(source->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error(errno, from));
    if (n == 0) break;
    TRY(write_all(target->get(), to, ByteView(buffer.data(), static_cast<std::size_t>(n))));
  }
  if (::fsync(target->get()) != 0) return fail(errno_error(errno, to));
  if (target->close() != 0) return fail(errno_error(errno, to));
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// A transfer table entry taken for the life of one send or download. It is released however the
// task ends: a task cancelled through its executor unwinds by exception (or its frame is simply
// destroyed), and the id must not stay taken for the rest of the session.
class TransferEntry {
 public:
  TransferEntry(wire::TransferTable& table, const Uuid& id)
      : table_(table), id_(id), progress_(wire::register_transfer(table, id)) {}
  TransferEntry(const TransferEntry&) = delete;
  TransferEntry& operator=(const TransferEntry&) = delete;
  ~TransferEntry() { release(); }

  // None when another transfer holds the id; that entry is not ours to release.
  const std::shared_ptr<wire::TransferProgress>& progress() const { return progress_; }
  void release() {
    if (progress_) wire::unregister_transfer(table_, id_);
    progress_.reset();
  }

 private:
  wire::TransferTable& table_;
  Uuid id_;
  std::shared_ptr<wire::TransferProgress> progress_;
};

asio::awaitable<void> retry_wait(SessionPtr session, std::uint32_t retry) {
  const auto wait = session->blob_retry_unit * static_cast<std::int64_t>(wire::retry_backoff_factor(retry));
  auto sleeping = sleep_for(wait);
  co_await std::move(sleeping);
}

// ---- Upload steps ----

// The creation refusals that have kinds of their own; anything else unchanged.
Error creation_error(Error error, std::uint64_t size) {
  if (body_contains(error, "file_too_large")) {
    return blob_transfer_error(Kind::TooLarge, (size + BLOB_CHUNK_PLAIN - 1) / BLOB_CHUNK_PLAIN);
  }
  if (body_contains(error, "blob_quota")) return blob_transfer_error(Kind::Quota);
  return error;
}

// What the request of one part tells the part loop: that its bytes are all on their way, or how
// it ended.
struct PartNews {
  std::uint64_t index = 0;
  bool body_sent = false;
  Result<void> result;
};

// One part's request (with its repeat after a re-login), reported through `news`.
asio::awaitable<void> put_part_into(SessionPtr session, Uuid blob_id, std::uint64_t index,
                                    std::shared_ptr<const Bytes> sealed, Sender<PartNews> news) {
  // A repeat after a re-login sends the same sealed bytes again.
  auto put_part = [session, blob_id, index, sealed, news](std::string token) {
    auto told = [news, index] { news.send(PartNews{index, true, {}}); };
    return net::api_put_blob_part(session->api, std::move(token), blob_id, index, *sealed, told);
  };
  auto putting = with_token_retry<void>(session, put_part);
  Result<void> put = co_await std::move(putting);
  news.send(PartNews{index, false, std::move(put)});
}

// The file of an upload, read and sealed one part at a time.
struct PartSource {
  fs::path path;
  std::shared_ptr<FileHandle> file;
  std::shared_ptr<Bytes> buffer;  // one plaintext buffer reused for every part
  crypto::BlobKey key;
  std::uint64_t size = 0;
  std::uint64_t count = 0;
};

// Part `index` sealed; its bytes are its own.
AsyncResult<Bytes> sealed_part(SessionPtr session, std::shared_ptr<const PartSource> source, std::uint64_t index) {
  const std::uint64_t offset = index * BLOB_CHUNK_PLAIN;
  const auto len = static_cast<std::size_t>(std::min(source->size - offset, BLOB_CHUNK_PLAIN));
  auto read_part = [source, offset, len] {
    return read_exact(source->file->get(), source->path, *source->buffer, offset, len);
  };
  auto reading = on_file_pool(session, read_part);
  CO_TRYV(co_await std::move(reading));
  co_return crypto::seal_chunk(source->key, index, index + 1 == source->count, ByteView(source->buffer->data(), len));
}

// Where an upload stands between its rounds.
struct UploadCursor {
  std::uint64_t index = 0;      // the next part to send
  std::uint64_t confirmed = 0;  // plaintext bytes the node has confirmed, as far as known
  std::uint32_t retries = 0;    // failures since the last part that went through
};

void confirm_part(UploadCursor& cursor, wire::TransferProgress& progress, std::uint64_t size, std::uint64_t index) {
  // Answers may overtake each other; the count shown only grows.
  const std::uint64_t through = std::min(size, (index + 1) * BLOB_CHUNK_PLAIN);
  if (through > cursor.confirmed) {
    cursor.confirmed = through;
    wire::set_done(progress, cursor.confirmed);
  }
}

// The growing wait after the `retry`th failure in a row, cut short by a cancel; false then.
asio::awaitable<bool> wait_unless_cancelled(SessionPtr session, std::uint32_t retry,
                                            std::shared_ptr<wire::TransferProgress> progress) {
  auto left = session->blob_retry_unit * static_cast<std::int64_t>(wire::retry_backoff_factor(retry));
  while (left.count() > 0) {
    if (wire::is_cancelled(*progress)) co_return false;
    const auto step = std::min<std::chrono::milliseconds>(left, kCancelLook);
    auto sleeping = sleep_for(step);
    co_await std::move(sleeping);
    left -= step;
  }
  co_return !wire::is_cancelled(*progress);
}

// The parts the node holds, asked with a re-login when the token has expired meanwhile.
AsyncResult<std::uint64_t> received_parts(SessionPtr session, Uuid blob_id) {
  auto ask = [session, blob_id](std::string token) {
    return net::blob_received_parts(session->api, std::move(token), blob_id);
  };
  auto asking = with_token_retry<std::uint64_t>(session, ask);
  co_return co_await std::move(asking);
}

// After a failure that may pass: a growing wait (to its bound), then where the node stands decides
// the next part. While the node cannot say (an outage, a proxy without it behind), the upload waits
// and asks again for as long as the user keeps it: no part goes while the node is away, and none it
// holds goes twice. Its progress says that it waits meanwhile. A cancel ends the waiting.
AsyncResult<void> wait_and_ask(SessionPtr session, Uuid blob_id, std::shared_ptr<wire::TransferProgress> progress,
                               std::uint64_t count, UploadCursor& cursor) {
  struct Waiting {
    wire::TransferProgress& progress;
    explicit Waiting(wire::TransferProgress& p) : progress(p) { wire::set_waiting(progress, true); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ~Waiting() { wire::set_waiting(progress, false); }
  } waiting{*progress};
  for (;;) {
    cursor.retries += 1;
    auto pausing = wait_unless_cancelled(session, cursor.retries, progress);
    if (!co_await std::move(pausing)) co_return fail(blob_transfer_error(Kind::Cancelled));
    auto asking = received_parts(session, blob_id);
    Result<std::uint64_t> received = co_await std::move(asking);
    if (received.has_value()) {
      cursor.index = std::min(*received, count);
      cursor.confirmed = std::min(cursor.confirmed, cursor.index * BLOB_CHUNK_PLAIN);
      co_return Result<void>{};
    }
    if (wire::is_permanent_blob_error(received.error())) co_return std::unexpected(std::move(received).error());
  }
}

// A connection of the upload's own, opened while the blob is being created: its handshake then
// costs no round trip of its own.
using PipeOpening = Receiver<Result<net::HttpPipe>>;

asio::awaitable<void> open_pipe_into(SessionPtr session, Sender<Result<net::HttpPipe>> out) {
  auto opening = session->api.client.open_pipe(session->api.base);
  Result<net::HttpPipe> pipe = co_await std::move(opening);
  out.send(std::move(pipe));
}

// How the pipelined part loop handed over.
enum class Handover {
  Done,      // every part is in
  Here,      // no connection of its own could be made: part by part from the cursor
  AskFirst,  // the connection broke off: part by part from where the node stands
};

// The parts in index order, back to back on one connection of their own, at most kPipelinedParts
// unanswered: the server answers them in order, so none overtakes another and the round trip of
// one overlaps the sending of those after it. A part is sealed only once the connection has
// taken all but kPartsUnwritten - 1 of those before it, so the upload holds a few parts whatever
// the link's speed. The first part of each connection goes alone, so
// a node that refuses it is told once. A refused part ends the connection; after a 401 and a
// re-login the parts go on from it, after a failure that may pass from where the node stands,
// on a new connection. A connection that ends after its answers (a proxy's reload, a server's
// limit of requests per connection) is followed at once by a new one, from where the node stands.
// A connection that closes before its second answer, or answers in a way this loop cannot follow
// (a server or proxy that does not pipeline), hands the rest to the part-by-part loop.
AsyncResult<Handover> upload_pipelined(SessionPtr session, std::shared_ptr<const PartSource> source, Uuid blob_id,
                                       std::shared_ptr<wire::TransferProgress> progress, UploadCursor* cursor,
                                       PipeOpening* first) {
  const std::uint64_t count = source->count;
  std::optional<std::uint64_t> relogged_at;  // the part that met a 401 and was followed by a re-login
  for (;;) {
    if (cursor->index >= count) co_return Handover::Done;
    Result<net::HttpPipe> opened = fail("no connection");
    if (first != nullptr) {
      auto receiving = first->recv();
      std::optional<Result<net::HttpPipe>> got = co_await std::move(receiving);
      first = nullptr;
      if (got) opened = std::move(*got);
    } else {
      auto opening = session->api.client.open_pipe(session->api.base);
      opened = co_await std::move(opening);
    }
    if (!opened.has_value()) co_return Handover::Here;
    net::HttpPipe pipe = std::move(*opened);
    auto reading_token = current_token(session);
    const std::string token = co_await std::move(reading_token);

    std::deque<std::uint64_t> out;  // the parts written and not answered, oldest first
    std::uint64_t next = cursor->index;
    std::uint64_t answered = 0;  // the parts that went through on this connection
    std::optional<std::pair<std::uint64_t, Error>> refused;
    for (;;) {
      const std::size_t window = answered > 0 ? kPipelinedParts : 1;
      while (next < count && out.size() < window && pipe.unwritten() < kPartsUnwritten) {
        if (wire::is_cancelled(*progress)) co_return fail(blob_transfer_error(Kind::Cancelled));
        auto sealing = sealed_part(session, source, next);
        CO_TRY(Bytes sealed, co_await std::move(sealing));
        CO_TRYV(pipe.send(net::blob_part_request(session->api, token, blob_id, next, std::move(sealed))));
        out.push_back(next);
        next += 1;
      }
      if (out.empty()) co_return Handover::Done;
      if (next < count && out.size() < window) {
        // Room for more parts once the connection takes those it has; an answer that comes
        // first is read first, so a refusal stops the sending as soon as it is known.
        auto waiting = pipe.answer_or_room(kPartsUnwritten - 1);
        CO_TRY(const bool answer, co_await std::move(waiting));
        if (!answer) continue;
      }
      auto waiting = pipe.next_response();
      Result<net::HttpResponse> response = co_await std::move(waiting);
      if (!response.has_value() && answered > 1) {
        // The connection carried answers and then ended (a proxy's reload, a server's limit of
        // requests per connection): a new one at once, from where the node stands.
        pipe.close();
        auto asking = received_parts(session, blob_id);
        Result<std::uint64_t> received = co_await std::move(asking);
        if (received.has_value()) {
          cursor->index = std::min(*received, count);
          cursor->confirmed = std::min(cursor->confirmed, cursor->index * BLOB_CHUNK_PLAIN);
        } else {
          auto waiting = wait_and_ask(session, blob_id, progress, count, *cursor);
          CO_TRYV(co_await std::move(waiting));
        }
        break;
      }
      if (!response.has_value() || (response->status >= 300 && response->status < 400)) {
        // A redirect would be followed by the part-by-part loop, which goes through the client;
        // so is a connection that ends before its second answer (a server that pipelines nothing).
        co_return Handover::AskFirst;
      }
      const std::uint64_t index = out.front();
      out.pop_front();
      Result<net::HttpResponse> checked = net::check_status(std::move(*response));
      if (!checked.has_value()) {
        refused.emplace(index, std::move(checked).error());
        break;
      }
      cursor->retries = 0;
      cursor->index = index + 1;
      answered += 1;
      relogged_at.reset();
      confirm_part(*cursor, *progress, source->size, index);
      // A cancel is seen between answers too, so one that comes while parts are out still stops
      // the upload (those parts are left to the node), unless every part is on its way: then
      // there is nothing left to hold back and the upload completes.
      if (next < count && wire::is_cancelled(*progress)) co_return fail(blob_transfer_error(Kind::Cancelled));
    }
    if (!refused) continue;  // the connection ended cleanly: the next one goes on
    // The parts written after the refused one go with the connection: the node takes none of
    // them before the refused one, and whatever it took meanwhile the next round learns.
    pipe.close();
    auto [index, error] = std::move(*refused);
    cursor->index = index;
    if (wire::is_http_status(error, 401) && relogged_at != index) {
      // One re-login for the part, as a request of its own would have; a 401 after it, or a
      // re-login that failed, is a failure like any other.
      relogged_at = index;
      auto deciding = relogin_if_unauthorized(session, token, error);
      Result<bool> again = co_await std::move(deciding);
      if (again.has_value() && *again) continue;
      if (!again.has_value()) error = std::move(again).error();
    }
    if (wire::is_permanent_blob_error(error)) co_return std::unexpected(std::move(error));
    auto asking = wait_and_ask(session, blob_id, progress, count, *cursor);
    CO_TRYV(co_await std::move(asking));
  }
}

// The part loop of an upload when its parts cannot go back to back on one connection; an error
// ends it. Up to kPartsInFlight parts are out at once, each a request of its own, so the round
// trip of one overlaps the sending of the next. The node takes parts only in order, so a part
// goes only once the bytes of the one before are all on their way; on another connection it may
// still overtake that one, and a part refused as out of order while one before it was out is
// sent again, without a wait, once those before it are in. The first part, and the first after a
// failure, goes alone: a node that refuses it is told once. After a failure the parts still out
// are awaited, and the loop goes on from where the node stands.
AsyncResult<void> upload_parts_separately(SessionPtr session, std::shared_ptr<const PartSource> source, Uuid blob_id,
                                          std::shared_ptr<wire::TransferProgress> progress, UploadCursor cursor) {
  const std::uint64_t size = source->size;
  const std::uint64_t count = source->count;
  const auto executor = co_await asio::this_coro::executor;
  auto [news_tx, news_rx] = make_channel<PartNews>();

  std::uint64_t& index = cursor.index;  // the next part to send
  std::uint64_t last_sent = 0;    // the part sent last
  bool last_on_its_way = true;    // its bytes are all handed over, or it has ended
  std::set<std::uint64_t> out;     // the parts sent and not answered yet
  bool opened = false;            // a part went through since the start or the last failure
  struct Failure {
    std::uint64_t index = 0;
    Error error;
    bool overtook = false;  // refused as out of order while a part before it was out
  };
  std::optional<Failure> failed;  // the lowest part that failed
  std::optional<Error> stopped;                            // a read or seal that failed, a cancel
  for (;;) {
    while (!failed && !stopped && index < count && out.size() < (opened ? kPartsInFlight : 1) && last_on_its_way) {
      if (wire::is_cancelled(*progress)) {
        stopped = blob_transfer_error(Kind::Cancelled);
        break;
      }
      auto sealing = sealed_part(session, source, index);
      Result<Bytes> sealed_bytes = co_await std::move(sealing);
      if (!sealed_bytes.has_value()) {
        stopped = std::move(sealed_bytes).error();
        break;
      }
      auto sealed = std::make_shared<const Bytes>(std::move(*sealed_bytes));
      asio::co_spawn(executor, put_part_into(session, blob_id, index, std::move(sealed), news_tx), asio::detached);
      out.insert(index);
      last_sent = index;
      last_on_its_way = false;
      index += 1;
    }
    if (out.empty()) {
      if (stopped) co_return std::unexpected(std::move(*stopped));
      if (failed && failed->overtook) {
        // Every part before it is in: the node expects this one now.
        index = failed->index;
        failed.reset();
        last_on_its_way = true;
        continue;
      }
      if (failed) {
        Error error = std::move(failed->error);
        failed.reset();
        if (wire::is_permanent_blob_error(error)) co_return std::unexpected(std::move(error));
        auto asking = wait_and_ask(session, blob_id, progress, count, cursor);
        CO_TRYV(co_await std::move(asking));
        opened = false;
        last_on_its_way = true;
        continue;
      }
      if (index >= count) break;
      continue;
    }
    auto receiving = news_rx.recv();
    std::optional<PartNews> news = co_await std::move(receiving);
    if (!news) co_return fail("the part loop lost its channel");  // not while news_tx lives
    if (news->index == last_sent) last_on_its_way = true;
    if (news->body_sent) continue;
    out.erase(news->index);
    // A cancel is seen between answers too, so one that comes while parts are out stops the
    // upload before its next part; once the last part is on its way there is none to hold back,
    // and the upload completes.
    if (!stopped && index < count && wire::is_cancelled(*progress)) stopped = blob_transfer_error(Kind::Cancelled);
    if (news->result.has_value()) {
      cursor.retries = 0;
      opened = true;
      confirm_part(cursor, *progress, size, news->index);
    } else if (!failed || news->index < failed->index) {
      Error error = std::move(news->result).error();
      const bool overtook = body_contains(error, "blob_part_order") && !out.empty() && *out.begin() < news->index;
      failed = Failure{news->index, std::move(error), overtook};
    }
  }
  co_return Result<void>{};
}

// The parts of an upload: back to back on a connection of their own (`opening` brings it), and
// part by part when that cannot be, from where the node stands. A single part goes alone.
AsyncResult<void> upload_parts(SessionPtr session, fs::path path, Uuid blob_id, crypto::BlobKey key,
                               std::uint64_t size, std::shared_ptr<wire::TransferProgress> progress,
                               std::optional<PipeOpening> opening) {
  auto opening_file = on_file_pool(session, [path] { return open_file(path, O_RDONLY); });
  CO_TRY(std::shared_ptr<FileHandle> file, co_await std::move(opening_file));
  auto source = std::make_shared<PartSource>();
  source->path = path;
  source->file = std::move(file);
  source->buffer = std::make_shared<Bytes>(static_cast<std::size_t>(std::min(size, BLOB_CHUNK_PLAIN)));
  source->key = std::move(key);
  source->size = size;
  source->count = crypto::chunk_count(size);
  UploadCursor cursor;
  if (opening) {
    auto piping = upload_pipelined(session, source, blob_id, progress, &cursor, &*opening);
    CO_TRY(Handover handover, co_await std::move(piping));
    if (handover == Handover::Done) co_return Result<void>{};
    if (handover == Handover::AskFirst) {
      auto asking = wait_and_ask(session, blob_id, progress, source->count, cursor);
      CO_TRYV(co_await std::move(asking));
    }
  }
  auto sending = upload_parts_separately(session, source, blob_id, progress, cursor);
  co_return co_await std::move(sending);
}

// Makes the staged file of a sent upload (its own bytes, inside the files directory, on disk) the
// blob's local copy for `key`.
Result<void> keep_sent_copy(const fs::path& staged, const fs::path& dir, const Uuid& blob_id, ByteView key) {
  auto kept = TRY(wire::install_local_copy(dir, staged, blob_id, key));
  if (kept) return {};
  // A copy of another key under a blob id the node has just made: it stays, and this send fails.
  return fail(blob_transfer_error(Kind::Corrupt));
}

// The steps of a send after its transfer entry was taken.
AsyncResult<SentFile> send_registered(SessionPtr session, fs::path path, std::string name, std::string mime,
                                      std::optional<Bytes> thumbnail, Uuid conversation_id,
                                      std::shared_ptr<wire::TransferProgress> progress) {
  auto uploading = upload_blob(session, path, std::move(name), std::move(mime), std::move(thumbnail),
                               net::BlobForConversation{conversation_id}, progress);
  CO_TRY(wire::FileRef file, co_await std::move(uploading));
  const fs::path dir = session->files_dir;
  auto making_dir = on_file_pool(session, [dir] { return create_files_dir(dir); });
  CO_TRYV(co_await std::move(making_dir));
  // The staged plaintext stays as the blob's local copy, recorded under its key.
  auto key = wire::file_key_bytes(file);
  if (!key) co_return fail(blob_transfer_error(Kind::Corrupt));
  auto copy_file = [path, dir, blob_id = file.blob_id, key = std::move(*key)] {
    return keep_sent_copy(path, dir, blob_id, key);
  };
  auto copying = on_file_pool(session, copy_file);
  CO_TRYV(co_await std::move(copying));
  auto sending = send_message(session, conversation_id, wire::file_ref_json(file));
  CO_TRY(SentMessage sent, co_await std::move(sending));
  co_return SentFile{sent.id, std::move(file)};
}

// ---- Blobs the node is owed the deletion of ----

std::vector<Uuid> parse_cleanups(const std::optional<Bytes>& value) {
  std::vector<Uuid> out;
  if (!value) return out;
  const std::string text(value->begin(), value->end());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (auto id = common::parse_uuid(std::string_view(text).substr(at, end - at))) out.push_back(*id);
    at = end + 1;
  }
  return out;
}

AsyncResult<std::vector<Uuid>> read_cleanups(SessionPtr session) {
  auto reading = store::kv_get(*session->store, std::string(kBlobCleanupKey));
  CO_TRY(std::optional<Bytes> value, co_await std::move(reading));
  co_return parse_cleanups(value);
}

// Adds the blob to the owed deletions, or takes it off; the list is read and written whole under
// the session's lock of it, so two uploads that end at once keep both their entries.
AsyncResult<void> change_cleanups(SessionPtr session, Uuid blob_id, bool owed) {
  auto guard = co_await session->blob_cleanup_lock.lock();
  auto reading = read_cleanups(session);
  CO_TRY(std::vector<Uuid> ids, co_await std::move(reading));
  const bool listed = std::find(ids.begin(), ids.end(), blob_id) != ids.end();
  if (listed == owed) co_return Result<void>{};
  if (owed) {
    ids.push_back(blob_id);
  } else {
    std::erase(ids, blob_id);
  }
  std::string text;
  for (const Uuid& id : ids) text += id.to_string() + "\n";
  auto writing = store::kv_put(*session->store, std::string(kBlobCleanupKey), Bytes(text.begin(), text.end()));
  co_return co_await std::move(writing);
}

// One owed deletion tried; a node that no longer has the blob owes nothing either.
AsyncResult<void> settle_cleanup(SessionPtr session, Uuid blob_id) {
  auto deleting = delete_blob(session, blob_id);
  Result<void> deleted = co_await std::move(deleting);
  if (!deleted.has_value() && !wire::is_http_status(deleted.error(), 404)) co_return deleted;
  auto forgetting = change_cleanups(session, blob_id, false);
  co_return co_await std::move(forgetting);
}

// Deletes the blob of an upload that did not finish, so that it does not keep holding the
// account's room on the node. The deletion is recorded as owed first: a node that cannot be
// reached now (or a program that ends first) still gets it later, by the session's own retries or
// at the next sign-in.
asio::awaitable<void> drop_blob(SessionPtr session, Uuid blob_id) {
  auto recording = change_cleanups(session, blob_id, true);
  Result<void> recorded = co_await std::move(recording);
  auto settling = settle_cleanup(session, blob_id);
  Result<void> settled = co_await std::move(settling);
  if (settled.has_value()) co_return;
  if (!recorded.has_value()) {
    std::cerr << "[upload] удаление файла " << blob_id.to_string()
              << " на узле не удалось и не записано: " << common::escape_for_log(recorded.error().text()) << '\n';
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  (void)session->tasks.spawn(executor, keep_cleaning_up_blobs(session));
}

// ---- Download steps ----

// One range of the blob, with its one repeat after a re-login.
AsyncResult<Bytes> get_range(SessionPtr session, Uuid blob_id, std::uint64_t start, std::uint64_t end) {
  auto get = [session, blob_id, start, end](std::string token) {
    return net::api_get_blob(session->api, std::move(token), blob_id, start, end);
  };
  auto getting = with_token_retry<Bytes>(session, get);
  co_return co_await std::move(getting);
}

// The same, handed over through a channel: a range asked for ahead of its turn.
asio::awaitable<void> get_range_into(SessionPtr session, Uuid blob_id, std::uint64_t start, std::uint64_t end,
                                     Sender<Result<Bytes>> out) {
  auto getting = get_range(session, blob_id, start, end);
  Result<Bytes> body = co_await std::move(getting);
  out.send(std::move(body));
}

// One range asked for, its body to come through the channel.
struct RangeAsked {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // the last byte, inclusive
  Receiver<Result<Bytes>> body;
};

// The range of eight chunks from sealed byte `start` (fewer at the blob's end), asked for now.
RangeAsked ask_range(SessionPtr session, const asio::any_io_executor& executor, Uuid blob_id, std::uint64_t start,
                     std::uint64_t sealed_total) {
  const std::uint64_t end = std::min(sealed_total, start + kRangeChunks * kBlobChunkSealed) - 1;
  auto [tx, rx] = make_channel<Result<Bytes>>();
  asio::co_spawn(executor, get_range_into(std::move(session), blob_id, start, end, std::move(tx)), asio::detached);
  return RangeAsked{start, end, std::move(rx)};
}

struct Partial {
  std::shared_ptr<FileHandle> file;
  std::uint64_t resume_index = 0;
};

// Opens the partial file without truncating it and cuts it back to its last whole chunk (never
// past the blob's second-to-last chunk, so the last one is always fetched and authenticated).
Result<Partial> open_partial(const fs::path& path, std::uint64_t count) {
  auto file = TRY(open_file(path, O_WRONLY | O_CREAT));
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return fail(errno_error(errno, path));
  const std::uint64_t whole = static_cast<std::uint64_t>(st.st_size) / BLOB_CHUNK_PLAIN;
  const std::uint64_t index = std::min(whole, count - 1);
  const auto keep = static_cast<off_t>(index * BLOB_CHUNK_PLAIN);
  if (::ftruncate(file->get(), keep) != 0) return fail(errno_error(errno, path));
  if (::lseek(file->get(), keep, SEEK_SET) < 0) return fail(errno_error(errno, path));
  return Partial{std::move(file), index};
}

// Writes the last plaintext, hands everything to the disk and closes the partial file.
Result<void> finish_partial(FileHandle& file, const fs::path& path, ByteView last) {
  TRY(write_all(file.get(), path, last));
  // Synchronised before the rename, so a crash cannot leave a final name on missing data.
  if (::fsync(file.get()) != 0) return fail(errno_error(errno, path));
  if (file.close() != 0) return fail(errno_error(errno, path));
  return {};
}

}  // namespace

// ---- Transfer errors ----

std::string BlobTransferError::text() const {
  switch (kind) {
    case Kind::Gone:
      return "файл больше недоступен — попросите отправить его ещё раз";
    case Kind::Cancelled:
      return "передача отменена";
    case Kind::TooLarge:
      return "файл больше " + std::to_string(mib) + " МБ — узел такие не принимает";
    case Kind::Quota:
      return "на узле кончилось место для ваших файлов — подождите, пока собеседники их получат";
    case Kind::Corrupt:
      return "файл повреждён или подменён — не открываю";
  }
  return {};
}

std::string_view BlobTransferError::debug_name() const {
  switch (kind) {
    case Kind::Gone:
      return "Gone";
    case Kind::Cancelled:
      return "Cancelled";
    case Kind::TooLarge:
      return "TooLarge";
    case Kind::Quota:
      return "Quota";
    case Kind::Corrupt:
      return "Corrupt";
  }
  return {};
}

Error blob_transfer_error(Kind kind, std::uint64_t mib) {
  BlobTransferError e{kind, kind == Kind::TooLarge ? mib : 0};
  return Error::with(e.text(), e);
}

std::optional<Kind> blob_transfer_kind(const Error& error) {
  const auto* e = error.find<BlobTransferError>();
  if (e == nullptr) return std::nullopt;
  return e->kind;
}

// ---- Upload ----

AsyncResult<wire::FileRef> upload_blob(SessionPtr session, fs::path path, std::string name, std::string mime,
                                       std::optional<Bytes> thumbnail, BlobTarget target,
                                       std::shared_ptr<wire::TransferProgress> progress) {
  const auto executor = co_await asio::this_coro::executor;
  auto measuring = on_file_pool(session, [path] { return regular_file_size(path); });
  CO_TRY(const std::uint64_t size, co_await std::move(measuring));
  wire::set_total(*progress, size);
  CO_TRY(crypto::BlobKey key, crypto::blob::new_key());
  std::optional<PipeOpening> opening;
  if (crypto::chunk_count(size) > 1) {
    auto [pipe_tx, pipe_rx] = make_channel<Result<net::HttpPipe>>();
    asio::co_spawn(executor, open_pipe_into(session, std::move(pipe_tx)), asio::detached);
    opening.emplace(std::move(pipe_rx));
  }

  auto create = [session, target, size](std::string token) {
    return net::api_post_blobs(session->api, std::move(token), session->device_id, target, size);
  };
  auto creating = with_token_retry<Uuid>(session, create);
  Result<Uuid> created = co_await std::move(creating);
  if (!created.has_value()) co_return std::unexpected(creation_error(std::move(created).error(), size));
  const Uuid blob_id = *created;

  auto sending_parts = upload_parts(session, path, blob_id, key, size, progress, std::move(opening));
  Result<void> parts;
  std::exception_ptr unwound;
  try {
    parts = co_await std::move(sending_parts);
  } catch (...) {
    unwound = std::current_exception();
  }
  if (unwound) {
    // The task was cancelled from outside (or failed by exception) and unwinds now. Its blob is
    // still deleted, by a task of its own that this cancellation does not reach, so that an
    // abandoned upload does not keep holding the account's room on the node.
    asio::co_spawn(executor, drop_blob(session, blob_id), asio::detached);
    std::rethrow_exception(unwound);
  }
  if (!parts.has_value()) {
    // Nothing keeps an unfinished blob: it is deleted, now or later.
    auto dropping = drop_blob(session, blob_id);
    co_await std::move(dropping);
    co_return std::unexpected(std::move(parts).error());
  }

  auto complete = [session, blob_id](std::string token) {
    return net::api_post_blob_complete(session->api, std::move(token), blob_id);
  };
  auto completing = with_token_retry<void>(session, complete);
  CO_TRYV(co_await std::move(completing));

  std::optional<ByteView> thumb;
  if (thumbnail) thumb = ByteView(*thumbnail);
  co_return wire::new_file_ref(blob_id, key, std::move(name), std::move(mime), size, thumb);
}

AsyncResult<std::uint64_t> blob_received_parts(SessionPtr session, Uuid blob_id) {
  auto reading_token = current_token(session);
  std::string token = co_await std::move(reading_token);
  auto asking = net::blob_received_parts(session->api, std::move(token), blob_id);
  co_return co_await std::move(asking);
}

AsyncResult<void> retry_blob_cleanups(SessionPtr session) {
  auto reading = read_cleanups(session);
  CO_TRY(std::vector<Uuid> owed, co_await std::move(reading));
  Result<void> outcome;
  for (const Uuid& blob_id : owed) {
    auto settling = settle_cleanup(session, blob_id);
    Result<void> settled = co_await std::move(settling);
    if (!settled.has_value()) outcome = std::move(settled);
  }
  co_return outcome;
}

asio::awaitable<void> keep_cleaning_up_blobs(SessionPtr session) {
  for (std::uint32_t retry = 1;; ++retry) {
    auto retrying = retry_blob_cleanups(session);
    Result<void> retried = co_await std::move(retrying);
    if (retried.has_value()) co_return;
    auto waiting = retry_wait(session, retry);
    co_await std::move(waiting);
  }
}

AsyncResult<void> delete_blob(SessionPtr session, Uuid blob_id) {
  auto remove = [session, blob_id](std::string token) {
    return net::api_delete_blob(session->api, std::move(token), blob_id);
  };
  auto deleting = with_token_retry<void>(session, remove);
  co_return co_await std::move(deleting);
}

namespace {

// A send through its own staged file "<transfer id>.out" in the files directory, written by
// `stage` before the upload begins. The upload reads only that file: a part sent again after a
// failure is sealed again from the very bytes it was sealed from before (the same key and chunk
// nonce over other plaintext would break the cipher), whatever becomes of the file it came from.
// Once the blob is up the staged file becomes its local copy.
template <class Stage>
AsyncResult<SentFile> send_staged(SessionPtr session, Stage stage, std::string name, std::string mime,
                                  std::optional<Bytes> thumbnail, Uuid conversation_id, Uuid transfer_id) {
  // The entry is taken before the ".out" file is written: a second send under a running id must
  // not overwrite (and then remove) the file that the first one is reading.
  TransferEntry entry(session->transfer_table, transfer_id);
  if (!entry.progress()) co_return fail(std::string(tr("core-send-file-1")));
  const fs::path dir = session->files_dir;
  const fs::path out = dir / (transfer_id.to_string() + ".out");
  // A send that unwinds early (its task cancelled) still leaves no ".out" behind; declared after
  // the entry, so the file is gone before the id is free for a new send that would write it.
  struct OutFile {
    fs::path path;
    bool removed = false;
    ~OutFile() {
      if (!removed) remove_quietly(path);
    }
  } out_file{out};
  auto write_out = [dir, out, stage = std::move(stage)]() -> Result<void> {
    TRY(create_files_dir(dir));
    return stage(out);
  };
  auto writing = on_file_pool(session, std::move(write_out));
  Result<void> written = co_await std::move(writing);
  Result<SentFile> sent = std::unexpected(Error());
  if (written.has_value()) {
    auto sending = send_registered(session, out, std::move(name), std::move(mime), std::move(thumbnail),
                                   conversation_id, entry.progress());
    sent = co_await std::move(sending);
  } else {
    sent = std::unexpected(std::move(written).error());
  }
  // Removed before the id is released: a new send under the same id writes this very name.
  auto removing = on_file_pool(session, [out] {
    remove_quietly(out);
    return true;
  });
  (void)co_await std::move(removing);
  out_file.removed = true;
  entry.release();
  co_return sent;
}

}  // namespace

AsyncResult<SentFile> send_file(SessionPtr session, fs::path path, std::string name, std::string mime,
                                std::optional<Bytes> thumbnail, Uuid conversation_id, Uuid transfer_id) {
  auto stage = [path](const fs::path& out) { return copy_private(path, out); };
  auto sending = send_staged(session, std::move(stage), std::move(name), std::move(mime), std::move(thumbnail),
                             conversation_id, transfer_id);
  co_return co_await std::move(sending);
}

AsyncResult<SentFile> send_bytes_as_file(SessionPtr session, Bytes bytes, std::string name, std::string mime,
                                         std::optional<Bytes> thumbnail, Uuid conversation_id, Uuid transfer_id) {
  // The bytes go once they are on disk: the upload reads the file, not the memory.
  auto shared_bytes = std::make_shared<Bytes>(std::move(bytes));
  auto stage = [shared_bytes](const fs::path& out) -> Result<void> {
    const Bytes held = std::exchange(*shared_bytes, Bytes());
    auto file = TRY(open_file(out, O_WRONLY | O_CREAT | O_TRUNC));
    TRY(write_all(file->get(), out, held));
    // On disk before it can become the blob's local copy.
    if (::fsync(file->get()) != 0) return fail(errno_error(errno, out));
    if (file->close() != 0) return fail(errno_error(errno, out));
    return {};
  };
  auto sending = send_staged(session, std::move(stage), std::move(name), std::move(mime), std::move(thumbnail),
                             conversation_id, transfer_id);
  co_return co_await std::move(sending);
}

// ---- Download ----

std::string part_path(const Uuid& blob_id) { return blob_id.to_string() + ".part"; }

AsyncResult<fs::path> fetch_file(SessionPtr session, wire::FileRef file) {
  const fs::path dir = session->files_dir;
  auto looking = on_file_pool(session, [dir, file] { return wire::local_file_path(dir, file); });
  std::optional<fs::path> present = co_await std::move(looking);
  if (present) co_return *present;
  TransferEntry entry(session->transfer_table, file.blob_id);
  if (!entry.progress()) co_return fail(std::string(tr("core-fetch-file-1")));
  auto fetching = fetch_file_inner(session, std::move(file), entry.progress());
  Result<fs::path> fetched = co_await std::move(fetching);
  entry.release();
  co_return fetched;
}

AsyncResult<fs::path> fetch_file_inner(SessionPtr session, wire::FileRef file,
                                       std::shared_ptr<wire::TransferProgress> progress) {
  auto key = wire::file_key_bytes(file);
  if (!key) co_return fail(blob_transfer_error(Kind::Corrupt));
  const Uuid blob_id = file.blob_id;
  const std::uint64_t sealed_total = common::sealed_size(file.size);
  const std::uint64_t count = crypto::chunk_count(file.size);
  wire::set_total(*progress, file.size);

  const fs::path dir = session->files_dir;
  const fs::path partial_path = dir / part_path(blob_id);
  auto preparing = on_file_pool(session, [dir, partial_path, count]() -> Result<Partial> {
    TRY(create_files_dir(dir));
    return open_partial(partial_path, count);
  });
  CO_TRY(Partial partial, co_await std::move(preparing));
  std::shared_ptr<FileHandle> out = partial.file;
  std::uint64_t index = partial.resume_index;

  auto made = crypto::new_blob_decryptor(*key, sealed_total, index);
  if (!made) co_return fail(blob_transfer_error(Kind::Corrupt));
  crypto::BlobDecryptor decryptor = std::move(*made);
  wire::set_done(*progress, index * BLOB_CHUNK_PLAIN);

  // A chunk that does not open, or a blob the node no longer has, leaves nothing to resume from.
  auto drop_partial = [session, out, partial_path] {
    return on_file_pool(session, [out, partial_path] {
      out->close();
      remove_quietly(partial_path);
      return true;
    });
  };

  // One plaintext buffer for every range: each range is written before the next one opens, and
  // memory written over is far cheaper than memory touched for the first time.
  auto plain = std::make_shared<Bytes>();
  const auto executor = co_await asio::this_coro::executor;
  // Several ranges are out at once, so that the node's round trips overlap each other and the
  // work on the ranges before them; they are opened and written strictly in order. The cancel
  // flag is read before each request, before each range is awaited and again before it is
  // written, so that nothing is written after a cancel.
  std::deque<RangeAsked> asked;
  std::uint64_t next_start = index * kBlobChunkSealed;  // the first sealed byte not asked for yet
  std::uint32_t retries = 0;
  for (;;) {
    while (asked.size() < kRangesInFlight && next_start < sealed_total) {
      if (wire::is_cancelled(*progress)) co_return fail(blob_transfer_error(Kind::Cancelled));
      asked.push_back(ask_range(session, executor, blob_id, next_start, sealed_total));
      next_start = asked.back().end + 1;
    }
    if (wire::is_cancelled(*progress)) co_return fail(blob_transfer_error(Kind::Cancelled));
    const std::uint64_t start = asked.front().start;
    const std::uint64_t end = asked.front().end;
    auto receiving = asked.front().body.recv();
    std::optional<Result<Bytes>> got = co_await std::move(receiving);
    asked.pop_front();
    Result<Bytes> body = got ? std::move(*got) : fail("no reply");
    if (!body.has_value()) {
      if (wire::is_http_status(body.error(), 404)) {
        auto dropping = drop_partial();
        (void)co_await std::move(dropping);
        co_return fail(blob_transfer_error(Kind::Gone));
      }
      if (wire::is_permanent_blob_error(body.error()) || retries >= kRetryBound) {
        co_return std::unexpected(std::move(body).error());
      }
      // Only this range goes again; the ones after it stay on their way.
      retries += 1;
      auto waiting = retry_wait(session, retries);
      co_await std::move(waiting);
      if (wire::is_cancelled(*progress)) co_return fail(blob_transfer_error(Kind::Cancelled));
      asked.push_front(ask_range(session, executor, blob_id, start, sealed_total));
      continue;
    }
    // A node that ignores the range (or cuts it short) must not shift the chunks.
    if (body->size() != end - start + 1) co_return fail(std::string(tr("core-fetch-file-inner-1")));
    // A range that came after a cancel is not written, however long ago it was asked for.
    if (wire::is_cancelled(*progress)) co_return fail(blob_transfer_error(Kind::Cancelled));
    retries = 0;
    const bool opened = crypto::blob_decryptor_push_into(decryptor, *body, *plain);
    body->clear();
    body->shrink_to_fit();
    if (!opened) {
      auto dropping = drop_partial();
      (void)co_await std::move(dropping);
      co_return fail(blob_transfer_error(Kind::Corrupt));
    }
    auto write_plain = [out, partial_path, plain] { return write_all(out->get(), partial_path, *plain); };
    auto writing = on_file_pool(session, write_plain);
    CO_TRYV(co_await std::move(writing));
    index = decryptor.next_index;
    wire::set_done(*progress, index * BLOB_CHUNK_PLAIN);
    if (end + 1 == sealed_total) break;
  }

  auto last = crypto::blob_decryptor_finish(std::move(decryptor));
  if (!last) {
    auto dropping = drop_partial();
    (void)co_await std::move(dropping);
    co_return fail(blob_transfer_error(Kind::Corrupt));
  }
  auto last_plain = std::make_shared<const Bytes>(std::move(*last));
  auto finishing = on_file_pool(
      session, [out, dir, partial_path, blob_id, key = *key, last_plain]() -> Result<std::optional<fs::path>> {
        TRY(finish_partial(*out, partial_path, *last_plain));
        return wire::install_local_copy(dir, partial_path, blob_id, key);
      });
  CO_TRY(std::optional<fs::path> installed, co_await std::move(finishing));
  if (!installed) {
    // The blob id's copy belongs to another key: it is another file's, and this one, whatever it
    // opened to, does not replace it.
    auto dropping = drop_partial();
    (void)co_await std::move(dropping);
    co_return fail(blob_transfer_error(Kind::Corrupt));
  }
  wire::set_done(*progress, file.size);

  auto mark = [session, blob_id](std::string token) {
    return net::api_post_blob_received(session->api, std::move(token), blob_id, session->device_id);
  };
  auto marking = with_token_retry<void>(session, mark);
  Result<void> marked = co_await std::move(marking);
  if (!marked.has_value()) {
    std::cerr << "[fetch_file] отметка «получено» для " << blob_id.to_string()
              << " не прошла: " << common::escape_for_log(marked.error().text()) << '\n';
  }
  co_return *installed;
}

AsyncResult<void> remove_local_file(SessionPtr session, wire::FileRef file) {
  const fs::path dir = session->files_dir;
  auto removing = on_file_pool(session, [dir, file] {
    // Only this reference's own copy: one that merely names its blob id leaves the file alone.
    wire::remove_local_copy(dir, file);
    remove_quietly(dir / part_path(file.blob_id));
    return true;
  });
  (void)co_await std::move(removing);
  co_return Result<void>{};
}

AsyncResult<std::optional<fs::path>> adopt_local_copy(SessionPtr session, wire::FileRef from, wire::FileRef to) {
  auto key = wire::file_key_bytes(to);
  if (!key) co_return fail(blob_transfer_error(Kind::Corrupt));
  const fs::path dir = session->files_dir;
  auto adopting = on_file_pool(session, [dir, from, to, key = std::move(*key)]() -> Result<std::optional<fs::path>> {
    const auto source = wire::local_file_path(dir, from);
    if (!source) return std::optional<fs::path>();
    auto installed = TRY(wire::install_local_copy(dir, *source, to.blob_id, key));
    // The copy no longer lies under the old blob id; its record there names nothing now.
    if (installed && from.blob_id != to.blob_id) remove_quietly(dir / wire::local_key_name(from.blob_id));
    return installed;
  });
  co_return co_await std::move(adopting);
}

}  // namespace ravik::session
