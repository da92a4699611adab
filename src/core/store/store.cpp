/*
 * Keeps a messaging client's local state in SQLite: key-value rows, MLS records, conversations,
 * their messages and the queue of unanswered posts. Store::open comes first, since it creates the
 * tables the other calls use. An operation packs its arguments into a lambda and hands it to the
 * connection pool, where with_statement binds, steps and resets a cached statement. Single writes
 * ask the injected-fault state before they reach the pool, while a WriteBatch gathers writes that
 * write_batch runs in one transaction. Copies of a Store share the pool, the fault state and the
 * idle-checkpoint state, so passing one by value is cheap and keeps them in step.
 */
#include "core/store/store.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "crypto/primitives.h"

namespace ravik::store {

namespace {

// SQLite's declared type is only an affinity, so a value in the BLOB column can still have another
// type; kv_get checks what it finds.
const std::string kCreateKv = "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value BLOB NOT NULL)";
// The default of 0 matters: kUpsertConversation inserts only the id and the peer, so a new
// conversation starts with nothing seen.
const std::string kCreateConversations =
    "CREATE TABLE IF NOT EXISTS conversations (\n"
    "                id TEXT PRIMARY KEY,\n"
    "                peer_username TEXT NOT NULL,\n"
    "                last_seen_message_id INTEGER NOT NULL DEFAULT 0\n"
    "            )";
// Message ids need to be unique only within a conversation. The created_at column is not listed:
// Store::open adds it whenever it is absent, also right after this statement has made the table.
const std::string kCreateMessages =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "                conversation_id TEXT NOT NULL,\n"
    "                id INTEGER NOT NULL,\n"
    "                sender_user_id TEXT NOT NULL,\n"
    "                text TEXT NOT NULL,\n"
    "                PRIMARY KEY (conversation_id, id)\n"
    "            )";
// Messages written on this device whose post the node has not yet answered, with the exact
// bytes that went (or go) out, so that a retry sends the same ciphertext and a copy that comes
// back in a fetch is known as this device's own.
const std::string kCreateQueued =
    "CREATE TABLE IF NOT EXISTS queued_messages (\n"
    "                id INTEGER PRIMARY KEY,\n"
    "                conversation_id TEXT NOT NULL,\n"
    "                text TEXT NOT NULL,\n"
    "                ciphertext BLOB NOT NULL,\n"
    "                created_at TEXT NOT NULL\n"
    "            )";
// The MLS state, one row per record, so that a write takes only the records that changed.
const std::string kCreateRecords = "CREATE TABLE IF NOT EXISTS mls_records (key BLOB PRIMARY KEY, value BLOB NOT NULL)";
const std::string kRecords = "SELECT key, value FROM mls_records";
const std::string kPutRecord =
    "INSERT INTO mls_records (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
const std::string kDeleteRecord = "DELETE FROM mls_records WHERE key = ?";
const std::string kDeleteRecords = "DELETE FROM mls_records";
const std::string kKvDelete = "DELETE FROM kv WHERE key = ?";
const std::string kInsertQueued =
    "INSERT INTO queued_messages (id, conversation_id, text, ciphertext, created_at) VALUES (?, ?, ?, ?, ?)";
const std::string kQueued =
    "SELECT id, conversation_id, text, ciphertext, created_at FROM queued_messages ORDER BY id";
// RETURNING yields a row only if one was deleted, which lets take_queued look and delete in a
// single step.
const std::string kTakeQueued = "DELETE FROM queued_messages WHERE id = ? RETURNING id";
const std::string kHasQueued = "SELECT 1 FROM queued_messages WHERE id = ?";
const std::string kMessageColumns = "SELECT name FROM pragma_table_info('messages')";
// The column is nullable, so rows that exist when it is added get NULL; the time queries filter
// those out.
const std::string kAddCreatedAt = "ALTER TABLE messages ADD COLUMN created_at TEXT";

const std::string kKvGet = "SELECT value FROM kv WHERE key = ?";
const std::string kKvPut =
    "INSERT INTO kv (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
const std::string kConversations = "SELECT id, peer_username FROM conversations";
// On a known id only the name changes. A REPLACE would delete and reinsert the row and so put
// last_seen_message_id back to 0.
const std::string kUpsertConversation =
    "INSERT INTO conversations (id, peer_username) VALUES (?, ?) ON CONFLICT(id) DO UPDATE SET peer_username = "
    "excluded.peer_username";
const std::string kLastSeen = "SELECT last_seen_message_id FROM conversations WHERE id = ?";
// A conversation without a row matches nothing here, and the statement still succeeds.
const std::string kSetLastSeen = "UPDATE conversations SET last_seen_message_id = ? WHERE id = ?";
// The first stored copy of a message wins: inserting the same conversation and id again changes
// nothing and is no error.
const std::string kInsertMessage =
    "INSERT INTO messages (conversation_id, id, sender_user_id, text, created_at) VALUES (?, ?, ?, ?, ?) ON "
    "CONFLICT DO NOTHING";
const std::string kHasMessage = "SELECT 1 FROM messages WHERE conversation_id = ? AND id = ?";
const std::string kConversationMessages =
    "SELECT id, sender_user_id, text FROM messages WHERE conversation_id = ? ORDER BY id";
// Newest first, so that the primary key's index is walked from the end and stops after `limit`.
const std::string kRecentMessages =
    "SELECT id, sender_user_id, text FROM messages WHERE conversation_id = ? ORDER BY id DESC LIMIT ?";
// The bound is exclusive, so a caller can pass the oldest id it already has and get no row twice.
const std::string kRecentMessagesBefore =
    "SELECT id, sender_user_id, text FROM messages WHERE conversation_id = ? AND id < ? ORDER BY id DESC LIMIT ?";
// IMMEDIATE takes the write lock at the start. A plain BEGIN would take it at the first write,
// where a batch that had already read could fail to upgrade.
const std::string kBegin = "BEGIN IMMEDIATE";
const std::string kCommit = "COMMIT";
const std::string kRollback = "ROLLBACK";
const std::string kMessageTimes =
    "SELECT id, created_at FROM messages WHERE conversation_id = ? AND created_at IS NOT NULL ORDER BY id";
// The ids come as one JSON array: each is looked up through the primary key.
const std::string kTimesOf =
    "SELECT id, created_at FROM messages WHERE conversation_id = ?1 AND id IN (SELECT value FROM json_each(?2)) "
    "AND created_at IS NOT NULL ORDER BY id";
const std::string kDeleteMessages = "DELETE FROM messages WHERE conversation_id = ?";
const std::string kDeleteConversation = "DELETE FROM conversations WHERE id = ?";

// Runs `f` on the connection's cached statement for `sql` and resets it afterwards, so no
// half-read statement keeps a read snapshot open between uses.
template <class F>
auto with_statement(sql::Connection& conn, const std::string& sql, F f) -> decltype(f(std::declval<sql::Statement&>())) {
  // The error of a statement that cannot be prepared is passed on, and `f` is not called.
  auto st = conn.cached(sql);
  if (!st) return fail(st.error());
  // The destructor runs on every way out of `f`, errors included, and after the return value is
  // built. What `f` returns must therefore own its data, since column memory does not outlive the
  // reset.
  struct Reset {
    sql::Statement* s;
    ~Reset() { s->reset(); }
  } reset{*st};
  return f(**st);
}

// Steps `st` to its end and turns each row into a value with `read_row` (a Result).
template <class ReadRow>
auto all_rows(sql::Statement& st, ReadRow read_row)
    -> Result<std::vector<typename std::invoke_result_t<ReadRow&>::value_type>> {
  // The element type is the value inside the Result that read_row returns. An error from a step or
  // a row drops the rows gathered so far, so a caller never gets a partial list.
  std::vector<typename std::invoke_result_t<ReadRow&>::value_type> rows;
  while (TRY(st.step())) rows.push_back(TRY(read_row()));
  return rows;
}

// One statement without parameters or rows.
Result<void> run_plain(sql::Connection& conn, const std::string& sql) {
  return with_statement(conn, sql, [](sql::Statement& st) { return st.run(); });
}

Result<void> put_row(sql::Connection& conn, const std::string& key, ByteView value) {
  return with_statement(conn, kKvPut, [&](sql::Statement& st) -> Result<void> {
    TRY(st.bind(1, std::string_view(key)));
    TRY(st.bind(2, value));
    return st.run();
  });
}

// Removes a queued message; false when it was not there.
Result<bool> take_queued(sql::Connection& conn, std::int64_t queued_id) {
  return with_statement(conn, kTakeQueued, [&](sql::Statement& st) -> Result<bool> {
    TRY(st.bind(1, queued_id));
    const bool row = TRY(st.step());
    // A returned row means the statement has not ended. Outside a transaction SQLite commits when
    // it ends, so an error at that point is reported here and not lost in the reset.
    if (row) TRY(st.run());
    return row;
  });
}

// Runs `f(connection)` on a pooled connection.
template <class F>
auto on_pool(const std::shared_ptr<ConnectionPool>& pool, F f) {
  return pool->run(std::move(f));
}

// Runs the write `sql` through `f` on a pooled connection, unless a test made it fail.
template <class F>
AsyncResult<void> write_on_pool(const Store& store, const std::string& sql, F f) {
  // Both `store` and `sql` are references held by this coroutine, so the caller must keep them
  // alive until it has awaited the result. The stop comes first because it counts every write made
  // here, whereas a fault counts only those whose SQL matches.
  if (std::optional<Error> stop = store.take_write_stop()) co_return fail(std::move(*stop));
  if (std::optional<Error> fault = store.take_write_fault(sql)) co_return fail(std::move(*fault));
  auto op = on_pool(store.pool(), std::move(f));
  co_return co_await std::move(op);
}

}  // namespace

// The plan for injected failures, guarded by `mu`. Two plans live side by side: `prefix`, `count`
// and `skip` make chosen writes fail, and `writes_to_stop`, `stopped` and `on_stop` act out a
// process that dies at a given write.
struct Store::WriteFaults {
  std::mutex mu;
  std::string prefix;
  // Matching writes that are still to fail; 0 means no fault is planned.
  std::size_t count = 0;
  // Matching writes that are let through before the failing ones begin.
  std::size_t skip = 0;
  std::size_t writes_to_stop = 0;  // 0: no stop armed
  // Once true, each later fault check fails too, until stop_at_write is called again.
  bool stopped = false;
  std::function<void()> on_stop;
};

// One idle checkpoint at a time per store: the writes of secrets since it was started.
struct Store::Checkpoints {
  std::mutex mu;
  // Compared only for change: a waiter notes it before its sleep and looks again afterwards.
  std::uint64_t writes = 0;
  // True from the start of a waiter until it decides to checkpoint, so a second one is not started
  // meanwhile.
  bool waiting = false;
};

Store::Store(std::shared_ptr<ConnectionPool> pool)
    : pool_(std::move(pool)), faults_(std::make_shared<WriteFaults>()), checkpoints_(std::make_shared<Checkpoints>()) {}

namespace {

// Waits until a whole checkpoint_idle passes without a write of secrets, then empties the WAL
// file. It holds the pool only while it checkpoints: a store closed meanwhile is left alone,
// since SQLite empties the WAL as its last connection closes.
asio::awaitable<void> checkpoint_after_idle(std::weak_ptr<ConnectionPool> weak, std::shared_ptr<Store::Checkpoints> state,
                                            std::chrono::milliseconds idle) {
  for (;;) {
    // Read anew in each round, so every sleep is measured against the writes known when it began.
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(state->mu);
      seen = state->writes;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, idle);
    co_await timer.async_wait(asio::use_awaitable);
    {
      std::lock_guard lock(state->mu);
      // Were idle 200 ms, with writes at 0 and 150 ms, the first round would end at 200 ms, see
      // the count go from 1 to 2 and sleep again; the checkpoint would come at 400 ms.
      if (state->writes != seen) continue;
      // Cleared under the same lock as the comparison: a write is either seen by this waiter or
      // finds `waiting` false and starts another. Clearing it before the checkpoint also means
      // that a write made during the checkpoint gets its own.
      state->waiting = false;
    }
    std::shared_ptr<ConnectionPool> pool = weak.lock();
    if (!pool) co_return;
    // A checkpoint that cannot finish now (a reader holds an older snapshot) is left to the next
    // write of secrets or to SQLite's own.
    auto checkpointing = pool->run([](sql::Connection& conn) -> Result<bool> {
      (void)conn.checkpoint_truncate();
      return true;
    });
    (void)co_await std::move(checkpointing);
    co_return;
  }
}

}  // namespace

