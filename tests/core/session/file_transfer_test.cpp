#include "core/session/file_transfer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/timeout.h"
#include "common/address.h"
#include "core/wire/http_error.h"
#include "core/wire/local_copy.h"
#include "core/wire/node_errors.h"
#include "crypto/blob.h"
#include "i18n/i18n.h"
#include "session_support.h"
#include "support/file_modes.h"
#include "testnode/node_blobs.h"

namespace ravik::session::testing {
namespace file_transfer_test {

using ravik::testing::run_async;
using ravik::testing::TempDir;
using Kind = BlobTransferError::Kind;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kSealed = kMiB + 16;

// A file of pseudo-random bytes, written a mebibyte at a time.
void write_pattern_file(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(kMiB);
  std::uint64_t state = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kMiB, size - done));
    for (std::size_t i = 0; i < n; i += 8) {
      state += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      z ^= z >> 31;
      std::memcpy(block.data() + i, &z, std::min<std::size_t>(8, n - i));
    }
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(kMiB), bb(kMiB);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0) {
      return false;
    }
  }
  return true;
}

Bytes read_bytes(const fs::path& path, std::uint64_t offset, std::size_t len) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  Bytes out(len);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(len));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// Polls `done` until it holds or `deadline` passes (for what happens on other threads).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline = 30s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

template <class T>
asio::awaitable<void> discard(asio::awaitable<T> op) {
  (void)co_await std::move(op);
}

std::optional<Kind> kind_of(const Result<fs::path>& r) {
  return r.has_value() ? std::nullopt : blob_transfer_kind(r.error());
}

// Two accounts with a direct conversation; their file work runs on the blocking pool and their
// retry waits last milliseconds.
class FileTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = connect("alice");
    bob_ = connect("bob");
    conv_ = random_conversation_id();
    must(start_direct(alice_, bob_, conv_));
    for (const auto& s : {alice_, bob_}) {
      s->file_pool = exec_.blocking();
      s->blob_retry_unit = 1ms;
    }
  }
  SessionPtr connect(const std::string& user) {
    return must(connect_profile(exec_.blocking(), node_.address(), user, dir_.path() / user, random_identity(), false));
  }
  fs::path source(const std::string& name, std::uint64_t size, std::uint64_t seed = 1) {
    const fs::path p = dir_.path() / "sources" / name;
    write_pattern_file(p, size, seed);
    return p;
  }
  Result<SentFile> send(const fs::path& path, common::Uuid transfer_id = random_conversation_id()) {
    return run_async(send_file(alice_, path, path.filename().string(), "application/octet-stream", std::nullopt,
                               conv_, transfer_id),
                     120s);
  }
  Result<fs::path> fetch(SessionPtr who, const wire::FileRef& file) { return run_async(fetch_file(who, file), 120s); }
  fs::path partial_of(const SessionPtr& who, const wire::FileRef& file) {
    return who->files_dir / part_path(file.blob_id);
  }
  std::string blob_path(const wire::FileRef& file) { return "/v1/blobs/" + file.blob_id.to_string(); }
  // The part indices of every part upload to the blob (to any blob when empty), in order.
  std::vector<std::uint64_t> part_puts(const std::string& blob_id) {
    std::vector<std::uint64_t> out;
    const std::string prefix = "/v1/blobs/" + blob_id;
    for (const auto& r : node_.requests()) {
      const auto parts = r.path.find("/parts/");
      if (r.method == "PUT" && r.path.starts_with(prefix) && parts != std::string::npos) {
        out.push_back(std::stoull(r.path.substr(parts + 7)));
      }
    }
    return out;
  }
  // The part puts to the blob before its first status request, and those after it.
  std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>> part_puts_around_status(const std::string& blob_id) {
    std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>> out;
    const std::string prefix = "/v1/blobs/" + blob_id;
    bool asked = false;
    for (const auto& r : node_.requests()) {
      if (r.method == "GET" && r.path == prefix + "/status") asked = true;
      const auto parts = r.path.find("/parts/");
      if (r.method == "PUT" && r.path.starts_with(prefix) && parts != std::string::npos) {
        (asked ? out.second : out.first).push_back(std::stoull(r.path.substr(parts + 7)));
      }
    }
    return out;
  }
  // `first`, `first` + 1, ... `end` - 1.
  static std::set<std::uint64_t> indices(std::uint64_t first, std::uint64_t end) {
    std::set<std::uint64_t> out;
    for (std::uint64_t i = first; i < end; ++i) out.insert(i);
    return out;
  }
  // The Range headers of every download of the blob, in order.
  std::vector<std::string> ranges(const wire::FileRef& file) {
    std::vector<std::string> out;
    for (const auto& r : node_.requests()) {
      if (r.method == "GET" && r.path == blob_path(file)) out.push_back(r.header("Range").value_or(""));
    }
    return out;
  }
  static std::string range_text(std::uint64_t first, std::uint64_t last) {
    return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
  }

  Executor exec_{1, 2};
  testnode::TestNode node_;
  TempDir dir_;
  SessionPtr alice_, bob_;
  common::Uuid conv_;
};

TEST_F(FileTransferTest, AFiftyMebibyteFileArrivesByteIdenticalAndTheNodeHeldOnlyCiphertext) {
  const std::uint64_t size = 50 * kMiB;
  const fs::path src = source("big.bin", size);
  Result<SentFile> sent = send(src);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  EXPECT_EQ(sent->file.size, size);
  EXPECT_TRUE(same_bytes(src, alice_->files_dir / sent->file.blob_id.to_string()));  // the sender's copy

  // The node holds the sealed chunks: the right length, none of the plaintext, and chunks that
  // open only with the key from the message.
  auto held = testnode::blob_of(node_, sent->file.blob_id.to_string());
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->complete);
  ASSERT_EQ(held->data.size(), common::sealed_size(size));
  auto key = wire::file_key_bytes(sent->file);
  ASSERT_TRUE(key.has_value());
  for (std::uint64_t chunk : {std::uint64_t{0}, std::uint64_t{49}}) {
    const Bytes plain = read_bytes(src, chunk * kMiB, kMiB);
    const ByteView sealed(held->data.data() + chunk * kSealed, kSealed);
    EXPECT_NE(Bytes(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(kMiB)), plain);
    auto opened = crypto::open_chunk(*key, chunk, chunk == 49, sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plain);
  }
  held.reset();

  // Bob learns of the file from the conversation and fetches it.
  auto messages = must(fetch_locked(bob_, conv_));
  ASSERT_EQ(messages.size(), 1u);
  auto announced = wire::parse_file_ref(messages[0].text);
  ASSERT_TRUE(announced.has_value());
  EXPECT_EQ(*announced, sent->file);
  Result<fs::path> got = fetch(bob_, *announced);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, bob_->files_dir / announced->blob_id.to_string());
  EXPECT_TRUE(same_bytes(src, *got));
  EXPECT_FALSE(fs::exists(partial_of(bob_, *announced)));
  EXPECT_FALSE(bob_->transfer_table.transfer_entry(announced->blob_id));
  // Bob's device marked it received; it was the only device it was meant for, so it is gone.
  const auto marks = testnode::blob_received_marks(node_);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0], std::make_pair(announced->blob_id.to_string(), bob_->device_id.to_string()));
  EXPECT_FALSE(testnode::blob_of(node_, announced->blob_id.to_string()).has_value());
}

