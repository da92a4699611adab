#pragma once
// A small RAII face of the sqlite3 C API: one connection, its prepared statements, binding and
// stepping, every failure a Result carrying SQLite's own message and codes.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ravik::store::sql {

// The payload of every error of this layer: SQLite's primary and extended result codes.
struct SqlError {
  int code = 0;      // SQLITE_BUSY, SQLITE_CONSTRAINT, ...
  int extended = 0;  // SQLITE_BUSY_SNAPSHOT, ...
};

// How long a connection waits on a database file locked by another connection before a
// statement fails with "database is locked".
inline constexpr int kBusyTimeoutMs = 30'000;

// SQLite's column types.
enum class ColumnType { kInteger, kFloat, kText, kBlob, kNull };

// One prepared statement. Bind parameters count from 1, columns from 0.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, ByteView blob);
  Result<void> bind_null(int index);
  // Text, or NULL for none.
  Result<void> bind(int index, const std::optional<std::string>& text);

  // Runs the statement up to its next row: true with a row to read, false once done.
  Result<bool> step();
  // Steps to the end; rows, if any, are skipped.
  Result<void> run();
  // Makes the statement ready to run again and drops its bindings.
  void reset();

  ColumnType column_type(int column) const;
  std::int64_t column_int64(int column) const;
  std::string column_text(int column) const;
  Bytes column_bytes(int column) const;  // the bytes of a BLOB or TEXT value

  // The column read strictly: an error when its type is not the one asked for.
  Result<std::int64_t> integer(int column) const;
  Result<std::string> text(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// One open database connection, used by one thread at a time. Statements prepared through
// `cached` stay prepared for the connection's life.
class Connection {
 public:
  // Opens the file read-write, creating it readable and writable by its owner only when it is
  // missing (and narrowing a wider mode of an existing file to that). SQLite gives its journal,
  // WAL and shared-memory files the mode of the database file. The connection waits up to
  // kBusyTimeoutMs on a locked file, keeps its journal in WAL mode and zeroes the pages it frees.
  static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The statement for `sql`, prepared on first use and reset for reuse afterwards. The reference
  // stays valid for the life of the connection.
  Result<Statement*> cached(const std::string& sql);
  // Prepares `sql` for one use only.
  Result<Statement> prepare(const std::string& sql);
  // Runs statements without parameters (schema set-up in tests).
  Result<void> exec(const std::string& sql);
  // Copies every page of the WAL file into the database and cuts the WAL file to nothing, waiting
  // (as any statement does) for the other connections' readers and writer.
  Result<void> checkpoint_truncate();

  // True when the connection is usable and not left inside a transaction.
  bool alive() const;
  std::size_t cached_count() const { return cache_.size(); }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::map<std::string, Statement, std::less<>> cache_;
};

}  // namespace ravik::store::sql
