/*
 * Tests Store on real SQLite files: schema and migration, the rows of each table, batches that go
 * in whole or not at all, file modes, and the removal of old secrets from disk. The cases write
 * through the store and read back, often after another open() on the same file, which shows what
 * was committed. Faults come from two sides: the store's own hooks fail chosen writes, and
 * triggers added on a separate connection make SQLite itself refuse. The later cases go through
 * crypto::KvStore, the face that Store shows to the cryptography layer.
 */
#include "core/store/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/store/sqlite.h"
#include "store_test_support.h"
#include "support/file_modes.h"
#include "support/shared_data.h"

namespace ravik::store {
namespace store_test {

using testing::StoreTest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// kConv sorts before kConv2, and the expected rows of ConversationRows, sorted by id, depend on
// it.
const std::string kConv = "0a1b2c3d-0000-4000-8000-000000000001";
const std::string kConv2 = "0a1b2c3d-0000-4000-8000-000000000002";
const std::string kUser = "5e5e5e5e-0000-4000-8000-0000000000aa";

// What sqlite_master says about the file, read on a connection of the test's own.
struct Schema {
  std::vector<std::string> columns;  // of messages
  std::int64_t version = 0;          // bumped by every schema change
};

// Opens the file with a bare connection, because Store::open would itself create or migrate tables
// and so change what is to be looked at.
Schema read_schema(const fs::path& path) {
  auto conn = sql::Connection::open(path);
  EXPECT_TRUE(conn.has_value());
  Schema out;
  auto cols = (*conn)->prepare("SELECT name FROM pragma_table_info('messages')");
  while (*cols->step()) out.columns.push_back(cols->column_text(0));
  auto ver = (*conn)->prepare("PRAGMA schema_version");
  EXPECT_TRUE(*ver->step());
  out.version = ver->column_int64(0);
  return out;
}

// Returns the CREATE statement as SQLite keeps it, spaces and line breaks included, or an empty
// string if there is no such table.
std::string table_sql(const fs::path& path, const std::string& table) {
  auto conn = sql::Connection::open(path);
  auto st = (*conn)->prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?");
  EXPECT_TRUE(st->bind(1, std::string_view(table)).has_value());
  return *st->step() ? st->column_text(0) : std::string();
}

using ravik::testing::mode_of;

TEST_F(StoreTest, OpenCreatesTheFileWithTheWholeSchema) {
  // Makes sure that the fixture has not made the file already, so that its existence below is the
  // work of open().
  ASSERT_FALSE(fs::exists(db_path()));
  auto store = open();
  ASSERT_TRUE(fs::exists(db_path()));
  EXPECT_EQ(read_schema(db_path()).columns,
            (std::vector<std::string>{"conversation_id", "id", "sender_user_id", "text", "created_at"}));
  // The comparison covers the exact text, so a new line break in a CREATE statement of the store
  // fails this test as surely as a new column does.
  EXPECT_EQ(table_sql(db_path(), "kv"), "CREATE TABLE kv (key TEXT PRIMARY KEY, value BLOB NOT NULL)");
  EXPECT_EQ(table_sql(db_path(), "conversations"),
            "CREATE TABLE conversations (\n"
            "                id TEXT PRIMARY KEY,\n"
            "                peer_username TEXT NOT NULL,\n"
            "                last_seen_message_id INTEGER NOT NULL DEFAULT 0\n"
            "            )");
  EXPECT_EQ(table_sql(db_path(), "messages"),
            "CREATE TABLE messages (\n"
            "                conversation_id TEXT NOT NULL,\n"
            "                id INTEGER NOT NULL,\n"
            "                sender_user_id TEXT NOT NULL,\n"
            "                text TEXT NOT NULL, created_at TEXT,\n"
            "                PRIMARY KEY (conversation_id, id)\n"
            "            )");
}

TEST_F(StoreTest, CloseAndReopenKeepsEveryRow) {
  {
    auto store = open();
    ASSERT_TRUE(run(kv_put(store, "login_signing_key", Bytes(32, 9))).has_value());
    // An empty value is a value: after the reopen it must come back as empty bytes and not as
    // nullopt.
    ASSERT_TRUE(run(kv_put(store, "history_offer", Bytes{})).has_value());
    ASSERT_TRUE(run(upsert_conversation(store, kConv, "alice")).has_value());
    ASSERT_TRUE(run(set_last_seen(store, kConv, 41)).has_value());
    ASSERT_TRUE(run(insert_message(store, kConv, 40, kUser, "hi", std::string("2026-01-01T10:00:00Z"))).has_value());
    ASSERT_TRUE(run(insert_message(store, kConv, 41, kUser, "there", std::nullopt)).has_value());
  }
  // Taken while the store is closed, to be compared with the version after the second open.
  const auto before = read_schema(db_path());
  auto store = open();
  EXPECT_EQ(*run(kv_get(store, "login_signing_key")), std::optional<Bytes>(Bytes(32, 9)));
  EXPECT_EQ(*run(kv_get(store, "history_offer")), std::optional<Bytes>(Bytes{}));
  EXPECT_EQ(*run(conversations(store)), (std::vector<ConversationRow>{{kConv, "alice"}}));
  EXPECT_EQ(*run(last_seen(store, kConv)), std::optional<std::int64_t>(41));
  EXPECT_EQ(*run(conversation_messages(store, kConv)),
            (std::vector<HistoryRow>{{40, kUser, "hi"}, {41, kUser, "there"}}));
  // Message 41 was written without a time, so it is in the history above and missing here.
  EXPECT_EQ(*run(message_times(store, kConv)), (std::vector<TimeRow>{{40, "2026-01-01T10:00:00Z"}}));
  EXPECT_EQ(read_schema(db_path()).version, before.version);  // a second open changes nothing
}

// Starts from a file whose messages table has four columns and no created_at. The first open adds
// the column and keeps the old row; the second has nothing to add and leaves the schema version as
// it was.
TEST_F(StoreTest, AnOldLayoutIsMigratedOnce) {
  {
    auto conn = sql::Connection::open(db_path());
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->exec("CREATE TABLE kv (key TEXT PRIMARY KEY, value BLOB NOT NULL);"
                              "CREATE TABLE conversations (id TEXT PRIMARY KEY, peer_username TEXT NOT NULL,"
                              " last_seen_message_id INTEGER NOT NULL DEFAULT 0);"
                              "CREATE TABLE messages (conversation_id TEXT NOT NULL, id INTEGER NOT NULL,"
                              " sender_user_id TEXT NOT NULL, text TEXT NOT NULL,"
                              " PRIMARY KEY (conversation_id, id));"
                              "INSERT INTO messages VALUES ('" + kConv + "', 7, '" + kUser + "', 'old text');")
                    .has_value());
  }
  // Confirms the starting point: with created_at already there, the test would show nothing about
  // migration.
  ASSERT_EQ(read_schema(db_path()).columns.size(), 4u);
  {
    auto store = open();
    EXPECT_EQ(*run(conversation_messages(store, kConv)), (std::vector<HistoryRow>{{7, kUser, "old text"}}));
    EXPECT_TRUE(run(message_times(store, kConv))->empty());  // the old row's time is NULL
    ASSERT_TRUE(run(insert_message(store, kConv, 8, kUser, "new", std::string("t8"))).has_value());
    EXPECT_EQ(*run(message_times(store, kConv)), (std::vector<TimeRow>{{8, "t8"}}));
    // The queue of messages not yet sent is new to such a file, and empty.
    EXPECT_TRUE(run(queued_messages(store))->empty());
  }
  const auto migrated = read_schema(db_path());
  EXPECT_EQ(migrated.columns.back(), "created_at");
  auto again = open();  // a second ALTER would fail with a duplicate column
  const auto after = read_schema(db_path());
  EXPECT_EQ(after.columns, migrated.columns);
  // SQLite raises this number at each schema change, so equal numbers rule out even a change that
  // was made and undone.
  EXPECT_EQ(after.version, migrated.version);
}

TEST_F(StoreTest, PathsWithAwkwardCharactersOpenExactlyThatFile) {
  // Quotes would break a path pasted into SQL. A question mark, a hash or a leading file: would be
  // cut off or read differently if the path were taken for a URI.
  const std::string names[] = {
      "with spaces/store.sqlite",
      "quotes ' and \"/store.sqlite",
      "Профиль ünïcødé 名前/store.sqlite",
      "looks?like=a&uri#frag/store.sqlite",
      "file:not-a-uri/store.sqlite",
  };
  for (const auto& name : names) {
    const fs::path path = dir_.path() / name;
    fs::create_directories(path.parent_path());
    {
      auto store = open_at(path);
      ASSERT_TRUE(run(kv_put(store, "k", to_bytes(name))).has_value()) << name;
    }
    // Looks for the file under the exact name. A name misread the same way twice would still pass
    // the read after the reopen, so that read alone is not enough.
    ASSERT_TRUE(fs::exists(path)) << name;
    auto store = open_at(path);
    EXPECT_EQ(*run(kv_get(store, "k")), std::optional<Bytes>(to_bytes(name))) << name;
  }
}

TEST_F(StoreTest, HostileTextsRoundTripIntact) {
  auto store = open();
  // Texts that would end a literal, look like parameters or stop a C string. The one with a NUL
  // inside gives its length, 3 + 1 + 6 = 10, because the constructor without a length stops at the
  // NUL.
  const std::string texts[] = {
      "'); DROP TABLE messages; --",
      "\"; DROP TABLE kv; --",
      "Robert'); DELETE FROM conversations WHERE ('1'='1",
      "'' \"\" ` ? ?1 :name @x $y %",
      std::string("nul\0inside", 10),
      "перевод строки\nи\tтаб",
  };
  std::int64_t id = 1;
  for (const auto& t : texts) {
    // Each text serves as key, value, id, name, sender, message and time, so every bound text
    // column gets all of them.
    ASSERT_TRUE(run(kv_put(store, t, to_bytes(t))).has_value());
    ASSERT_TRUE(run(upsert_conversation(store, t, t)).has_value());
    ASSERT_TRUE(run(insert_message(store, kConv, id++, t, t, t)).has_value());
  }
  for (const auto& t : texts) EXPECT_EQ(*run(kv_get(store, t)), std::optional<Bytes>(to_bytes(t)));
  const auto convs = *run(conversations(store));
  ASSERT_EQ(convs.size(), std::size(texts));
  // No order is assumed here: each row was written with the same text in both columns, so it is
  // enough that they agree.
  for (const auto& c : convs) EXPECT_EQ(c.id, c.peer_username);
  const auto history = *run(conversation_messages(store, kConv));
  ASSERT_EQ(history.size(), std::size(texts));
  // Messages come back by id, and the ids were given in the order of texts, so the indexes match.
  for (std::size_t i = 0; i < history.size(); ++i) {
    EXPECT_EQ(history[i].text, texts[i]);
    EXPECT_EQ(history[i].sender_user_id, texts[i]);
  }
  const auto times = *run(message_times(store, kConv));
  ASSERT_EQ(times.size(), std::size(texts));
  EXPECT_EQ(times[0].created_at, texts[0]);
}

TEST_F(StoreTest, KvTellsAbsentFromEmptyAndReplaces) {
  auto store = open();
  EXPECT_EQ(*run(kv_get(store, "never")), std::nullopt);
  ASSERT_TRUE(run(kv_put(store, "history_offer", Bytes{1})).has_value());
  EXPECT_EQ(*run(kv_get(store, "history_offer")), std::optional<Bytes>(Bytes{1}));
  ASSERT_TRUE(run(kv_put(store, "history_offer", Bytes{})).has_value());
  EXPECT_EQ(*run(kv_get(store, "history_offer")), std::optional<Bytes>(Bytes{}));
  // 3 MiB, far more than one database page holds, so the value is spread over many pages.
  Bytes big(3 << 20);
  // As 31 is odd, the bytes run through all 256 values, zero included: 0, 31, 62 and so on.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  ASSERT_TRUE(run(kv_put(store, "mls_storage", big)).has_value());
  EXPECT_EQ(*run(kv_get(store, "mls_storage")), std::optional<Bytes>(big));
}

TEST_F(StoreTest, KvGetReadsTextValuesAndRefusesOtherTypes) {
  auto store = open();
  {
    auto conn = sql::Connection::open(db_path());
    // SQLite keeps the type of each value and not just of the column: a BLOB column converts
    // nothing, so 42 and 1.5 stay numbers. kv_get takes text as bytes and reports numbers as an
    // error, where SQLite's own conversion would turn 42 into the text "42".
    ASSERT_TRUE((*conn)->exec("INSERT INTO kv VALUES ('as_text', 'abc'), ('as_int', 42), ('as_real', 1.5)")
                    .has_value());
    // An INTEGER column also keeps text that does not look like a number. last_seen has to report
    // this, since converting it would give 0, the value of a conversation not yet read.
    ASSERT_TRUE((*conn)->exec("INSERT INTO conversations VALUES ('" + kConv + "', 'bob', 'not a number')")
                    .has_value());
  }
  EXPECT_EQ(*run(kv_get(store, "as_text")), std::optional<Bytes>(to_bytes("abc")));
  for (const char* key : {"as_int", "as_real"}) {
    auto r = run(kv_get(store, key));
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_TRUE(r.error().is<sql::SqlError>());
  }
  auto seen = run(last_seen(store, kConv));
  ASSERT_FALSE(seen.has_value());
  EXPECT_TRUE(seen.error().is<sql::SqlError>());
}

TEST_F(StoreTest, ConversationRows) {
  auto store = open();
  EXPECT_TRUE(run(conversations(store))->empty());
  // Unknown conversation: set_last_seen succeeds and creates nothing.
  ASSERT_TRUE(run(set_last_seen(store, kConv, 5)).has_value());
  EXPECT_EQ(*run(last_seen(store, kConv)), std::nullopt);
  EXPECT_TRUE(run(conversations(store))->empty());

  ASSERT_TRUE(run(upsert_conversation(store, kConv, "alice")).has_value());
  // A new row starts at 0, which differs from the nullopt of an unknown conversation above.
  EXPECT_EQ(*run(last_seen(store, kConv)), std::optional<std::int64_t>(0));
  // Close to the largest signed 64-bit value, about 9.22e18, so a detour through a double or a
  // 32-bit integer would show.
  ASSERT_TRUE(run(set_last_seen(store, kConv, 9'000'000'000'000'000'000)).has_value());
  // A second upsert changes the name alone; resetting last_seen here would make the client fetch
  // old messages again.
  ASSERT_TRUE(run(upsert_conversation(store, kConv, "alice, bob")).has_value());
  EXPECT_EQ(*run(last_seen(store, kConv)), std::optional<std::int64_t>(9'000'000'000'000'000'000));
  // The store takes a lower and even a negative value as given. Keeping the number from going back
  // is up to the caller.
  ASSERT_TRUE(run(set_last_seen(store, kConv, -3)).has_value());
  EXPECT_EQ(*run(last_seen(store, kConv)), std::optional<std::int64_t>(-3));
  ASSERT_TRUE(run(upsert_conversation(store, kConv2, "carol")).has_value());
  auto rows = *run(conversations(store));
  // Sorted here because the test does not rely on the order in which conversations() gives its
  // rows.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  EXPECT_EQ(rows, (std::vector<ConversationRow>{{kConv, "alice, bob"}, {kConv2, "carol"}}));
}

TEST_F(StoreTest, MessagesKeepTheFirstCopyAndComeBackInIdOrder) {
  auto store = open();
  // Inserted out of order on purpose, so that the ascending ids below come from the query and not
  // from the order of writing.
  for (std::int64_t id : {30, 10, 20}) {
    ASSERT_TRUE(run(insert_message(store, kConv, id, kUser, "m" + std::to_string(id), "t" + std::to_string(id)))
                    .has_value());
  }
  // A repeated id reports success and changes nothing, neither the text nor the time, so a message
  // fetched twice does no harm.
  ASSERT_TRUE(run(insert_message(store, kConv, 20, kUser, "changed", std::string("changed"))).has_value());
  ASSERT_TRUE(run(insert_message(store, kConv, 15, kUser, "no time", std::nullopt)).has_value());
  // The key is the pair of conversation and id, so 20 may exist in both conversations without a
  // clash.
  ASSERT_TRUE(run(insert_message(store, kConv2, 20, kUser, "other", std::nullopt)).has_value());
  EXPECT_EQ(*run(conversation_messages(store, kConv)),
            (std::vector<HistoryRow>{{10, kUser, "m10"}, {15, kUser, "no time"}, {20, kUser, "m20"}, {30, kUser, "m30"}}));
  EXPECT_EQ(*run(message_times(store, kConv)), (std::vector<TimeRow>{{10, "t10"}, {20, "t20"}, {30, "t30"}}));
  EXPECT_TRUE(run(conversation_messages(store, "unknown"))->empty());
}

// The times of a batch: only the ids asked for, of this conversation, in id order; ids without a
// time or a row are left out.
TEST_F(StoreTest, TheTimesOfSomeMessagesAreThoseOfTheIdsAskedFor) {
  auto store = open();
  for (std::int64_t id : {10, 20, 30, 40}) {
    ASSERT_TRUE(run(insert_message(store, kConv, id, kUser, "m", "t" + std::to_string(id))).has_value());
  }
  ASSERT_TRUE(run(insert_message(store, kConv, 25, kUser, "no time", std::nullopt)).has_value());
  // Has the same id as a row of kConv and a time of its own; a query that forgot the conversation
  // would return it as well.
  ASSERT_TRUE(run(insert_message(store, kConv2, 30, kUser, "other", std::string("other"))).has_value());
  struct Case {
    std::vector<std::int64_t> ids;
    std::vector<TimeRow> times;
  };
  // In the third case 25 has a row without a time and 99 has no row, so only 20 is left. The first
  // case asks for 40 before 10 and still gets them by id.
  const std::vector<Case> cases = {
      {{40, 10}, {{10, "t10"}, {40, "t40"}}},
      {{30}, {{30, "t30"}}},
      {{25, 99, 20}, {{20, "t20"}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*run(message_times(store, kConv, c.ids)), c.times) << c.ids.size() << " ids";
  }
  EXPECT_TRUE(run(message_times(store, "unknown", std::vector<std::int64_t>{10}))->empty());
}

TEST_F(StoreTest, AWindowReadGivesTheNewestRowsBeforeAnIdInIdOrder) {
  auto store = open();
  for (std::int64_t id = 1; id <= 9; ++id) {
    // The ids are 10, 20 up to 90, which leaves gaps for a before value that matches no row.
    ASSERT_TRUE(run(insert_message(store, kConv, id * 10, kUser, "m" + std::to_string(id * 10), std::nullopt)).has_value());
  }
  // Newer than every row of kConv, so it would head each unbounded window if the conversation were
  // ignored.
  ASSERT_TRUE(run(insert_message(store, kConv2, 95, kUser, "other", std::nullopt)).has_value());
  // Reduces a window read to its ids, which is all that the table below compares.
  const auto ids = [&](std::size_t limit, std::optional<std::int64_t> before) {
    std::vector<std::int64_t> out;
    const auto rows = run(conversation_messages(store, kConv, limit, before));
    for (const HistoryRow& row : *rows) out.push_back(row.id);
    return out;
  };
  struct Case {
    std::size_t limit;
    std::optional<std::int64_t> before;
    std::vector<std::int64_t> want;
  };
  // The bound is exclusive and the limit counts from the newest row: with limit 3 and before 70,
  // the rows 10 to 60 qualify, the newest three are 60, 50 and 40, and they come back as 40, 50,
  // 60. SIZE_MAX is larger than any signed 64-bit integer SQLite can bind, yet it has to act as no
  // limit, not as a negative number or an error.
  const Case cases[] = {
      {3, std::nullopt, {70, 80, 90}},
      {3, 70, {40, 50, 60}},
      {3, 65, {40, 50, 60}},            // an id between rows
      {5, 30, {10, 20}},                // fewer left than asked
      {3, 10, {}},                      // nothing earlier
      {0, std::nullopt, {}},
      {100, std::nullopt, {10, 20, 30, 40, 50, 60, 70, 80, 90}},
      {SIZE_MAX, 25, {10, 20}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(c.limit, c.before), c.want) << c.limit << " " << c.before.value_or(-1);
  // The rows are whole, and the same as the full read's.
  const auto all = *run(conversation_messages(store, kConv));
  // Nine rows are in all, so indexes 7 and 8 are the messages 80 and 90.
  EXPECT_EQ(*run(conversation_messages(store, kConv, 2, std::nullopt)),
            (std::vector<HistoryRow>{all[7], all[8]}));
  EXPECT_TRUE(run(conversation_messages(store, "unknown", 10, std::nullopt))->empty());
}

TEST_F(StoreTest, ABatchIsWrittenWholeInOneTransaction) {
  auto store = open();
  ASSERT_TRUE(run(upsert_conversation(store, kConv, "alice")).has_value());
  WriteBatch batch;
  for (std::int64_t id = 1; id <= 3; ++id) batch.insert_message(kConv, id, kUser, "m" + std::to_string(id), "t");
  batch.insert_message(kConv, 2, kUser, "repeated", std::nullopt);  // the first copy stays, as one by one
  batch.kv_put("k", to_bytes("v"));
  // A secret lands in the same table as a plain value, which is why kv_get finds it below.
  batch.put_secret("s", to_bytes("secret"));
  batch.set_last_seen(kConv, 3);
  // Three messages, the repeated one, two values and the last seen id make 7. The batch does not
  // look for duplicates; the insert skips the repeated row when the batch is written.
  EXPECT_EQ(batch.size(), 7u);
  ASSERT_TRUE(run(write_batch(store, std::move(batch))).has_value());
  EXPECT_EQ(*run(conversation_messages(store, kConv)),
            (std::vector<HistoryRow>{{1, kUser, "m1"}, {2, kUser, "m2"}, {3, kUser, "m3"}}));
  EXPECT_EQ(*run(kv_get(store, "k")), std::optional<Bytes>(to_bytes("v")));
  EXPECT_EQ(*run(kv_get(store, "s")), std::optional<Bytes>(to_bytes("secret")));
  EXPECT_EQ(*run(last_seen(store, kConv)), std::optional<std::int64_t>(3));
  // A later connection sees the same: it was committed, not left open.
  auto reopened = open();
  EXPECT_EQ(run(conversation_messages(reopened, kConv))->size(), 3u);
  // An empty batch is a success, so callers need not check for one.
  EXPECT_TRUE(run(write_batch(store, WriteBatch{})).has_value());
}

TEST_F(StoreTest, AStopAtTheNthWriteFailsItAndEveryLaterOneAsACrashWould) {
  auto store = open();
  int stops = 0;
  // Counting from the arming call: a lone write, the MLS layer's put, then a batch, one write each.
  store.stop_at_write(3, [&] { ++stops; });
  ASSERT_TRUE(run(upsert_conversation(store, kConv, "alice")).has_value());
  ASSERT_TRUE(run(store.put("secret", to_bytes("s1"))).has_value());
  EXPECT_FALSE(store.stopped());
  WriteBatch batch;
  batch.insert_message(kConv, 1, kUser, "a", std::nullopt);
  batch.set_last_seen(kConv, 1);
  EXPECT_FALSE(run(write_batch(store, std::move(batch))).has_value());
  EXPECT_TRUE(store.stopped());
  // The callback runs at the stop itself and not for the writes refused after it, as the second
  // check further down shows.
  EXPECT_EQ(stops, 1);
  // Everything later fails too, through every copy of the handle; reads still work.
  Store copy = store;
  EXPECT_FALSE(run(kv_put(copy, "k", to_bytes("v"))).has_value());
  EXPECT_FALSE(run(store.put("secret", to_bytes("s2"))).has_value());
  EXPECT_FALSE(run(insert_message(store, kConv, 2, kUser, "b", std::nullopt)).has_value());
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(*run(store.get("secret")), std::optional<Bytes>(to_bytes("s1")));
  // A fresh handle on the same file, as a restarted process opens it, writes again and sees
  // only what came before the stop.
  auto reopened = open();
  EXPECT_TRUE(run(conversation_messages(reopened, kConv))->empty());
  // Still 0, the value from the upsert: the last seen id of the stopped batch went with its
  // message.
  EXPECT_EQ(*run(last_seen(reopened, kConv)), std::optional<std::int64_t>(0));
  EXPECT_TRUE(run(kv_put(reopened, "k", to_bytes("v"))).has_value());
}

TEST_F(StoreTest, AFullDiskFailsTheSecretsOfTheCryptographyLayerToo) {
  auto store = open();
  // One fault, used up by the first put. The same put then succeeds, so the failure left no open
  // transaction or lock behind.
  store.fail_next_writes("", 1);
  EXPECT_FALSE(run(store.put("secret", to_bytes("s"))).has_value());
  EXPECT_TRUE(run(store.put("secret", to_bytes("s"))).has_value());
  EXPECT_EQ(*run(store.get("secret")), std::optional<Bytes>(to_bytes("s")));
}

// A queued message is settled once: the post's answer and a fetch that saw it come back may
// both try, and only the first writes a history row; an older profile gains the table on open.
TEST_F(StoreTest, AQueuedMessageIsKeptAcrossAReopenAndSettledOnce) {
  {
    auto store = open();
    WriteBatch batch;
    // The advanced MLS state and the messages sealed with it go in one batch. If the state were
    // lost and the message kept, the next message could be sealed with keys already used.
    batch.put_secret("mls", to_bytes("advanced"));
    batch.queue_message(QueuedRow{7, kConv, "hello", to_bytes("sealed"), "2026-01-01T00:00:00Z"});
    batch.queue_message(QueuedRow{8, kConv2, "there", to_bytes("sealed 2"), "2026-01-01T00:00:01Z"});
    ASSERT_TRUE(run(write_batch(store, std::move(batch))).has_value());
  }
  auto store = open();
  EXPECT_EQ(*run(queued_messages(store)),
            (std::vector<QueuedRow>{{7, kConv, "hello", to_bytes("sealed"), "2026-01-01T00:00:00Z"},
                                    {8, kConv2, "there", to_bytes("sealed 2"), "2026-01-01T00:00:01Z"}}));
  // The first pass finds row 7 in the queue, removes it and writes history row 41. The second
  // finds no row 7 and writes nothing, yet succeeds, so the message does not appear again as 42.
  for (std::int64_t node_id : {41, 42}) {
    WriteBatch settle;
    settle.settle_queued(7, kConv, node_id, kUser, "hello", "2026-01-01T00:00:00Z");
    ASSERT_TRUE(run(write_batch(store, std::move(settle))).has_value());
  }
  EXPECT_EQ(*run(conversation_messages(store, kConv)), (std::vector<HistoryRow>{{41, kUser, "hello"}}));
  EXPECT_TRUE(*run(has_queued_message(store, 8)));
  EXPECT_FALSE(*run(has_queued_message(store, 7)));
  // A failing settle leaves it queued and writes no row.
  store.fail_next_writes("INSERT INTO messages", 1);
  WriteBatch failing;
  failing.settle_queued(8, kConv2, 43, kUser, "there", std::nullopt);
  EXPECT_FALSE(run(write_batch(store, std::move(failing))).has_value());
  EXPECT_TRUE(*run(has_queued_message(store, 8)));
  EXPECT_TRUE(run(conversation_messages(store, kConv2))->empty());
  // The answer tells whether a row was removed, so a second drop of the same message gives false
  // and is no error.
  EXPECT_TRUE(*run(drop_queued_message(store, 8)));
  EXPECT_FALSE(*run(drop_queued_message(store, 8)));
  EXPECT_TRUE(run(queued_messages(store))->empty());
}

TEST_F(StoreTest, AFailingWriteOfABatchLeavesNoneOfItAndSaysWhichFailed) {
  auto store = open();
  ASSERT_TRUE(run(upsert_conversation(store, kConv, "alice")).has_value());
  ASSERT_TRUE(run(set_last_seen(store, kConv, 1)).has_value());
  ASSERT_TRUE(run(kv_put(store, "k", to_bytes("old"))).has_value());
  // Builds the same batch for each case, since write_batch takes it over. The writes have the
  // indexes 0 and 1 for the messages, 2 for the value and 3 for the last seen id.
  const auto make = [&] {
    WriteBatch batch;
    batch.insert_message(kConv, 10, kUser, "a", std::nullopt);
    batch.insert_message(kConv, 11, kUser, "b", std::nullopt);
    batch.kv_put("k", to_bytes("new"));
    batch.set_last_seen(kConv, 11);
    return batch;
  };
  // The injected fault hits the first write of its kind.
  struct Case {
    std::string prefix;
    std::size_t want_index;
  };
  // The index is that of the first write with the given beginning: 0 for messages, though 1 would
  // match too, then 2 and 3. For the last two, earlier writes have already run and have to be
  // undone.
  const Case cases[] = {
      {"INSERT INTO messages", 0},
      {"INSERT INTO kv", 2},
      {"UPDATE conversations", 3},
  };
  for (const Case& c : cases) {
    WriteBatch batch = make();
    store.fail_next_writes(c.prefix, 1);
    auto r = run(write_batch(store, std::move(batch)));
    ASSERT_FALSE(r.has_value()) << c.prefix;
    const FailedWrite* failed = r.error().find<FailedWrite>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->index, c.want_index) << c.prefix;
    // Together with the two checks below it compares all three tables with their state before the
    // batch, whichever write failed.
    EXPECT_TRUE(run(conversation_messages(store, kConv))->empty()) << c.prefix;
    EXPECT_EQ(*run(kv_get(store, "k")), std::optional<Bytes>(to_bytes("old"))) << c.prefix;
    EXPECT_EQ(*run(last_seen(store, kConv)), std::optional<std::int64_t>(1)) << c.prefix;
    // Asks for a fault that is no longer there. One left over would hit the next case and give it
    // the wrong index.
    EXPECT_FALSE(store.take_write_fault(c.prefix).has_value()) << "used up";
  }
  // A real SQLite failure in the middle (a trigger refusing the second row) undoes the first.
  {
    auto conn = sql::Connection::open(db_path());
    // The trigger is part of the file, so it acts on the store's connections as well. ABORT undoes
    // just the statement that raised it; message 10, written before it, goes away because the
    // store rolls back the whole transaction.
    ASSERT_TRUE((*conn)->exec("CREATE TRIGGER no_eleven BEFORE INSERT ON messages WHEN NEW.id = 11 BEGIN "
                              "SELECT RAISE(ABORT, 'eleven refused'); END")
                    .has_value());
  }
  auto r = run(write_batch(store, make()));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("eleven refused"), std::string::npos) << r.error().text();
  ASSERT_NE(r.error().find<FailedWrite>(), nullptr);
  // Message 10 at index 0 passes the trigger and message 11 at index 1 is refused.
  EXPECT_EQ(r.error().find<FailedWrite>()->index, 1u);
  EXPECT_TRUE(run(conversation_messages(store, kConv))->empty());
  // The connection is usable afterwards: no transaction was left open on it.
  WriteBatch after;
  // Id 12 is not caught by the trigger, which is still in place.
  after.insert_message(kConv, 12, kUser, "c", std::nullopt);
  ASSERT_TRUE(run(write_batch(store, std::move(after))).has_value());
  EXPECT_EQ(run(conversation_messages(store, kConv))->size(), 1u);
}

TEST_F(StoreTest, WriteBatchEraseDropsOneWrite) {
  WriteBatch batch;
  batch.insert_message(kConv, 1, kUser, "a", std::nullopt);
  batch.insert_message(kConv, 2, kUser, "b", std::nullopt);
  batch.set_last_seen(kConv, 2);
  batch.erase(0);
  batch.erase(7);  // past the end: nothing
  ASSERT_EQ(batch.size(), 2u);
  // After the first write is erased the others move up: message 2 is at 0 and the last seen id at
  // 1. Indexes taken before an erase no longer fit.
  EXPECT_EQ(std::get<WriteBatch::Message>(batch.writes()[0]).id, 2);
  EXPECT_TRUE(std::holds_alternative<WriteBatch::LastSeen>(batch.writes()[1]));
}

// delete_messages empties a conversation and keeps its row, while delete_conversation removes
// both. Two conversations with the same message ids show that neither call reaches into the other
// one.
TEST_F(StoreTest, DeletingMessagesAndConversations) {
  auto store = open();
  ASSERT_TRUE(run(upsert_conversation(store, kConv, "alice")).has_value());
  ASSERT_TRUE(run(upsert_conversation(store, kConv2, "bob")).has_value());
  for (std::int64_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(run(insert_message(store, kConv, id, kUser, "a", std::nullopt)).has_value());
    ASSERT_TRUE(run(insert_message(store, kConv2, id, kUser, "b", std::nullopt)).has_value());
  }
  ASSERT_TRUE(run(delete_messages(store, kConv)).has_value());
  EXPECT_TRUE(run(conversation_messages(store, kConv))->empty());
  EXPECT_EQ(run(conversations(store))->size(), 2u);  // the row stays

  ASSERT_TRUE(run(delete_conversation(store, kConv2)).has_value());
  EXPECT_TRUE(run(conversation_messages(store, kConv2))->empty());
  EXPECT_EQ(*run(conversations(store)), (std::vector<ConversationRow>{{kConv, "alice"}}));
  // Deleting what is not there succeeds, so a delete can be repeated.
  EXPECT_TRUE(run(delete_conversation(store, "no-such-row")).has_value());
}

TEST_F(StoreTest, DeleteConversationKeepsTheRowWhenDeletingMessagesFails) {
  auto store = open();
  ASSERT_TRUE(run(upsert_conversation(store, kConv, "alice")).has_value());
  ASSERT_TRUE(run(insert_message(store, kConv, 1, kUser, "a", std::nullopt)).has_value());
  {
    auto conn = sql::Connection::open(db_path());
    // Makes the removal of the messages fail while the conversation row could still be deleted.
    // With the row gone, the remaining messages would belong to a conversation that no list shows.
    ASSERT_TRUE((*conn)->exec("CREATE TRIGGER no_delete BEFORE DELETE ON messages BEGIN "
                              "SELECT RAISE(ABORT, 'messages are kept'); END")
                    .has_value());
  }
  auto r = run(delete_conversation(store, kConv));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("messages are kept"), std::string::npos) << r.error().text();
  EXPECT_EQ(*run(conversations(store)), (std::vector<ConversationRow>{{kConv, "alice"}}));
}