TEST_F(FileTransferTest, AnEmptyFileIsOneSixteenByteChunk) {
  const fs::path src = source("empty", 0);
  Result<SentFile> sent = send(src);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  EXPECT_EQ(part_puts(sent->file.blob_id.to_string()), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(testnode::blob_of(node_, sent->file.blob_id.to_string())->data.size(), 16u);
  Result<fs::path> got = fetch(bob_, sent->file);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(fs::file_size(*got), 0u);
  EXPECT_EQ(ranges(sent->file), (std::vector<std::string>{"bytes=0-15"}));
}

TEST_F(FileTransferTest, AnUploadCutAtSixtyPercentResumesFromThePartTheNodeHolds) {
  const std::uint64_t size = 10 * kMiB + 12345;  // 11 parts
  const std::uint64_t total = common::sealed_size(size);
  const std::uint64_t cut = total * 6 / 10;
  const std::uint64_t cut_part = cut / kSealed;
  const fs::path src = source("ten.bin", size, 7);
  testnode::drop_upload_at(node_, cut);

  Result<SentFile> sent = send(src);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  const std::string id = sent->file.blob_id.to_string();
  // Every part up to the cut one went before the node was asked where it stood (parts already
  // out behind the cut one were refused as out of order); the node was asked once, and from then
  // on the upload went on from the cut part, sending none that the node held.
  const auto [before, after] = part_puts_around_status(id);
  const std::set<std::uint64_t> sent_before(before.begin(), before.end());
  for (std::uint64_t i = 0; i <= cut_part; ++i) EXPECT_TRUE(sent_before.contains(i)) << i;
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), cut_part);
  EXPECT_EQ(*std::min_element(after.begin(), after.end()), cut_part);
  EXPECT_EQ(std::set<std::uint64_t>(after.begin(), after.end()), indices(cut_part, 11));
  EXPECT_EQ(count_requests(node_, "GET", "/v1/blobs/" + id + "/status"), 1u);
  for (const auto& r : node_.requests()) {
    if (r.path == "/v1/blobs/" + id + "/parts/" + std::to_string(cut_part) && r.body.size() != kSealed) {
      EXPECT_EQ(r.body.size(), cut - cut_part * kSealed);  // the connection died inside this part
    }
  }

  Result<fs::path> got = fetch(bob_, sent->file);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(same_bytes(src, *got));
}

