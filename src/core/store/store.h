#pragma once
// The profile's local SQLite store: the key-value table, the local conversation list with the
// last fetched message id of each, and the decrypted message history. Every operation is one
// auto-committed statement with bound parameters, run on a pooled connection on the blocking
// pool, except `write_batch`, which commits several writes as one transaction; errors are the
// SQL layer's, passed on unchanged.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "core/store/connection_pool.h"
#include "crypto/kv_store.h"
#include "crypto/primitives.h"

namespace ravik::store {

// The file name of the store inside the profile directory.
inline constexpr std::string_view kStoreFileName = "store.sqlite";

struct ConversationRow {
  std::string id;
  std::string peer_username;
  friend bool operator==(const ConversationRow&, const ConversationRow&) = default;
};

struct HistoryRow {
  std::int64_t id = 0;
  std::string sender_user_id;
  std::string text;
  friend bool operator==(const HistoryRow&, const HistoryRow&) = default;
};

struct TimeRow {
  std::int64_t id = 0;
  std::string created_at;
  friend bool operator==(const TimeRow&, const TimeRow&) = default;
};

// A message written on this device and not yet confirmed by the node: its local id (unique on
// this device), the text shown, and the ciphertext that is posted, again and again unchanged.
struct QueuedRow {
  std::int64_t id = 0;
  std::string conversation_id;
  std::string text;
  Bytes ciphertext;
  std::string created_at;
  friend bool operator==(const QueuedRow&, const QueuedRow&) = default;
};

// A shared handle to one connection pool on one database file. Copies share the pool; the pool
// and its connections close when the last copy is gone. It also serves as the cryptography
// layer's KvStore.
class Store final : public crypto::KvStore {
 public:
  // Opens (creating when missing, owner-only) the database at `path`, creates the tables and
  // adds messages.created_at when an older file lacks it. `blocking` runs every statement.
  static AsyncResult<Store> open(asio::any_io_executor blocking, std::filesystem::path path,
                                 PoolLimits limits = {});

  AsyncResult<std::optional<Bytes>> get(std::string key) override;
  // kv_put, then a checkpoint that empties the WAL file: the cryptography layer's secrets come
  // this way, and no older copy of them may stay behind there.
  AsyncResult<void> put(std::string key, Bytes value) override;
  // The rows as one transaction; the WAL file is emptied once the store is idle.
  AsyncResult<void> put_all(std::vector<std::pair<std::string, Bytes>> rows) override;
  // The rows of the record table.
  AsyncResult<std::vector<std::pair<Bytes, Bytes>>> records() override;
  // One transaction, as write_batch writes it.
  AsyncResult<void> write_records(crypto::RecordWrite write) override;

  const std::shared_ptr<ConnectionPool>& pool() const { return pool_; }

  // For tests: the next `count` writes whose SQL text starts with `sql_prefix` ("INSERT INTO
  // messages"), after the first `skip` of them, fail as a disk error before they reach the file;
  // every copy of the handle sees it.
  void fail_next_writes(std::string sql_prefix, std::size_t count, std::size_t skip = 0);
  // For tests: a crash between two writes. Counting from this call, the `nth` write (1: the
  // next) and every later one fail before they reach the file, a batch counting as one write;
  // `on_stop` runs once, at the `nth`, on the thread that attempted it.
  void stop_at_write(std::size_t nth, std::function<void()> on_stop = {});
  // Whether a stop_at_write has been reached.
  bool stopped() const;
  // The injected failure of a write of `sql`, used up by this call; none when none is due.
  std::optional<Error> take_write_fault(std::string_view sql) const;
  // Counts one write (a batch is one) toward stop_at_write: the stop's failure when it is due.
  std::optional<Error> take_write_stop() const;
  // Secrets were committed: the WAL file, which still holds their earlier pages, is emptied
  // once no other secret has been written for the pool's checkpoint_idle. Off the path of the
  // write itself, so that a message does not wait for it.
  void checkpoint_when_idle() const;
  // The state of the idle checkpoint, shared by every copy of the handle.
  struct Checkpoints;