TEST_F(StoreTest, OpenFailsForAPathThatCannotBeCreated) {
  // SQLite creates a missing file but not a missing directory, and Store::open does not create it
  // either.
  auto r = run(Store::open(exec_.blocking(), dir_.path() / "missing-dir" / "store.sqlite"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<sql::SqlError>());
  // Here the name exists but is a directory, which cannot be opened as a database file.
  fs::create_directories(dir_.path() / "a-directory.sqlite");
  r = run(Store::open(exec_.blocking(), dir_.path() / "a-directory.sqlite"));
  EXPECT_FALSE(r.has_value());
}

TEST_F(StoreTest, OpenFailsOnAFileThatIsNotADatabase) {
  std::ofstream(db_path()) << "this is not an SQLite database, just some text that is long enough";
  // SQLite reads the header with the first statement that needs the file, not when the file is
  // opened. The error comes out of Store::open because it runs such statements for the schema.
  auto r = run(Store::open(exec_.blocking(), db_path()));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<sql::SqlError>()) << r.error().text();
}

// The files of the store are the owner's alone even when the process umask would let others in.
TEST_F(StoreTest, FilesAreOwnerOnly) {
  // Widens the umask for the length of the test; under a strict one the files would be private
  // whatever the store did.
  ravik::testing::OpenUmask open_umask;
  {
    auto store = open();
    ASSERT_TRUE(run(kv_put(store, "login_signing_key", Bytes(32, 1))).has_value());
    EXPECT_EQ(mode_of(db_path()), 0600u);
    // Looked at while the store is open, since SQLite removes both files when the last connection
    // closes.
    const fs::path wal = db_path().string() + "-wal", shm = db_path().string() + "-shm";
    ASSERT_TRUE(fs::exists(wal));
    EXPECT_EQ(mode_of(wal), 0600u);
    EXPECT_EQ(mode_of(shm), 0600u);
  }
  {
    // A rollback journal made by a connection of this layer gets the same mode.
    const fs::path other = dir_.path() / "journal.sqlite";
    auto conn = sql::Connection::open(other);
    ASSERT_TRUE(conn.has_value());
    // PERSIST leaves the journal file in place after a commit, where the default mode deletes it
    // before its permissions could be read.
    ASSERT_TRUE((*conn)->exec("PRAGMA journal_mode=PERSIST; CREATE TABLE t (x); INSERT INTO t VALUES (1)")
                    .has_value());
    const fs::path journal = other.string() + "-journal";
    ASSERT_TRUE(fs::exists(journal));
    EXPECT_EQ(mode_of(journal), 0600u);
  }
  // A store file left readable by others is narrowed when opened.
  const fs::path loose = dir_.path() / "loose.sqlite";
  // An empty file is a valid new database to SQLite, so the open below succeeds and the mode is
  // the one thing to correct.
  std::ofstream(loose).close();
  ::chmod(loose.c_str(), 0644);
  auto store = open_at(loose);
  EXPECT_EQ(mode_of(loose), 0600u);
}