// A file rewritten while its upload runs, with a part cut and sent again: every part goes as the
// same sealed bytes each time (never other plaintext under the part's key and nonce), and the
// receiver gets the file as it was when the send began.
TEST_F(FileTransferTest, AFileRewrittenDuringItsUploadIsSentAsItWasWhenTheSendBegan) {
  const std::uint64_t size = 4 * kMiB;
  const fs::path src = source("four.bin", size, 31);
  const fs::path original = source("four-original.bin", size, 31);
  testnode::drop_upload_at(node_, kSealed + kSealed / 2);
  std::atomic<bool> rewritten{false};
  testnode::on_blob_part_stored(node_, [&](const std::string&, std::uint64_t index) {
    if (index == 0 && !rewritten.exchange(true)) write_pattern_file(src, size, 32);
  });
  Result<SentFile> sent = send(src);
  testnode::on_blob_part_stored(node_, nullptr);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  ASSERT_TRUE(rewritten.load());
  const std::string id = sent->file.blob_id.to_string();
  std::map<std::string, std::vector<std::string>> bodies;  // what each part's requests carried
  for (const auto& r : node_.requests()) {
    if (r.method == "PUT" && r.path.starts_with("/v1/blobs/" + id + "/parts/")) bodies[r.path].push_back(r.body);
  }
  EXPECT_GE(part_puts(id).size(), 5u);  // the cut part went again
  for (const auto& [path, seen] : bodies) {
    const std::string& longest = *std::max_element(
        seen.begin(), seen.end(), [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    // A cut request carried the start of the same sealed bytes.
    for (const auto& body : seen) EXPECT_TRUE(longest.starts_with(body)) << path;
  }
  Result<fs::path> got = fetch(bob_, sent->file);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(same_bytes(original, *got));
  EXPECT_TRUE(same_bytes(original, alice_->files_dir / id));
}

// The connections that carried the part uploads to the blob.
std::set<std::size_t> part_connections(const testnode::TestNode& node, const std::string& blob_id) {
  std::set<std::size_t> out;
  for (const auto& r : node.requests()) {
    if (r.method == "PUT" && r.path.starts_with("/v1/blobs/" + blob_id + "/parts/")) out.insert(r.connection);
  }
  return out;
}

// Also to a node that stores each part slowly, so that the connection backs up and the upload
// waits for it to take the parts it holds before it seals more.
TEST_F(FileTransferTest, AManyPartUploadGoesInIndexOrderOnOneConnectionWithoutResends) {
  const struct {
    const char* name;
    std::chrono::milliseconds per_part;
  } cases[] = {{"at the node's pace", 0ms}, {"to a node slow to store", 25ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t size = 12 * kMiB + 5;  // 13 parts
    const fs::path src = source("thirteen.bin", size, 21);
    if (c.per_part > 0ms) {
      testnode::on_blob_part_stored(node_, [d = c.per_part](const std::string&, std::uint64_t) { std::this_thread::sleep_for(d); });
    }
    Result<SentFile> sent = send(src);
    testnode::on_blob_part_stored(node_, nullptr);
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    const std::string id = sent->file.blob_id.to_string();
    std::vector<std::uint64_t> expected(13);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(part_puts(id), expected);
    EXPECT_EQ(part_connections(node_, id).size(), 1u);
    EXPECT_EQ(count_requests(node_, "GET", "/v1/blobs/" + id + "/status"), 0u);
    Result<fs::path> got = fetch(bob_, sent->file);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_TRUE(same_bytes(src, *got));
  }
}

// A node that closes the connection after each reply (a proxy that pipelines nothing): the
// connection breaks off after the first part, and the rest goes part by part from where the
// node stands.
TEST_F(FileTransferTest, AnUploadWhoseConnectionClosesAfterEachReplyGoesOnPartByPart) {
  const fs::path src = source("six.bin", 6 * kMiB, 22);
  node_.close_after_replies(true);
  Result<SentFile> sent = send(src);
  node_.close_after_replies(false);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  const std::string id = sent->file.blob_id.to_string();
  const auto [before, after] = part_puts_around_status(id);
  EXPECT_EQ(before, (std::vector<std::uint64_t>{0}));
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), 1u);
  EXPECT_EQ(std::set<std::uint64_t>(after.begin(), after.end()), indices(1, 6));
  EXPECT_EQ(count_requests(node_, "GET", "/v1/blobs/" + id + "/status"), 1u);
  Result<fs::path> got = fetch(bob_, sent->file);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(same_bytes(src, *got));
}

// The download's ranges are all out at once (three here, fewer than the ranges in flight), and a
// range whose connection drops mid-way is asked for again alone: the ranges after it stay on their
// way and are not asked twice. Nothing is written out of order: a range that came before the ones
// ahead of it waits, so the retry is asked with exactly the chunks before it on disk.
TEST_F(FileTransferTest, ARangeCutMidWayIsAskedAgainAloneAndEveryRangeIsWrittenInOrder) {
  const std::uint64_t size = 20 * kMiB + 300000;  // 21 chunks: ranges of chunks 0-7, 8-15, 16-20
  const std::uint64_t total = common::sealed_size(size);
  const std::string range1 = range_text(0, 8 * kSealed - 1);
  const std::string range2 = range_text(8 * kSealed, 16 * kSealed - 1);
  const std::string range3 = range_text(16 * kSealed, total - 1);
  struct Case {
    const char* name;
    std::uint64_t cut_at;  // a sealed byte offset
    std::string cut_range;
    std::uint64_t written_before;  // plaintext on disk when the cut range goes again
  };
  const Case cases[] = {
      {"the first range cut, the two after it held back", 3 * kSealed + 5, range1, 0},
      {"the middle range cut at sixty percent", total * 6 / 10, range2, 8 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = source("twenty.bin", size, 3);
    Result<SentFile> sent = send(src);
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    const fs::path partial = partial_of(bob_, sent->file);
    std::mutex mu;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;  // (first byte, partial file size)
    testnode::on_blob_range(node_, [&](const std::string&, std::uint64_t first, std::uint64_t) {
      std::error_code ec;
      const auto on_disk = fs::file_size(partial, ec);
      std::lock_guard lock(mu);
      seen.emplace_back(first, ec ? 0 : on_disk);
    });
    testnode::drop_download_at(node_, c.cut_at);

    Result<fs::path> got = fetch(bob_, sent->file);
    testnode::on_blob_range(node_, nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_TRUE(same_bytes(src, *got));
    EXPECT_FALSE(fs::exists(partial));
    const std::vector<std::string> asked = ranges(sent->file);
    ASSERT_EQ(asked.size(), 4u);
    // The three ranges went at once (on connections of their own, so in any order), then the cut one.
    EXPECT_EQ(std::multiset<std::string>(asked.begin(), asked.begin() + 3),
              (std::multiset<std::string>{range1, range2, range3}));
    EXPECT_EQ(asked[3], c.cut_range);
    ASSERT_EQ(seen.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(seen[i].second, 0u) << "range " << i << " asked before any write";
    EXPECT_EQ(seen[3].second, c.written_before) << "the chunks before the cut range, and none after it";
  }
}

// A download cancelled with several ranges out, then resumed: the cancel is seen before the next
// range is written (the ones still on their way are dropped), the partial file keeps the whole
// chunks written before it, and the next attempt goes on from there with its own ranges in flight.
TEST_F(FileTransferTest, ADownloadCancelledWithRangesInFlightResumesFromWhatItWrote) {
  const std::uint64_t size = 20 * kMiB + 300000;
  const std::uint64_t total = common::sealed_size(size);
  const fs::path src = source("twenty.bin", size, 4);
  Result<SentFile> sent = send(src);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  const wire::FileRef file = sent->file;

  // The connection drops inside the second range; the user cancels as it is asked for again, when
  // the first range is on disk and the third is on its way or held.
  SessionPtr bob = bob_;
  std::atomic<int> second_asked{0};
  testnode::on_blob_range(node_, [bob, file, &second_asked](const std::string&, std::uint64_t first, std::uint64_t) {
    if (first == 8 * kSealed && ++second_asked == 2) wire::cancel_transfer(bob->transfer_table, file.blob_id);
  });
  testnode::drop_download_at(node_, total * 6 / 10);
  Result<fs::path> first_try = fetch(bob_, file);
  testnode::on_blob_range(node_, nullptr);
  EXPECT_EQ(kind_of(first_try), Kind::Cancelled);
  const fs::path partial = partial_of(bob_, file);
  ASSERT_TRUE(fs::exists(partial));
  EXPECT_EQ(fs::file_size(partial), 8 * kMiB);
  EXPECT_EQ(read_bytes(partial, 7 * kMiB, 4096), read_bytes(src, 7 * kMiB, 4096));
  EXPECT_FALSE(wire::local_file_path(bob_->files_dir, file).has_value());
  EXPECT_FALSE(bob_->transfer_table.transfer_entry(file.blob_id));
  EXPECT_EQ(ranges(file).size(), 4u);  // the three at once, then the cut one again
  // A torn write after the last whole chunk is dropped again.
  {
    std::ofstream tail(partial, std::ios::binary | std::ios::app);
    tail << std::string(5000, 'x');
  }

  Result<fs::path> second_try = fetch(bob_, file);
  ASSERT_TRUE(second_try.has_value()) << second_try.error().text();
  EXPECT_TRUE(same_bytes(src, *second_try));
  EXPECT_FALSE(fs::exists(partial));
  const auto asked = ranges(file);
  ASSERT_EQ(asked.size(), 6u);  // then from chunk 8: ranges 2 and 3 at once
  EXPECT_EQ(std::multiset<std::string>(asked.begin() + 4, asked.end()),
            (std::multiset<std::string>{range_text(8 * kSealed, 16 * kSealed - 1), range_text(16 * kSealed, total - 1)}));
}

// A range that arrives after a cancel is not written, even one asked for long before: slow ranges
// all out at once, and the cancel comes as soon as they are asked.
TEST_F(FileTransferTest, ACancelIsSeenBeforeEveryRangeIsWrittenEvenOnesAskedAhead) {
  const std::uint64_t size = 17 * kMiB;  // ranges of chunks 0-7, 8-15, 16
  const fs::path src = source("seventeen.bin", size, 5);
  Result<SentFile> sent = send(src);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  const wire::FileRef file = sent->file;
  testnode::set_blob_trickle(node_, 256 * 1024, 1ms);
  SessionPtr bob = bob_;
  testnode::on_blob_range(node_, [bob, file](const std::string&, std::uint64_t first, std::uint64_t) {
    if (first == 8 * kSealed) wire::cancel_transfer(bob->transfer_table, file.blob_id);
  });
  Result<fs::path> got = fetch(bob_, file);
  testnode::on_blob_range(node_, nullptr);
  testnode::set_blob_trickle(node_, 0, 0ms);
  EXPECT_EQ(kind_of(got), Kind::Cancelled);
  EXPECT_EQ(got.error().text(), "передача отменена");
  EXPECT_EQ(fs::file_size(partial_of(bob_, file)), 0u);
  EXPECT_LE(ranges(file).size(), 3u);

  Result<fs::path> again = fetch(bob_, file);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_TRUE(same_bytes(src, *again));
}

struct CancelCase {
  const char* name;
  bool from_memory;
};

TEST_F(FileTransferTest, ACancelWhileTheLastPartIsOnItsWayLetsTheUploadComplete) {
  const CancelCase cases[] = {{"from a path", false}, {"from memory", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t size = 3 * kMiB + 1000;  // parts 0 to 3
    const fs::path src = source("three.bin", size, 11);
    const common::Uuid transfer = random_conversation_id();
    SessionPtr alice = alice_;
    testnode::on_blob_part_stored(node_, [alice, transfer](const std::string&, std::uint64_t index) {
      if (index == 3) wire::cancel_transfer(alice->transfer_table, transfer);
    });
    Result<SentFile> sent;
    if (c.from_memory) {
      Bytes bytes = read_bytes(src, 0, size);
      sent = run_async(send_bytes_as_file(alice_, std::move(bytes), "three.bin", "", std::nullopt, conv_, transfer), 60s);
    } else {
      sent = send(src, transfer);
    }
    testnode::on_blob_part_stored(node_, nullptr);
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    Result<fs::path> got = fetch(bob_, sent->file);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_TRUE(same_bytes(src, *got));
  }
}

TEST_F(FileTransferTest, CancellingAnUploadStopsAfterThePartsInFlightAndLeavesNoHalfFile) {
  const CancelCase cases[] = {{"from a path", false}, {"from memory", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parts enough that some are still unsent when the cancel is seen, however far the connection
    // runs ahead.
    const fs::path src = source("many.bin", 32 * kMiB, 9);
    const common::Uuid transfer = random_conversation_id();
    SessionPtr alice = alice_;
    std::string blob;
    testnode::on_blob_part_stored(node_, [alice, transfer, &blob](const std::string& id, std::uint64_t index) {
      blob = id;
      if (index == 2) wire::cancel_transfer(alice->transfer_table, transfer);
    });
    const std::size_t posts = node_.messages_of(conv_.to_string()).size();
    Result<SentFile> sent;
    if (c.from_memory) {
      Bytes bytes = read_bytes(src, 0, 32 * kMiB);
      sent = run_async(send_bytes_as_file(alice_, std::move(bytes), "many.bin", "", std::nullopt, conv_, transfer), 60s);
    } else {
      sent = send(src, transfer);
    }
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(blob_transfer_kind(sent.error()), Kind::Cancelled);
    // Parts 0 to 2, and those already out when the cancel was seen.
    const auto puts = part_puts(blob);
    const std::set<std::uint64_t> parts(puts.begin(), puts.end());
    for (std::uint64_t i = 0; i <= 2; ++i) EXPECT_TRUE(parts.contains(i)) << i;
    EXPECT_EQ(puts.front(), 0u);
    EXPECT_EQ(count_requests(node_, "DELETE", "/v1/blobs/" + blob), 1u);
    EXPECT_TRUE(testnode::blob_ids(node_).empty());
    EXPECT_EQ(node_.messages_of(conv_.to_string()).size(), posts);
    EXPECT_FALSE(alice_->transfer_table.transfer_entry(transfer));
    // Nothing of the send is left in the files directory: no copy, no ".out".
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(alice_->files_dir, ec)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
  }
  testnode::on_blob_part_stored(node_, nullptr);
}

TEST_F(FileTransferTest, CreationRefusalsReachTheCallerAsTooLargeAndQuota) {
  struct Case {
    std::uint64_t size;
    std::uint64_t max_sealed;
    std::uint64_t quota;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {5767168, 5 * kSealed, 1 << 30, Kind::TooLarge, "файл больше 6 МБ — узел такие не принимает"},
      {6291457, 5 * kSealed, 1 << 30, Kind::TooLarge, "файл больше 7 МБ — узел такие не принимает"},
      {2 * kMiB, 1 << 30, kMiB, Kind::Quota,
       "на узле кончилось место для ваших файлов — подождите, пока собеседники их получат"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    testnode::set_blob_limits(node_, c.max_sealed, c.quota);
    const std::size_t puts_before = part_puts("").size();
    Result<SentFile> sent = send(source("limited.bin", c.size));
    ASSERT_FALSE(sent.has_value());
    const auto* e = sent.error().find<BlobTransferError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, c.kind);
    EXPECT_EQ(sent.error().text(), c.text);
    EXPECT_EQ(part_puts("").size(), puts_before);
    EXPECT_TRUE(testnode::blob_ids(node_).empty());
    EXPECT_FALSE(fs::exists(alice_->files_dir) && !fs::is_empty(alice_->files_dir));
  }
}

TEST_F(FileTransferTest, APartOutOfOrderMakesTheUploadAskAndResendFromTheNodesCount) {
  const fs::path src = source("five.bin", 5 * kMiB + 1, 11);
  // After part 3 the node has only parts 0 and 1: part 4 is refused as out of order.
  testnode::rewind_blob_after_part(node_, 3, 2);
  Result<SentFile> sent = send(src);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  const std::string id = sent->file.blob_id.to_string();
  // Parts 0 to 4 went, and part 4 (with part 5 when it was already out) was refused; the node was
  // asked once, and the upload went on from 2.
  const auto [before, after] = part_puts_around_status(id);
  const std::set<std::uint64_t> sent_before(before.begin(), before.end());
  for (std::uint64_t i = 0; i <= 4; ++i) EXPECT_TRUE(sent_before.contains(i)) << i;
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), 2u);
  EXPECT_EQ(*std::min_element(after.begin(), after.end()), 2u);
  EXPECT_EQ(std::set<std::uint64_t>(after.begin(), after.end()), indices(2, 6));
  EXPECT_EQ(count_requests(node_, "GET", "/v1/blobs/" + id + "/status"), 1u);
  Result<fs::path> got = fetch(bob_, sent->file);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(same_bytes(src, *got));
}

TEST_F(FileTransferTest, APermanentPartRefusalEndsTheUploadAtOnceAndDeletesTheBlob) {
  const fs::path src = source("three.bin", 3 * kMiB, 12);
  node_.fail_path("/v1/blobs/", 1, 413);
  Result<SentFile> sent = send(src);
  ASSERT_FALSE(sent.has_value());
  ASSERT_TRUE(wire::is_http_status(sent.error(), 413)) << sent.error().text();
  EXPECT_FALSE(sent.error().is<BlobTransferError>());
  EXPECT_TRUE(testnode::blob_ids(node_).empty());  // deleted after the refusal
  EXPECT_EQ(part_puts("").size(), 1u);
}

// An outage longer than the waits of five retries: the upload keeps asking the node where it
// stands (sending no part meanwhile), says that it waits, and goes on from the node's count once
// the node answers again; every part goes once more at most.
TEST_F(FileTransferTest, AnUploadRidesOutAnOutageAskingTheNodeAndResendingOnlyWhatItLacks) {
  const fs::path src = source("three.bin", 3 * kMiB, 13);
  alice_->blob_retry_unit = 2ms;
  // Every blob request fails from the first part on: the part, then eleven status requests.
  node_.fail_path("/v1/blobs/", 12, 503);
  const common::Uuid transfer = random_conversation_id();
  std::atomic<bool> done{false};
  std::optional<Result<SentFile>> sent;
  // Named: a coroutine lambda's captures live in the closure, which must outlive the task.
  auto body = [&]() -> asio::awaitable<void> {
    auto sending = send_file(alice_, src, "three.bin", "", std::nullopt, conv_, transfer);
    sent.emplace(co_await std::move(sending));
    done.store(true);
  };
  Task task = spawn_task(exec_.workers(), body());
  bool waited = false;
  while (!done.load()) {
    auto p = wire::transfer_progress(alice_->transfer_table, transfer);
    waited = waited || (p && p->waiting);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(sent->has_value()) << (*sent).error().text();
  EXPECT_TRUE(waited) << "the progress never said that the upload waits for the node";
  const std::string id = (*sent)->file.blob_id.to_string();
  EXPECT_EQ(part_puts(id), (std::vector<std::uint64_t>{0, 0, 1, 2}));
  EXPECT_EQ(count_requests(node_, "GET", "/v1/blobs/" + id + "/status"), 12u);
  Result<fs::path> got = fetch(bob_, (*sent)->file);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(same_bytes(src, *got));
}

// A cancel during an outage ends the upload at once, and its blob's deletion, refused by the
// node too, is kept in the store and made once the node answers: by the session's own retries,
// or by the next session on the same store.
TEST_F(FileTransferTest, ACancelDuringAnOutageLeavesTheBlobsDeletionOwedUntilTheNodeTakesIt) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "deleted by the next session" : "deleted by the session's retries");
    const fs::path src = source("two.bin", 2 * kMiB, 14);
    const common::Uuid transfer = random_conversation_id();
    alice_->blob_retry_unit = restart ? std::chrono::milliseconds(std::chrono::hours(1)) : 2ms;
    const std::size_t blobs_before = testnode::blob_ids(node_).size();
    node_.fail_path("/v1/blobs/", 1'000'000, 503);
    std::optional<Result<SentFile>> sent;
    auto body = [&]() -> asio::awaitable<void> {
      auto sending = send_file(alice_, src, "two.bin", "", std::nullopt, conv_, transfer);
      sent.emplace(co_await std::move(sending));
    };
    Task task = spawn_task(exec_.workers(), body());
    ASSERT_TRUE(eventually([&] {
      auto p = wire::transfer_progress(alice_->transfer_table, transfer);
      return p && p->waiting;
    }));
    wire::cancel_transfer(alice_->transfer_table, transfer);
    ASSERT_TRUE(eventually([&] { return task.done(); }, 5s));
    ASSERT_TRUE(sent.has_value() && !sent->has_value());
    EXPECT_EQ(blob_transfer_kind((*sent).error()), Kind::Cancelled);
    // The deletion was asked for, and refused.
    ASSERT_TRUE(eventually([&] {
      for (const auto& r : node_.requests()) {
        if (r.method == "DELETE" && r.path.starts_with("/v1/blobs/")) return true;
      }
      return false;
    }));
    const auto ids = testnode::blob_ids(node_);
    ASSERT_EQ(ids.size(), blobs_before + 1);  // its deletion was refused
    const auto owed = run_async(store::kv_get(*alice_->store, "blob_cleanup"), 10s);
    ASSERT_TRUE(owed.has_value() && owed->has_value());
    const std::string owed_text((*owed)->begin(), (*owed)->end());
    ASSERT_FALSE(owed_text.empty());
    EXPECT_TRUE(std::any_of(ids.begin(), ids.end(), [&](const std::string& b) {
      return owed_text == b + "\n";
    })) << owed_text;
    node_.fail_path("/v1/blobs/", 0);
    if (restart) {
      // A new session of the same profile, as after the program was closed.
      alice_->tasks.close();
      crypto::IdentityKeys keys;
      {
        std::shared_lock lock(alice_->identity_mutex);
        keys = alice_->identity;
      }
      alice_ = must(connect_profile(exec_.blocking(), node_.address(), "alice", dir_.path() / "alice", keys, false));
      alice_->file_pool = exec_.blocking();
      alice_->blob_retry_unit = 1ms;
      ASSERT_TRUE(run_async(retry_blob_cleanups(alice_), 10s).has_value());
    }
    EXPECT_TRUE(eventually([&] { return testnode::blob_ids(node_).size() == blobs_before; }));
    EXPECT_TRUE(eventually([&] {
      auto left = run_async(store::kv_get(*alice_->store, "blob_cleanup"), 10s);
      return left.has_value() && (!left->has_value() || (*left)->empty());
    }));
  }
}

// A connection that the server closes after one of its answers (a proxy's reload, nginx after
// its thousandth request): the upload opens the next one at once and goes on back to back from
// where the node stands, with no wait (the retry unit here is an hour).
TEST_F(FileTransferTest, AnUploadWhoseConnectionClosesCleanlyGoesOnAtOnceOnANewOne) {
  const std::uint64_t size = 8 * kMiB;  // 8 parts
  const fs::path src = source("eight.bin", size, 15);
  alice_->blob_retry_unit = std::chrono::hours(1);
  testnode::close_after_blob_part(node_, 2);
  Result<SentFile> sent = run_async(send_file(alice_, src, "eight.bin", "", std::nullopt, conv_,
                                              random_conversation_id()),
                                    60s);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  const std::string id = sent->file.blob_id.to_string();
  const auto [before, after] = part_puts_around_status(id);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), 3u);
  EXPECT_EQ(std::set<std::uint64_t>(after.begin(), after.end()), indices(3, 8));
  EXPECT_EQ(after.size(), 5u);  // none twice after the close
  EXPECT_EQ(count_requests(node_, "GET", "/v1/blobs/" + id + "/status"), 1u);
  EXPECT_EQ(part_connections(node_, id).size(), 2u);
  Result<fs::path> got = fetch(bob_, sent->file);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(same_bytes(src, *got));
}

