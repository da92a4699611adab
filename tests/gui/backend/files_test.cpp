// Files, photos and voice messages between two in-process backends over the loopback test node:
// what the receiver gets, the progress both sides show in FilesState, cancelling an upload, a
// download cut by the node, and the reports of what could not be prepared.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/voice/audio_format.h"
#include "core/voice/voice_message.h"
#include "core/wire/file_ref.h"
#include "crypto/blob.h"
#include "crypto/primitives.h"
#include "gui/backend/attachments.h"
#include "gui/backend/files_state.h"
#include "gui/backend/media_prep.h"
#include "image_support.h"
#include "message_support.h"
#include "support/shared_data.h"
#include "testnode/node_blobs.h"

namespace ravik::backend::testing {
namespace files_test {

using namespace image_support;

// Transfers report every millisecond for the scope.
class QuickProgress {
 public:
  // The period belongs to the process-wide FilesState, so the old value is saved before it is
  // overwritten and put back at the end of the scope. Tests declare this before their Pair, so the
  // backends are gone by the time it is restored.
  QuickProgress() : saved_(files_state().progress_period()) { files_state().set_progress_period(1ms); }
  ~QuickProgress() { files_state().set_progress_period(saved_); }
  QuickProgress(const QuickProgress&) = delete;
  QuickProgress& operator=(const QuickProgress&) = delete;

 private:
  std::chrono::milliseconds saved_;
};

// The hook shortens the unit of the blob retry delays to 5 ms, so tests that make the node fail
// don't sit through the normal waits.
BackendOptions quick_transfers() {
  BackendOptions o = quick_options();
  o.prepare_session = [](session::Session& s) { s.blob_retry_unit = 5ms; };
  return o;
}

// The next `n` messages of the conversation that carry a file, as the other side shows them.
// Several may come in one batch: a slower build fetches two posts together.
std::vector<wire::FileRef> next_files(Backend& b, const Uuid& conversation, std::size_t n) {
  // Messages of other conversations and messages without a file are passed over. A whole batch is
  // taken in at once, so the result can hold more than n files, but not fewer.
  std::vector<wire::FileRef> files;
  while (files.size() < n) {
    auto m = b.next_of<event::NewMessages>(60s);
    if (m.conversation_id != conversation) continue;
    for (const auto& item : m.messages) {
      if (auto file = displayed_file_ref(item.text)) files.push_back(*file);
    }
  }
  return files;
}

wire::FileRef next_file(Backend& b, const Uuid& conversation) { return next_files(b, conversation, 1).front(); }

// Waits until the attachment lies complete under its blob id in the profile's files folder.
Bytes downloaded(const fs::path& profile, const wire::FileRef& file) {
  // Both conditions are needed: the file must exist and FilesState must hold no status for the
  // blob, so a download still in progress or marked as failed keeps this waiting. On a timeout the
  // failure is recorded and the read is still tried.
  const fs::path path = profile / "files" / file.blob_id.to_string();
  EXPECT_TRUE(eventually([&] { return fs::is_regular_file(path) && !files_state().file_status(file.blob_id); }, 60s))
      << "the attachment was not stored";
  return ravik::testing::read_file_bytes(path);
}

// The node and the directory are declared before the backends and so outlive them: a backend that
// is shutting down can still reach both.
struct Pair {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Backend alice{quick_transfers()};
  Backend bob{quick_transfers()};
  Uuid conversation;
  // Both accounts must exist before alice can open a conversation with bob.
  Pair() {
    sign_up(alice, node, dir.path() / "a", "alice");
    sign_up(bob, node, dir.path() / "b", "bob");
    conversation = start_between(alice, bob, "bob");
  }
  fs::path bob_profile() const { return dir.path() / "b"; }
};

TEST(BackendPhotos, EveryFormatArrivesAsABoundedJpegWithASmallThumbnail) {
  EnglishTexts english;
  Pair p;
  struct Case {
    const char* file;  // the names say nothing true: the content decides
    Bytes bytes;
    std::uint32_t want_w, want_h;
  };
  // Only the first picture exceeds the bound. Its longer side goes from 6000 to 2560, and the
  // height becomes 4000 × 2560 / 6000 = 1706.7, rounded to 1707. The others keep their size and
  // are only turned into JPEG.
  const Case cases[] = {
      {"big.png", jpeg_of(gradient(6000, 4000), 85), 2560, 1707},
      {"picture.jpg", png_of(gradient(1200, 900)), 1200, 900},
      {"picture.gif", webp_of(gradient(800, 600)), 800, 600},
      {"picture.webp", gif_of(gradient(300, 200)), 300, 200},
  };
  // Each photo is received before the next one is sent, so the file that arrives belongs to the
  // case at hand.
  for (const auto& c : cases) {
    const fs::path path = p.dir.path() / c.file;
    write_bytes(path, c.bytes);
    p.alice.send(command::SendPhoto{path.string(), p.conversation});
    const wire::FileRef file = next_file(p.bob, p.conversation);
    EXPECT_EQ(file.name, "photo.jpg") << c.file;
    EXPECT_EQ(file.mime, "image/jpeg") << c.file;
    std::optional<Bytes> thumb = wire::thumb_bytes(file);
    ASSERT_TRUE(thumb.has_value()) << c.file;
    EXPECT_LE(thumb->size(), kThumbnailMaxBytes) << c.file;
    auto thumb_header = read_image_header(*thumb);
    ASSERT_TRUE(thumb_header.has_value());
    // The longer side is what counts, so the check holds for wide and tall pictures alike.
    EXPECT_LE(std::max(thumb_header->width, thumb_header->height), kThumbnailBox);

    const Bytes jpeg = downloaded(p.bob_profile(), file);
    EXPECT_EQ(jpeg.size(), file.size) << c.file;
    // Stops the test here if there are too few bytes, since the next two lines index into them. FF
    // D8 is the marker that opens a JPEG.
    ASSERT_GE(jpeg.size(), 3U);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    auto header = read_image_header(jpeg);
    ASSERT_TRUE(header.has_value()) << c.file;
    EXPECT_EQ(header->width, c.want_w) << c.file;
    EXPECT_EQ(header->height, c.want_h) << c.file;
  }
}

TEST(BackendPhotos, WhatCannotBePreparedIsReportedAndNothingIsSent) {
  EnglishTexts english;
  Pair p;
  const fs::path bomb = p.dir.path() / "bomb.png";
  // The file is a header without pixel data. Decoded as RGBA, the size it claims would take 100000
  // × 100000 × 4 bytes, 40 GB. The error expected below names these dimensions, so the refusal has
  // to rest on the header.
  write_bytes(bomb, png_header_only(100000, 100000));
  const fs::path junk = p.dir.path() / "junk.jpg";
  write_bytes(junk, Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});