// Ten writers and ten readers at once on a shared store: every statement gets through, however
// the file locks fall.
TEST_F(StoreTest, ConcurrentWritersAndReadersNeverSeeALockedDatabase) {
  auto store = open();
  ASSERT_TRUE(run(upsert_conversation(store, kConv, "alice")).has_value());
  // Even task numbers write and odd ones read, which makes ten of each, with 40 rounds per task.
  constexpr int kTasks = 20, kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::string> errors;
  std::mutex errors_mu;
  // Errors are collected and checked at the end: the tasks run on worker threads, and ASSERT
  // macros use a plain return, which a coroutine does not allow. The count is atomic and the list
  // has its own mutex.
  auto note = [&](const Error& e) {
    failures.fetch_add(1);
    std::lock_guard lock(errors_mu);
    errors.push_back(e.chain_text());
  };
  // The captures live in the lambda object and not in the coroutine frames, so worker and all that
  // it refers to must stay alive until the last task has ended.
  auto worker = [&](int task) -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      if (task % 2 == 0) {
        const std::string key = "k" + std::to_string(task) + "-" + std::to_string(i);
        auto put_op = kv_put(store, key, to_bytes(key));
        auto put = co_await std::move(put_op);
        if (!put) note(put.error());
        // Tasks go up to 18 and rounds up to 39, so task * 1000 + i gives each message an id of
        // its own, from 0 to 18039. A clash would be skipped silently and lower the row count
        // below.
        auto ins_op = insert_message(store, kConv, task * 1000 + i, kUser, key, std::nullopt);
        auto ins = co_await std::move(ins_op);
        if (!ins) note(ins.error());
        auto seen_op = set_last_seen(store, kConv, task * 1000 + i);
        auto seen = co_await std::move(seen_op);
        if (!seen) note(seen.error());
      } else {
        // Task 0 may not have written this key yet. That gives nullopt, which is a successful
        // read.
        auto get_op = kv_get(store, "k0-0");
        auto got = co_await std::move(get_op);
        if (!got) note(got.error());
        auto hist_op = conversation_messages(store, kConv);
        auto hist = co_await std::move(hist_op);
        if (!hist) note(hist.error());
        auto convs_op = conversations(store);
        auto convs = co_await std::move(convs_op);
        if (!convs) note(convs.error());
      }
    }
  };
  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t) {
    auto op = worker(t);
    done.push_back(asio::co_spawn(exec_.workers(), std::move(op), asio::use_future));
  }
  for (auto& f : done) {
    // The time limit turns a deadlock into a failed test. The get() after it passes on any
    // exception that a task threw.
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    f.get();
  }
  EXPECT_EQ(failures.load(), 0) << (errors.empty() ? "" : errors.front());
  // Ten writers with 40 rounds make 400 rows; fewer would mean that a write reported success
  // without storing its row.
  EXPECT_EQ(run(conversation_messages(store, kConv))->size(), std::size_t{kTasks / 2 * kRounds});
  // Twenty tasks compete, so the pool's limit of ten connections is really put to use here.
  EXPECT_LE(store.pool()->open_connections(), 10u);
}

