/*
 * Checks the sample arithmetic behind capture and playback: folding device buffers into mono
 * 16-bit samples, changing the rate, filling output buffers from a queue and generating a 440 Hz
 * tone. The conversion and interpolation cases are tables of literal input and expected output.
 * Their numbers pin rounding and clipping exactly, so a change in the arithmetic shows up as a
 * changed sample.
 */
#include "core/voice/audio_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "tone_analysis.h"

namespace ravik::voice {
namespace audio_format_test {

using I16s = std::vector<std::int16_t>;

TEST(ToMonoI16, MapsEachFormatAtFullScaleSilenceAndClipping) {
  struct Case {
    const char* what;
    InputSamples buffer;
    SampleFormat format;
    std::uint16_t channels;
    I16s want;
  };
  // -32768 lies one step below the symmetric range and comes back as -32767, the same limit the
  // float samples clip to.
  const std::vector<std::int16_t> i16 = {0, 32767, -32768};
  // U16 is centred on 32768 and the scaled result is cut toward zero: 65535 is 32767 above the
  // centre but yields 32766, and 32767, one below it, yields 0.
  const std::vector<std::uint16_t> u16 = {32768, 0, 65535, 32767};
  const std::vector<float> f32 = {0.0F, 1.0F, -1.0F, 2.0F, -2.0F, 0.5F, NAN};
  // Channels are averaged per device frame: (1000 + 3000) / 2 = 2000. The lone 500 is divided by
  // the one sample present, so it stays 500.
  const std::vector<std::int16_t> stereo = {1000, 3000, -4000, -2000, 500};
  const std::vector<std::int32_t> i32 = {1, 2, 3};
  const Case cases[] = {
      {"I16 mono", std::span<const std::int16_t>(i16), SampleFormat::I16, 1, {0, 32767, -32767}},
      {"U16 mono", std::span<const std::uint16_t>(u16), SampleFormat::U16, 1, {0, -32767, 32766, 0}},
      {"F32 mono, clipped", std::span<const float>(f32), SampleFormat::F32, 1,
       {0, 32767, -32767, 32767, -32767, 16383, 0}},
      {"I16 stereo with a short last chunk", std::span<const std::int16_t>(stereo), SampleFormat::I16, 2,
       {2000, -3000, 500}},
      {"channel count 0 counts as 1", std::span<const std::int16_t>(i16), SampleFormat::I16, 0,
       {0, 32767, -32767}},
      {"buffer of another format", std::span<const std::int16_t>(i16), SampleFormat::F32, 1, {}},
      {"unplayable format", std::span<const std::int32_t>(i32), SampleFormat::I32, 1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(to_mono_i16(c.buffer, c.format, c.channels), c.want) << c.what;
}

// Doubling the rate puts every second output halfway between two inputs: 0 and 1 give 0.5, which
// becomes 1, and 0 and -1 give -0.5, which becomes -1.
TEST(Resample, InterpolatesLinearlyWithHalvesAwayFromZero) {
  struct Case {
    const char* what;
    I16s src;
    std::uint32_t from;
    std::uint32_t to;
    I16s want;
  };
  const Case cases[] = {
      {"empty", {}, 44100, 48000, {}},
      {"same rate copies", {1, -2, 3}, 48000, 48000, {1, -2, 3}},
      {"doubling", {0, 100}, 24000, 48000, {0, 50, 100, 100}},
      {"half up", {0, 1}, 24000, 48000, {0, 1, 1, 1}},
      {"half down", {0, -1}, 24000, 48000, {0, -1, -1, -1}},
      {"extremes stay in range", {-32768, 32767}, 24000, 48000, {-32768, -1, 32767, 32767}},
      {"at least one sample", {7}, 48000, 8000, {7}},
  };
  for (const auto& c : cases) EXPECT_EQ(resample(c.src, c.from, c.to), c.want) << c.what;
}

TEST(Resample, LengthsBetween44100And48000) {
  // Lengths round to the nearest whole sample: 10 * 44100 / 48000 = 9.19 gives 9, and 10 * 48000 /
  // 44100 = 10.88 gives 11.
  I16s ten = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90};
  EXPECT_EQ(resample(ten, 48000, 44100).size(), 9U);
  const auto up = resample(ten, 44100, 48000);
  ASSERT_EQ(up.size(), 11U);
  EXPECT_EQ(up.back(), 90);  // past the end: the final input sample repeats
  EXPECT_EQ(resample(I16s(441, 5), 44100, 48000).size(), 480U);
  EXPECT_EQ(resample(I16s(960, 5), 48000, 44100).size(), 882U);
}

TEST(WriteOutput, FillsEveryChannelAndPlaysSilenceOnUnderrun) {
  {
    std::deque<std::int16_t> q = {5, -7};
    std::vector<std::int16_t> out(3, 99);
    write_output(std::span<std::int16_t>(out), SampleFormat::I16, 1, q);
    EXPECT_EQ(out, (I16s{5, -7, 0}));
    EXPECT_TRUE(q.empty());
  }
  {
    std::deque<std::int16_t> q = {0, -32768, 32767};
    std::vector<std::uint16_t> out(4, 1);
    write_output(std::span<std::uint16_t>(out), SampleFormat::U16, 1, q);
    EXPECT_EQ(out, (std::vector<std::uint16_t>{32768, 0, 65535, 32768}));
  }
  {
    std::deque<std::int16_t> q = {32767, -32767, 0};
    std::vector<float> out(4, 9.0F);
    write_output(std::span<float>(out), SampleFormat::F32, 1, q);
    EXPECT_EQ(out, (std::vector<float>{1.0F, -1.0F, 0.0F, 0.0F}));
  }
  {
    std::deque<std::int16_t> q = {1, 2};
    // Five slots hold two stereo frames and one odd slot. Each queued sample fills both channels,
    // and the odd slot gets silence because the queue is empty by then.
    std::vector<std::int16_t> out(5, 99);
    write_output(std::span<std::int16_t>(out), SampleFormat::I16, 2, q);
    EXPECT_EQ(out, (I16s{1, 1, 2, 2, 0}));
  }
}

TEST(WriteOutput, LeavesABufferOfAnotherFormatAndTheQueueUntouched) {
  std::deque<std::int16_t> q = {1, 2};
  // The span holds floats while the format says I16; the mismatch must not cost any queued
  // samples.
  std::vector<float> out(2, 9.0F);
  write_output(std::span<float>(out), SampleFormat::I16, 1, q);
  EXPECT_EQ(out, (std::vector<float>{9.0F, 9.0F}));
  EXPECT_EQ(q.size(), 2U);
}

TEST(TestTone, IsAContinuous440HzSineOfAmplitude6000) {
  I16s all;
  // Ten frames of 960 samples last 200 ms, which holds exactly 88 periods of 440 Hz.
  for (std::uint64_t k = 0; k < 10; ++k) {
    const auto frame = test_tone_frame(k);
    ASSERT_EQ(frame.size(), kFrameBytes);
    const auto s = samples_of(frame);
    all.insert(all.end(), s.begin(), s.end());
  }
  EXPECT_EQ(all[0], 0);
  for (std::size_t n = 0; n < all.size(); ++n) {
    const double want = std::sin(static_cast<double>(n) / 48000.0 * 440.0 * 2.0 * std::numbers::pi) * 6000.0;
    ASSERT_EQ(all[n], static_cast<std::int16_t>(want)) << n;
  }
  EXPECT_DOUBLE_EQ(testing::peak_frequency(all), 440.0);
  // Far into a call the phase is still continuous from frame to frame.
  const auto a = samples_of(test_tone_frame(90'000));
  const auto b = samples_of(test_tone_frame(90'001));
  // The steepest step of the sine is 6000 * 2 * pi * 440 / 48000, about 346, so 350 admits a
  // smooth join and little more.
  EXPECT_LE(std::abs(b.front() - a.back()), 350);
}

TEST(PlayableFormats, TextListsTheThreeInOrder) { EXPECT_EQ(playable_sample_formats_text(), "[I16, U16, F32]"); }

}  // namespace audio_format_test
}  // namespace ravik::voice
