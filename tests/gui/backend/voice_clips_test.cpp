// A stored voice message read and decoded by the backend for the window: real clips, files that
// are not clips or are too large, and requests that outdate each other.
#include "gui/backend/voice_clips.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "backend_support.h"
#include "core/voice/voice_message.h"
#include "core/wire/local_copy.h"
#include "crypto/primitives.h"
#include "gui/backend/files_state.h"
#include "i18n/i18n.h"
#include "files_dir_support.h"
#include "message_support.h"
#include "support/temp_dir.h"

namespace ravik::backend::testing {
namespace voice_clips_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A tone of `seconds`, as the microphone would give it.
std::vector<std::int16_t> tone(double seconds) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * voice::kSampleRate));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(8000.0 * std::sin(static_cast<double>(i) * 2.0 * 3.14159265 * 440.0 /
                                                             static_cast<double>(voice::kSampleRate)));
  }
  return samples;
}

class VoiceClipTest : public FilesDirTest {
 protected:
  wire::FileRef stored(const Bytes& bytes) {
    return FilesDirTest::stored(bytes, "Voice message (0:01).webm", "audio/webm");
  }

  // Asks the running backend and waits for the clip's outcome.
  std::optional<VoiceClip> decode(Backend& b, const std::string& key, const wire::FileRef& file) {
    b.send(command::DecodeVoice{key, file});
    std::optional<VoiceClip> clip;
    EXPECT_TRUE(eventually([&] { return (clip = files_state().take_voice_clip(key)).has_value(); }, 10s)) << key;
    return clip;
  }
};

TEST_F(VoiceClipTest, AStoredClipDecodesOffTheWindowAndEachFaultSaysWhy) {
  EnglishTexts english;
  auto webm = voice::write_voice_webm(tone(1.0));
  ASSERT_TRUE(webm.has_value());
  const wire::FileRef clip = stored(*webm);
  const wire::FileRef junk = stored(Bytes{'n', 'o', 't', ' ', 'a', ' ', 'c', 'l', 'i', 'p'});
  const wire::FileRef huge = stored(Bytes{0x1A, 0x45, 0xDF, 0xA3});
  // Past the longest clip before a byte is read: a sparse file costs no disk.
  fs::resize_file(files_dir_ / huge.blob_id.to_string(), voice::kMaxVoiceSamples + 1);
  wire::FileRef absent = clip;
  absent.blob_id = crypto::random_uuid_v4();
  struct Case {
    const char* key;
    wire::FileRef file;
    VoiceClip::Kind want;
    std::string error;  // empty: any text
  };
  const Case cases[] = {
      {"clip", clip, VoiceClip::Kind::kReady, ""},
      {"junk", junk, VoiceClip::Kind::kFailed, ""},
      {"huge", huge, VoiceClip::Kind::kFailed, std::string(i18n::tr("gui-voice-file-too-large"))},
      {"absent", absent, VoiceClip::Kind::kFailed, std::string(i18n::tr("gui-app-start-voice-playback-1"))},
  };
  Backend b;
  for (const auto& c : cases) {
    auto got = decode(b, c.key, c.file);
    ASSERT_TRUE(got) << c.key;
    EXPECT_EQ(got->kind, c.want) << c.key << ": " << got->error;
    if (c.want == VoiceClip::Kind::kReady) {
      ASSERT_TRUE(got->samples) << c.key;
      EXPECT_NEAR(static_cast<double>(got->samples->size()), voice::kSampleRate, voice::kSampleRate * 0.05) << c.key;
    } else {
      EXPECT_FALSE(got->samples) << c.key;
      EXPECT_FALSE(got->error.empty()) << c.key;
      if (!c.error.empty()) EXPECT_EQ(got->error, c.error) << c.key;
    }
    // Taken once: the window holds the samples, the state no longer.
    EXPECT_FALSE(files_state().voice_clip(c.key)) << c.key;
  }
}

TEST_F(VoiceClipTest, OnlyTheLatestRequestIsKept) {
  auto webm = voice::write_voice_webm(tone(0.5));
  ASSERT_TRUE(webm.has_value());
  const wire::FileRef clip = stored(*webm);
  // A clip asked for and then outdated by another: the first one's outcome is dropped.
  files_state().set_voice_clip("first", VoiceClip{});
  files_state().set_voice_clip("second", VoiceClip{});
  files_state().set_voice_clip("first", decode_voice_clip(files_dir_, clip));
  EXPECT_FALSE(files_state().voice_clip("first"));
  ASSERT_TRUE(files_state().voice_clip("second"));
  EXPECT_FALSE(files_state().take_voice_clip("second")) << "still being decoded";
  files_state().set_voice_clip("second", decode_voice_clip(files_dir_, clip));
  auto taken = files_state().take_voice_clip("second");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->kind, VoiceClip::Kind::kReady);
  // Once taken, a late outcome of that key is not kept either.
  files_state().set_voice_clip("second", decode_voice_clip(files_dir_, clip));
  EXPECT_FALSE(files_state().voice_clip("second"));
}

}  // namespace voice_clips_test
}  // namespace ravik::backend::testing