  // A 10 × 10 RGBA picture needs 10 × 10 × 4 = 400 bytes; 399 is one short, the smallest shortfall
  // that must be refused.
  p.alice.send(command::SendPastedImage{Bytes(399), p.conversation, 10, 10});
  EXPECT_EQ(p.alice.next_of<event::ErrorText>().text, "could not prepare the photo: the clipboard image is corrupted");
  p.alice.send(command::SendPhoto{(p.dir.path() / "missing.png").string(), p.conversation});
  EXPECT_TRUE(p.alice.next_of<event::ErrorText>().text.starts_with("could not prepare the photo: "));
  p.alice.send(command::SendPhoto{bomb.string(), p.conversation});
  EXPECT_EQ(p.alice.next_of<event::ErrorText>().text,
            "could not prepare the photo: the image is too large to open (100000 × 100000 pixels)");
  p.alice.send(command::SendPhoto{junk.string(), p.conversation});
  EXPECT_TRUE(p.alice.next_of<event::ErrorText>().text.starts_with("could not prepare the photo: the image cannot"));

  // Each refused command has had its one error taken above, so a second error for the same command
  // would show up here, as would a message that was sent after all.
  for (const auto& e : events_until_settled(p.alice)) {
    EXPECT_FALSE(std::holds_alternative<event::NewMessages>(e));
    EXPECT_FALSE(std::holds_alternative<event::ErrorText>(e));
  }
  // The refusals come before any upload: the node holds no blob and the outgoing list has no entry
  // left over.
  EXPECT_TRUE(testnode::blob_ids(p.node).empty());
  EXPECT_TRUE(files_state().files_list_for(p.conversation).empty());
}

TEST(BackendPhotos, APastedImageIsSentAsAPhoto) {
  EnglishTexts english;
  Pair p;
  const RgbaImage img = gradient(3000, 1000);
  Bytes rgba = img.pixels;
  // Too many bytes are accepted where too few are refused: the picture needs 3000 × 1000 × 4 =
  // 12,000,000 bytes and gets one more.
  rgba.push_back(7);  // a byte beyond the picture is ignored
  p.alice.send(command::SendPastedImage{rgba, p.conversation, 3000, 1000});
  const wire::FileRef file = next_file(p.bob, p.conversation);
  EXPECT_EQ(file.name, "photo.jpg");
  auto header = read_image_header(downloaded(p.bob_profile(), file));
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->width, 2560U);
  // 1000 × 2560 / 3000 = 853.3, rounded down to 853; together with the 1707 above this shows
  // rounding to the nearest pixel.
  EXPECT_EQ(header->height, 853U);
}