// Called by write_batch after a commit that held secrets. A burst of such writes shares one waiter
// and so costs one checkpoint, not one per write.
void Store::checkpoint_when_idle() const {
  {
    std::lock_guard lock(checkpoints_->mu);
    // Counted before the early return, since that is how a waiter already asleep learns that it
    // must wait on.
    ++checkpoints_->writes;
    if (checkpoints_->waiting) return;
    checkpoints_->waiting = true;
  }
  // The pool is passed as a weak pointer and the state as a shared one, so a sleeping waiter does
  // not keep the database open, yet still has its counters if the Store goes away.
  asio::co_spawn(pool_->blocking(),
                 checkpoint_after_idle(pool_, checkpoints_, pool_->limits().checkpoint_idle), asio::detached);
}

// Replaces any earlier fault plan. With count 2 and skip 1, the first matching write passes, the
// second and third fail, and the fourth passes again. An empty prefix matches every write and is
// the only kind that Store::put heeds.
void Store::fail_next_writes(std::string sql_prefix, std::size_t count, std::size_t skip) {
  std::lock_guard lock(faults_->mu);
  faults_->prefix = std::move(sql_prefix);
  faults_->count = count;
  faults_->skip = skip;
}

// Arms the stop at the nth write from now: with 3, two writes pass as the counter goes to 2 and 1,
// and the third brings it to 0 and stops. Passing 0 disarms it, and any call ends a stop already
// in force.
void Store::stop_at_write(std::size_t nth, std::function<void()> on_stop) {
  std::lock_guard lock(faults_->mu);
  faults_->writes_to_stop = nth;
  faults_->stopped = false;
  faults_->on_stop = std::move(on_stop);
}

