// The history of one device of an account moved to another through the node: the request and
// its code, the sealed document with its file copies, the import, and the documents on their own.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "core/session/file_transfer.h"
#include "core/session/groups.h"
#include "core/store/sqlite.h"
#include "core/store/store.h"
#include "core/wire/forward.h"
#include "core/wire/local_copy.h"
#include "gui/backend/history_transfer.h"
#include "message_support.h"

namespace ravik::backend::testing {
namespace history_transfer_test {

// Reads the profile's store through a handle of its own while the profile's owner runs.
template <class T>
T read_profile_store(Executor& exec, const fs::path& profile, std::function<AsyncResult<T>(store::Store)> read) {
  // The lambda captures exec, profile and read by reference and is itself a named local, so all of
  // them outlive the coroutine: must() runs it to its result before this function returns.
  // Returning the pending coroutine instead would leave it with dangling references.
  auto reading = [&]() -> AsyncResult<T> {
    auto opening = store::Store::open(exec.blocking(), profile / store::kStoreFileName);
    CO_TRY(store::Store opened, co_await std::move(opening));
    co_return co_await read(std::move(opened));
  };
  return must(reading());
}

// Rows come back in ascending message id, which the tests rely on when they compare by index or
// take back() as the newest row. The id is turned into its text form because that is what the
// store is asked with.
std::vector<store::HistoryRow> stored_rows(Executor& exec, const fs::path& profile, const Uuid& conversation) {
  return read_profile_store<std::vector<store::HistoryRow>>(
      exec, profile, [id = conversation.to_string()](store::Store s) { return store::conversation_messages(s, id); });
}

// Times are read apart from the rows because a message may have a row and no time. Comparing
// stored_rows alone would not notice a lost timestamp.
std::vector<store::TimeRow> stored_times(Executor& exec, const fs::path& profile, const Uuid& conversation) {
  return read_profile_store<std::vector<store::TimeRow>>(
      exec, profile, [id = conversation.to_string()](store::Store s) { return store::message_times(s, id); });
}

// Binary mode keeps the bytes as they lie on disk, so the comparison with the sent text is exact
// on every platform. A file that cannot be opened reads as an empty string and then fails the
// comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A statement run on the profile's store through a connection of its own (a trigger that refuses
// a row stands in for a store that fails at that row).
void run_sql(const fs::path& profile, const std::string& statement) {
  // A trigger made here becomes part of the database file, so it also acts on inserts made through
  // the connection of a running session or backend until it is dropped. The ASSERTs leave only
  // this helper: the calling test is marked failed but goes on.
  auto conn = store::sql::Connection::open(profile / store::kStoreFileName);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE((*conn)->exec(statement).has_value()) << statement;
}

// The phrase is derived from the keys the sessions were made with, so a backend signing in with it
// becomes the same user as those sessions and not a new account.
LoginSecret recovery_phrase_of(const crypto::IdentityKeys& keys) {
  return LoginSecret{LoginSecret::Kind::kRecoveryPhrase, *crypto::to_mnemonic(keys)};
}

// Alice's first device and Bob in one conversation with two texts and a file, all made through
// sessions of their own; Alice's profile is then free for a backend to sign in from.
class HistoryTransferTest : public ::testing::Test {
 protected:
  // The order matters: Bob's key packages must be at the node before Alice can add him, and he
  // must accept the welcome before he can send. At the end the conversation holds three messages,
  // which is where the 3 in the transfer tests comes from: Alice's text, Bob's answer and the
  // file.
  void SetUp() override {
    bob_ = plain_session(exec_, node_.address(), "bob", dir_.path() / "bob");
    auto alice = plain_session(exec_, node_.address(), "alice", first_profile(), alice_keys_);
    must(session::upload_key_packages(bob_));
    conversation_ = must(session::start_direct_conversation(alice, "bob", true));
    must(session::accept_pending_welcomes(bob_));
    must(session::send_message(alice, conversation_, "hello from the first device"));
    must(session::send_message(bob_, conversation_, "an answer from bob"));
    const fs::path source = dir_.path() / "notes.txt";
    // The stream is a temporary, so it is flushed and closed at the end of this statement and
    // send_file below reads the whole text.
    std::ofstream(source, std::ios::binary) << file_text_;
    sent_file_ = must(session::send_file(alice, source, "notes.txt", "text/plain", std::nullopt, conversation_,
                                         crypto::random_uuid_v4()))
                     .file;
    // Bob's answer is in the first device's store too.
    auto fetching = [](session::SessionPtr s, Uuid conversation) -> AsyncResult<std::vector<session::FetchedMessage>> {
      // The guard lives in the coroutine frame and is held until the fetch has completed. The
      // lambda captures nothing and takes the session and the id by value, so the frame owns what
      // it uses across suspensions.
      auto guard = co_await s->mls_lock.lock();
      co_return co_await session::fetch_new_messages(s, conversation);
    };
    must(fetching(alice, conversation_));
    // Tests that call the session functions directly use this session. Tests that start a Backend
    // on the first profile reset it first, so that the profile has one owner at a time.
    alice_ = alice;
  }

