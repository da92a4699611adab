// Pictures from outside decoded off the loop: bounded from their headers, each outcome kept, and
// the window's decode command with its outcome in FilesState.
#include "gui/backend/pictures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/wire/file_ref.h"
#include "core/wire/local_copy.h"
#include "crypto/primitives.h"
#include "gui/backend/files_state.h"
#include "image_support.h"
#include "files_dir_support.h"
#include "message_support.h"
#include "support/run_async.h"
#include "testnode/node_admin.h"

namespace ravik::backend::testing {
namespace pictures_test {

using namespace image_support;

// Reads one memory figure of this process in bytes. Linux lists these as a name, a colon, blanks,
// a number and "kB", so "VmHWM: 2048 kB" comes back as 2048 * 1024 = 2097152. A name that is not
// listed, or a file that does not open, gives 0.
std::size_t status_field(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon belongs to the match, so a field whose name merely begins with `name` is passed
    // over. `stoull` skips the blanks before the number and stops at the unit.
    if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

// Each case goes through `decode_outcome` with the process's peak memory measured around the call.
// A picture refused only after its pixels were allocated would show in the peak even though the
// memory was freed again.
TEST(PictureDecode, LimitsHoldFromTheHeaderBeforeAPixelIsAllocated) {
  EnglishTexts english;
  const Bytes small = png_of(gradient(64, 48));
  struct Case {
    const char* what;
    Bytes bytes;
    DecodeLimits limits;
    bool decodes;
    const char* error_part;
  };
  // The first limit counts pixels and the second counts encoded bytes. The 64 x 48 picture has
  // 3072 pixels, so a bound of 3071 refuses it by one. The header-only entries claim huge sizes in
  // a few bytes: 30000 x 30000 at four bytes a pixel would need 3.6 GB.
  const Case cases[] = {
      {"within both bounds", small, kSmallPictureLimits, true, ""},
      {"one pixel too many", small, DecodeLimits{64 * 48 - 1, 1 << 20}, false, "64 × 48"},
      {"one byte too many", small, DecodeLimits{1 << 20, small.size() - 1}, false, "too many bytes"},
      {"a 30000 x 30000 PNG header", png_header_only(30000, 30000), kPhotoLimits, false, "30000 × 30000"},
      {"a 20000 x 20000 JPEG header", jpeg_header_only(20000, 20000), kPhotoLimits, false, "20000 × 20000"},
      {"a 9000 x 9000 GIF header among small pictures", gif_header_only(9000, 9000), kSmallPictureLimits, false,
       "9000 × 9000"},
  };
  for (const auto& c : cases) {
    // Writing 5 here makes the kernel reset the peak (VmHWM) to the present resident size, so
    // memory used by an earlier case does not count. The stream is a temporary: it is flushed and
    // closed at the end of this statement, before the figures are read.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t before = status_field("VmRSS");
    // A box of 0 asks for no scaling.
    PictureOutcome outcome = decode_outcome(c.bytes, c.limits, 0);
    const std::size_t peak = status_field("VmHWM");
    EXPECT_EQ(outcome.image != nullptr, c.decodes) << c.what << ": " << outcome.error;
    // The case that decodes has an empty `error_part`, which is found in any string, so this line
    // tests the refusals only.
    EXPECT_NE(outcome.error.find(c.error_part), std::string::npos) << c.what << ": " << outcome.error;
    // The values are unsigned. Taking the smaller of the two away gives 0 instead of a huge
    // wrapped number when the peak lies below the earlier reading.
    EXPECT_LT(peak - std::min(peak, before), std::size_t{8} << 20) << c.what << ": no large allocation";
  }
  // Scaled down to the box asked for, the aspect kept.
  PictureOutcome boxed = decode_outcome(small, kSmallPictureLimits, 32);
  ASSERT_TRUE(boxed.image);
  // The longer side sets the scale: 64 becomes 32, a half, and so 48 becomes 24.
  EXPECT_EQ(boxed.image->width, 32u);
  EXPECT_EQ(boxed.image->height, 24u);
}

// Asks for one good and one undecodable picture three times each through the same table. Six
// requests may cost two decodes, which also shows that a failure is remembered like a success.
TEST(PictureDecode, TheSameBytesAreDecodedOnceAndOnThePool) {
  Executor exec{1, 1};
  PictureOutcomes table;
  const Bytes good = png_of(noise(20, 10, 7));
  const Bytes junk{'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'};
  // The lambda captures nothing. Its coroutine frame keeps its own copies of the byte arrays,
  // while the table goes in by reference so that its counter can be read after the run.
  auto body = [](asio::any_io_executor pool, PictureOutcomes& table, Bytes good, Bytes junk) -> asio::awaitable<void> {
    for (int round = 0; round < 3; ++round) {
      auto decoding_good = decode_remembered(pool, table, good, kSmallPictureLimits);
      PictureOutcome a = co_await std::move(decoding_good);
      EXPECT_TRUE(a.image && a.image->width == 20u) << round;
      auto decoding_junk = decode_remembered(pool, table, junk, kSmallPictureLimits);
      PictureOutcome b = co_await std::move(decoding_junk);
      // The later rounds must return the remembered failure with its error text, not just an empty
      // outcome.
      EXPECT_FALSE(b.image) << round;
      EXPECT_FALSE(b.error.empty()) << round;
    }
  };
  ravik::testing::run_async(body(exec.blocking(), table, good, junk), 20s);
  EXPECT_EQ(table.decodes(), 2u) << "each picture decoded once, its outcome served after that";
}

TEST(PictureDecode, KeptPicturesStayWithinTheirByteBudget) {
  // A 100 x 100 picture takes 40000 bytes, so the budget of 120000 holds three. After five are put
  // in, "0" and "1" have been dropped and "2" to "4" remain.
  PictureOutcomes table(100, 3 * 100 * 100 * 4);
  for (int i = 0; i < 5; ++i) {
    table.put(std::to_string(i), PictureOutcome{std::make_shared<const RgbaImage>(solid(100, 100, 1, 2, 3)), ""});
  }
  // An outcome without an image has no pixels to count, so adding it pushes out no picture: "4" is
  // still found below.
  table.put("broken", PictureOutcome{nullptr, "no"});
  EXPECT_FALSE(table.find("0"));
  EXPECT_FALSE(table.find("1"));
  EXPECT_TRUE(table.find("4") && table.find("4")->image);
  EXPECT_TRUE(table.find("broken"));

  FilesState files;
  // Room for two pictures, 80000 bytes. The third one set in the loop displaces "a".
  files.set_picture_budget(2 * 100 * 100 * 4);
  for (const char* key : {"a", "b", "c"}) {
    // The first call claims the key and returns true. While the key has an entry, further calls
    // return false, so the same picture is not started twice.
    EXPECT_TRUE(files.begin_file_picture(key));
    EXPECT_FALSE(files.begin_file_picture(key)) << "asked once";
    files.set_file_picture(key, FilePicture{FilePicture::Kind::kReady,
                                            std::make_shared<const RgbaImage>(solid(100, 100, 1, 2, 3)), ""});
  }
  files.set_file_picture("bad", FilePicture{FilePicture::Kind::kFailed, nullptr, "no"});
  EXPECT_FALSE(files.file_picture("a")) << "the oldest ready picture made room";
  // "b" and "c" make up the whole sum; the failed entry adds nothing.
  EXPECT_EQ(files.ready_picture_bytes(), std::uint64_t{2} * 100 * 100 * 4);
  files.forget_ready_pictures();
  EXPECT_FALSE(files.file_picture("c"));
  EXPECT_EQ(files.ready_picture_bytes(), 0u);
  ASSERT_TRUE(files.file_picture("bad"));
  EXPECT_EQ(files.file_picture("bad")->kind, FilePicture::Kind::kFailed) << "failures are kept";
}

// Fetches a broken and a good avatar alternately. The error is reported on every fetch of the
// broken one, although its bytes are decoded a single time.
TEST(BackendPictures, AnAvatarThatDoesNotDecodeIsDecodedOnceHoweverOftenItIsFetched) {
  EnglishTexts english;
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Backend b;
  sign_up(b, node, dir.path() / "a", "alice");
  const Uuid broken = crypto::random_uuid_v4();
  const Uuid fine = crypto::random_uuid_v4();
  // Bytes of this run only, so that no earlier outcome answers for them.
  Bytes junk = crypto::random_bytes(64);
  junk[0] = 0x89;
  testnode::set_avatar(node, testnode::AvatarOf::kUser, broken.to_string(), junk);
  // The seed comes from a random byte, so this picture varies between runs as well. Adding 1 keeps
  // it between 1 and 256.
  testnode::set_avatar(node, testnode::AvatarOf::kUser, fine.to_string(),
                       png_of(noise(40, 30, static_cast<std::uint32_t>(junk[1]) + 1)));
  // The table is shared by the whole process and other tests may have counted in it, so only the
  // difference is compared.
  const std::uint64_t before = picture_outcomes().decodes();
  for (int i = 0; i < 3; ++i) {
    b.send(command::FetchUserAvatar{broken});
    EXPECT_TRUE(b.next_of<event::ErrorText>().text.starts_with("could not decode")) << i;
    b.send(command::FetchUserAvatar{fine});
    auto shown = b.next_of<event::UserAvatar>();
    EXPECT_EQ(shown.user_id, fine);
    ASSERT_TRUE(shown.image.has_value());
    EXPECT_EQ(shown.image->width, 40u);
  }
  EXPECT_EQ(picture_outcomes().decodes() - before, 2u);
}

// The window's side of a picture: the loop's state without the loop, files of the test's own.
class DecodePictureTest : public FilesDirTest {
 protected:
  // The declared type is image/png whatever the bytes are, so junk stored this way is found out by
  // decoding alone.
  wire::FileRef stored(const Bytes& bytes) { return FilesDirTest::stored(bytes, "picture", "image/png"); }
  // Replaces the content under the same blob id, so an existing reference now leads to other
  // bytes.
  void rewrite(const wire::FileRef& file, const Bytes& bytes) { write_bytes(files_dir_ / file.blob_id.to_string(), bytes); }

  // Sends the command as the loop does and waits until the picture is no longer being decoded.
  std::optional<FilePicture> decode(command::DecodePicture c) {
    // Copied first because `c` is moved into the coroutine, while the key is still needed for
    // polling.
    const std::string key = c.key;
    auto body = [](asio::any_io_executor tasks, asio::any_io_executor blocking,
                   command::DecodePicture c) -> asio::awaitable<void> {
      auto [event_tx, event_rx] = make_channel<BackendEvent>();
      auto [wake_tx, wake_rx] = make_channel<BackendWake>();
      // This state lives in the coroutine frame and is gone once `handle` has returned. The
      // outcome is therefore read from `files_state()`, which outlasts it.
      LoopState state{EmitPair{std::move(event_tx), [] {}}, BackendContext{tasks, blocking, BackendOptions{}}, nullptr,
                      new_voice_state(), std::nullopt, std::move(wake_tx)};
      auto handling = handle(state, std::move(c));
      co_await std::move(handling);
    };
    ravik::testing::run_async(body(exec_.workers(), exec_.blocking(), std::move(c)), 10s);
    // The command may return before the decode ends, hence the second wait. A missing entry also
    // counts as finished, otherwise a file that is not on disk would run into the timeout.
    EXPECT_TRUE(eventually(
        [&] {
          auto p = files_state().file_picture(key);
          return !p || p->kind != FilePicture::Kind::kDecoding;
        },
        10s));
    return files_state().file_picture(key);
  }

  Executor exec_{1, 2};
};

TEST_F(DecodePictureTest, EachSourceEndsReadyOrFailedAndAFailureIsNeverReadAgain) {
  EnglishTexts english;
  const wire::FileRef photo = stored(png_of(gradient(640, 480)));
  const wire::FileRef junk = stored(Bytes{'n', 'o', 'p', 'e'});
  const wire::FileRef huge = stored(png_header_only(30000, 30000));
  // Same reference as the photo except for the blob id, under which no file was stored.
  wire::FileRef absent = photo;
  absent.blob_id = crypto::random_uuid_v4();
  struct Case {
    const char* key;
    std::variant<wire::FileRef, Bytes> source;
    std::uint32_t max_side;
    // Empty means that no entry at all is expected for the key, neither ready nor failed.
    std::optional<FilePicture::Kind> want;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  // 640 x 480 in a box of 320 is halved to 320 x 240. The 20 x 10 thumbnail already fits into 160
  // and is not enlarged.
  const Case cases[] = {
      {"photo", photo, 320, FilePicture::Kind::kReady, 320, 240},
      {"photo-whole", photo, 0, FilePicture::Kind::kReady, 640, 480},
      {"junk", junk, 320, FilePicture::Kind::kFailed},
      {"huge", huge, 320, FilePicture::Kind::kFailed},
      {"thumbnail", jpeg_of(gradient(20, 10)), 160, FilePicture::Kind::kReady, 20, 10},
      {"preview-junk", Bytes{'x'}, 160, FilePicture::Kind::kFailed},
      {"not-downloaded", absent, 320, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode(command::DecodePicture{c.key, c.source, c.max_side});
    // Has to be an ASSERT: `*c.want` below is valid only if both sides hold a value or both are
    // empty.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.key;
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.want) << c.key << ": " << got->error;
    if (got->kind == FilePicture::Kind::kReady) {
      ASSERT_TRUE(got->image) << c.key;
      EXPECT_EQ(got->image->width, c.width) << c.key;
      EXPECT_EQ(got->image->height, c.height) << c.key;
    } else {
      EXPECT_FALSE(got->error.empty()) << c.key;
    }
  }
  EXPECT_NE(files_state().file_picture("huge")->error.find("30000 × 30000"), std::string::npos);

  // The failed file now holds a good picture: asked again, the kept failure stands unread.
  rewrite(junk, png_of(gradient(8, 8)));
  EXPECT_FALSE(files_state().begin_file_picture("junk"));
  // The entry is already failed, so the polling ends at once. A new read would have made it ready,
  // since the file now decodes.
  auto again = decode(command::DecodePicture{"junk", junk, 320});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, FilePicture::Kind::kFailed);

  // A closed conversation frees the ready pictures; the failures stay.
  files_state().forget_ready_pictures();
  EXPECT_FALSE(files_state().file_picture("photo"));
  EXPECT_TRUE(files_state().file_picture("junk"));
}

}  // namespace pictures_test
}  // namespace ravik::backend::testing
