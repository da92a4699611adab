/*
 * Exercises the path between audio devices and queues of PCM frames, from choosing a device and a
 * stream configuration to starting and dropping capture and playback. Fake devices let a test call
 * the data callbacks itself and see what the stream left behind, while the callback tests skip the
 * devices and work on a CaptureState or PlaybackState directly. The last group runs on SDL's dummy
 * driver and measures pace against the steady clock. Preferred devices, language and environment
 * variables are shared by the whole process, so the fixture resets or scopes what the device tests
 * depend on.
 */
#include "core/voice/audio_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "fake_audio_host.h"
#include "i18n/i18n.h"
#include "support/run_async.h"
#include "tone_analysis.h"

namespace ravik::voice {
namespace audio_stream_test {

using namespace std::chrono_literals;
using testing::FakeDevice;
using testing::FakeHost;
using testing::ScopedEnv;
using I16s = std::vector<std::int16_t>;
using Clock = std::chrono::steady_clock;

// Blocks an ordinary test body on the asynchronous receive by handing it to run_async with the
// deadline, so a frame that fails to arrive need not hang the test.
std::optional<PcmFrame> next_frame(Receiver<PcmFrame>& rx, std::chrono::milliseconds deadline = 5s) {
  return ravik::testing::run_async(rx.recv(), deadline);
}

// Waits until `done` holds, polling the shared state the device threads update.
template <class Pred>
bool wait_for(Pred done, std::chrono::milliseconds deadline = 5s) {
  const auto until = Clock::now() + deadline;
  // The condition is tested before the clock, so one that already holds succeeds whatever the
  // deadline.
  while (!done()) {
    if (Clock::now() > until) return false;
    // Yielding instead of sleeping keeps the polling delay small, which matters to the tests that
    // start a clock right after the wait.
    std::this_thread::yield();
  }
  return true;
}

// Gives each device test a known starting point: English messages, no preferred devices and a
// controlled tone variable. Tests that read or set preferred devices belong on this fixture,
// because that choice outlives a single test.
class AudioStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Error texts are compared literally below, so the language has to be fixed first.
    i18n::set_language("en");
    set_preferred_devices(std::nullopt, std::nullopt);
  }
  // Clears the choice again so that tests running later in the same process, with or without this
  // fixture, do not inherit it.
  void TearDown() override { set_preferred_devices(std::nullopt, std::nullopt); }
  // As a member it is built before SetUp and destroyed after TearDown. A ScopedEnv local to a test
  // body is nested inside it and ends first, so the two scopes unwind in reverse order.
  ScopedEnv no_tone_{"RAVIK_VOICE_TEST_TONE", nullptr};
};

TEST_F(AudioStreamTest, PreferredDevicesAreKeptAndCopied) {
  EXPECT_EQ(preferred_devices(), (PreferredDevices{}));
  set_preferred_devices("Mic", std::nullopt);
  EXPECT_EQ(preferred_devices(), (PreferredDevices{"Mic", std::nullopt}));
  // Each call replaces both choices: passing nullopt for the input here clears "Mic" rather than
  // keeping it.
  set_preferred_devices(std::nullopt, "Speaker");
  EXPECT_EQ(preferred_devices(), (PreferredDevices{std::nullopt, "Speaker"}));
}

TEST_F(AudioStreamTest, DeviceNamesLeaveOutUnreadableNames) {
  auto host = std::make_shared<FakeHost>();
  // The nameless device sits between two named ones, to show that it is skipped without ending the
  // list or disturbing its order.
  host->inputs = {std::make_shared<FakeDevice>("USB"), std::make_shared<FakeDevice>(std::nullopt),
                  std::make_shared<FakeDevice>("Built-in")};
  host->outputs = {std::make_shared<FakeDevice>("HDMI")};
  EXPECT_EQ(input_device_names(host), (std::vector<std::string>{"USB", "Built-in"}));
  EXPECT_EQ(output_device_names(host), (std::vector<std::string>{"HDMI"}));
}

