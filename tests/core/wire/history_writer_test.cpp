/*
 * Checks how stored conversations are turned into a raw history document with fresh copies of
 * their attachments. A store in memory supplies rows and times, local copies lie in a temporary
 * directory, and an uploader that records its calls returns a new file reference or a refusal.
 * write_raw_history() connects the three, and the tests inspect both the recorded uploads and the
 * document, read back with read_history_document(). Fixture prepares one rich data set, which a
 * test may change through the shared pointers before it starts the writer.
 */
#include "core/wire/history_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/wire/forward.h"
#include "core/wire/history_document.h"
#include "core/wire/local_copy.h"
#include "core/wire/markers.h"
#include "support/run_async.h"
#include "support/temp_dir.h"

namespace ravik::wire {
namespace history_writer_test {

using common::parse_uuid;

const Uuid kMe = *parse_uuid("11111111-0000-4000-8000-00000000000a");
const Uuid kPeer = *parse_uuid("22222222-0000-4000-8000-00000000000b");
const Uuid kBlocked = *parse_uuid("33333333-0000-4000-8000-00000000000c");
// Conversation ids are text here because the store hands them out as text, which also lets a test
// use one that is no UUID.
const std::string kConvA = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kConvB = "bbbbbbbb-0000-4000-8000-000000000002";
const std::string kConvBlockedOnly = "dddddddd-0000-4000-8000-000000000004";
const Uuid kPhoto = *parse_uuid("f0000000-0000-4000-8000-000000000001");
const Uuid kDoc = *parse_uuid("f0000000-0000-4000-8000-000000000002");
const Uuid kMissing = *parse_uuid("f0000000-0000-4000-8000-000000000003");
const Uuid kBroken = *parse_uuid("f0000000-0000-4000-8000-000000000004");

// The key of 32 sevens must match the one put_file() installs with, or the writer will not upload
// the local copy for this reference.
FileRef attachment(const Uuid& blob, std::string name, std::string mime) {
  return new_file_ref(blob, Bytes(32, 7), std::move(name), std::move(mime), 3);
}

// The store as a table in memory, with one way to make a query fail.
class MemoryStore final : public HistoryStore {
 public:
  std::vector<std::pair<std::string, std::string>> convs;
  std::map<std::string, std::vector<StoredHistoryRow>> rows;
  std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> times;
  std::string failing_conversation;

  AsyncResult<std::vector<std::pair<std::string, std::string>>> conversations() override { co_return convs; }
  AsyncResult<std::vector<StoredHistoryRow>> messages(std::string id) override {
    if (id == failing_conversation) co_return fail("database is locked");
    // operator[] gives an empty list for a conversation that has no entry, so a test fills in only
    // the tables it cares about.
    co_return rows[id];
  }
  AsyncResult<std::vector<std::pair<std::int64_t, std::string>>> message_times(std::string id) override {
    co_return times[id];
  }
};

// Uploads by reading the file back, so the test sees that the local copy was used.
class RecordingUploader final : public HistoryUploader {
 public:
  struct Upload {
    std::filesystem::path path;
    std::string name;
    std::string mime;
    std::string content;
  };
  std::vector<Upload> uploads;
  std::string refuse_name;
  std::string refusal = "upload refused";
  int next = 0;

  AsyncResult<FileRef> upload_copy(std::filesystem::path path, std::string name, std::string mime) override {
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Recorded before the refusal is decided, so a refused attempt counts among the uploads. The
    // strings are copied here because the last line moves from them.
    uploads.push_back({path, name, mime, content});
    if (name == refuse_name) co_return fail(refusal);
    Uuid id;
    // The first byte 0xc0 sets a copy apart from the source blobs, whose ids start with f0. The
    // counter goes up only for accepted uploads, so each copy gets a different last byte.
    id.bytes[0] = 0xc0;
    id.bytes[15] = static_cast<std::uint8_t>(++next);
    co_return new_file_ref(id, Bytes(32, 9), std::move(name), std::move(mime), content.size());
  }
};

// A local copy of the attachment's file, recorded under the key attachment() gives it.
void put_file(const std::filesystem::path& dir, const Uuid& blob, const std::string& content) {
  const auto incoming = dir / "incoming";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is installed.
  std::ofstream(incoming, std::ios::binary) << content;
  auto installed = install_local_copy(dir, incoming, blob, Bytes(32, 7));
  // Both parts are needed: the call must have succeeded, and the value it returned must be true.
  // ASSERT_TRUE returns from the function, so it belongs in a void helper like this and would not
  // compile in the constructor of Fixture.
  ASSERT_TRUE(installed.has_value() && *installed);
}

struct Fixture {
  ravik::testing::TempDir dir;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<RecordingUploader> uploader = std::make_shared<RecordingUploader>();