// A value put through the KvStore face is read back with the plain kv_get, so both work on the
// same table.
TEST_F(StoreTest, StoreServesAsKvStore) {
  auto store = open();
  std::shared_ptr<crypto::KvStore> kv = std::make_shared<Store>(store);
  EXPECT_EQ(*run(kv->get("mls_signer_pubkey")), std::nullopt);
  ASSERT_TRUE(run(kv->put("mls_signer_pubkey", Bytes(32, 4))).has_value());
  EXPECT_EQ(*run(kv->get("mls_signer_pubkey")), std::optional<Bytes>(Bytes(32, 4)));
  EXPECT_EQ(*run(kv_get(store, "mls_signer_pubkey")), std::optional<Bytes>(Bytes(32, 4)));
}

// Compares bytes with chars, which works because the markers are plain ASCII.
bool holds(const Bytes& hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// A value over many pages, every page of it carrying the marker.
Bytes marked_value(std::string_view marker, std::size_t size) {
  // Whole markers are added until the size is reached, so the value can be slightly longer than
  // asked: a marker of 24 bytes and a size of 65536 give 2731 copies, 65544 bytes.
  Bytes v;
  while (v.size() < size) v.insert(v.end(), marker.begin(), marker.end());
  return v;
}

// An MLS state replaced by a smaller one through the cryptography layer's face leaves no copy of
// the old one in the database (its freed pages are zeroed) or in the WAL file (emptied).
TEST_F(StoreTest, ASecretReplacedThroughTheKvStoreLeavesNoOldCopyOnDisk) {
  const std::string_view old_marker = "old epoch secret 7f3a91 ";
  const std::string_view new_marker = "new epoch secret 22c0d4 ";
  const fs::path wal = db_path().string() + "-wal";
  {
    // The same two writes as plain rows: the old pages are still in the WAL, which is what the
    // checkpoint below is for.
    auto store = open_at(dir_.path() / "plain.sqlite");
    ASSERT_TRUE(run(kv_put(store, "mls_storage", marked_value(old_marker, 64 * 1024))).has_value());
    ASSERT_TRUE(run(kv_put(store, "mls_storage", marked_value(new_marker, 8 * 1024))).has_value());
    // Also proves the method: the marker can be found in raw file bytes, so its absence further
    // down means something.
    EXPECT_TRUE(holds(ravik::testing::read_file_bytes(dir_.path() / "plain.sqlite-wal"), old_marker));
  }
  auto store = open();
  std::shared_ptr<crypto::KvStore> kv = std::make_shared<Store>(store);
  ASSERT_TRUE(run(kv->put("mls_storage", marked_value(old_marker, 64 * 1024))).has_value());
  // The new value needs fewer pages than the old one, so several pages are freed without being
  // overwritten by new data. Those are the pages that could still hold the old secret.
  ASSERT_TRUE(run(kv->put("mls_storage", marked_value(new_marker, 8 * 1024))).has_value());
  ASSERT_TRUE(fs::exists(wal));
  // Checked with the store still open, so it is the put that emptied the file and not the closing
  // of the last connection.
  EXPECT_EQ(fs::file_size(wal), 0u);
  const Bytes db = ravik::testing::read_file_bytes(db_path());
  // Shows that the new value has been moved from the WAL into the main file; otherwise the missing
  // old marker could just mean that nothing has arrived there yet.
  EXPECT_TRUE(holds(db, new_marker));
  EXPECT_FALSE(holds(db, old_marker));
  EXPECT_EQ(*run(kv->get("mls_storage")), std::optional<Bytes>(marked_value(new_marker, 8 * 1024)));

  // Every connection of the store zeroes what it frees.
  auto secure = run(store.pool()->run([](sql::Connection& conn) -> Result<std::int64_t> {
    // secure_delete is a setting of each connection and not of the file, so the question has to go
    // to one of the pool's connections and not to one opened by the test.
    auto st = TRY(conn.prepare("PRAGMA secure_delete"));
    if (!TRY(st.step())) return fail("no row");
    return st.column_int64(0);
  }));
  ASSERT_TRUE(secure.has_value()) << secure.error().text();
  EXPECT_EQ(*secure, 1);
}


// Builds a list of changes from readable pairs. A pair without a value stands for an erased
// record, which differs from a record with an empty value.
std::shared_ptr<const crypto::RecordChanges> record_changes(
    std::initializer_list<std::pair<std::string, std::optional<std::string>>> changes) {
  auto out = std::make_shared<crypto::RecordChanges>();
  for (const auto& [key, value] : changes) {
    crypto::RecordChange change{to_bytes(key), std::nullopt};
    if (value) change.value = crypto::SecretBytes(to_bytes(*value));
    out->push_back(std::move(change));
  }
  return out;
}

// Puts the rows in a map, so the comparisons do not depend on the order in which the store returns
// them.
std::map<std::string, std::string> records_of(const std::vector<std::pair<Bytes, Bytes>>& rows) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : rows) out[std::string(key.begin(), key.end())] = std::string(value.begin(), value.end());
  return out;
}

