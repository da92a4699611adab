// The local store on a real file.
// - 10,000 message rows written through the client's store (as the history import writes them,
//   in batches, and as one batch) against the same rows in one raw SQLite transaction with the same
//   schema and pragmas, in the same run; and, once, the rows written one statement each, as every
//   row was before.
// - Opening a conversation: its newest page of 200 rows read from a conversation of 100,000 rows
//   against one of 200 rows, in the same file.
// - What the window reads of each history page and each fetched batch: the page's rows with their
//   times, and a batch's times (its 20 newest ids), at 100,000 rows against 200; and, once, the
//   times of every row, as each batch read them before.
#include <sqlite3.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/executor.h"
#include "bench_ratio.h"
#include "core/store/store.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ravik::store::Store;

// Every writing run stores ids 1 to kRows, so the raw, batched, whole and one-by-one timings all
// cover the same amount of data.
constexpr int kRows = 10'000;
constexpr int kRepetitions = 7;
constexpr std::size_t kImportBatch = 5000;  // the history import's batch
// Has three roles: the limit asked of the store, the exact row count the page readers insist on,
// and the size of the short conversation. Filling that conversation with fewer rows would make
// each read of it count as failed.
constexpr std::size_t kPage = 200;
constexpr int kLongHistory = 100'000;
// One page read is short, so each timing covers 200 of them and main divides the sum back to the
// time of one.
constexpr int kReadsPerRepetition = 200;
const std::string kConv = "0a1b2c3d-0000-4000-8000-000000000001";
const std::string kShort = "0a1b2c3d-0000-4000-8000-000000000002";
const std::string kUser = "5e5e5e5e-0000-4000-8000-0000000000aa";
const std::string kText = "a message of ordinary length, about as long as people write them";
const std::string kTime = "2026-12-15T20:00:00Z";

// A fresh directory, removed with the object.
struct ScratchDir {
  ScratchDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and the path
    // may be taken from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "ravik-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~ScratchDir() {
    // The error_code overload reports a failed removal through ec, where the other one would throw
    // out of a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Bridges a coroutine to a plain thread: awaits the operation on the executor and puts its result
// in the promise whose future run() waits on.
template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> op, std::shared_ptr<std::promise<T>> out) {
  out->set_value(co_await std::move(op));
}

// Blocks the calling thread until the operation has finished. Call it from outside the workers, as
// main does: a worker waiting here could be the one the coroutine needs.
template <class T>
T run(ravik::Executor& exec, asio::awaitable<T> op) {
  // Shared because set_value can wake the caller, and let this function return, while the worker
  // is still inside that call. The coroutine's own reference keeps the promise alive until then.
  auto out = std::make_shared<std::promise<T>>();
  auto fut = out->get_future();
  asio::co_spawn(exec.workers(), deliver<T>(std::move(op), out), asio::detached);
  return fut.get();
}

Store open_store(ravik::Executor& exec, const fs::path& file) {
  auto s = run(exec, Store::open(exec.blocking(), file));
  if (!s) throw std::runtime_error(s.error().text());
  return *s;
}

// Turns a failed write into an exception, so that a run which stopped early ends the benchmark and
// is not reported as a fast one.
void must(const ravik::Result<void>& r) {
  if (!r) throw std::runtime_error(r.error().text());
}

// ---- Writing ----

asio::awaitable<ravik::Result<void>> write_in_batches(Store store, std::string conv, int first, int count,
                                                      std::size_t batch_rows) {
  ravik::store::WriteBatch batch;
  for (int i = first; i < first + count; ++i) {
    batch.insert_message(conv, i, kUser, kText, kTime);
    if (batch.size() >= batch_rows) {
      // The full batch moves into the write and std::exchange leaves an empty one for the rows
      // that follow. The write is awaited before the next row is added, so batches reach the store
      // one after another.
      auto writing = ravik::store::write_batch(store, std::exchange(batch, {}));
      CO_TRYV(co_await std::move(writing));
    }
  }
  // Writes what the loop left over. If the last row just filled a batch, as row 10,000 does with
  // batches of 5,000, this one is empty, and its result is still the one returned.
  auto writing = ravik::store::write_batch(store, std::move(batch));
  co_return co_await std::move(writing);
}