bool Store::stopped() const {
  std::lock_guard lock(faults_->mu);
  return faults_->stopped;
}

namespace {

// The error carries an SQLite I/O code, so callers that look for an SqlError handle it as they
// would a failing disk.
Error stopped_error() {
  constexpr int kIoErr = 10;
  return Error::with("the process has stopped (injected)", sql::SqlError{kIoErr, kIoErr});
}

}  // namespace

std::optional<Error> Store::take_write_stop() const {
  // Moved out under the lock but called after it is released: the callback may then use the Store,
  // stopped() included, without a deadlock.
  std::function<void()> stopping;
  {
    std::lock_guard lock(faults_->mu);
    if (faults_->stopped) return stopped_error();
    // The test for 0 must come first: it means no stop is armed, and decrementing it would wrap
    // the unsigned counter round to a huge number.
    if (faults_->writes_to_stop == 0 || --faults_->writes_to_stop > 0) return std::nullopt;
    // Set before the callback runs, so writes on other threads already fail while it is working.
    faults_->stopped = true;
    stopping = std::move(faults_->on_stop);
  }
  if (stopping) stopping();
  return stopped_error();
}

// Takes a fault only if the plan names no SQL, that is, if its prefix is empty. A plan with a
// prefix is left untouched, with neither its skip nor its count used up.
std::optional<Error> Store::take_full_disk() const {
  {
    std::lock_guard lock(faults_->mu);
    if (!faults_->stopped && !faults_->prefix.empty()) return std::nullopt;
  }
  // The lock has been released by now, because take_write_fault takes the same mutex, which is not
  // recursive. The empty string matches the empty prefix; if the Store is stopped, this call
  // reports that instead.
  return take_write_fault("");
}