TEST_F(FileTransferTest, DownloadFailuresAreGoneOrCorruptAndLeaveNoPartialFile) {
  const std::uint64_t size = 9 * kMiB;  // ranges of chunks 0-7 and 8
  const fs::path src = source("nine.bin", size, 14);

  {
    SCOPED_TRACE("a damaged chunk after the first range");
    Result<SentFile> sent = send(src);
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    ASSERT_TRUE(testnode::corrupt_blob(node_, sent->file.blob_id.to_string(), 8 * kSealed + 100));
    Result<fs::path> got = fetch(bob_, sent->file);
    EXPECT_EQ(kind_of(got), Kind::Corrupt);
    EXPECT_EQ(got.error().text(), "файл повреждён или подменён — не открываю");
    EXPECT_FALSE(fs::exists(partial_of(bob_, sent->file)));
    EXPECT_FALSE(wire::local_file_path(bob_->files_dir, sent->file).has_value());
    EXPECT_TRUE(testnode::blob_received_marks(node_).empty());
  }
  {
    SCOPED_TRACE("the sender deleted the blob");
    Result<SentFile> sent = send(src);
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    must(delete_blob(alice_, sent->file.blob_id));
    Result<fs::path> got = fetch(bob_, sent->file);
    EXPECT_EQ(kind_of(got), Kind::Gone);
    EXPECT_FALSE(fs::exists(partial_of(bob_, sent->file)));
  }
  {
    SCOPED_TRACE("a key that is not 32 bytes");
    wire::FileRef bad = wire::new_file_ref(random_conversation_id(), Bytes(31, 7), "x", "", 10);
    const std::size_t asked = node_.requests().size();
    EXPECT_EQ(kind_of(fetch(bob_, bad)), Kind::Corrupt);
    EXPECT_EQ(node_.requests().size(), asked);
  }
}