asio::awaitable<ravik::Result<void>> write_one_by_one(Store store, std::string conv, int first, int count) {
  // Each insert is awaited before the next begins, so the total includes a full trip through the
  // store for every row.
  for (int i = first; i < first + count; ++i) {
    auto op = ravik::store::insert_message(store, conv, i, kUser, kText, kTime);
    CO_TRYV(co_await std::move(op));
  }
  co_return ravik::Result<void>{};
}

// Serves exec, prepare and step alike, hence three accepted codes: a finished INSERT steps to
// SQLITE_DONE, not SQLITE_OK. The message is that of the connection's latest call, so check a
// result before calling SQLite again.
void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// The same table, pragmas and statement as the store's, the rows in one transaction.
double raw_transaction(const fs::path& file) {
  sqlite3* db = nullptr;
  // NOMUTEX drops the connection's own lock, which is allowed because a single thread uses it from
  // open to close.
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr), db);
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db);
  check(sqlite3_exec(db, "PRAGMA secure_delete=ON", nullptr, nullptr, nullptr), db);
  check(sqlite3_exec(db,
                     "CREATE TABLE IF NOT EXISTS messages (conversation_id TEXT NOT NULL, id INTEGER NOT NULL, "
                     "sender_user_id TEXT NOT NULL, text TEXT NOT NULL, PRIMARY KEY (conversation_id, id))",
                     nullptr, nullptr, nullptr),
        db);
  // Fails if the column already exists, so this function needs a new file each time. main gives it
  // one in a fresh ScratchDir per repetition.
  check(sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN created_at TEXT", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* st = nullptr;
  // Prepared once and outside the timed part, so the raw figure holds no SQL parsing for the
  // INSERT.
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO messages (conversation_id, id, sender_user_id, text, created_at) VALUES "
                           "(?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
                           -1, &st, nullptr),
        db);
  // Times the transaction alone, COMMIT included; opening the file, creating the table and
  // preparing the statement stay out, as opening the store does in main.
  const double t = ravik::bench::seconds_of([&] {
    // Without an explicit transaction SQLite would commit after each INSERT, and the baseline
    // would no longer be a single transaction.
    check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
    for (int i = 1; i <= kRows; ++i) {
      // SQLITE_STATIC tells SQLite not to copy the text. The strings are constants of this file
      // and outlive the statement.
      sqlite3_bind_text(st, 1, kConv.data(), static_cast<int>(kConv.size()), SQLITE_STATIC);
      sqlite3_bind_int64(st, 2, i);
      sqlite3_bind_text(st, 3, kUser.data(), static_cast<int>(kUser.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 4, kText.data(), static_cast<int>(kText.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 5, kTime.data(), static_cast<int>(kTime.size()), SQLITE_STATIC);
      check(sqlite3_step(st), db);
      // A stepped statement must be reset before it can be bound again for the next row.
      sqlite3_reset(st);
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  });
  // Comes before the close, because sqlite3_close refuses with SQLITE_BUSY while a statement is
  // still open.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return t;
}

// ---- Reading a page ----

asio::awaitable<std::size_t> read_pages(Store store, std::string conv, int times) {
  std::size_t rows = 0;
  for (int i = 0; i < times; ++i) {
    auto op = ravik::store::conversation_messages(store, conv, kPage);
    auto page = co_await std::move(op);
    // A failed or short page makes the whole result 0. The caller compares the sum with the exact
    // number expected, so one bad page cannot pass as a quick read.
    if (!page || page->size() != kPage) co_return 0;
    rows += page->size();
  }
  co_return rows;
}

// A history page as the backend reads it: its rows, then the times of those rows.
asio::awaitable<std::size_t> read_pages_with_times(Store store, std::string conv, int times) {
  std::size_t rows = 0;
  for (int i = 0; i < times; ++i) {
    auto op = ravik::store::conversation_messages(store, conv, kPage);
    auto page = co_await std::move(op);
    if (!page || page->size() != kPage) co_return 0;
    // Built anew for each page, since the list is moved into the call that reads the times.
    std::vector<std::int64_t> ids;
    for (const auto& row : *page) ids.push_back(row.id);
    auto timing = ravik::store::message_times(store, conv, std::move(ids));
    auto got = co_await std::move(timing);
    if (!got || got->size() != kPage) co_return 0;
    rows += got->size();
  }
  co_return rows;
}

// A fetched batch's times: the `count` newest ids of a conversation whose newest id is `newest`.
asio::awaitable<std::size_t> read_batch_times(Store store, std::string conv, int newest, int count, int times) {
  std::size_t rows = 0;
  for (int i = 0; i < times; ++i) {
    std::vector<std::int64_t> ids;
    // With newest 100,000 and count 20 this gives 99,981 to 100,000; for the short conversation,
    // 181 to 200. newest must be at least count, or the range runs below id 1.
    for (int id = newest - count + 1; id <= newest; ++id) ids.push_back(id);
    auto timing = ravik::store::message_times(store, conv, std::move(ids));
    auto got = co_await std::move(timing);
    // Only a failure is caught here. A batch with too few times shows up in main, which checks the
    // total.
    if (!got) co_return 0;
    rows += got->size();
  }
  co_return rows;
}

asio::awaitable<std::size_t> read_all_times(Store store, std::string conv) {
  // Called without ids, it reads the times of the whole conversation. A failure becomes 0, which
  // main rejects because it expects 100,000.
  auto timing = ravik::store::message_times(store, conv);
  auto got = co_await std::move(timing);
  co_return got ? got->size() : 0;
}

}  // namespace

int main() {
  // Declared before every store, so it is destroyed after them.
  ravik::Executor exec(2, 4);
  std::vector<double> raw, batched, whole;
  for (int rep = 0; rep < kRepetitions; ++rep) {
    {
      // Each variant gets its own empty directory in every repetition, so none finds rows or a
      // grown file left by another. Running the three in turn also spreads slow spells of the
      // machine over all of them.
      ScratchDir dir;
      raw.push_back(raw_transaction(dir.path / "raw.sqlite"));
    }
    {
      ScratchDir dir;
      Store store = open_store(exec, dir.path / "store.sqlite");
      batched.push_back(ravik::bench::seconds_of(
          [&] { must(run(exec, write_in_batches(store, kConv, 1, kRows, kImportBatch))); }));
    }
    {
      ScratchDir dir;
      Store store = open_store(exec, dir.path / "store.sqlite");
      // The batch limit equals the row count, so the loop fills just one batch, at the last row.
      whole.push_back(ravik::bench::seconds_of(
          [&] { must(run(exec, write_in_batches(store, kConv, 1, kRows, kRows))); }));
    }
  }
  ravik::bench::print_ratio("10,000 rows through the store in batches of 5,000 / one raw SQLite transaction",
                            batched, raw, "<= 2");
  ravik::bench::print_ratio("10,000 rows through the store as one batch / one raw SQLite transaction", whole, raw,
                            "<= 2");
  {
    ScratchDir dir;
    Store store = open_store(exec, dir.path / "store.sqlite");
    const std::vector<double> one_by_one{
        ravik::bench::seconds_of([&] { must(run(exec, write_one_by_one(store, kConv, 1, kRows))); })};
    ravik::bench::print_ratio("10,000 rows one statement each (as before, once) / one raw SQLite transaction",
                              one_by_one, {raw.front()}, "for comparison");
  }

  // All the reading below uses this one file, which stays until main ends. Filling it is not
  // timed.
  ScratchDir dir;
  Store store = open_store(exec, dir.path / "store.sqlite");
  must(run(exec, write_in_batches(store, kConv, 1, kLongHistory, 10'000)));
  // Exactly one page long, so both conversations return 200 rows per read and the ratio shows only
  // what the longer history adds.
  must(run(exec, write_in_batches(store, kShort, 1, static_cast<int>(kPage), kPage)));
  std::vector<double> long_history, short_history;
  (void)run(exec, read_pages(store, kConv, 10));  // warm
  for (int rep = 0; rep < kRepetitions; ++rep) {
    std::size_t got = 0;
    long_history.push_back(ravik::bench::seconds_of([&] { got += run(exec, read_pages(store, kConv, kReadsPerRepetition)); }));
    short_history.push_back(ravik::bench::seconds_of([&] { got += run(exec, read_pages(store, kShort, kReadsPerRepetition)); }));
    // Both conversations together must give 2 x 200 x 200 = 80,000 rows.
    if (got != 2 * kPage * kReadsPerRepetition) throw std::runtime_error("a page came back short");
  }
  for (double& t : long_history) t /= kReadsPerRepetition;
  for (double& t : short_history) t /= kReadsPerRepetition;
  ravik::bench::print_ratio("opening a conversation of 100,000 rows / one of 200 (newest 200 rows)", long_history,
                            short_history, "<= 1.5", "us", 1e6);

  constexpr int kBatch = 20;
  std::vector<double> long_pages, short_pages, long_batches, short_batches;
  for (int rep = 0; rep < kRepetitions; ++rep) {
    std::size_t got = 0;
    long_pages.push_back(ravik::bench::seconds_of([&] { got += run(exec, read_pages_with_times(store, kConv, kReadsPerRepetition)); }));
    short_pages.push_back(ravik::bench::seconds_of([&] { got += run(exec, read_pages_with_times(store, kShort, kReadsPerRepetition)); }));
    if (got != 2 * kPage * kReadsPerRepetition) throw std::runtime_error("a page's times came back short");
    // Restarted because the batches are checked against their own total, 2 x 20 x 200 = 8,000
    // times.
    got = 0;
    long_batches.push_back(ravik::bench::seconds_of(
        [&] { got += run(exec, read_batch_times(store, kConv, kLongHistory, kBatch, kReadsPerRepetition)); }));
    short_batches.push_back(ravik::bench::seconds_of(
        [&] { got += run(exec, read_batch_times(store, kShort, static_cast<int>(kPage), kBatch, kReadsPerRepetition)); }));
    if (got != 2U * kBatch * kReadsPerRepetition) throw std::runtime_error("a batch's times came back short");
  }
  // Goes through pointers so that the division changes the vectors themselves; a list of vectors
  // would hold copies.
  for (auto* v : {&long_pages, &short_pages, &long_batches, &short_batches}) {
    for (double& t : *v) t /= kReadsPerRepetition;
  }
  ravik::bench::print_ratio("a history page with its times at 100,000 rows / at 200 (200 rows)", long_pages,
                            short_pages, "<= 2", "us", 1e6);
  ravik::bench::print_ratio("a fetched batch's times at 100,000 rows / at 200 (20 ids)", long_batches, short_batches,
                            "<= 2", "us", 1e6);
  std::size_t every = 0;
  const std::vector<double> all_times{ravik::bench::seconds_of([&] { every = run(exec, read_all_times(store, kConv)); })};
  if (every != static_cast<std::size_t>(kLongHistory)) throw std::runtime_error("the times came back short");
  // The batch figure has already been divided by the reads per repetition, so a single read stands
  // on each side. Moving this above that loop would compare with 200 reads.
  ravik::bench::print_ratio("the times of all 100,000 rows (as each batch read them before, once) / a batch's at 200",
                            all_times, {short_batches.front()}, "for comparison", "us", 1e6);
  return 0;
}
