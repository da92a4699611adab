/*
 * Checks the voice encoder and decoder against libopus itself. Encoder settings are read back from
 * the library handle, and a tone goes through encode and decode_packet so that its pitch and level
 * can be compared. The quality setting is shared by the whole process, so the fixture restores it
 * after each test. Error texts are compared word for word, which is why the language is fixed
 * before each test.
 */
#include "core/voice/opus_codec.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <vector>

#include "core/voice/audio_format.h"
#include "core/voice/mixer.h"
#include "i18n/i18n.h"
#include "tone_analysis.h"

namespace ravik::voice {
namespace opus_codec_test {

// Asks the library for the rate in force, since enc->bitrate is only the wrapper's own record and
// the two could drift apart. If the query failed, v would stay 0, which matches no expected rate.
opus_int32 codec_bitrate(VoiceEncoder& e) {
  opus_int32 v = 0;
  opus_encoder_ctl(e.codec.get(), OPUS_GET_BITRATE(&v));
  return v;
}

class OpusCodecTest : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_language("en"); }
  // The first test expects 32000 without choosing a quality, so a value left by another test would
  // break it.
  void TearDown() override { set_voice_quality(1); }
};

TEST_F(OpusCodecTest, EncoderIsVoipWithInBandFecAtTheQualityBitrate) {
  auto enc = opus_encoder_new();
  ASSERT_TRUE(enc) << enc.error().text();
  opus_int32 fec = 0;
  opus_int32 app = 0;
  opus_encoder_ctl(enc->codec.get(), OPUS_GET_INBAND_FEC(&fec));
  opus_encoder_ctl(enc->codec.get(), OPUS_GET_APPLICATION(&app));
  EXPECT_EQ(fec, 1);
  EXPECT_EQ(app, OPUS_APPLICATION_VOIP);
  EXPECT_EQ(enc->bitrate, 32000U);
  EXPECT_EQ(codec_bitrate(*enc), 32000);
}

TEST_F(OpusCodecTest, QualityValuesAndTheirBitrates) {
  struct Case {
    std::uint8_t stored;
    std::uint8_t read;
    std::uint32_t bitrate;
  };
  // Values above 2 read back as 1, so an unknown stored setting gives the middle rate of 32000,
  // not the highest.
  const Case cases[] = {{0, 0, 24000}, {1, 1, 32000}, {2, 2, 64000}, {3, 1, 32000}, {7, 1, 32000}, {255, 1, 32000}};
  for (const auto& c : cases) {
    set_voice_quality(c.stored);
    EXPECT_EQ(voice_quality(), c.read) << int(c.stored);
    auto enc = opus_encoder_new();
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->bitrate, c.bitrate) << int(c.stored);
    EXPECT_EQ(codec_bitrate(*enc), static_cast<opus_int32>(c.bitrate)) << int(c.stored);
  }
}

TEST_F(OpusCodecTest, AQualityChangeAppliesToTheNextFrame) {
  set_voice_quality(0);
  auto enc = opus_encoder_new();
  ASSERT_TRUE(enc);
  ASSERT_TRUE(encode(*enc, test_tone_frame(0)));
  EXPECT_EQ(codec_bitrate(*enc), 24000);
  // The setter is given no encoder; the open one picks up the new rate inside its next encode
  // call, so it need not be rebuilt.
  set_voice_quality(2);
  ASSERT_TRUE(encode(*enc, test_tone_frame(1)));
  EXPECT_EQ(enc->bitrate, 64000U);
  EXPECT_EQ(codec_bitrate(*enc), 64000);
}

TEST_F(OpusCodecTest, FrameSizeIsCheckedInSamples) {
  auto enc = opus_encoder_new();
  ASSERT_TRUE(enc);
  struct Case {
    std::size_t bytes;
    const char* error;  // nullptr: encoded
  };
  // 20 ms at 48 kHz mono is 960 samples of two bytes, or 1920 bytes. The sample count is bytes / 2
  // rounded down, so 1919 gives 959 and is refused while 1921 still gives 960.
  const Case cases[] = {
      {0, "the capture frame is not 20 ms: 0 samples"},
      {1919, "the capture frame is not 20 ms: 959 samples"},
      {1920, nullptr},
      {1921, nullptr},  // the odd byte is ignored
      {3840, "the capture frame is not 20 ms: 1920 samples"},
  };
  for (const auto& c : cases) {
    const Bytes frame(c.bytes, 0);
    auto got = encode(*enc, frame);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.bytes;
      EXPECT_FALSE(got->empty());
      EXPECT_LE(got->size(), kMaxOpusPacket);
    } else {
      ASSERT_FALSE(got) << c.bytes;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST_F(OpusCodecTest, RoundTripKeepsFrequencyAndLevel) {
  auto enc = opus_encoder_new();
  auto dec = opus_decoder_new();
  ASSERT_TRUE(enc && dec);
  std::vector<std::int16_t> out;
  // One encoder and one decoder serve all 50 frames, a full second, because both carry state from
  // frame to frame.
  for (std::uint64_t k = 0; k < 50; ++k) {
    auto packet = encode(*enc, test_tone_frame(k));
    ASSERT_TRUE(packet);
    auto pcm = decode_packet(*dec, *packet);
    ASSERT_TRUE(pcm);
    ASSERT_EQ(pcm->size(), kFrameSamples);
    out.insert(out.end(), pcm->begin(), pcm->end());
  }
  // Past the codec's start-up, the sine of amplitude 6000 has an RMS of 6000 / sqrt(2).
  const std::span<const std::int16_t> steady(out.data() + 10 * kFrameSamples, out.size() - 10 * kFrameSamples);
  // The codec is lossy, so the pitch may be off by 5 Hz and the level by a tenth: 6000 / sqrt(2)
  // is about 4243, give or take 424.
  EXPECT_NEAR(testing::peak_frequency(steady), 440.0, 5.0);
  EXPECT_NEAR(rms_level(steady), 6000.0 / std::sqrt(2.0), 0.1 * 4243.0);
}

TEST_F(OpusCodecTest, PacketDurationsDecodeToTheirSampleCounts) {
  int err = 0;
  // encode accepts only 20 ms frames, so the library is driven directly to build a 60 ms packet as
  // well: 2880 / 48000 = 0.06 s.
  OpusEncoder* raw = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  ASSERT_EQ(err, OPUS_OK);
  auto dec = opus_decoder_new();
  ASSERT_TRUE(dec);
  for (int samples : {960, 2880}) {
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(samples), 1000);
    std::vector<unsigned char> packet(1500);
    const int n = opus_encode(raw, pcm.data(), samples, packet.data(), 1500);
    ASSERT_GT(n, 0);
    packet.resize(static_cast<std::size_t>(n));
    auto got = decode_packet(*dec, packet);
    ASSERT_TRUE(got);
    // The decoded length follows the packet, not this side's own frame size.
    EXPECT_EQ(got->size(), static_cast<std::size_t>(samples));
  }
  opus_encoder_destroy(raw);
}

TEST_F(OpusCodecTest, ACorruptPacketGivesTheCodecError) {
  auto dec = opus_decoder_new();
  ASSERT_TRUE(dec);
  const Bytes bad = {0x03};  // frame count code 3 without its count byte
  auto got = decode_packet(*dec, bad);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), opus_strerror(OPUS_INVALID_PACKET));
}

}  // namespace opus_codec_test
}  // namespace ravik::voice