TEST_F(FileTransferTest, ARunningTransferIdIsRefusedAndAFinishedFileNeedsNoRequest) {
  const fs::path src = source("small.bin", 1000, 15);
  const common::Uuid transfer = random_conversation_id();
  auto running = wire::register_transfer(alice_->transfer_table, transfer);
  Result<SentFile> refused = send(src, transfer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), std::string(tr("core-send-file-1")));
  EXPECT_EQ(alice_->transfer_table.transfer_entry(transfer), running);  // the running one untouched
  Result<SentFile> refused_bytes =
      run_async(send_bytes_as_file(alice_, Bytes(10, 1), "b", "", std::nullopt, conv_, transfer), 30s);
  ASSERT_FALSE(refused_bytes.has_value());
  EXPECT_FALSE(fs::exists(alice_->files_dir / (transfer.to_string() + ".out")));
  EXPECT_TRUE(testnode::blob_ids(node_).empty());

  Result<SentFile> sent = send(src);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  auto downloading = wire::register_transfer(bob_->transfer_table, sent->file.blob_id);
  Result<fs::path> busy = fetch(bob_, sent->file);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().text(), std::string(tr("core-fetch-file-1")));
  wire::unregister_transfer(bob_->transfer_table, sent->file.blob_id);
  ASSERT_TRUE(fetch(bob_, sent->file).has_value());

  // Present now: returned at once even while an entry for the blob exists.
  wire::register_transfer(bob_->transfer_table, sent->file.blob_id);
  const std::size_t asked = node_.requests().size();
  Result<fs::path> present = fetch(bob_, sent->file);
  ASSERT_TRUE(present.has_value());
  EXPECT_TRUE(same_bytes(src, *present));
  EXPECT_EQ(node_.requests().size(), asked);
  must(remove_local_file(bob_, sent->file));
  EXPECT_FALSE(fs::exists(*present));
  must(remove_local_file(bob_, sent->file));  // nothing left to remove: still a success
}