TEST(BackendFiles, OnlyAnImageThatDecodesGetsAThumbnail) {
  EnglishTexts english;
  Pair p;
  const Bytes good = png_of(gradient(640, 480));
  struct Case {
    const char* name;
    Bytes bytes;
    const char* mime;
    bool thumb;
  };
  // The broken file is the first 200 bytes of a good PNG: it starts like an image and is still
  // labelled image/png, but it doesn't decode and so gets no thumbnail. The last case has its
  // extension in capitals, which must not change the type.
  const Case cases[] = {
      {"notes.txt", Bytes{'h', 'i', '\n'}, "text/plain", false},
      {"broken.png", Bytes(good.begin(), good.begin() + 200), "image/png", false},
      {"Holiday.PNG", good, "image/png", true},
  };
  for (const auto& c : cases) {
    const fs::path path = p.dir.path() / c.name;
    write_bytes(path, c.bytes);
    p.alice.send(command::SendFile{path.string(), p.conversation});
    const wire::FileRef file = next_file(p.bob, p.conversation);
    EXPECT_EQ(file.name, c.name);
    EXPECT_EQ(file.mime, c.mime);
    EXPECT_EQ(file.size, c.bytes.size());
    EXPECT_EQ(wire::thumb_bytes(file).has_value(), c.thumb) << c.name;
    // Sent as a file, an image arrives byte for byte, unlike a photo, which is encoded again.
    EXPECT_EQ(downloaded(p.bob_profile(), file), c.bytes) << c.name;
  }
}

TEST(BackendVoice, AToneRecordingArrivesAndDecodesToItsLength) {
  EnglishTexts english;
  Pair p;
  std::vector<std::int16_t> samples;
  // 175 frames make 3.5 s, so one frame lasts 20 ms.
  for (std::uint64_t k = 0; k < 175; ++k) {  // 3.5 s
    const std::vector<std::int16_t> frame = voice::samples_of(voice::test_tone_frame(k));
    samples.insert(samples.end(), frame.begin(), frame.end());
  }
  p.alice.send(command::SendVoiceMessage{samples, p.conversation});
  const wire::FileRef file = next_file(p.bob, p.conversation);
  // The name shows whole seconds, and 3.5 s appears as 0:04: the half second is not cut off.
  EXPECT_EQ(file.name, "Voice message (0:04).webm");
  EXPECT_EQ(file.mime, "audio/webm");
  EXPECT_FALSE(file.thumb.has_value());
  auto decoded = voice::decode_voice(downloaded(p.bob_profile(), file));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  // The decoded length may differ by up to 960 samples either way; the test doesn't ask for an
  // exact match after the trip through the codec.
  EXPECT_NEAR(double(decoded->size()), double(samples.size()), 960.0);
}