  fs::path first_profile() const { return dir_.path() / "alice1"; }
  fs::path second_profile() const { return dir_.path() / "alice2"; }

  // A second device of Alice, with a session of its own.
  session::SessionPtr second_session() {
    // The same keys with another profile directory make this a further device of the same user,
    // not a second user.
    return plain_session(exec_, node_.address(), "alice", second_profile(), alice_keys_);
  }

  // Members are destroyed in reverse order of declaration: the session pointers go first, then the
  // executor, the directory and the node they work with. Keep the sessions below those when adding
  // members.
  EnglishTexts english_;
  testnode::TestNode node_;
  ravik::testing::TempDir dir_;
  Executor exec_{1, 2};
  crypto::IdentityKeys alice_keys_ = *crypto::IdentityKeys::from_seed(crypto::random_bytes(32));
  session::SessionPtr alice_;
  session::SessionPtr bob_;
  Uuid conversation_;
  wire::FileRef sent_file_;
  const std::string file_text_ = "a file that travels with the history";
};

// Follows one transfer from end to end with two backends: the second device asks, the first lists
// the request and sends, and the second picks the history up on a refresh. The rows, times and
// file copy are then compared directly in the two profiles.
TEST_F(HistoryTransferTest, TheSecondDeviceGetsTheSameRowsAndAReadableFileAfterBothShowOneCode) {
  alice_.reset();  // the first device's backend takes the profile over
  Backend first;
  first.send(command::SignInWithSecret{recovery_phrase_of(alice_keys_), node_.address(), first_profile().string(),
                                       "alice", std::nullopt});
  first.next_of<event::SignedIn>();
  Backend second;
  second.send(command::SignInWithSecret{recovery_phrase_of(alice_keys_), node_.address(), second_profile().string(),
                                        "alice", std::nullopt});
  second.next_of<event::SignedIn>();

  second.send(command::RequestHistoryTransfer{});
  auto waiting = second.next_of<event::HistoryTransferStatus>();
  ASSERT_TRUE(waiting.text.has_value());
  EXPECT_FALSE(waiting.finished);

  first.send(command::FetchDevices{});
  auto devices = first.next_of<event::Devices>();
  EXPECT_EQ(devices.devices.size(), 2u);
  auto requests = first.next_of<event::HistoryRequests>();
  ASSERT_EQ(requests.requests.size(), 1u);
  const HistoryRequestEntry request = requests.requests[0];
  ASSERT_EQ(request.code.size(), 6u);
  // The code reaches the two devices by different ways, in the listed request on the first and in
  // the status text on the second. Their equality is what lets a user match the request to the
  // device in hand.
  EXPECT_NE(waiting.text->find("Code: " + request.code + "."), std::string::npos) << *waiting.text;

  // The new device shows its code again in the devices section.
  second.send(command::FetchDevices{});
  auto again = second.next_of<event::HistoryTransferStatus>();
  // The full text is compared, so a repeated FetchDevices must show the code of the pending
  // request and not open a new request with another code.
  EXPECT_EQ(again.text, "Code: " + request.code + ". Waiting for the old device…");

  first.send(command::SendHistory{request.request_id});
  auto sent = first.next_of<event::HistoryTransferStatus>();
  // The sender's status stays unfinished although its part is done and the request leaves its list
  // right after. Code that waits for finished on the sending side would wait in vain here.
  EXPECT_EQ(sent.text, "Sent: 3 msgs");
  EXPECT_FALSE(sent.finished);
  EXPECT_TRUE(first.next_of<event::HistoryRequests>().requests.empty());

  second.send(command::Refresh{});
  std::optional<event::HistoryTransferStatus> done;
  // Other statuses may come before the final one, so the loop passes over them by their text. The
  // 60 seconds apply to each wait, not to the whole loop.
  while (!done) {
    auto status = second.next_of<event::HistoryTransferStatus>(60s);
    if (status.text && status.text->starts_with("History transferred")) done = status;
  }
  EXPECT_EQ(done->text, "History transferred: 3 msgs");
  EXPECT_TRUE(done->finished);
  EXPECT_EQ(second.next_of<event::InfoText>().text, "history transferred from the old device: 3 msgs");

  const auto rows = stored_rows(exec_, first_profile(), conversation_);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(stored_rows(exec_, second_profile(), conversation_), rows);
  EXPECT_EQ(stored_times(exec_, second_profile(), conversation_), stored_times(exec_, first_profile(), conversation_));
  // The file is looked up with the reference from the original send, in the second profile's own
  // files directory. This proves that the copy came with the history and can be found from the
  // message that names it.
  const auto copy = wire::local_file_path(second_profile() / "files", sent_file_);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(read_file(*copy), file_text_);

  // The request is used up: the next refresh polls nothing.
  const std::size_t polls = requests_to(node_, "GET", "/v1/history_transfers/" + request.request_id.to_string() + "/blob");
  second.send(command::Refresh{});
  second.send(command::FetchDevices{});
  second.next_of<event::Devices>();
  // The count was taken before the refresh, so an equal count means that no further request for
  // this blob reached the node.
  EXPECT_EQ(requests_to(node_, "GET", "/v1/history_transfers/" + request.request_id.to_string() + "/blob"), polls);
}

TEST_F(HistoryTransferTest, ASecondImportOfTheSameDocumentStoresNothing) {
  auto second = second_session();
  // The second device must have joined the conversation before the import, because entries of a
  // conversation it does not hold are skipped.
  must(session::accept_pending_welcomes(second));
  auto doc = must(build_history_document(alice_, second->device_id));
  EXPECT_EQ(doc.messages, 3u);
  // The result counts rows newly stored, not entries read: the same document gives 3 on the first
  // run and 0 on the second.
  EXPECT_EQ(must(import_history(second, doc.document)), 3u);
  const auto rows = stored_rows(exec_, second_profile(), conversation_);
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(must(import_history(second, doc.document)), 0u);
  EXPECT_EQ(stored_rows(exec_, second_profile(), conversation_), rows);
  ASSERT_TRUE(wire::local_file_path(second->files_dir, sent_file_).has_value());
}

TEST_F(HistoryTransferTest, AConversationTheReceiverDoesNotHoldIsSkipped) {
  // The second device has not joined the conversation yet.
  auto second = plain_session(exec_, node_.address(), "alice", second_profile(), alice_keys_);
  auto doc = must(build_history_document(alice_, second->device_id));
  // Skipping is not an error: the import succeeds with a count of 0 and writes no rows.
  EXPECT_EQ(must(import_history(second, doc.document)), 0u);
  EXPECT_TRUE(stored_rows(exec_, second_profile(), conversation_).empty());
}

TEST_F(HistoryTransferTest, AWebExportImportsItsKeptEntriesTheSameWay) {
  auto second = second_session();
  must(session::accept_pending_welcomes(second));
  const std::string conv = conversation_.to_string();
  const std::string bob = bob_->user_id.to_string();
  // Four entries, of which two are kept: 103 is marked deleted and the last has no id to be stored
  // under. Entry 102 carries a reply but no createdAt, so one document covers both the kept and
  // the missing time.
  const std::string document = R"({"kind":"ravik.history.v1","conversations":[{"id":")" + conv + R"(","messages":[)"
                               R"({"id":101,"mine":true,"text":"mine on the web","createdAt":"2026-01-02T03:04:05Z"},)"
                               R"({"id":102,"mine":false,"senderUserId":")" + bob + R"(","text":"bob on the web","replyTo":101},)"
                               R"({"id":103,"mine":true,"text":"deleted","deleted":true},)"
                               R"({"mine":true,"text":"without an id"}]}]})";
  EXPECT_EQ(must(import_history(second, document)), 2u);
  const auto rows = stored_rows(exec_, second_profile(), conversation_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, 101);
  // An entry marked mine has no sender in the document; the importing session's own user id is
  // filled in, which is the same on each device of the account.
  EXPECT_EQ(rows[0].sender_user_id, second->user_id.to_string());
  EXPECT_EQ(rows[0].text, "mine on the web");
  EXPECT_EQ(rows[1].id, 102);
  EXPECT_EQ(rows[1].sender_user_id, bob);
  // The reply is folded into the stored text as a ravik.reply.v1 envelope, so the text is searched
  // here and not compared with the plain words.
  EXPECT_NE(rows[1].text.find("ravik.reply.v1"), std::string::npos);
  const auto times = stored_times(exec_, second_profile(), conversation_);
  // Only 101 had a createdAt. For 102 no time is made up: the row exists without one.
  ASSERT_EQ(times.size(), 1u);
  EXPECT_EQ(times[0].created_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(must(import_history(second, document)), 0u);
}

// More rows than two of the import's transactions take, one of them listed twice across a
// transaction's end: every row is stored once, the last partial batch too.
TEST_F(HistoryTransferTest, ALongHistoryIsStoredWholeAcrossItsTransactions) {
  auto second = second_session();
  must(session::accept_pending_welcomes(second));
  constexpr int kRows = 12'001;
  std::string document = R"({"kind":"ravik.history.v1","conversations":[{"id":")" + conversation_.to_string() +
                         R"(","messages":[)";
  for (int id = 1; id <= kRows; ++id) {
    document += R"({"id":)" + std::to_string(id) + R"(,"mine":true,"text":"row )" + std::to_string(id) + R"("},)";
    // The repeat of 4999 follows 5000 and so is entry 5,001. The document has 12,002 entries for
    // 12,001 distinct ids.
    if (id == 5'000) document += R"({"id":4999,"mine":true,"text":"row 4999"},)";
  }
  // Each entry ends with a comma, so the last comma is overwritten with the bracket that closes
  // the messages array. The next line closes the conversation, the list of conversations and the
  // document.
  document.back() = ']';
  document += "}]}";
  // The repeated entry must not be counted either, otherwise this would be 12,002.
  EXPECT_EQ(must(import_history(second, document)), static_cast<std::size_t>(kRows));
  const auto rows = stored_rows(exec_, second_profile(), conversation_);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows));
  // Index i must hold id i + 1, which rules out gaps, repeats and wrong order at once. ASSERT
  // stops at the first mismatch instead of reporting thousands.
  for (int i = 0; i < kRows; ++i) ASSERT_EQ(rows[static_cast<std::size_t>(i)].id, i + 1);
  EXPECT_EQ(rows.back().text, "row 12001");
}

// A message the device showed but could not store is no row: the import stores it, and the
// message is no longer held beside the rows.
TEST_F(HistoryTransferTest, AMessageShownButNeverStoredIsStoredByTheImport) {
  auto second = second_session();
  must(session::accept_pending_welcomes(second));
  auto doc = must(build_history_document(alice_, second->device_id));
  // The answer is taken from the first device's store to get its real message id. The held message
  // must carry the same id as the document's entry for the two to be recognised as one message.
  std::optional<store::HistoryRow> answer;
  for (const auto& row : stored_rows(exec_, first_profile(), conversation_)) {
    if (row.text == "an answer from bob") answer = row;
  }
  ASSERT_TRUE(answer.has_value());
  {
    // The mutex guards unstored_messages. The block ends before the import starts, because must()
    // keeps this thread waiting and a lock held here could stall the session's own use of the
    // mutex.
    std::lock_guard lock(second->fetch_retries_mutex);
    second->unstored_messages[conversation_].push_back(
        session::FetchedMessage{bob_->user_id, answer->id, answer->text, false});
  }
  // All three count as stored: a message that is only held in memory does not pass for a row that
  // already exists.
  EXPECT_EQ(must(import_history(second, doc.document)), 3u);
  const auto rows = stored_rows(exec_, second_profile(), conversation_);
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const store::HistoryRow& r) { return r.id == answer->id; }));
  {
    std::lock_guard lock(second->fetch_retries_mutex);
    // The conversation's whole entry must be gone from the map, not merely left with an empty
    // list.
    EXPECT_FALSE(second->unstored_messages.contains(conversation_));
  }
  // Shown once: the stored row alone.
  EXPECT_EQ(must(session::load_history(second, conversation_)).size(), 3u);
}