TEST_F(AudioStreamTest, ChoosesTheNamedDeviceOrFallsBackToTheDefault) {
  auto host = std::make_shared<FakeHost>();
  auto def = std::make_shared<FakeDevice>("Default");
  auto usb = std::make_shared<FakeDevice>("USB");
  auto usb2 = std::make_shared<FakeDevice>("USB");
  auto nameless = std::make_shared<FakeDevice>(std::nullopt);
  host->default_input = def;
  // Two devices share the name "USB" and the first listed must win. The nameless one comes first,
  // so the search also has to get past a device without a name.
  host->inputs = {nameless, usb, usb2};
  struct Case {
    std::optional<std::string> wanted;
    std::shared_ptr<FakeDevice> want;
  };
  // Names match exactly, including case: "usb" does not find "USB" and falls back to the default,
  // just as an absent name does.
  const Case cases[] = {{std::nullopt, def}, {"USB", usb}, {"Gone", def}, {"", def}, {"usb", def}};
  for (const auto& c : cases) {
    set_preferred_devices(c.wanted, std::nullopt);
    auto got = choose_device(host, Direction::Input);
    ASSERT_TRUE(got) << c.wanted.value_or("(none)");
    // Pointers are compared because the names of usb and usb2 could not tell them apart.
    EXPECT_EQ(got->get(), c.want.get()) << c.wanted.value_or("(none)");
  }
  // A named device that is present is enough by itself; the default is needed only when the name
  // finds nothing.
  host->default_input = nullptr;
  set_preferred_devices("USB", std::nullopt);
  EXPECT_EQ(choose_device(host, Direction::Input).value().get(), usb.get());
  set_preferred_devices("Gone", std::nullopt);
  EXPECT_EQ(choose_device(host, Direction::Input).error().text(), "no default recording device");
  // No default output was ever set on this host, so the output direction fails with its own
  // message.
  EXPECT_EQ(choose_device(host, Direction::Output).error().text(), "no default playback device");
}