std::optional<Error> Store::take_write_fault(std::string_view sql) const {
  std::lock_guard lock(faults_->mu);
  if (faults_->stopped) return stopped_error();
  // A write that does not match leaves the plan as it was.
  if (faults_->count == 0 || !sql.starts_with(faults_->prefix)) return std::nullopt;
  // The skips are used up before the failures begin, so `count` stays whole until then.
  if (faults_->skip > 0) {
    --faults_->skip;
    return std::nullopt;
  }
  --faults_->count;
  constexpr int kIoErr = 10;
  return Error::with("disk I/O error (injected)", sql::SqlError{kIoErr, kIoErr});
}

// Can be run again on an existing file: the tables are created only if absent, and the column only
// if the table lacks it.
AsyncResult<Store> Store::open(asio::any_io_executor blocking, std::filesystem::path path, PoolLimits limits) {
  Store store(ConnectionPool::create(std::move(path), std::move(blocking), limits));
  // One connection at once: it creates the file, and a bad path fails here.
  auto schema = [](sql::Connection& conn) -> Result<bool> {
    for (const auto* create : {&kCreateKv, &kCreateConversations, &kCreateMessages, &kCreateQueued, &kCreateRecords}) {
      TRY(run_plain(conn, *create));
    }
    // The answer decides whether the column is added below. Leaving the loop at the first match is
    // fine, since with_statement resets the half-read query.
    return with_statement(conn, kMessageColumns, [](sql::Statement& st) -> Result<bool> {
      for (;;) {
        auto row = st.step();
        if (!row) return fail(row.error());
        if (!*row) return false;
        if (st.column_text(0) == "created_at") return true;
      }
    });
  };
  auto op = on_pool(store.pool_, std::move(schema));
  CO_TRY(bool has_created_at, co_await std::move(op));
  // SQLite has no "if not exists" for ADD COLUMN, and adding a column twice is an error, so the
  // check has to come first.
  if (!has_created_at) {
    auto add = [](sql::Connection& conn) { return run_plain(conn, kAddCreatedAt); };
    auto alter = on_pool(store.pool_, std::move(add));
    CO_TRYV(co_await std::move(alter));
  }
  co_return store;
}

AsyncResult<std::optional<Bytes>> Store::get(std::string key) {
  auto op = kv_get(*this, std::move(key));
  co_return co_await std::move(op);
}

// Unlike a batch, whose checkpoint waits for an idle spell, this one runs its checkpoint in the
// same pool job, before the caller gets its answer. If the row cannot be written, the error
// returns first and no checkpoint is tried.
AsyncResult<void> Store::put(std::string key, Bytes value) {
  // What comes this way is the cryptography layer's own state (the MLS key store above all). The
  // WAL keeps every earlier version of a page until a checkpoint, so the write is followed by one
  // that also empties the WAL file; the pages the new value freed were zeroed on the way.
  if (std::optional<Error> stop = take_write_stop()) co_return fail(std::move(*stop));
  // A full disk (a fault of every write) fails these too; a fault aimed at one kind of SQL
  // write is left to the writes that name it.
  if (std::optional<Error> fault = take_full_disk()) co_return fail(std::move(*fault));
  auto fn = [key = std::move(key), value = crypto::SecretBytes(std::move(value))](sql::Connection& conn) -> Result<void> {
    TRY(put_row(conn, key, value.view()));
    // The value is committed already: a checkpoint that cannot finish now (another connection
    // still reads an older snapshot) is left to the next write or to SQLite's own.
    (void)conn.checkpoint_truncate();
    return {};
  };
  auto op = on_pool(pool(), std::move(fn));
  co_return co_await std::move(op);
}

// Writes all rows or none, as one batch. They run in the given order, so if a key occurs twice its
// last value stays.
AsyncResult<void> Store::put_all(std::vector<std::pair<std::string, Bytes>> rows) {
  WriteBatch batch;
  for (auto& [key, value] : rows) batch.put_secret(std::move(key), std::move(value));
  auto op = write_batch(*this, std::move(batch));
  co_return co_await std::move(op);
}

// The query sets no order, so callers must not rely on one.
AsyncResult<std::vector<std::pair<Bytes, Bytes>>> Store::records() {
  auto fn = [](sql::Connection& conn) {
    return with_statement(conn, kRecords, [](sql::Statement& st) {
      return all_rows(st, [&]() -> Result<std::pair<Bytes, Bytes>> {
        return std::pair<Bytes, Bytes>(st.column_bytes(0), st.column_bytes(1));
      });
    });
  };
  auto op = on_pool(pool(), std::move(fn));
  co_return co_await std::move(op);
}

// Everything lands in one transaction, so key-value rows and records cannot drift apart. The order
// counts: a key in both `rows` and `erased_rows` ends up erased. Without `records` the MLS table
// is left alone, whatever `replace_all` says.
AsyncResult<void> Store::write_records(crypto::RecordWrite write) {
  WriteBatch batch;
  for (auto& [key, value] : write.rows) batch.put_secret(std::move(key), std::move(value));
  for (auto& key : write.erased_rows) batch.kv_erase(std::move(key));
  if (write.records) batch.mls_records(std::move(write.records), write.replace_all);
  auto op = write_batch(*this, std::move(batch));
  co_return co_await std::move(op);
}