  Fixture() {
    put_file(dir.path(), kPhoto, "photo bytes");
    put_file(dir.path(), kDoc, "doc bytes");
    put_file(dir.path(), kBroken, "broken bytes");
    std::filesystem::create_directory(dir.path() / kMissing.to_string());  // not a regular file

    const std::string photo = file_ref_json(attachment(kPhoto, "photo.jpg", "image/jpeg"));
    const std::string doc = file_ref_json(attachment(kDoc, "doc.pdf", "application/pdf"));
    // Four conversations, of which two reach the document: one id is not a UUID, and one
    // conversation holds nothing but a blocked sender's message.
    store->convs = {{kConvA, "peer"}, {"not-a-uuid", "x"}, {kConvBlockedOnly, "blocked"}, {kConvB, "peer"}};
    store->rows["not-a-uuid"] = {{1, kPeer.to_string(), "lost"}};
    store->rows[kConvBlockedOnly] = {{1, kBlocked.to_string(), "spam"}};
    // Of these nine rows seven are sent. Row 3 is from the blocked user and row 9 has a sender
    // that is not a UUID.
    store->rows[kConvA] = {
        {1, kMe.to_string(), "hello"},
        {2, kPeer.to_string(), photo},
        {3, kBlocked.to_string(), "blocked words"},
        {4, kMe.to_string(), photo},  // the same attachment again: one upload
        {5, kPeer.to_string(), forwarded_json(forwarded("Anna", doc))},
        {6, kPeer.to_string(), file_ref_json(attachment(kMissing, "gone.txt", "text/plain"))},
        {7, kPeer.to_string(), file_ref_json(attachment(kBroken, "broken.bin", ""))},
        {8, kPeer.to_string(), reply_marker_json({.reply_to = 1, .text = "hi"})},
        {9, "nobody", "sender is not a UUID"},
    };
    // Id 3 belongs to a blocked message and id 10 to no row at all, so the test can see that times
    // are passed on without being matched against the messages sent.
    store->times[kConvA] = {{1, "2026-01-01T00:00:01Z"}, {3, "2026-01-01T00:00:03Z"}, {10, "2026-01-01T00:00:10Z"}};
    // The photo appears again in a second conversation, where it is uploaded anew.
    store->rows[kConvB] = {{20, kPeer.to_string(), photo}};
    uploader->refuse_name = "broken.bin";
  }

  HistoryWriterInput input() const { return {kMe, UuidSet{kBlocked}, dir.path()}; }
};

TEST(HistoryWriter, WritesConversationsFilesAndTimes) {
  Fixture f;
  auto written = testing::run_async(write_raw_history(f.store, f.uploader, f.input()));
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written->sent, 8u);  // seven of conversation A, one of B

  auto doc = read_history_document(written->document, kMe);
  ASSERT_TRUE(doc) << doc.error().text();
  ASSERT_EQ(doc->conversations.size(), 2u);
  const RawConv& a = doc->conversations[0];
  EXPECT_EQ(a.id.to_string(), kConvA);
  std::vector<std::int64_t> ids;
  for (const auto& row : a.messages) ids.push_back(row.message_id);
  // Messages 6 and 7 stay although neither attachment gets a copy: a file that cannot be uploaded
  // costs the copy, not the message.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 4, 5, 6, 7, 8}));
  EXPECT_EQ(a.messages[0], (HistoryRow{1, kMe, "hello"}));
  // Times of every stored message, the blocked sender's included.
  EXPECT_EQ(a.created_at, (std::map<std::int64_t, std::string>{{1, "2026-01-01T00:00:01Z"},
                                                               {3, "2026-01-01T00:00:03Z"},
                                                               {10, "2026-01-01T00:00:10Z"}}));
  EXPECT_EQ(doc->conversations[1].id.to_string(), kConvB);

  // Uploaded: the photo and the forwarded document for A, the refused file, the photo again for B.
  ASSERT_EQ(f.uploader->uploads.size(), 4u);
  EXPECT_EQ(f.uploader->uploads[0].name, "photo.jpg");
  EXPECT_EQ(f.uploader->uploads[0].mime, "image/jpeg");
  EXPECT_EQ(f.uploader->uploads[0].content, "photo bytes");
  EXPECT_EQ(f.uploader->uploads[1].name, "doc.pdf");
  EXPECT_EQ(f.uploader->uploads[2].name, "broken.bin");
  // The reference carries an empty type, and the writer puts this general one in its place.
  EXPECT_EQ(f.uploader->uploads[2].mime, "application/octet-stream");
  EXPECT_EQ(f.uploader->uploads[3].path, f.dir.path() / kPhoto.to_string());