TEST_F(AudioStreamTest, FindConfigPrefers48000ThenTheHighestRate) {
  using F = SampleFormat;
  struct Case {
    const char* what;
    std::vector<ConfigRange> ranges;
    StreamConfig want;
  };
  // Each range reads channels, lowest rate, highest rate, format. In the first row 8000 to 44100
  // misses 48000, and the mono F32 range is taken ahead of the later U16 one that also holds it.
  // With 96000 to 192000 nothing holds 48000, so the maximum is used and not the nearer minimum.
  const Case cases[] = {
      {"first range holding 48000", {{2, 8000, 44100, F::I16}, {1, 8000, 96000, F::F32}, {2, 8000, 48000, F::U16}},
       {1, 48000, F::F32}},
      {"exactly 48000", {{2, 48000, 48000, F::U16}}, {2, 48000, F::U16}},
      {"none holds 48000: highest maximum", {{1, 8000, 16000, F::I16}, {2, 8000, 44100, F::F32}}, {2, 44100, F::F32}},
      {"equal maxima: the last listed", {{1, 8000, 44100, F::I16}, {2, 22050, 44100, F::U16}}, {2, 44100, F::U16}},
      {"minimum above 48000", {{2, 96000, 192000, F::I16}}, {2, 192000, F::I16}},
      {"unplayable formats do not count",
       {{2, 8000, 96000, F::I32}, {1, 8000, 44100, F::I16}, {2, 8000, 96000, F::I24}},
       {1, 44100, F::I16}},
  };
  for (const auto& c : cases) {
    FakeDevice device("d", c.ranges);
    auto got = find_config(device, Direction::Input);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST_F(AudioStreamTest, FindConfigFailsWithoutAPlayableFormat) {
  // Both ranges hold 48000, so the format alone rules them out.
  FakeDevice device("d", {{2, 8000, 96000, SampleFormat::I24}, {2, 8000, 96000, SampleFormat::I32}});
  auto got = find_config(device, Direction::Output);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "the device supports none of the formats [I16, U16, F32]");
  // Its default range is playable, so the failure can only come from the query, whose text must
  // arrive unchanged.
  FakeDevice broken("d");
  broken.ranges_error = "ranges unavailable";
  EXPECT_EQ(find_config(broken, Direction::Output).error().text(), "ranges unavailable");
}

// Each way a device can fail to start reaches the caller of start_capture / start_playback.
TEST_F(AudioStreamTest, StartFailuresReportTheDeviceLayerOrTheMessage) {
  struct Case {
    const char* what;
    bool no_device;
    std::vector<ConfigRange> ranges;
    std::optional<std::string> ranges_error, build_error, play_error;
    bool build_throws;
    std::string want_input, want_output;
  };
  // One playable range holding 48000, so that rows using it get past the choice of configuration
  // and fail at the step they name.
  const std::vector<ConfigRange> ok = {{1, 8000, 48000, SampleFormat::I16}};
  const std::vector<ConfigRange> only32 = {{2, 8000, 48000, SampleFormat::I32}};
  const std::string formats = "the device supports none of the formats [I16, U16, F32]";
  const Case cases[] = {
      {"no device", true, ok, {}, {}, {}, false, "no default recording device", "no default playback device"},
      {"no playable format", false, only32, {}, {}, {}, false, formats, formats},
      {"ranges fail", false, ok, "busy", {}, {}, false, "busy", "busy"},
      {"build fails", false, ok, {}, "cannot build", {}, false, "cannot build", "cannot build"},
      {"start fails", false, ok, {}, {}, "cannot start", false, "cannot start", "cannot start"},
      {"thread dies", false, ok, {}, {}, {}, true, "the audio capture stream failed before initialization",
       "the audio playback stream failed before initialization"},
  };
  for (const auto& c : cases) {
    // A fresh host for each row keeps stream records from one failure out of the next.
    auto host = std::make_shared<FakeHost>();
    if (!c.no_device) {
      // Input and output get the same faults, so one row covers both directions; only the messages
      // that name the direction differ.
      for (auto* slot : {&host->default_input, &host->default_output}) {
        auto d = std::make_shared<FakeDevice>("Default", c.ranges);
        d->ranges_error = c.ranges_error;
        d->build_error = c.build_error;
        d->play_error = c.play_error;
        // A throwing build yields no Result to pass on, so the caller has to get the general
        // "failed before initialization" message instead of waiting for a report.
        d->build_throws = c.build_throws;
        *slot = d;
      }
    }
    auto capture = start_capture(host);
    ASSERT_FALSE(capture) << c.what;
    EXPECT_EQ(capture.error().text(), c.want_input) << c.what;
    auto [tx, rx] = make_channel<PcmFrame>();
    auto playback = start_playback(host, std::move(rx));
    ASSERT_FALSE(playback) << c.what;
    EXPECT_EQ(playback.error().text(), c.want_output) << c.what;
    if (!c.no_device) {
      // A stream that was built but did not start is dropped again.
      for (auto& s : host->default_input->streams()) EXPECT_TRUE(s->closed) << c.what;
    }
  }
}

TEST_F(AudioStreamTest, CaptureFramesComeFromTheDeviceThreadAndDropClosesTheDevice) {
  auto host = std::make_shared<FakeHost>();
  auto def = std::make_shared<FakeDevice>("Default", std::vector<ConfigRange>{{2, 8000, 48000, SampleFormat::F32}});
  host->default_input = def;
  auto capture = start_capture(host);
  // The streamed text is evaluated only when the assertion fails, so error() is not read on a
  // successful result.
  ASSERT_TRUE(capture) << capture.error().text();
  auto streams = def->streams();
  ASSERT_EQ(streams.size(), 1U);
  // The record is shared with the stream, so it can still be read after the stream has been
  // destroyed.
  auto record = streams[0];
  EXPECT_TRUE(record->playing);
  EXPECT_EQ(record->config, (StreamConfig{2, 48000, SampleFormat::F32}));
  // 1920 interleaved floats are 960 stereo pairs, exactly one mono frame. Each pair averages to
  // 0.5, and 0.5 * 32767 = 16383.5 is cut to 16383.
  std::vector<float> stereo(2 * kFrameSamples, 0.5F);
  // The test plays the part of the device here by calling the stored callback directly.
  record->input(std::span<const float>(stereo));
  auto frame = next_frame(*capture->frames());
  ASSERT_TRUE(frame);
  EXPECT_EQ(samples_of(*frame), I16s(kFrameSamples, 16383));
  {
    // Moving the handle into the block ends its life at the closing brace, so the next check runs
    // right after the drop.
    auto gone = std::move(*capture);
  }
  EXPECT_TRUE(record->closed);  // dropping the handle returned after the device was closed
}

TEST_F(AudioStreamTest, AGonePreferredDeviceOpensTheDefaultAt44100AndResamples) {
  auto host = std::make_shared<FakeHost>();
  auto def = std::make_shared<FakeDevice>("Default", std::vector<ConfigRange>{{1, 44100, 44100, SampleFormat::I16}});
  auto other = std::make_shared<FakeDevice>("Headset");
  host->default_input = def;
  host->inputs = {other, def};
  set_preferred_devices("Unplugged headset", std::nullopt);
  auto capture = start_capture(host);
  ASSERT_TRUE(capture) << capture.error().text();
  // The other listed device must stay unopened: a missing preferred device leads to the default,
  // not to the first in the list.
  EXPECT_TRUE(other->streams().empty());
  ASSERT_EQ(def->streams().size(), 1U);
  auto record = def->streams()[0];
  EXPECT_EQ(record->config, (StreamConfig{1, 44100, SampleFormat::I16}));
  const I16s buffer(441, -500);  // 10 ms at 44100 Hz: 480 samples at 48000 Hz
  record->input(std::span<const std::int16_t>(buffer));
  // Two buffers give 480 + 480 = 960 samples, just enough for one frame. The level is constant, so
  // interpolation leaves every sample at -500.
  record->input(std::span<const std::int16_t>(buffer));
  auto frame = next_frame(*capture->frames());
  ASSERT_TRUE(frame);
  EXPECT_EQ(samples_of(*frame), I16s(kFrameSamples, -500));
}

TEST_F(AudioStreamTest, StreamErrorsArePrintedAndTheStreamKeepsRunning) {
  auto host = std::make_shared<FakeHost>();
  host->default_input = std::make_shared<FakeDevice>("in");
  host->default_output = std::make_shared<FakeDevice>("out");
  auto capture = start_capture(host);
  ASSERT_TRUE(capture);
  // tx stays in scope for the whole test, so the playback queue keeps a sender while the errors
  // are raised.
  auto [tx, rx] = make_channel<PcmFrame>();
  auto playback = start_playback(host, std::move(rx));
  ASSERT_TRUE(playback);
  auto in = host->default_input->streams().at(0);
  auto out = host->default_output->streams().at(0);
  ::testing::internal::CaptureStderr();
  // Both callbacks are called from the test thread, one after the other, which fixes the order of
  // the two printed lines.
  in->error("buffer overrun");
  out->error("device unplugged");
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // These lines are expected in Russian although SetUp selects English, so they do not follow the
  // language setting.
  EXPECT_EQ(printed,
            "[voice] ошибка устройства записи: buffer overrun\n"
            "[voice] ошибка устройства воспроизведения: device unplugged\n");
  EXPECT_TRUE(in->playing);
  EXPECT_TRUE(out->playing);
}

// Three buffers of 441 samples make 1323: the first two total 882, short of a frame, and the third
// completes 960 and leaves 363 pending.
TEST(CaptureCallback, CollectsWholeFramesAcrossBuffers) {
  auto [tx, rx] = make_channel<PcmFrame>();
  // The state is used as constructed, which here means mono I16 at 48000 Hz: the samples pass
  // through with neither their count nor their values changed.
  CaptureState state(tx);
  const I16s buffer(441, 1234);
  capture_callback(state, std::span<const std::int16_t>(buffer));
  capture_callback(state, std::span<const std::int16_t>(buffer));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  capture_callback(state, std::span<const std::int16_t>(buffer));
  auto frame = rx.try_recv();
  ASSERT_TRUE(frame);
  EXPECT_EQ(samples_of(*frame), I16s(kFrameSamples, 1234));
  EXPECT_EQ(state.pending.size(), 363U);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(CaptureCallback, ResamplesFrom44100AndIgnoresForeignBuffers) {
  auto [tx, rx] = make_channel<PcmFrame>();
  CaptureState state(tx);
  state.sample_rate = 44100;
  state.channels = 2;
  // Each buffer averages to 441 mono samples and then becomes 480, so two of them fill a frame
  // with no remainder.
  const I16s stereo(2 * 441, 800);  // 441 device frames become 480 samples at 48000
  capture_callback(state, std::span<const std::int16_t>(stereo));
  EXPECT_EQ(state.pending.size(), 480U);
  // The state still expects I16, so these floats must add nothing to pending.
  const std::vector<float> foreign(100, 0.25F);
  capture_callback(state, std::span<const float>(foreign));
  EXPECT_EQ(state.pending.size(), 480U);
  capture_callback(state, std::span<const std::int16_t>(stereo));
  auto frame = rx.try_recv();
  ASSERT_TRUE(frame);
  EXPECT_EQ(samples_of(*frame), I16s(kFrameSamples, 800));
  EXPECT_TRUE(state.pending.empty());
}

TEST(CaptureCallback, GoesOnWhenTheReceiverIsGone) {
  auto [tx, rx] = make_channel<PcmFrame>();
  CaptureState state(tx);
  { auto gone = std::move(rx); }
  // 1925 samples make two whole frames and 5 left over. The frames have to leave pending even
  // though nobody receives them, or it would grow for as long as the device runs.
  const I16s buffer(2 * kFrameSamples + 5, 1);
  capture_callback(state, std::span<const std::int16_t>(buffer));
  EXPECT_EQ(state.pending.size(), 5U);
}

TEST(PlaybackCallback, PlaysQueuedFramesOnEveryChannelThenSilence) {
  auto [tx, rx] = make_channel<PcmFrame>();
  PlaybackState state(std::move(rx));
  state.channels = 2;
  I16s samples(kFrameSamples);
  // A ramp makes every sample distinct, so a skipped, repeated or swapped one is caught.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i);
  tx.send(bytes_of(samples));
  // Room for 970 stereo frames, ten more than were sent. The filler 77 shows any slot the callback
  // fails to overwrite.
  std::vector<std::int16_t> out(2 * (kFrameSamples + 10), 77);
  playback_callback(state, std::span<std::int16_t>(out));
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    ASSERT_EQ(out[2 * i], samples[i]);
    ASSERT_EQ(out[2 * i + 1], samples[i]);
  }
  for (std::size_t i = 2 * kFrameSamples; i < out.size(); ++i) ASSERT_EQ(out[i], 0);
}

TEST(PlaybackCallback, UnderrunGivesTheSilenceOfEachFormat) {
  {
    auto [tx, rx] = make_channel<PcmFrame>();
    PlaybackState state(std::move(rx));
    state.format = SampleFormat::U16;
    // Silence in U16 is the midpoint 32768, not 0; the filler 1 is neither.
    std::vector<std::uint16_t> out(8, 1);
    playback_callback(state, std::span<std::uint16_t>(out));
    EXPECT_EQ(out, std::vector<std::uint16_t>(8, 32768));
  }
  {
    auto [tx, rx] = make_channel<PcmFrame>();
    PlaybackState state(std::move(rx));
    state.format = SampleFormat::F32;
    std::vector<float> out(8, 1.0F);
    playback_callback(state, std::span<float>(out));
    EXPECT_EQ(out, std::vector<float>(8, 0.0F));
  }
}

TEST(PlaybackCallback, ResamplesTo44100BufferByBuffer) {
  auto [tx, rx] = make_channel<PcmFrame>();
  PlaybackState state(std::move(rx));
  state.sample_rate = 44100;
  tx.send(bytes_of(I16s(kFrameSamples, 300)));
  // Fewer slots than the 882 converted samples, so the callback has to keep the rest for the next
  // buffer.
  std::vector<std::int16_t> out(500, 1);
  playback_callback(state, std::span<std::int16_t>(out));
  EXPECT_EQ(out, I16s(500, 300));
  EXPECT_EQ(state.output.size(), 882U - 500U);  // 960 samples at 48000 are 882 at 44100
  // The whole frame is converted at once: pending, which holds samples before conversion, is
  // empty, and the surplus waits in output.
  EXPECT_TRUE(state.pending.empty());
}

TEST_F(AudioStreamTest, TestToneModeCapturesTheToneAtRealTimePaceWithoutADevice) {
  ScopedEnv tone("RAVIK_VOICE_TEST_TONE", "");
  auto host = std::make_shared<FakeHost>();  // no device at all
  // Taken before the start, so startup time can only lengthen the measured span and never make the
  // lower bound fail.
  const auto started = Clock::now();
  auto capture = start_capture(host);
  ASSERT_TRUE(capture) << capture.error().text();
  I16s all;
  // 25 frames of 20 ms last 500 ms, exactly 220 periods of 440 Hz.
  constexpr int kFrames = 25;
  for (int k = 0; k < kFrames; ++k) {
    auto frame = next_frame(*capture->frames());
    ASSERT_TRUE(frame) << k;
    ASSERT_EQ(frame->size(), kFrameBytes);
    // Comparing with frame k shows that the tone starts at frame 0 and that no frame is lost or
    // repeated.
    EXPECT_EQ(*frame, test_tone_frame(static_cast<std::uint64_t>(k))) << k;
    const auto s = samples_of(*frame);
    all.insert(all.end(), s.begin(), s.end());
  }
  const auto elapsed = Clock::now() - started;
  // The first frame goes out at once, the 25th 480 ms later.
  EXPECT_GE(elapsed, 470ms);
  EXPECT_DOUBLE_EQ(testing::peak_frequency(all), 440.0);
  const auto stopping = Clock::now();
  { auto gone = std::move(*capture); }
  EXPECT_LT(Clock::now() - stopping, 1s);  // the pacing wait is cut short by the stop
}

TEST_F(AudioStreamTest, TestToneModePlaybackOpensNoDeviceAndDropsTheQueueWhenStopped) {
  ScopedEnv tone("RAVIK_VOICE_TEST_TONE", "1");
  // This host has no devices either, so a successful start shows that playback never needed one.
  auto host = std::make_shared<FakeHost>();
  auto [tx, rx] = make_channel<PcmFrame>();
  auto playback = start_playback(host, std::move(rx));
  ASSERT_TRUE(playback) << playback.error().text();
  // While the handle lives, the receiving end exists and a send is accepted.
  EXPECT_TRUE(tx.send(test_tone_frame(0)));
  { auto gone = std::move(*playback); }
  EXPECT_FALSE(tx.send(test_tone_frame(1)));  // the sink thread has ended and let go of the queue
}

// The real device layer on SDL's dummy driver, which paces its callbacks in real time.
class SdlDummyTest : public AudioStreamTest {
 protected:
  void SetUp() override {
    // The override replaces the base version, so it has to be called by name or the language and
    // device reset would be skipped.
    AudioStreamTest::SetUp();
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  }
};

TEST_F(SdlDummyTest, CaptureDeliversFramesAtRealTimePace) {
  auto capture = start_capture(sdl_audio_host());
  ASSERT_TRUE(capture) << capture.error().text();
  // The first frame is waited for before the clock starts, which keeps the time spent opening the
  // device out of the measurement.
  auto first = next_frame(*capture->frames());
  ASSERT_TRUE(first);
  const auto started = Clock::now();
  for (int k = 0; k < 25; ++k) {
    auto frame = next_frame(*capture->frames());
    ASSERT_TRUE(frame) << k;
    EXPECT_EQ(frame->size(), kFrameBytes);
  }
  // 500 ms of audio; the device hands over whole buffers, so allow one buffer of slack.
  EXPECT_GE(Clock::now() - started, 350ms);
}

// Wraps the SDL host and counts what the playback callback writes.
struct CountingHost final : AudioHost {
  // The counters are atomic because the device's callback adds to them while the test thread
  // polls. They are held by shared pointer, so the host, its devices and the running callback all
  // use the same pair.
  struct Counts {
    // Counts device frames, not single samples: a stereo buffer of 2048 samples adds 1024.
    std::atomic<std::size_t> slots{0};
    std::atomic<std::size_t> loud{0};
  };
  struct Device final : AudioDevice {
    std::shared_ptr<AudioDevice> inner;
    std::shared_ptr<Counts> counts;
    std::optional<std::string> name() const override { return inner->name(); }
    Result<std::vector<ConfigRange>> supported_configs(Direction d) override { return inner->supported_configs(d); }
    Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& c, InputCallback d,
                                                            StreamErrorCallback e) override {
      return inner->build_input_stream(c, std::move(d), std::move(e));
    }
    Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& c, OutputCallback d,
                                                             StreamErrorCallback e) override {
      // A channel count of 0 is treated as 1, which also keeps the division below from dividing by
      // zero.
      const std::size_t channels = c.channels == 0 ? 1 : c.channels;
      // The lambda holds its own reference to the counters, so it does not depend on this Device
      // staying alive.
      auto counted = [d = std::move(d), counts = counts, channels](const OutputSamples& buffer) {
        // The wrapped callback runs first, because the buffer holds the samples to count only
        // after it returns.
        d(buffer);
        std::visit(
            [&](auto span) {
              counts->slots += span.size() / channels;
              for (auto v : span) {
                // Zero counts as quiet in every format, and for U16 so does the midpoint 32768,
                // which is the silence written on underrun.
                if (v != decltype(v){} && !(std::is_same_v<decltype(v), std::uint16_t> && v == 32768)) {
                  ++counts->loud;
                }
              }
            },
            buffer);
      };
      return inner->build_output_stream(c, std::move(counted), std::move(e));
    }
  };
  std::shared_ptr<AudioHost> inner = sdl_audio_host();
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();
  std::shared_ptr<AudioDevice> default_device(Direction d) override {
    auto dev = inner->default_device(d);
    // A missing device stays null instead of being wrapped, so the caller can still see that there
    // is none.
    if (!dev) return nullptr;
    auto wrapped = std::make_shared<Device>();
    wrapped->inner = dev;
    wrapped->counts = counts;
    return wrapped;
  }
  // Listed devices are passed on unwrapped, so only streams on the default device are counted. The
  // fixture clears the preferred devices, which makes playback use the default.
  std::vector<std::shared_ptr<AudioDevice>> devices(Direction d) override { return inner->devices(d); }
};