// A missing key is a success with an empty optional, which keeps it apart from a failed read and
// from a stored value of no bytes.
AsyncResult<std::optional<Bytes>> kv_get(Store store, std::string key) {
  auto fn = [key = std::move(key)](sql::Connection& conn) {
    return with_statement(conn, kKvGet, [&](sql::Statement& st) -> Result<std::optional<Bytes>> {
      TRY(st.bind(1, std::string_view(key)));
      auto row = st.step();
      if (!row) return fail(row.error());
      if (!*row) return std::optional<Bytes>();
      const auto type = st.column_type(0);
      // SQLite would turn a number into its text when read as bytes, so other types are refused
      // rather than returned as something that was never written.
      if (type != sql::ColumnType::kBlob && type != sql::ColumnType::kText) {
        return fail(Error::with("kv value is neither BLOB nor TEXT (code 20)", sql::SqlError{20, 20}));
      }
      return std::optional<Bytes>(st.column_bytes(0));
    });
  };
  auto op = on_pool(store.pool(), std::move(fn));
  co_return co_await std::move(op);
}

// Unlike Store::put it runs no checkpoint, and it obeys a fault plan that names the key-value SQL.
AsyncResult<void> kv_put(Store store, std::string key, Bytes value) {
  // The values are the login key and the MLS state: our copy is wiped once SQLite has its own.
  auto fn = [key = std::move(key), value = crypto::SecretBytes(std::move(value))](sql::Connection& conn) {
    return put_row(conn, key, value.view());
  };
  auto op = write_on_pool(store, kKvPut, std::move(fn));
  co_return co_await std::move(op);
}

AsyncResult<std::vector<ConversationRow>> conversations(Store store) {
  auto fn = [](sql::Connection& conn) {
    return with_statement(conn, kConversations, [](sql::Statement& st) {
      return all_rows(st, [&]() -> Result<ConversationRow> { return ConversationRow{TRY(st.text(0)), TRY(st.text(1))}; });
    });
  };
  auto op = on_pool(store.pool(), std::move(fn));
  co_return co_await std::move(op);
}

AsyncResult<void> upsert_conversation(Store store, std::string conversation_id, std::string peer_username) {
  auto fn = [id = std::move(conversation_id), peer = std::move(peer_username)](sql::Connection& conn) {
    return with_statement(conn, kUpsertConversation, [&](sql::Statement& st) -> Result<void> {
      TRY(st.bind(1, std::string_view(id)));
      TRY(st.bind(2, std::string_view(peer)));
      return st.run();
    });
  };
  auto op = write_on_pool(store, kUpsertConversation, std::move(fn));
  co_return co_await std::move(op);
}

// An empty optional means the conversation is unknown; a known one in which nothing was marked
// gives 0.
AsyncResult<std::optional<std::int64_t>> last_seen(Store store, std::string conversation_id) {
  auto fn = [id = std::move(conversation_id)](sql::Connection& conn) {
    return with_statement(conn, kLastSeen, [&](sql::Statement& st) -> Result<std::optional<std::int64_t>> {
      TRY(st.bind(1, std::string_view(id)));
      auto row = st.step();
      if (!row) return fail(row.error());
      if (!*row) return std::optional<std::int64_t>();
      return std::optional<std::int64_t>(TRY(st.integer(0)));
    });
  };
  auto op = on_pool(store.pool(), std::move(fn));
  co_return co_await std::move(op);
}

// Stores the id as given, without comparing it to the old one, so a smaller id moves the mark
// back. The conversation must already have its row for the mark to be kept.
AsyncResult<void> set_last_seen(Store store, std::string conversation_id, std::int64_t message_id) {
  auto fn = [id = std::move(conversation_id), message_id](sql::Connection& conn) {
    return with_statement(conn, kSetLastSeen, [&](sql::Statement& st) -> Result<void> {
      TRY(st.bind(1, message_id));
      TRY(st.bind(2, std::string_view(id)));
      return st.run();
    });
  };
  auto op = write_on_pool(store, kSetLastSeen, std::move(fn));
  co_return co_await std::move(op);
}

AsyncResult<bool> has_message(Store store, std::string conversation_id, std::int64_t message_id) {
  auto fn = [id = std::move(conversation_id), message_id](sql::Connection& conn) {
    return with_statement(conn, kHasMessage, [&](sql::Statement& st) -> Result<bool> {
      TRY(st.bind(1, std::string_view(id)));
      TRY(st.bind(2, message_id));
      auto row = st.step();
      if (!row) return fail(row.error());
      return *row;
    });
  };
  auto op = on_pool(store.pool(), std::move(fn));
  co_return co_await std::move(op);
}

// Success does not prove that a row was added: if the conversation already has this id, the stored
// sender, text and time stay.
AsyncResult<void> insert_message(Store store, std::string conversation_id, std::int64_t message_id,
                                 std::string sender_user_id, std::string text,
                                 std::optional<std::string> created_at) {
  auto fn = [id = std::move(conversation_id), message_id, sender = std::move(sender_user_id),
             text = std::move(text), created_at = std::move(created_at)](sql::Connection& conn) {
    return with_statement(conn, kInsertMessage, [&](sql::Statement& st) -> Result<void> {
      TRY(st.bind(1, std::string_view(id)));
      TRY(st.bind(2, message_id));
      TRY(st.bind(3, std::string_view(sender)));
      TRY(st.bind(4, std::string_view(text)));
      TRY(st.bind(5, created_at));
      return st.run();
    });
  };
  auto op = write_on_pool(store, kInsertMessage, std::move(fn));
  co_return co_await std::move(op);
}