// A row the store refuses inside a batch: the rows before it in that batch stay stored, the import
// fails, and the import run again stores the rest.
TEST_F(HistoryTransferTest, AStoreErrorInsideABatchKeepsTheRowsBeforeIt) {
  auto second = second_session();
  must(session::accept_pending_welcomes(second));
  constexpr int kRows = 4'000;
  std::string document = R"({"kind":"ravik.history.v1","conversations":[{"id":")" + conversation_.to_string() +
                         R"(","messages":[)";
  for (int id = 1; id <= kRows; ++id) {
    document += R"({"id":)" + std::to_string(id) + R"(,"mine":true,"text":"row )" + std::to_string(id) + R"("},)";
  }
  document.back() = ']';
  document += "}]}";
  // In SQLite, RAISE(ABORT) undoes only the refused insert and leaves the surrounding transaction
  // open with its earlier changes. The import can therefore still commit rows 1 to 2999 of the
  // batch after row 3000 fails.
  run_sql(second_profile(),
          "CREATE TRIGGER refuse_row BEFORE INSERT ON messages WHEN NEW.id = 3000 "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The import is run on the loop directly because its failure is the expected outcome and the
  // result itself has to be examined.
  auto failed = ravik::testing::TestLoop::shared().run(import_history(second, document), 60s);
  EXPECT_FALSE(failed.has_value());
  auto rows = stored_rows(exec_, second_profile(), conversation_);
  // Rows 1 to 2999 are there and nothing after the refused one: the import stops at the first
  // error and does not step over it.
  ASSERT_EQ(rows.size(), 2'999u);
  EXPECT_EQ(rows.back().id, 2'999);
  run_sql(second_profile(), "DROP TRIGGER refuse_row");
  // The second run reads the document from its start, but rows already present do not count: 4,000
  // less 2,999 gives 1,001.
  EXPECT_EQ(must(import_history(second, document)), 1'001u);
  rows = stored_rows(exec_, second_profile(), conversation_);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows));
  for (int i = 0; i < kRows; ++i) ASSERT_EQ(rows[static_cast<std::size_t>(i)].id, i + 1);
}

// The node hands the history over once. An import that fails keeps what it received and the
// request: the next refresh imports it without the node, and only then is the transfer done.
TEST_F(HistoryTransferTest, AnImportThatFailsIsTakenUpAgainAtTheNextRefresh) {
  alice_.reset();
  Backend first;
  first.send(command::SignInWithSecret{recovery_phrase_of(alice_keys_), node_.address(), first_profile().string(),
                                       "alice", std::nullopt});
  first.next_of<event::SignedIn>();
  Backend second;
  second.send(command::SignInWithSecret{recovery_phrase_of(alice_keys_), node_.address(), second_profile().string(),
                                        "alice", std::nullopt});
  second.next_of<event::SignedIn>();
  second.send(command::RequestHistoryTransfer{});
  second.next_of<event::HistoryTransferStatus>();
  first.send(command::FetchDevices{});
  first.next_of<event::Devices>();
  auto requests = first.next_of<event::HistoryRequests>();
  ASSERT_EQ(requests.requests.size(), 1u);
  first.send(command::SendHistory{requests.requests[0].request_id});
  EXPECT_EQ(first.next_of<event::HistoryTransferStatus>().text, "Sent: 3 msgs");

  // The trigger matches on the text because the message id is not at hand in this test. It is set
  // before the refresh that brings the history, so the import meets it at Bob's answer, the middle
  // one of the three messages.
  run_sql(second_profile(),
          "CREATE TRIGGER refuse_row BEFORE INSERT ON messages WHEN NEW.text = 'an answer from bob' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  second.send(command::Refresh{});
  std::optional<event::HistoryTransferStatus> failed;
  while (!failed) {
    auto status = second.next_of<event::HistoryTransferStatus>(60s);
    if (status.text && status.text->starts_with("Failed")) failed = status;
  }
  // The trigger lives in the database file and would refuse the row again on the next import, so
  // it is dropped before the second refresh.
  run_sql(second_profile(), "DROP TRIGGER refuse_row");
  // Taken after the failure, so the poll that fetched the history is already counted. The retry
  // must leave this number unchanged, which shows that it worked from what the device had kept.
  const std::size_t polls = requests_to(node_, "GET", "/v1/history_transfers/" +
                                                          requests.requests[0].request_id.to_string() + "/blob");
  second.send(command::Refresh{});
  std::optional<event::HistoryTransferStatus> done;
  while (!done) {
    auto status = second.next_of<event::HistoryTransferStatus>(60s);
    if (status.text && status.text->starts_with("History transferred")) done = status;
  }
  EXPECT_EQ(requests_to(node_, "GET", "/v1/history_transfers/" + requests.requests[0].request_id.to_string() + "/blob"),
            polls);
  // Equal row lists show that the retry filled in the refused message and left no row doubled from
  // the failed attempt.
  EXPECT_EQ(stored_rows(exec_, second_profile(), conversation_), stored_rows(exec_, first_profile(), conversation_));
  ASSERT_TRUE(wire::local_file_path(second_profile() / "files", sent_file_).has_value());
}

TEST_F(HistoryTransferTest, AnUnknownKindFailsWithItsName) {
  auto second = second_session();
  // The document has nothing but its kind, so the error must come from that check. The name is
  // repeated in the error text to tell the user which format was met.
  auto r = ravik::testing::TestLoop::shared().run(import_history(second, R"({"kind":"ravik.history.v9"})"), 30s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "unknown history export format: ravik.history.v9");
}

TEST_F(HistoryTransferTest, SendingForARequestThatIsNotListedFailsAndListsTheRequestsAgain) {
  alice_.reset();
  Backend first;
  first.send(command::SignInWithSecret{recovery_phrase_of(alice_keys_), node_.address(), first_profile().string(),
                                       "alice", std::nullopt});
  first.next_of<event::SignedIn>();
  // A fresh random id matches no request at the node, as when the list on screen has gone stale.
  // The list sent after the failure lets the device drop such an entry.
  first.send(command::SendHistory{crypto::random_uuid_v4()});
  auto failed = first.next_of<event::HistoryTransferStatus>();
  EXPECT_EQ(failed.text, "Failed: history transfer request not found (expired or already done)");
  EXPECT_TRUE(failed.finished);
  EXPECT_TRUE(first.next_of<event::HistoryRequests>().requests.empty());
}

TEST_F(HistoryTransferTest, ARequestTheNodeForgotFailsOnceAndIsCleared) {
  alice_.reset();
  Backend second;
  second.send(command::SignInWithSecret{recovery_phrase_of(alice_keys_), node_.address(), second_profile().string(),
                                        "alice", std::nullopt});
  second.next_of<event::SignedIn>();
  second.send(command::RequestHistoryTransfer{});
  // Takes the status with the code out of the way, so that the next status read below is the one
  // the refresh causes.
  second.next_of<event::HistoryTransferStatus>();
  // Every blob poll of this request is answered as by a node that no longer knows it.
  node_.fail_path("/v1/history_transfers/", 1, 404);
  second.send(command::Refresh{});
  auto failed = second.next_of<event::HistoryTransferStatus>(60s);
  EXPECT_EQ(failed.text, "Failed: the history transfer request has expired — request it again");
  EXPECT_TRUE(failed.finished);
  // Cleared: the devices section shows no code any more, and no refresh polls again.
  const std::size_t before = node_.requests().size();
  second.send(command::Refresh{});
  second.send(command::FetchDevices{});
  // With a request still pending, FetchDevices would bring a status with the code, so the absence
  // of such an event shows that the request was cleared on the device.
  for (const auto& e : events_until_settled(second)) {
    EXPECT_FALSE(std::holds_alternative<event::HistoryTransferStatus>(e));
  }
  std::size_t polls = 0;
  const auto all = node_.requests();
  for (std::size_t i = before; i < all.size(); ++i) {
    // The prefix takes in every path under history_transfers, so a request for anything there
    // would be counted, not only one for the blob.
    polls += all[i].path.starts_with("/v1/history_transfers/") ? 1 : 0;
  }
  EXPECT_EQ(polls, 0u);
}

}  // namespace history_transfer_test
}  // namespace ravik::backend::testing