TEST_F(FileTransferTest, AnExpiredTokenCostsOneReLoginAndTheRequestIsRepeatedOnce) {
  const fs::path src = source("three.bin", 3 * kMiB, 16);
  const std::size_t logins = count_requests(node_, "POST", "/v1/identity/login");
  node_.refuse_next_tokens(1);  // the blob's creation meets it
  Result<SentFile> sent = send(src);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  EXPECT_EQ(count_requests(node_, "POST", "/v1/identity/login"), logins + 1);
  EXPECT_EQ(count_requests(node_, "POST", "/v1/blobs"), 2u);
  EXPECT_EQ(testnode::blob_ids(node_).size(), 1u);
  EXPECT_EQ(part_puts(sent->file.blob_id.to_string()), (std::vector<std::uint64_t>{0, 1, 2}));
}

// A token refused in the middle of the parts: one re-login, and the parts go on from the refused
// one without a wait or a question to the node.
TEST_F(FileTransferTest, ATokenRefusedBetweenPartsCostsOneReLoginAndThePartsGoOnFromTheRefusedOne) {
  const fs::path src = source("thirteen.bin", 12 * kMiB + 5, 23);  // 13 parts
  const std::size_t logins = count_requests(node_, "POST", "/v1/identity/login");
  std::thread refusing;
  testnode::TestNode& node = node_;
  testnode::on_blob_part_stored(node_, [&refusing, &node](const std::string&, std::uint64_t index) {
    // The hook runs with the node locked: the switch is set from another thread once it is free.
    if (index == 2 && !refusing.joinable()) refusing = std::thread([&node] { node.refuse_next_tokens(1); });
  });
  Result<SentFile> sent = send(src);
  testnode::on_blob_part_stored(node_, nullptr);
  if (refusing.joinable()) refusing.join();
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  const std::string id = sent->file.blob_id.to_string();
  EXPECT_EQ(count_requests(node_, "POST", "/v1/identity/login"), logins + 1);
  EXPECT_EQ(count_requests(node_, "GET", "/v1/blobs/" + id + "/status"), 0u);
  // The refused part k was sent again, and after that the parts went in order to the last.
  const auto puts = part_puts(id);
  ASSERT_GT(puts.size(), 13u);
  std::uint64_t refused = 13;
  std::size_t again_at = 0;
  for (std::size_t i = 1; i < puts.size() && refused == 13; ++i) {
    if (puts[i] <= puts[i - 1]) {
      refused = puts[i];
      again_at = i;
    }
  }
  ASSERT_GE(refused, 3u);
  ASSERT_LT(refused, 13u);
  std::vector<std::uint64_t> tail(puts.begin() + static_cast<std::ptrdiff_t>(again_at), puts.end());
  std::vector<std::uint64_t> expected(13 - refused);
  std::iota(expected.begin(), expected.end(), refused);
  EXPECT_EQ(tail, expected);
  Result<fs::path> got = fetch(bob_, sent->file);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(same_bytes(src, *got));
}

TEST_F(FileTransferTest, AFailedReceivedMarkIsLoggedAndTheDownloadStillSucceeds) {
  const fs::path src = source("small.bin", 5000, 17);
  Result<SentFile> sent = send(src);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  const std::string id = sent->file.blob_id.to_string();
  node_.fail_path("/v1/blobs/" + id + "/received", 1, 500);
  ::testing::internal::CaptureStderr();
  Result<fs::path> got = fetch(bob_, sent->file);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(same_bytes(src, *got));
  EXPECT_NE(log.find("[fetch_file] отметка «получено» для " + id + " не прошла: "), std::string::npos) << log;
  EXPECT_TRUE(testnode::blob_received_marks(node_).empty());
  EXPECT_TRUE(testnode::blob_of(node_, id).has_value());  // the node still keeps it for bob
}

