#include "core/store/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ravik::store::sql {

namespace {

Error sqlite_error(int rc, std::string_view message) {
  std::string text(message);
  text += " (code ";
  text += std::to_string(rc);
  text += ")";
  return Error::with(std::move(text), SqlError{rc & 0xff, rc});
}

Error db_error(sqlite3* db, int rc) {
  return sqlite_error(sqlite3_extended_errcode(db) != 0 ? sqlite3_extended_errcode(db) : rc, sqlite3_errmsg(db));
}

// The database file exists, owner-only, before SQLite opens it: SQLite creates its side files
// with the mode of the main file, and a umask cannot be changed safely in a threaded process.
Result<void> prepare_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    const int err = errno;
    return fail(Error::with("unable to open database file: " + std::string(std::strerror(err)) + " (code 14)",
                            SqlError{SQLITE_CANTOPEN, SQLITE_CANTOPEN}));
  }
  struct stat st{};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != (S_IRUSR | S_IWUSR) && st.st_uid == ::geteuid()) {
    ::fchmod(fd, S_IRUSR | S_IWUSR);
  }
  ::close(fd);
  return {};
}

// A relative name that starts with "file:" would be read as a URI; "./" keeps it a path.
std::string file_name(const std::filesystem::path& path) {
  std::string name = path.native();
  if (name.starts_with("file:")) name = "./" + name;
  return name;
}

// The compiled form of `sql`; an error for a fault or for text that holds no statement.
Result<sqlite3_stmt*> compile(sqlite3* db, const std::string& sql, unsigned flags) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(db_error(db, rc));
  if (stmt == nullptr) return fail(sqlite_error(SQLITE_MISUSE, "empty statement"));
  return stmt;
}

}  // namespace

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<void> Statement::bind(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(db_error(db_, rc));
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return fail(db_error(db_, rc));
  return {};
}

Result<void> Statement::bind(int index, ByteView blob) {
  // A zero-length blob still binds a BLOB, never NULL: the column is NOT NULL and empty is a value.
  int rc = blob.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                        : sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return fail(db_error(db_, rc));
  return {};
}

Result<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return fail(db_error(db_, rc));
  return {};
}

Result<void> Statement::bind(int index, const std::optional<std::string>& text) {
  if (!text) return bind_null(index);
  return bind(index, std::string_view(*text));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(db_error(db_, rc));
}

Result<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return fail(more.error());
    if (!*more) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return ColumnType::kInteger;
    case SQLITE_FLOAT: return ColumnType::kFloat;
    case SQLITE_TEXT: return ColumnType::kText;
    case SQLITE_BLOB: return ColumnType::kBlob;
    default: return ColumnType::kNull;
  }
}

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::column_text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(n));
}

Bytes Statement::column_bytes(int column) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  return p == nullptr ? Bytes() : Bytes(p, p + n);
}

Result<std::int64_t> Statement::integer(int column) const {
  if (column_type(column) != ColumnType::kInteger) {
    return fail(sqlite_error(SQLITE_MISMATCH, "column " + std::to_string(column) + " does not hold an integer"));
  }
  return column_int64(column);
}

Result<std::string> Statement::text(int column) const {
  if (column_type(column) != ColumnType::kText) {
    return fail(sqlite_error(SQLITE_MISMATCH, "column " + std::to_string(column) + " does not hold text"));
  }
  return column_text(column);
}

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path) {
  TRY(prepare_file(path));
  sqlite3* db = nullptr;
  const std::string name = file_name(path);
  int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error e = db != nullptr ? db_error(db, rc) : sqlite_error(rc, sqlite3_errstr(rc));
    sqlite3_close(db);
    return fail(std::move(e));
  }
  std::unique_ptr<Connection> conn(new Connection(db));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // WAL lets readers go on while one connection writes; only writers queue on the busy timeout.
  // The default synchronous level (FULL) stays, so a committed statement survives a power cut.
  TRY(conn->exec("PRAGMA journal_mode=WAL"));
  // Freed pages are zeroed, so a replaced secret (an old MLS epoch) does not stay behind in them.
  TRY(conn->exec("PRAGMA secure_delete=ON"));
  return conn;
}

Connection::~Connection() {
  cache_.clear();  // statements go before their connection
  sqlite3_close(db_);
}

Result<Statement> Connection::prepare(const std::string& sql) {
  sqlite3_stmt* stmt = TRY(compile(db_, sql, 0));
  return Statement(db_, stmt);
}

Result<Statement*> Connection::cached(const std::string& sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) {
    it->second.reset();
    return &it->second;
  }
  sqlite3_stmt* stmt = TRY(compile(db_, sql, SQLITE_PREPARE_PERSISTENT));
  auto [it, inserted] = cache_.emplace(sql, Statement(db_, stmt));
  return &it->second;
}

Result<void> Connection::exec(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error e = sqlite_error(sqlite3_extended_errcode(db_), message != nullptr ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return fail(std::move(e));
  }
  return {};
}

Result<void> Connection::checkpoint_truncate() {
  const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(db_error(db_, rc));
  return {};
}

bool Connection::alive() const { return db_ != nullptr && sqlite3_get_autocommit(db_) != 0; }

}  // namespace ravik::store::sql