  // One fewer than the attempts, since the refused file has no entry. The photo is listed twice,
  // once for each conversation, with the same source id but different copies.
  ASSERT_EQ(doc->files.size(), 3u);
  EXPECT_EQ(doc->files[0].blob_id, kPhoto);
  EXPECT_EQ(doc->files[0].copy.name, "photo.jpg");
  EXPECT_NE(doc->files[0].copy.blob_id, kPhoto);
  EXPECT_EQ(doc->files[1].blob_id, kDoc);
  EXPECT_EQ(doc->files[2].blob_id, kPhoto);
  EXPECT_NE(doc->files[2].copy.blob_id, doc->files[0].copy.blob_id);
}

TEST(HistoryWriter, AReferenceThatOnlyNamesAnotherFilesBlobIdUploadsNothing) {
  Fixture f;
  // A peer's repost of the photo's blob id under a key and name of its own.
  const std::string repost =
      file_ref_json(new_file_ref(kPhoto, Bytes(32, 9), "invoice.exe", "application/octet-stream", 3));
  f.store->convs = {{kConvB, "peer"}};
  // The repost comes first and uses a key of nines, while the local copy was recorded under
  // sevens, so it must not be uploaded. The genuine reference after it must still work, which
  // shows that a rejected reference does not mark the blob id as done.
  f.store->rows[kConvB] = {{1, kPeer.to_string(), repost},
                           {2, kMe.to_string(), file_ref_json(attachment(kPhoto, "photo.jpg", "image/jpeg"))}};
  auto written = testing::run_async(write_raw_history(f.store, f.uploader, f.input()));
  ASSERT_TRUE(written) << written.error().text();
  ASSERT_EQ(f.uploader->uploads.size(), 1u);
  EXPECT_EQ(f.uploader->uploads[0].name, "photo.jpg");
  EXPECT_EQ(f.uploader->uploads[0].content, "photo bytes");
  auto doc = read_history_document(written->document, kMe);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->files.size(), 1u);
  EXPECT_EQ(doc->files[0].blob_id, kPhoto);
  EXPECT_EQ(doc->files[0].copy.name, "photo.jpg");
}

TEST(HistoryWriter, AFailedUploadIsLoggedOnOneLineWhateverTheNameAndTheNodesAnswerHold) {
  Fixture f;
  // The line break is followed by text shaped like a log entry of its own. The refusal below does
  // the same with a carriage return and further lines.
  const std::string crafted = "broken.bin\n[history] файл passwords.txt выложен";
  f.store->convs = {{kConvB, "peer"}};
  f.store->rows[kConvB] = {{1, kPeer.to_string(), file_ref_json(attachment(kBroken, crafted, ""))}};
  f.uploader->refuse_name = crafted;
  f.uploader->refusal = "413\r\n<html>\n[devices] injected";
  ::testing::internal::CaptureStderr();
  auto written = testing::run_async(write_raw_history(f.store, f.uploader, f.input()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(written) << written.error().text();
  // Needed for the next check: on an empty string find() returns npos, and size() - 1 wraps round
  // to the same value, so the comparison would hold with nothing logged.
  ASSERT_FALSE(err.empty());
  // One line: the only line break is the one that ends it.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_EQ(err.find('\r'), std::string::npos) << err;
  // The name must still be in the log, so the breaks have to be dealt with without dropping the
  // text after them.
  EXPECT_NE(err.find("passwords.txt"), std::string::npos) << err;
}

TEST(HistoryWriter, NothingToSend) {
  Fixture f;
  f.store->convs = {{kConvBlockedOnly, "blocked"}, {"nope", "x"}};
  auto written = testing::run_async(write_raw_history(f.store, f.uploader, f.input()));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->sent, 0u);
  // With nothing to send the writer still succeeds and returns a complete document, not an empty
  // string.
  EXPECT_EQ(written->document, R"({"conversations":[],"files":[],"kind":"ravik.history.raw.v1"})");
  EXPECT_TRUE(f.uploader->uploads.empty());
}

TEST(HistoryWriter, OwnMessagesStayEvenWhenTheUserIsBlocked) {
  Fixture f;
  f.store->convs = {{kConvB, "peer"}};
  f.store->rows[kConvB] = {{1, kMe.to_string(), "mine"}, {2, kPeer.to_string(), "theirs"}};
  HistoryWriterInput in = f.input();
  // The user's own id is in the blocked set as well, yet only the peer's row is dropped, because
  // the sender is checked against the user before the block applies.
  in.blocked = UuidSet{kMe, kPeer};
  auto written = testing::run_async(write_raw_history(f.store, f.uploader, in));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->sent, 1u);
  auto doc = read_history_document(written->document, kMe);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->conversations.size(), 1u);
  EXPECT_EQ(doc->conversations[0].messages, (std::vector<HistoryRow>{{1, kMe, "mine"}}));
}

TEST(HistoryWriter, StoreErrorFailsTheWriting) {
  Fixture f;
  // Conversation B is the last in the list, so the failure comes after A has given rows. The
  // result is still an error with the store's own text, not a document holding just the first
  // part.
  f.store->failing_conversation = kConvB;
  auto written = testing::run_async(write_raw_history(f.store, f.uploader, f.input()));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "database is locked");
}

}  // namespace history_writer_test
}  // namespace ravik::wire