 private:
  struct WriteFaults;
  // take_write_fault for a write that only a fault of every write hits.
  std::optional<Error> take_full_disk() const;
  explicit Store(std::shared_ptr<ConnectionPool> pool);
  std::shared_ptr<ConnectionPool> pool_;
  std::shared_ptr<WriteFaults> faults_;
  std::shared_ptr<Checkpoints> checkpoints_;
};

// The value of `key`; none when no row has it (an empty value is a value).
AsyncResult<std::optional<Bytes>> kv_get(Store store, std::string key);
// Inserts the row or replaces its value; an empty value clears the key.
AsyncResult<void> kv_put(Store store, std::string key, Bytes value);

// Every conversation row, in the database's order.
AsyncResult<std::vector<ConversationRow>> conversations(Store store);
// Inserts the row, or changes only the label of an existing one.
AsyncResult<void> upsert_conversation(Store store, std::string conversation_id, std::string peer_username);
// The last fetched message id; none for a conversation without a row.
AsyncResult<std::optional<std::int64_t>> last_seen(Store store, std::string conversation_id);
// Sets it; a conversation without a row is left without one.
AsyncResult<void> set_last_seen(Store store, std::string conversation_id, std::int64_t message_id);

// Stores a history row; one already stored under the same ids stays as it was.
AsyncResult<void> insert_message(Store store, std::string conversation_id, std::int64_t message_id,
                                 std::string sender_user_id, std::string text,
                                 std::optional<std::string> created_at);
// True when the conversation's history holds a row of this message id.
AsyncResult<bool> has_message(Store store, std::string conversation_id, std::int64_t message_id);
// The conversation's history, ascending by message id.
AsyncResult<std::vector<HistoryRow>> conversation_messages(Store store, std::string conversation_id);
// The newest `limit` rows of the conversation whose ids are below `before` (all of them without
// `before`), ascending by message id. Its cost follows `limit`, not the history's length.
AsyncResult<std::vector<HistoryRow>> conversation_messages(Store store, std::string conversation_id,
                                                           std::size_t limit,
                                                           std::optional<std::int64_t> before = std::nullopt);
// The creation times of the messages that have one, ascending by message id.
AsyncResult<std::vector<TimeRow>> message_times(Store store, std::string conversation_id);
// The same for these messages only: its cost follows the number of ids, not the history's length.
AsyncResult<std::vector<TimeRow>> message_times(Store store, std::string conversation_id,
                                                std::vector<std::int64_t> ids);
AsyncResult<void> delete_messages(Store store, std::string conversation_id);
// Deletes the messages, then the conversation row; the row stays when the first step fails.
AsyncResult<void> delete_conversation(Store store, std::string conversation_id);

// Every queued message, oldest first.
AsyncResult<std::vector<QueuedRow>> queued_messages(Store store);
AsyncResult<bool> has_queued_message(Store store, std::int64_t queued_id);
// Removes it; false when it was not there (settled or dropped already).
AsyncResult<bool> drop_queued_message(Store store, std::int64_t queued_id);

// Writes that are committed together or not at all: one transaction, one sync to disk, however
// many rows it holds.
class WriteBatch {
 public:
  void insert_message(std::string conversation_id, std::int64_t message_id, std::string sender_user_id,
                      std::string text, std::optional<std::string> created_at);
  void kv_put(std::string key, Bytes value);
  // As kv_put, for the cryptography layer's secrets: once committed, the WAL file is emptied when
  // the store is idle, so no older copy of them stays there.
  void put_secret(std::string key, Bytes value);
  void kv_erase(std::string key);
  // The changed records of the MLS state (secrets, as put_secret); with `replace_all` every
  // stored record they do not name goes.
  void mls_records(std::shared_ptr<const crypto::RecordChanges> changes, bool replace_all = false);
  void set_last_seen(std::string conversation_id, std::int64_t message_id);
  void queue_message(QueuedRow row);
  // Takes the queued message out and writes its history row under the node's id; when it is no
  // longer queued (another write settled or dropped it) nothing is written.
  void settle_queued(std::int64_t queued_id, std::string conversation_id, std::int64_t message_id,
                     std::string sender_user_id, std::string text, std::optional<std::string> created_at);

  std::size_t size() const { return writes_.size(); }
  bool empty() const { return writes_.empty(); }
  // Drops the write at `index`; the later ones move up by one.
  void erase(std::size_t index);

  struct Message {
    std::string conversation_id;
    std::int64_t id = 0;
    std::string sender_user_id;
    std::string text;
    std::optional<std::string> created_at;
  };
  struct Kv {
    std::string key;
    crypto::SecretBytes value;
    bool secret = false;
  };
  struct LastSeen {
    std::string conversation_id;
    std::int64_t id = 0;
  };
  struct Settle {
    std::int64_t queued_id = 0;
    Message message;
  };
  struct KvErase {
    std::string key;
  };
  struct Records {
    std::shared_ptr<const crypto::RecordChanges> changes;
    bool replace_all = false;
  };
  using Write = std::variant<Message, Kv, LastSeen, QueuedRow, Settle, KvErase, Records>;
  const std::vector<Write>& writes() const { return writes_; }

 private:
  std::vector<Write> writes_;
};

// The payload of a failed `write_batch`: which write failed (its position in the batch) and
// SQLite's codes for it. Nothing of the batch was kept.
struct FailedWrite {
  std::size_t index = 0;
  sql::SqlError sql;
};

// Runs every write of `batch` in order in one transaction and commits it; on the first failing
// write the transaction is rolled back and the error carries FailedWrite. An empty batch writes
// nothing.
AsyncResult<void> write_batch(Store store, WriteBatch batch);

}  // namespace ravik::store