// Samples one side's progress as the interface would, every millisecond, until told to stop.
class ProgressWatch {
 public:
  // The thread starts in the constructor and calls `read` from then on, so whatever `read`
  // captures must be usable from another thread and stay alive until stop() has returned.
  explicit ProgressWatch(std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>()> read)
      : read_(std::move(read)), thread_([this] { run(); }) {}
  ~ProgressWatch() { stop(); }
  ProgressWatch(const ProgressWatch&) = delete;
  ProgressWatch& operator=(const ProgressWatch&) = delete;

  // May be called again: after the first join the thread is no longer joinable, so the destructor
  // can follow an explicit stop() without harm.
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // Atomic, so the node's callbacks can poll it while the watch is running without taking the
  // mutex.
  std::uint64_t highest_done() const { return highest_.load(); }
  // Returns a copy made under the lock, since the thread may still be appending.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> samples() {
    std::lock_guard lock(mu_);
    return samples_;
  }

 private:
  void run() {
    while (!stop_.load()) {
      if (auto s = read_()) {
        std::lock_guard lock(mu_);
        // Only changes are recorded, so a value that stands still for many rounds gives one
        // sample. A read that finds no entry adds nothing, and the samples taken before it stay.
        if (samples_.empty() || samples_.back() != *s) samples_.push_back(*s);
        // A separate load and store are enough because this thread is the only writer.
        highest_.store(std::max(highest_.load(), s->first));
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>()> read_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> highest_{0};
  std::mutex mu_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> samples_;
  // Declared last so that it is constructed last: run() uses the flag, the mutex and the sample
  // list as soon as the thread starts.
  std::thread thread_;
};

// Checks that the values never fall, never pass the total, and that at least one lies strictly
// between the two ends. With a total of 100, the samples 0, 40, 100 pass, while 0, 100 fail
// because no step in between was seen.
void expect_rising(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& samples, std::uint64_t total,
                   const char* side) {
  ASSERT_FALSE(samples.empty()) << side;
  bool between = false;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (i > 0) {
      EXPECT_GE(samples[i].first, samples[i - 1].first) << side << " sample " << i;
    }
    EXPECT_LE(samples[i].first, total) << side;
    between = between || (samples[i].first > 0 && samples[i].first < total);
  }
  EXPECT_TRUE(between) << side << ": no progress between the start and the end was shown";
}

TEST(BackendTransfers, ProgressRisesOnBothSidesThenTheEntriesGoAndTheFileLiesUnderItsBlobId) {
  QuickProgress quick;
  Pair p;
  // Ten full chunks and a partial one, so the last part is shorter than the others.
  const std::uint64_t size = 10 * crypto::BLOB_CHUNK_PLAIN + 12345;
  const Bytes content = crypto::random_bytes(size);
  const fs::path path = p.dir.path() / "data.bin";
  write_bytes(path, content);

  ProgressWatch sending([&]() -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    auto list = files_state().files_list_for(p.conversation);
    if (list.empty()) return std::nullopt;
    return std::pair{list[0].done, list[0].total};
  });
  // The third part waits until the first one shows on the sending side.
  testnode::on_blob_part_stored(p.node, [&](const std::string&, std::uint64_t index) {
    // Part indexes start at 0, so 2 is the third part. The wait is bounded: if no progress ever
    // shows, the upload goes on after 20 s and the test fails on its samples instead of hanging.
    if (index == 2) eventually([&] { return sending.highest_done() > 0; }, 20s);
  });
  // The watch below starts before the blob id is known. The id is written to watched_blob first
  // and its address is stored here afterwards, and the id isn't changed again, so the watching
  // thread sees either null or a finished value.
  std::atomic<std::optional<Uuid>*> blob_of_download{nullptr};
  std::optional<Uuid> watched_blob;
  ProgressWatch receiving([&]() -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    auto* blob = blob_of_download.load();
    if (blob == nullptr || !*blob) return std::nullopt;
    auto status = files_state().file_status(**blob);
    // Other kinds are left out: a failed status can carry 0 for both numbers and would look like
    // progress falling back.
    if (!status || status->kind != FileStatus::Kind::kProgress) return std::nullopt;
    return std::pair{status->done, status->total};
  });
  // The second range of the download waits until the first one shows on the receiving side.
  testnode::on_blob_range(p.node, [&](const std::string&, std::uint64_t first, std::uint64_t) {
    // Bob may begin the download before the test has published the blob id. Holding back the
    // second range keeps the download from ending before the watch has seen any of it.
    if (first > 0) eventually([&] { return receiving.highest_done() > 0; }, 20s);
  });

  p.alice.send(command::SendFile{path.string(), p.conversation});
  // Makes sure the sending side was seen at least once before the test turns to the receiver.
  ASSERT_TRUE(eventually([&] { return !sending.samples().empty(); }, 30s));
  const wire::FileRef file = next_file(p.bob, p.conversation);
  watched_blob = file.blob_id;
  blob_of_download.store(&watched_blob);
  EXPECT_EQ(downloaded(p.bob_profile(), file), content);
  sending.stop();
  receiving.stop();
  // The callbacks refer to the watches, which are declared after the Pair and so are destroyed
  // before its node. They must be taken off before the test ends.
  testnode::on_blob_part_stored(p.node, nullptr);
  testnode::on_blob_range(p.node, nullptr);

  EXPECT_TRUE(files_state().files_list_for(p.conversation).empty());
  EXPECT_FALSE(files_state().file_status(file.blob_id).has_value());
  expect_rising(sending.samples(), size, "sender");
  expect_rising(receiving.samples(), size, "receiver");
  // The sender keeps its own copy under the blob id as well.
  EXPECT_EQ(ravik::testing::read_file_bytes(p.dir.path() / "a" / "files" / file.blob_id.to_string()), content);
}