// The MLS records take what changed: new and replaced values and erased records; a replacing
// write drops every record it does not name. Key-value rows beside them go in the same
// transaction, so a failure anywhere keeps none of it.
TEST_F(StoreTest, RecordWritesTakeTheChangesAndTheirRowsInOneTransaction) {
  auto store = open();
  std::shared_ptr<crypto::KvStore> kv = std::make_shared<Store>(store);
  crypto::RecordWrite first;
  first.records = record_changes({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  first.rows.emplace_back("mls_signer_pubkey", to_bytes("key"));
  ASSERT_TRUE(run(kv->write_records(std::move(first))).has_value());
  EXPECT_EQ(records_of(*run(kv->records())), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));

  crypto::RecordWrite changed;
  // Names b with a new value and c without one. The record a is not named and has to stay, as
  // replace_all is not set.
  changed.records = record_changes({{"b", "two"}, {"c", std::nullopt}});
  ASSERT_TRUE(run(kv->write_records(std::move(changed))).has_value());
  EXPECT_EQ(records_of(*run(kv->records())), (std::map<std::string, std::string>{{"a", "1"}, {"b", "two"}}));

  // The record write fails after its row: neither stays.
  store.fail_next_writes("INSERT INTO kv", 1, 1);
  crypto::RecordWrite failing;
  // The record already has a value and the row beside it is new, so an undone write shows in two
  // ways: a is still 1, and the row is absent.
  failing.records = record_changes({{"a", "lost"}});
  failing.rows.emplace_back("beside", to_bytes("lost"));
  ASSERT_FALSE(run(kv->write_records(std::move(failing))).has_value());
  EXPECT_EQ(*run(kv->get("beside")), std::nullopt);
  EXPECT_EQ(records_of(*run(kv->records())), (std::map<std::string, std::string>{{"a", "1"}, {"b", "two"}}));

  ASSERT_TRUE(run(kv->put("mls_storage", to_bytes("snapshot"))).has_value());
  crypto::RecordWrite replacing;
  replacing.records = record_changes({{"z", "26"}});
  // Turns the list from changes into the full contents: a and b are not named, so they go and z
  // alone remains.
  replacing.replace_all = true;
  // Removes the old snapshot row in the same transaction that stores the records, so no stop in
  // between can leave both or neither.
  replacing.erased_rows.emplace_back("mls_storage");
  ASSERT_TRUE(run(kv->write_records(std::move(replacing))).has_value());
  EXPECT_EQ(records_of(*run(kv->records())), (std::map<std::string, std::string>{{"z", "26"}}));
  EXPECT_EQ(*run(kv->get("mls_storage")), std::nullopt);
  // replace_all concerns the records. A key-value row that is not named in erased_rows stays.
  EXPECT_EQ(*run(kv->get("mls_signer_pubkey")), std::optional<Bytes>(to_bytes("key")));
}

// A write of records does not wait for the WAL file to be emptied: that comes once the store has
// seen no such write for its idle time, and then no older copy of a replaced record is left in
// the WAL or the database.
TEST_F(StoreTest, TheWalIsEmptiedOnceRecordWritesPauseNotOnEachWrite) {
  const std::string_view old_marker = "old ratchet 5d1e0a ";
  const std::string_view new_marker = "new ratchet 93b7c2 ";
  PoolLimits limits;
  // Long enough for the WAL to be read before the store counts as idle, and short enough for the
  // 10 second wait below.
  limits.checkpoint_idle = 1000ms;
  auto store = open(limits);
  std::shared_ptr<crypto::KvStore> kv = std::make_shared<Store>(store);
  const fs::path wal = db_path().string() + "-wal";
  // Both calls write the same record key, so the second replaces the first and the old marker
  // becomes the copy that has to disappear.
  auto write = [&](std::string_view marker) {
    auto changes = std::make_shared<crypto::RecordChanges>();
    changes->push_back({to_bytes("mls/group/00/epoch"), crypto::SecretBytes(marked_value(marker, 64 * 1024))});
    crypto::RecordWrite w;
    w.records = std::move(changes);
    return run(kv->write_records(std::move(w))).has_value();
  };
  ASSERT_TRUE(write(old_marker));
  ASSERT_TRUE(write(new_marker));
  // Both versions are in the WAL until the store is idle.
  EXPECT_TRUE(holds(ravik::testing::read_file_bytes(wal), old_marker));
  // Polls the file size and makes no call on the store, so the emptying has to come from the
  // store's own timer.
  ASSERT_TRUE(testing::wait_until([&] { return fs::file_size(wal) == 0; }, 10s));
  const Bytes db = ravik::testing::read_file_bytes(db_path());
  EXPECT_TRUE(holds(db, new_marker));
  // Moving the WAL into the database must not carry the replaced value along, neither in live
  // pages nor in freed ones.
  EXPECT_FALSE(holds(db, old_marker));
}

}  // namespace store_test
}  // namespace ravik::store