// Returns the whole history, oldest first; an unknown conversation gives an empty list.
AsyncResult<std::vector<HistoryRow>> conversation_messages(Store store, std::string conversation_id) {
  auto fn = [id = std::move(conversation_id)](sql::Connection& conn) {
    return with_statement(conn, kConversationMessages, [&](sql::Statement& st) -> Result<std::vector<HistoryRow>> {
      TRY(st.bind(1, std::string_view(id)));
      return all_rows(st, [&]() -> Result<HistoryRow> {
        return HistoryRow{TRY(st.integer(0)), TRY(st.text(1)), TRY(st.text(2))};
      });
    });
  };
  auto op = on_pool(store.pool(), std::move(fn));
  co_return co_await std::move(op);
}

// Returns the newest `limit` messages, older than `before` if it is set, in oldest-first order.
// With ids 1 to 10, a limit of 3 and `before` 8, the query yields 7, 6, 5 and the caller gets 5,
// 6, 7. A limit of 0 gives no rows.
AsyncResult<std::vector<HistoryRow>> conversation_messages(Store store, std::string conversation_id,
                                                           std::size_t limit, std::optional<std::int64_t> before) {
  auto fn = [id = std::move(conversation_id), limit, before](sql::Connection& conn) {
    const std::string& sql = before ? kRecentMessagesBefore : kRecentMessages;
    return with_statement(conn, sql, [&](sql::Statement& st) -> Result<std::vector<HistoryRow>> {
      // The two queries differ in their number of parameters: the limit is the third when `before`
      // is set and the second otherwise.
      int at = 1;
      TRY(st.bind(at++, std::string_view(id)));
      if (before) TRY(st.bind(at++, *before));
      // SQLite's LIMIT is signed: a bound past its range means no bound.
      const auto bound = limit > static_cast<std::size_t>(INT64_MAX) ? std::int64_t{-1} : static_cast<std::int64_t>(limit);
      TRY(st.bind(at, bound));
      auto rows = all_rows(st, [&]() -> Result<HistoryRow> {
        return HistoryRow{TRY(st.integer(0)), TRY(st.text(1)), TRY(st.text(2))};
      });
      // The query had to run newest first for LIMIT to keep the right end, so the order is turned
      // round here. An error is passed on untouched.
      if (rows.has_value()) std::reverse(rows->begin(), rows->end());
      return rows;
    });
  };
  auto op = on_pool(store.pool(), std::move(fn));
  co_return co_await std::move(op);
}

AsyncResult<std::vector<TimeRow>> message_times(Store store, std::string conversation_id) {
  auto fn = [id = std::move(conversation_id)](sql::Connection& conn) {
    return with_statement(conn, kMessageTimes, [&](sql::Statement& st) -> Result<std::vector<TimeRow>> {
      TRY(st.bind(1, std::string_view(id)));
      return all_rows(st, [&]() -> Result<TimeRow> { return TimeRow{TRY(st.integer(0)), TRY(st.text(1))}; });
    });
  };
  auto op = on_pool(store.pool(), std::move(fn));
  co_return co_await std::move(op);
}

// The result follows the ids' numeric order, not that of the request, and can be shorter: ids that
// are unknown or have no time are left out, and a repeated id gives one row. Match the rows by id,
// not by position.
AsyncResult<std::vector<TimeRow>> message_times(Store store, std::string conversation_id,
                                                std::vector<std::int64_t> ids) {
  auto fn = [id = std::move(conversation_id), ids = std::move(ids)](sql::Connection& conn) {
    return with_statement(conn, kTimesOf, [&](sql::Statement& st) -> Result<std::vector<TimeRow>> {
      TRY(st.bind(1, std::string_view(id)));
      // Ids 4 and 9 become [4,9], and no ids become [], which matches nothing. The elements are
      // integers, so the JSON needs no quoting.
      const std::string list = fmt::format("[{}]", fmt::join(ids, ","));
      TRY(st.bind(2, std::string_view(list)));
      return all_rows(st, [&]() -> Result<TimeRow> { return TimeRow{TRY(st.integer(0)), TRY(st.text(1))}; });
    });
  };
  auto op = on_pool(store.pool(), std::move(fn));
  co_return co_await std::move(op);
}

// Sorted by queue id, so that callers see the messages in the same order each time.
AsyncResult<std::vector<QueuedRow>> queued_messages(Store store) {
  auto fn = [](sql::Connection& conn) {
    return with_statement(conn, kQueued, [](sql::Statement& st) {
      return all_rows(st, [&]() -> Result<QueuedRow> {
        return QueuedRow{TRY(st.integer(0)), TRY(st.text(1)), TRY(st.text(2)), st.column_bytes(3), TRY(st.text(4))};
      });
    });
  };
  auto op = on_pool(store.pool(), std::move(fn));
  co_return co_await std::move(op);
}

AsyncResult<bool> has_queued_message(Store store, std::int64_t queued_id) {
  auto fn = [queued_id](sql::Connection& conn) {
    return with_statement(conn, kHasQueued, [&](sql::Statement& st) -> Result<bool> {
      TRY(st.bind(1, queued_id));
      return st.step();
    });
  };
  auto op = on_pool(store.pool(), std::move(fn));
  co_return co_await std::move(op);
}

// The result tells whether this call removed the row; false means it was already gone, which is no
// error.
AsyncResult<bool> drop_queued_message(Store store, std::int64_t queued_id) {
  auto fn = [queued_id](sql::Connection& conn) { return take_queued(conn, queued_id); };
  // write_on_pool yields no value, so the fault check is made here to keep the bool. This write
  // does not count towards stop_at_write, though it fails once a stop is in force.
  if (std::optional<Error> fault = store.take_write_fault(kTakeQueued)) co_return fail(std::move(*fault));
  auto op = on_pool(store.pool(), std::move(fn));
  co_return co_await std::move(op);
}