TEST(BackendTransfers, ACancelMidUploadLeavesNoBlobNoMessageAndNoFile) {
  QuickProgress quick;
  Pair p;
  const fs::path path = p.dir.path() / "five.bin";
  write_bytes(path, crypto::random_bytes(5 * crypto::BLOB_CHUNK_PLAIN));
  std::atomic<bool> cancelled{false};
  // Cancelled while the first of five parts is stored: four parts are left.
  testnode::on_blob_part_stored(p.node, [&](const std::string&, std::uint64_t index) {
    // Acts on the first part only, and the exchange lets just one call through. The transfer id is
    // known to FilesState alone, so it is read from the outgoing list.
    if (index != 0 || cancelled.exchange(true)) return;
    auto list = files_state().files_list_for(p.conversation);
    if (!list.empty()) p.alice.send(command::CancelTransfer{list[0].transfer_id});
  });
  const std::size_t messages_before = p.node.messages_of(p.conversation.to_string()).size();
  p.alice.send(command::SendFile{path.string(), p.conversation});
  ASSERT_TRUE(eventually([&] { return cancelled.load(); }, 30s));
  // The flag is set before the cancel command is even sent, so the test also has to wait for the
  // outgoing entry to go.
  ASSERT_TRUE(eventually([&] { return files_state().files_list_for(p.conversation).empty(); }, 30s));
  testnode::on_blob_part_stored(p.node, nullptr);

  for (const auto& e : events_until_settled(p.alice)) {
    EXPECT_FALSE(std::holds_alternative<event::NewMessages>(e));
    EXPECT_FALSE(std::holds_alternative<event::ErrorText>(e));
  }
  // The blob may still be on the node when the outgoing entry disappears, so this is polled and
  // not checked once.
  EXPECT_TRUE(eventually([&] { return testnode::blob_ids(p.node).empty(); }, 30s));
  EXPECT_EQ(p.node.messages_of(p.conversation.to_string()).size(), messages_before);
  const fs::path files = p.dir.path() / "a" / "files";
  // The folder may not exist at all, which is fine as well. If it does, a name that parses as a
  // UUID would be a kept copy, since finished copies are stored under their blob id.
  if (fs::exists(files)) {
    for (const auto& entry : fs::directory_iterator(files)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.ends_with(".out")) << name;
      EXPECT_FALSE(common::parse_uuid(name).has_value()) << name;
    }
  }
  // Nothing reached the other side either.
  for (const auto& e : events_until_settled(p.bob)) {
    // Messages without a file are allowed here; only one that carries a file would mean the
    // cancelled upload was announced.
    if (const auto* m = std::get_if<event::NewMessages>(&e)) {
      for (const auto& item : m->messages) EXPECT_FALSE(displayed_file_ref(item.text).has_value());
    }
  }
}