TEST_F(SdlDummyTest, PlaybackConsumesAtRealTimePace) {
  auto host = std::make_shared<CountingHost>();
  auto [tx, rx] = make_channel<PcmFrame>();
  // Queued before the start, so the tone is ready for the first callback. Ten frames last only 200
  // ms; what follows is silence, which slots counts as well.
  for (std::uint64_t k = 0; k < 10; ++k) tx.send(test_tone_frame(k));
  auto playback = start_playback(host, std::move(rx));
  ASSERT_TRUE(playback) << playback.error().text();
  // Waiting for the first callback keeps the opening of the device out of the timing.
  ASSERT_TRUE(wait_for([&] { return host->counts->slots.load() > 0; }));
  const auto started = Clock::now();
  const std::size_t at_start = host->counts->slots.load();
  // 24000 frames are half a second at 48000 Hz.
  ASSERT_TRUE(wait_for([&] { return host->counts->slots.load() >= at_start + 24000; }));
  EXPECT_GE(Clock::now() - started, 350ms);  // half a second of audio, less one buffer of slack
  EXPECT_GT(host->counts->loud.load(), 0U);  // the queued tone reached the device
}

TEST_F(SdlDummyTest, ListsTheDummyDevices) {
  // The dummy driver names one device per direction; listing must not fail or open anything.
  EXPECT_LE(output_device_names(sdl_audio_host()).size(), 1U);
  EXPECT_LE(input_device_names(sdl_audio_host()).size(), 1U);
}

}  // namespace audio_stream_test
}  // namespace ravik::voice