namespace {

// `sql` must take the id as its only parameter.
AsyncResult<void> delete_by_id(Store store, std::string sql, std::string id) {
  // `sql` is copied here, not moved, because write_on_pool below still reads it.
  auto fn = [sql, id = std::move(id)](sql::Connection& conn) {
    return with_statement(conn, sql, [&](sql::Statement& st) -> Result<void> {
      TRY(st.bind(1, std::string_view(id)));
      return st.run();
    });
  };
  auto op = write_on_pool(store, sql, std::move(fn));
  co_return co_await std::move(op);
}

}  // namespace

AsyncResult<void> delete_messages(Store store, std::string conversation_id) {
  auto op = delete_by_id(std::move(store), kDeleteMessages, std::move(conversation_id));
  co_return co_await std::move(op);
}

AsyncResult<void> delete_conversation(Store store, std::string conversation_id) {
  // The messages go first, in a write of their own. If the second delete fails, the conversation's
  // row is still there and the call can be repeated; the other order could leave messages that
  // belong to no listed conversation.
  auto messages = delete_by_id(store, kDeleteMessages, conversation_id);
  CO_TRYV(co_await std::move(messages));
  auto row = delete_by_id(std::move(store), kDeleteConversation, std::move(conversation_id));
  co_return co_await std::move(row);
}

// Like the other adders it only records the write. Nothing reaches the database until write_batch,
// which runs the writes in the order they were added.
void WriteBatch::insert_message(std::string conversation_id, std::int64_t message_id, std::string sender_user_id,
                                std::string text, std::optional<std::string> created_at) {
  writes_.emplace_back(Message{std::move(conversation_id), message_id, std::move(sender_user_id), std::move(text),
                               std::move(created_at)});
}

void WriteBatch::kv_put(std::string key, Bytes value) {
  writes_.emplace_back(Kv{std::move(key), crypto::SecretBytes(std::move(value)), false});
}

// Stores the same row as kv_put; the true flag makes write_batch ask for an idle checkpoint after
// the commit.
void WriteBatch::put_secret(std::string key, Bytes value) {
  writes_.emplace_back(Kv{std::move(key), crypto::SecretBytes(std::move(value)), true});
}

void WriteBatch::kv_erase(std::string key) { writes_.emplace_back(KvErase{std::move(key)}); }

// The changes are shared, not copied, and are read when the batch runs.
void WriteBatch::mls_records(std::shared_ptr<const crypto::RecordChanges> changes, bool replace_all) {
  writes_.emplace_back(Records{std::move(changes), replace_all});
}

void WriteBatch::set_last_seen(std::string conversation_id, std::int64_t message_id) {
  writes_.emplace_back(LastSeen{std::move(conversation_id), message_id});
}

void WriteBatch::queue_message(QueuedRow row) { writes_.emplace_back(std::move(row)); }

// Adds one write that does two things: it removes the queued message and stores its history row,
// so a batch cannot do one without the other.
void WriteBatch::settle_queued(std::int64_t queued_id, std::string conversation_id, std::int64_t message_id,
                               std::string sender_user_id, std::string text, std::optional<std::string> created_at) {
  writes_.emplace_back(Settle{queued_id, Message{std::move(conversation_id), message_id, std::move(sender_user_id),
                                                 std::move(text), std::move(created_at)}});
}

// Later writes move down by one, so an index from a FailedWrite holds only until the first erase.
// An index past the end is ignored, which covers the one reported for a failed commit.
void WriteBatch::erase(std::size_t index) {
  if (index < writes_.size()) writes_.erase(writes_.begin() + static_cast<std::ptrdiff_t>(index));
}