TEST(BackendTransfers, ADownloadCutByTheNodeResumesFromTheRangeItLost) {
  Pair p;
  const Bytes content = crypto::random_bytes(10 * crypto::BLOB_CHUNK_PLAIN);
  const fs::path path = p.dir.path() / "ten.bin";
  write_bytes(path, content);
  std::mutex mu;
  std::vector<std::uint64_t> starts;
  testnode::on_blob_range(p.node, [&](const std::string&, std::uint64_t first, std::uint64_t) {
    std::lock_guard lock(mu);
    starts.push_back(first);
  });
  // A range covers eight sealed chunks, so ten chunks take two ranges, starting at chunk 0 and
  // chunk 8. Offsets count sealed bytes, not plain ones.
  const std::uint64_t second_range = 8 * crypto::kBlobChunkSealed;
  // The cut falls at 8.5 chunks, in the middle of the second range. That range is asked for again
  // from its own start and the first is not repeated, which gives the starts 0, 8 and 8 in chunks.
  testnode::drop_download_at(p.node, second_range + crypto::kBlobChunkSealed / 2);
  p.alice.send(command::SendFile{path.string(), p.conversation});
  const wire::FileRef file = next_file(p.bob, p.conversation);
  EXPECT_EQ(downloaded(p.bob_profile(), file), content);
  testnode::on_blob_range(p.node, nullptr);
  std::lock_guard lock(mu);
  EXPECT_EQ(starts, (std::vector<std::uint64_t>{0, second_range, second_range}));
}

// An upload that meets an outage stays in the list saying that it waits for the node, and goes
// on by itself once the node is back.
TEST(BackendTransfers, AnUploadThatMeetsAnOutageSaysItWaitsAndGoesOnWhenTheNodeIsBack) {
  QuickProgress quick;
  Pair p;
  const Bytes content = crypto::random_bytes(3 * crypto::BLOB_CHUNK_PLAIN);
  const fs::path path = p.dir.path() / "three.bin";
  write_bytes(path, content);
  // The count is far higher than the retries the test can make, so the outage lasts until the call
  // with 0 below lifts it.
  p.node.fail_path("/v1/blobs/", 1'000'000, 503);
  p.alice.send(command::SendFile{path.string(), p.conversation});
  ASSERT_TRUE(eventually(
      [&] {
        auto list = files_state().files_list_for(p.conversation);
        return !list.empty() && list[0].waiting;
      },
      30s));
  p.node.fail_path("/v1/blobs/", 0);
  // No command is sent after the outage is lifted: the file can arrive only if the upload went on
  // by itself.
  const wire::FileRef file = next_file(p.bob, p.conversation);
  EXPECT_EQ(downloaded(p.bob_profile(), file), content);
  EXPECT_TRUE(eventually([&] { return files_state().files_list_for(p.conversation).empty(); }, 30s));
}