TEST_F(FileTransferTest, BytesFromMemoryAreSentThroughAnOutFileThatIsRemovedAfterwards) {
  const common::Uuid transfer = random_conversation_id();
  Bytes bytes(kMiB + 1, 0x5a);
  Result<SentFile> sent =
      run_async(send_bytes_as_file(alice_, bytes, "photo.jpg", "image/jpeg", Bytes(100, 1), conv_, transfer), 60s);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  EXPECT_EQ(sent->file.mime, "image/jpeg");
  EXPECT_TRUE(sent->file.thumb.has_value());
  EXPECT_EQ(part_puts(sent->file.blob_id.to_string()), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_FALSE(fs::exists(alice_->files_dir / (transfer.to_string() + ".out")));
  EXPECT_EQ(read_bytes(alice_->files_dir / sent->file.blob_id.to_string(), 0, kMiB + 1), bytes);
}


// The task of a transfer can be cancelled through its executor (a time limit, a closed window):
// the coroutine then unwinds by exception from wherever it waits. Its transfer id must not stay
// taken, nor may a ".out" file stay behind.
TEST_F(FileTransferTest, ATaskCancelledWhileItWaitsToRetryFreesItsTransferId) {
  for (const bool from_memory : {false, true}) {
    SCOPED_TRACE(from_memory ? "bytes from memory" : "a file");
    const fs::path src = source("two.bin", 2 * kMiB, 21);
    const common::Uuid transfer = random_conversation_id();
    alice_->blob_retry_unit = std::chrono::hours(1);
    const std::size_t puts_before = part_puts("").size();
    const std::size_t blobs_before = testnode::blob_ids(node_).size();
    node_.fail_path("/v1/blobs/", 1, 503);  // the first part: the upload waits two hours to retry
    asio::awaitable<void> op = from_memory
                                   ? discard(send_bytes_as_file(alice_, read_bytes(src, 0, 2 * kMiB), "two.bin", "",
                                                                std::nullopt, conv_, transfer))
                                   : discard(send_file(alice_, src, "two.bin", "", std::nullopt, conv_, transfer));
    Task task = spawn_task(exec_.workers(), std::move(op));
    ASSERT_TRUE(eventually([&] { return part_puts("").size() > puts_before; }));
    // Repeated, since a cancel that meets the request in flight may be taken by it.
    ASSERT_TRUE(eventually([&] {
      task.cancel();
      return task.done();
    }));
    EXPECT_FALSE(alice_->transfer_table.transfer_entry(transfer));
    EXPECT_FALSE(fs::exists(alice_->files_dir / (transfer.to_string() + ".out")));
    // The abandoned blob is deleted all the same.
    EXPECT_TRUE(eventually([&] { return testnode::blob_ids(node_).size() == blobs_before; }));

    alice_->blob_retry_unit = 1ms;
    Result<SentFile> again = send(src, transfer);
    ASSERT_TRUE(again.has_value()) << again.error().text();
  }

  const std::uint64_t size = 3 * kMiB;
  Result<SentFile> sent = send(source("three.bin", size, 22));
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  const wire::FileRef file = sent->file;
  bob_->blob_retry_unit = std::chrono::hours(1);
  node_.fail_path(blob_path(file), 1, 503);
  Task task = spawn_task(exec_.workers(), discard(fetch_file(bob_, file)));
  ASSERT_TRUE(eventually([&] { return !ranges(file).empty(); }));
  ASSERT_TRUE(eventually([&] {
    task.cancel();
    return task.done();
  }));
  EXPECT_FALSE(bob_->transfer_table.transfer_entry(file.blob_id));
  bob_->blob_retry_unit = 1ms;
  Result<fs::path> got = fetch(bob_, file);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(fs::file_size(*got), size);
}

// The sender's copy is written under a passing name: a copy cut short by a full disk is never
// found under the blob id, where the next fetch would take it for the finished file, nor left
// behind under its passing name.
TEST_F(FileTransferTest, ACopyCutShortLeavesNoFileUnderTheBlobId) {
  const fs::path src = source("three.bin", 3 * kMiB, 23);
  fs::create_directories(alice_->files_dir);
  const std::size_t posts = node_.messages_of(conv_.to_string()).size();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 2 * kMiB;  // no file of this process grows past 2 MiB: the copy fails midway
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Result<SentFile> sent = send(src);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(sent.has_value());
  // The copy is made before the upload, which then reads only the copy: nothing went to the node.
  EXPECT_TRUE(testnode::blob_ids(node_).empty());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(alice_->files_dir)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_EQ(node_.messages_of(conv_.to_string()).size(), posts);  // nothing announced
}

// A partial file from an earlier attempt is cut back to whole chunks, never past the
// second-to-last one, and the download goes on from there.
TEST_F(FileTransferTest, APartialFileOfAnyLengthResumesFromItsLastWholeChunkBelowTheLast) {
  const std::uint64_t size = 6 * kMiB + 5;  // 7 chunks, all in one range
  const std::uint64_t total = common::sealed_size(size);
  struct Case {
    const char* name;
    std::uint64_t partial;  // bytes of the right plaintext, then zeros past the file's end
    std::uint64_t resume;
  };
  const Case cases[] = {
      {"a torn chunk", 5000000, 4},
      {"all of the plaintext, never renamed", size, 6},
      {"longer than the file", size + 3 * kMiB, 6},
      {"shorter than one chunk", 1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = source("seven.bin", size, 24);
    Result<SentFile> sent = send(src);
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    const wire::FileRef file = sent->file;
    const fs::path partial = partial_of(bob_, file);
    fs::create_directories(partial.parent_path());
    {
      Bytes head = read_bytes(src, 0, static_cast<std::size_t>(std::min(c.partial, size)));
      head.resize(static_cast<std::size_t>(c.partial), 0);
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    }
    std::uint64_t partial_at_request = 0;
    testnode::on_blob_range(node_, [&](const std::string&, std::uint64_t, std::uint64_t) {
      std::error_code ec;
      partial_at_request = fs::file_size(partial, ec);
    });
    Result<fs::path> got = fetch(bob_, file);
    testnode::on_blob_range(node_, nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_TRUE(same_bytes(src, *got));
    EXPECT_EQ(ranges(file), (std::vector<std::string>{range_text(c.resume * kSealed, total - 1)}));
    EXPECT_EQ(partial_at_request, c.resume * kMiB);
    EXPECT_FALSE(fs::exists(partial));
  }
}


// A reply of another length than the range would shift every chunk after it: the download
// stops without a retry, and what the partial file already held stays for the next attempt.
TEST_F(FileTransferTest, ANodeThatIgnoresTheRangeEndsTheDownloadAndKeepsThePartialFile) {
  const std::uint64_t size = 9 * kMiB + 7;  // 10 chunks
  const fs::path src = source("ten.bin", size, 25);
  Result<SentFile> sent = send(src);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  const wire::FileRef file = sent->file;
  const fs::path partial = partial_of(bob_, file);
  fs::create_directories(partial.parent_path());
  {
    const Bytes head = read_bytes(src, 0, 8 * kMiB);
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  }
  const std::string from_chunk_eight = range_text(8 * kSealed, common::sealed_size(size) - 1);

  testnode::ignore_blob_ranges(node_, true);
  Result<fs::path> got = fetch(bob_, file);
  testnode::ignore_blob_ranges(node_, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), std::string(tr("core-fetch-file-inner-1")));
  EXPECT_EQ(ranges(file), (std::vector<std::string>{from_chunk_eight}));  // no retry
  EXPECT_EQ(fs::file_size(partial), 8 * kMiB);
  EXPECT_FALSE(wire::local_file_path(bob_->files_dir, file).has_value());
  EXPECT_TRUE(testnode::blob_received_marks(node_).empty());

  Result<fs::path> again = fetch(bob_, file);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_TRUE(same_bytes(src, *again));
  EXPECT_EQ(ranges(file), (std::vector<std::string>{from_chunk_eight, from_chunk_eight}));
}

using ravik::testing::mode_of;

// The permissions of everything in the folder, by name.
std::map<std::string, unsigned> modes_in(const fs::path& dir) {
  std::map<std::string, unsigned> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = mode_of(e.path());
  return out;
}

// Whatever the umask and the source's mode, the files folder and every file in it are the owner's.
TEST_F(FileTransferTest, TheFilesFolderAndEveryFileInItAreOwnerOnly) {
  ravik::testing::OpenUmask open_umask;
  const fs::path src = source("shared.bin", 2 * kMiB + 9, 30);
  ::chmod(src.c_str(), 0644);
  Result<SentFile> sent = send(src);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  const std::string id = sent->file.blob_id.to_string();
  EXPECT_EQ(mode_of(alice_->files_dir), 0700u);
  EXPECT_EQ(modes_in(alice_->files_dir), (std::map<std::string, unsigned>{{id, 0600u}, {id + ".key", 0600u}}));

  // Bob's folder was left open by an earlier version, with a partial download readable by all.
  fs::create_directories(bob_->files_dir);
  ::chmod(bob_->files_dir.c_str(), 0755);
  {
    const Bytes head = read_bytes(src, 0, kMiB);
    std::ofstream out(partial_of(bob_, sent->file), std::ios::binary);
    out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  }
  ::chmod(partial_of(bob_, sent->file).c_str(), 0644);
  Result<fs::path> got = fetch(bob_, sent->file);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(same_bytes(src, *got));
  EXPECT_EQ(ranges(sent->file).size(), 1u);  // resumed from the partial file
  EXPECT_EQ(mode_of(bob_->files_dir), 0700u);
  EXPECT_EQ(modes_in(bob_->files_dir), (std::map<std::string, unsigned>{{id, 0600u}, {id + ".key", 0600u}}));

  // Bytes from memory pass through an owner-only ".out" file.
  const common::Uuid transfer = random_conversation_id();
  const fs::path out = alice_->files_dir / (transfer.to_string() + ".out");
  std::atomic<unsigned> out_mode{0};
  testnode::on_blob_part_stored(node_, [&](const std::string&, std::uint64_t) { out_mode = mode_of(out); });
  Result<SentFile> from_memory =
      run_async(send_bytes_as_file(alice_, Bytes(5000, 3), "memo.txt", "text/plain", std::nullopt, conv_, transfer),
                60s);
  testnode::on_blob_part_stored(node_, nullptr);
  ASSERT_TRUE(from_memory.has_value()) << from_memory.error().text();
  EXPECT_EQ(out_mode.load(), 0600u);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(mode_of(alice_->files_dir / from_memory->file.blob_id.to_string()), 0600u);
}

// A peer can post a reference with the blob id of a file the user has, under any name and key.
// It neither opens nor removes that file: its own download fails on its own.
TEST_F(FileTransferTest, AReferenceThatOnlyNamesAnotherFilesBlobIdNeverGetsItsLocalCopy) {
  const fs::path src = source("contract.pdf", 3 * kMiB + 1, 31);
  Result<SentFile> sent = send(src);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  const wire::FileRef real = sent->file;
  const fs::path alice_copy = alice_->files_dir / real.blob_id.to_string();
  wire::FileRef repost = wire::new_file_ref(real.blob_id, crypto::blob::new_key()->to_bytes(), "photo.jpg",
                                            "image/jpeg", real.size);

  for (const SessionPtr& who : {alice_, bob_}) {
    SCOPED_TRACE(who == alice_ ? "the sender" : "a receiver");
    if (who == bob_) {
      ASSERT_TRUE(fetch(bob_, real).has_value());
    }
    const fs::path copy = who->files_dir / real.blob_id.to_string();
    EXPECT_EQ(wire::local_file_path(who->files_dir, real), copy);
    EXPECT_EQ(wire::local_file_path(who->files_dir, repost), std::nullopt);
    Result<fs::path> got = fetch(who, repost);
    ASSERT_FALSE(got.has_value());
    // The sender's download opens nothing under the wrong key; the receiver's blob is gone by now.
    EXPECT_EQ(kind_of(got), who == alice_ ? Kind::Corrupt : Kind::Gone);
    must(remove_local_file(who, repost));
    EXPECT_TRUE(same_bytes(src, copy));
    EXPECT_EQ(wire::local_file_path(who->files_dir, real), copy);
    EXPECT_FALSE(fs::exists(partial_of(who, real)));
  }
  must(remove_local_file(alice_, real));
  EXPECT_FALSE(fs::exists(alice_copy));
  EXPECT_FALSE(fs::exists(alice_->files_dir / wire::local_key_name(real.blob_id)));
}

// A file under the blob id with no record of its key (kept by an earlier version, or put there by
// anyone) is not taken for the download: the file is fetched and replaces it.
TEST_F(FileTransferTest, AFileUnderTheBlobIdWithoutARecordIsDownloadedOver) {
  const fs::path src = source("report.bin", kMiB + 17, 32);
  Result<SentFile> sent = send(src);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  fs::create_directories(bob_->files_dir);
  const fs::path copy = bob_->files_dir / sent->file.blob_id.to_string();
  { std::ofstream(copy, std::ios::binary) << "not the file"; }
  Result<fs::path> got = fetch(bob_, sent->file);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, copy);
  EXPECT_TRUE(same_bytes(src, copy));
  EXPECT_EQ(ranges(sent->file).size(), 1u);
  EXPECT_TRUE(wire::local_copy_belongs(bob_->files_dir, sent->file));
}

// The import of a history moves the copy that came as a fresh upload to the message's own blob
// id, recorded under the message's key; only a copy that belongs to the fresh upload moves.
TEST_F(FileTransferTest, AnImportedCopyBecomesTheCopyOfTheMessagesReference) {
  const fs::path src = source("holiday.jpg", 1000, 33);
  Result<SentFile> original = send(src);
  ASSERT_TRUE(original.has_value()) << original.error().text();
  Result<SentFile> fresh = send(src);  // as the old device uploads it again for the new one
  ASSERT_TRUE(fresh.has_value()) << fresh.error().text();
  ASSERT_TRUE(fetch(bob_, fresh->file).has_value());

  // Nothing moves for a reference that does not own the copy.
  wire::FileRef impostor = fresh->file;
  impostor.key = original->file.key;
  auto none = run_async(adopt_local_copy(bob_, impostor, original->file), 30s);
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_TRUE(wire::local_copy_belongs(bob_->files_dir, fresh->file));

  auto adopted = run_async(adopt_local_copy(bob_, fresh->file, original->file), 30s);
  ASSERT_TRUE(adopted.has_value()) << adopted.error().text();
  ASSERT_EQ(*adopted, bob_->files_dir / original->file.blob_id.to_string());
  EXPECT_TRUE(same_bytes(src, **adopted));
  EXPECT_EQ(wire::local_file_path(bob_->files_dir, original->file), *adopted);
  EXPECT_EQ(wire::local_file_path(bob_->files_dir, fresh->file), std::nullopt);
  EXPECT_EQ(modes_in(bob_->files_dir),
            (std::map<std::string, unsigned>{{original->file.blob_id.to_string(), 0600u},
                                             {original->file.blob_id.to_string() + ".key", 0600u}}));
  // A reference with an unusable key is refused before anything is touched.
  wire::FileRef broken = original->file;
  broken.key = "AQI";
  auto refused = run_async(adopt_local_copy(bob_, fresh->file, broken), 30s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(blob_transfer_kind(refused.error()), Kind::Corrupt);
}

}  // namespace file_transfer_test
}  // namespace ravik::session::testing