namespace {

// Gives the SQL by which a fault plan recognises a write; nothing is executed from it. A new kind
// of write needs its own branch, or it would be taken for a last-seen update.
const std::string& sql_of(const WriteBatch::Write& write) {
  if (std::holds_alternative<WriteBatch::Message>(write)) return kInsertMessage;
  // The MLS records are the cryptography layer's key-value rows: a fault planned for those hits
  // them too.
  if (std::holds_alternative<WriteBatch::Kv>(write) || std::holds_alternative<WriteBatch::Records>(write)) return kKvPut;
  if (std::holds_alternative<WriteBatch::KvErase>(write)) return kKvDelete;
  if (std::holds_alternative<QueuedRow>(write)) return kInsertQueued;
  // It writes the history row: a fault planned for those hits it.
  if (std::holds_alternative<WriteBatch::Settle>(write)) return kInsertMessage;
  return kSetLastSeen;
}

Result<void> insert_row(sql::Connection& conn, const WriteBatch::Message& m) {
  return with_statement(conn, kInsertMessage, [&](sql::Statement& st) -> Result<void> {
    TRY(st.bind(1, std::string_view(m.conversation_id)));
    TRY(st.bind(2, m.id));
    TRY(st.bind(3, std::string_view(m.sender_user_id)));
    TRY(st.bind(4, std::string_view(m.text)));
    TRY(st.bind(5, m.created_at));
    return st.run();
  });
}

// Takes the queued message out and writes its history row, unless another write took it first:
// the post's answer and a fetch that saw the message come back may both try, and only one row
// may come of it.
Result<void> settle(sql::Connection& conn, const WriteBatch::Settle& s) {
  const bool taken = TRY(take_queued(conn, s.queued_id));
  // Not finding the queued message counts as success, so the rest of the batch still goes through.
  if (!taken) return {};
  return insert_row(conn, s.message);
}

Result<void> write_records(sql::Connection& conn, const WriteBatch::Records& records) {
  // The table is emptied before the changes go in, so afterwards it holds only what they put
  // there. With no changes it stays empty.
  if (records.replace_all) TRY(run_plain(conn, kDeleteRecords));
  if (!records.changes) return {};
  for (const crypto::RecordChange& change : *records.changes) {
    // A change without a value erases its key. Changes run in order, so the last one for a key
    // decides.
    if (!change.value) {
      TRY(with_statement(conn, kDeleteRecord, [&](sql::Statement& st) -> Result<void> {
        TRY(st.bind(1, ByteView(change.key)));
        return st.run();
      }));
      continue;
    }
    TRY(with_statement(conn, kPutRecord, [&](sql::Statement& st) -> Result<void> {
      TRY(st.bind(1, ByteView(change.key)));
      TRY(st.bind(2, change.value->view()));
      return st.run();
    }));
  }
  return {};
}

// Opens no transaction itself: it relies on the one write_batch has begun, and an error from here
// makes that roll back.
Result<void> run_write(sql::Connection& conn, const WriteBatch::Write& write) {
  if (const auto* r = std::get_if<WriteBatch::Records>(&write)) return write_records(conn, *r);
  if (const auto* e = std::get_if<WriteBatch::KvErase>(&write)) {
    return with_statement(conn, kKvDelete, [&](sql::Statement& st) -> Result<void> {
      TRY(st.bind(1, std::string_view(e->key)));
      return st.run();
    });
  }
  if (const auto* m = std::get_if<WriteBatch::Message>(&write)) return insert_row(conn, *m);
  if (const auto* q = std::get_if<QueuedRow>(&write)) {
    return with_statement(conn, kInsertQueued, [&](sql::Statement& st) -> Result<void> {
      TRY(st.bind(1, q->id));
      TRY(st.bind(2, std::string_view(q->conversation_id)));
      TRY(st.bind(3, std::string_view(q->text)));
      TRY(st.bind(4, ByteView(q->ciphertext)));
      TRY(st.bind(5, std::string_view(q->created_at)));
      return st.run();
    });
  }
  if (const auto* s = std::get_if<WriteBatch::Settle>(&write)) return settle(conn, *s);
  if (const auto* kv = std::get_if<WriteBatch::Kv>(&write)) return put_row(conn, kv->key, kv->value.view());
  // LastSeen is the only kind left at this point. std::get throws on any other, so a new kind of
  // write must be handled above.
  const auto& seen = std::get<WriteBatch::LastSeen>(write);
  return with_statement(conn, kSetLastSeen, [&](sql::Statement& st) -> Result<void> {
    TRY(st.bind(1, seen.id));
    TRY(st.bind(2, std::string_view(seen.conversation_id)));
    return st.run();
  });
}

// Rebuilds the error with its text, its SQLite codes and the index of the write that failed. An
// error that carries no codes gets default ones.
Error failed_write(const Error& error, std::size_t index) {
  const sql::SqlError* codes = error.find<sql::SqlError>();
  return Error::with(error.text(), FailedWrite{index, codes != nullptr ? *codes : sql::SqlError{}});
}

}  // namespace

AsyncResult<void> write_batch(Store store, WriteBatch batch) {
  // An empty batch succeeds at once: it takes no write lock and does not count towards an armed
  // stop.
  if (batch.empty()) co_return Result<void>{};
  // One transaction: a process that stops at it has written none of it.
  if (std::optional<Error> stop = store.take_write_stop()) co_return fail(failed_write(*stop, 0));
  auto fn = [store, batch = std::move(batch)](sql::Connection& conn) -> Result<void> {
    // A failure to begin is returned as it is, without a FailedWrite, because no write of the
    // batch has been tried yet.
    TRY(run_plain(conn, kBegin));
    bool secret = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const WriteBatch::Write& write = batch.writes()[i];
      // Asked inside the open transaction, so an injected fault takes the same rollback path as a
      // real one.
      std::optional<Error> fault = store.take_write_fault(sql_of(write));
      Result<void> done = fault ? Result<void>(std::unexpected(std::move(*fault))) : run_write(conn, write);
      if (!done.has_value()) {
        // Nothing of the batch stays; a connection whose rollback failed is not handed out again.
        (void)run_plain(conn, kRollback);
        return fail(failed_write(done.error(), i));
      }
      // One secret among the writes is enough to mark the whole batch; MLS records always count as
      // secret.
      if (const auto* kv = std::get_if<WriteBatch::Kv>(&write)) secret = secret || kv->secret;
      secret = secret || std::holds_alternative<WriteBatch::Records>(write);
    }
    if (Result<void> committed = run_plain(conn, kCommit); !committed.has_value()) {
      (void)run_plain(conn, kRollback);
      // The index equals the batch size, which no write has: for three writes with indexes 0 to 2
      // it is 3. That tells a failed commit from a failed write.
      return fail(failed_write(committed.error(), batch.size()));
    }
    // Only after the commit: before it the new pages could not be checkpointed, and a batch that
    // was rolled back has nothing to move.
    if (secret) store.checkpoint_when_idle();
    return {};
  };
  auto op = on_pool(store.pool(), std::move(fn));
  co_return co_await std::move(op);
}

}  // namespace ravik::store