// Two downloads (the process-wide limit) still running when their backend ends give their
// permits back: the next downloads of the process may start at once.
TEST(BackendTransfers, DownloadsCutByTheirSessionsEndGiveTheirPermitsBack) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Backend alice{quick_transfers()};
  sign_up(alice, node, dir.path() / "a", "alice");
  const Bytes content = crypto::random_bytes(2 * crypto::BLOB_CHUNK_PLAIN);
  const fs::path path = dir.path() / "two.bin";
  write_bytes(path, content);
  {
    // Bob lives in an inner scope so that his session ends while alice, the node and the
    // process-wide permits remain for the checks that follow.
    Backend bob{quick_transfers()};
    sign_up(bob, node, dir.path() / "b", "bob");
    const Uuid conversation = start_between(alice, bob, "bob");
    // Every range crawls: both downloads are still at their first range when bob signs out.
    testnode::set_blob_trickle(node, 1024, 500ms);
    std::atomic<int> ranges{0};
    testnode::on_blob_range(node, [&](const std::string&, std::uint64_t, std::uint64_t) { ranges.fetch_add(1); });
    alice.send(command::SendFile{path.string(), conversation});
    alice.send(command::SendFile{path.string(), conversation});
    const std::vector<wire::FileRef> both_files = next_files(bob, conversation, 2);
    ASSERT_EQ(both_files.size(), 2u);
    const wire::FileRef first = both_files[0];
    const wire::FileRef second = both_files[1];
    // Two range requests mean that both downloads have started, and so that each holds one of the
    // two permits when bob is closed.
    ASSERT_TRUE(eventually([&] { return ranges.load() >= 2; }, 30s));
    EXPECT_EQ(files_state().file_status(first.blob_id)->kind, FileStatus::Kind::kProgress);
    EXPECT_EQ(files_state().file_status(second.blob_id)->kind, FileStatus::Kind::kProgress);
    ASSERT_TRUE(bob.close_and_wait(30s));
    // The callback refers to `ranges`, which ends with this scope while the node lives on.
    testnode::on_blob_range(node, nullptr);
    // Neither download stays "in progress" for a later session to wait on.
    EXPECT_FALSE(files_state().file_status(first.blob_id).has_value());
    EXPECT_FALSE(files_state().file_status(second.blob_id).has_value());
  }
  testnode::set_blob_trickle(node, 0, 0ms);
  AsyncSemaphore& permits = download_permits();
  // Takes both permits without giving one back in between, which works only if both cut downloads
  // returned theirs. If one were still held, the second acquire would wait until the 10 s limit of
  // run() ends it.
  auto both = [&permits]() -> asio::awaitable<bool> {
    auto one = permits.acquire();
    co_await std::move(one);
    auto two = permits.acquire();
    co_await std::move(two);
    co_return true;
  };
  EXPECT_TRUE(ravik::testing::TestLoop::shared().run(both(), 10s)) << "a permit was kept by a cut download";
  // The permits are shared by the whole process, so both go back for the downloads of later tests.
  permits.release();
  permits.release();
  EXPECT_EQ(permits.waiting(), 0u);
}

TEST(BackendFiles, WhileSignedOutNothingIsReadSentOrReported) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  const fs::path photo = dir.path() / "p.png";
  // The photo is real and the pasted image below has its full 2 × 2 × 4 = 16 bytes, so bad input
  // can't be the reason that nothing is sent.
  write_bytes(photo, png_of(gradient(20, 20)));
  Backend b;
  const Uuid conversation = crypto::random_uuid_v4();
  const std::vector<BackendCommand> commands = {
      command::SendPhoto{photo.string(), conversation},
      command::SendPastedImage{Bytes(16), conversation, 2, 2},
      command::SendFile{photo.string(), conversation},
      command::SendVoiceMessage{std::vector<std::int16_t>(960), conversation},
      command::CancelTransfer{conversation},
      command::FetchEmoji{conversation},
      command::FetchSticker{conversation},
      command::FetchUserAvatar{conversation},
      command::FetchServerAvatar{conversation},
      command::FetchConversationPeer{conversation},
      command::SetAvatar{photo.string()},
      command::RemoveAvatar{},
      command::SetServerAvatar{photo.string(), conversation},
      command::RemoveServerAvatar{conversation},
  };
  for (const auto& c : commands) b.send(c);
  // The loop takes up the trailing command only once every one before it was handled.
  b.send(command::Refresh{});
  ASSERT_TRUE(eventually(
      [&] {
        // Counts the commands the loop has taken up: the 14 in the list and the trailing Refresh
        // make 15. Without this wait the checks for silence could pass before the commands had
        // been looked at.
        std::size_t n = 0;
        for (LoopSource s : b.served()) n += s == LoopSource::kCommand ? 1 : 0;
        return n == commands.size() + 1;
      },
      30s));
  EXPECT_TRUE(b.pending().empty());
  EXPECT_TRUE(node.requests().empty());
  EXPECT_TRUE(files_state().files_list_for(conversation).empty());
}

}  // namespace files_test
}  // namespace ravik::backend::testing
