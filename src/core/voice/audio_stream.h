#pragma once
// Capture and playback of the internal audio format: the process-wide device choice, device and
// configuration selection, one capture and one playback thread per running stream, and the test
// mode (RAVIK_VOICE_TEST_TONE) that replaces the microphone by a tone and the speaker by a sink.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "core/voice/audio_device.h"
#include "core/voice/audio_format.h"
#include "core/voice/bounded_queue.h"

namespace ravik::voice {

// Both device names; absent means the system default.
struct PreferredDevices {
  std::optional<std::string> input;
  std::optional<std::string> output;
  friend bool operator==(const PreferredDevices&, const PreferredDevices&) = default;
};

void set_preferred_devices(std::optional<std::string> input, std::optional<std::string> output);
PreferredDevices preferred_devices();

// Names of the devices for the direction, in enumeration order; unreadable names are left out.
std::vector<std::string> input_device_names(const std::shared_ptr<AudioHost>& host);
std::vector<std::string> output_device_names(const std::shared_ptr<AudioHost>& host);
std::vector<std::string> input_device_names();
std::vector<std::string> output_device_names();

// The preferred device of the direction when it exists, else the default; an error when neither.
Result<std::shared_ptr<AudioDevice>> choose_device(const std::shared_ptr<AudioHost>& host, Direction direction);

// The configuration a device is opened with (48000 Hz when any playable range holds it).
Result<StreamConfig> find_config(AudioDevice& device, Direction direction);

// Owned by the capture data callback.
struct CaptureState {
  explicit CaptureState(Sender<PcmFrame> frames_tx) : frames(std::move(frames_tx)) { pending.reserve(kFrameSamples); }
  std::vector<std::int16_t> pending;
  Sender<PcmFrame> frames;
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = kSampleRate;
  SampleFormat format = SampleFormat::I16;
};

// Owned by the playback data callback.
struct PlaybackState {
  explicit PlaybackState(Receiver<PcmFrame> frames_rx) : frames(std::move(frames_rx)) {}
  std::deque<std::int16_t> pending;
  std::deque<std::int16_t> output;
  Receiver<PcmFrame> frames;
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = kSampleRate;
  SampleFormat format = SampleFormat::I16;
};

void capture_callback(CaptureState& state, const InputSamples& buffer);
void playback_callback(PlaybackState& state, const OutputSamples& buffer);

// A running stream; dropping it stops the device.
Result<std::unique_ptr<AudioStream>> open_input(const std::shared_ptr<AudioHost>& host, CaptureState state);
Result<std::unique_ptr<AudioStream>> open_output(const std::shared_ptr<AudioHost>& host, Receiver<PcmFrame> frames);

struct StopMessage {};

// A running capture. Dropping it stops the thread and returns once the device is closed.
class AudioCapture {
 public:
  AudioCapture(BoundedSender<StopMessage> stop, std::thread thread, Receiver<PcmFrame> frames);
  AudioCapture(AudioCapture&&) noexcept = default;
  AudioCapture& operator=(AudioCapture&&) = delete;
  ~AudioCapture();

  // The captured frames; absent once taken.
  Receiver<PcmFrame>* frames() { return frames_ ? &*frames_ : nullptr; }
  std::optional<Receiver<PcmFrame>> take_frames() { return std::exchange(frames_, std::nullopt); }

 private:
  std::optional<BoundedSender<StopMessage>> stop_;
  std::thread thread_;
  std::optional<Receiver<PcmFrame>> frames_;
};

// A running playback. Dropping it stops the thread and returns once the device is closed.
class AudioPlayback {
 public:
  AudioPlayback(BoundedSender<StopMessage> stop, std::thread thread);
  AudioPlayback(AudioPlayback&&) noexcept = default;
  AudioPlayback& operator=(AudioPlayback&&) = delete;
  ~AudioPlayback();

 private:
  std::optional<BoundedSender<StopMessage>> stop_;
  std::thread thread_;
};

// Whether RAVIK_VOICE_TEST_TONE is present now (any value).
bool voice_test_tone_mode();

Result<AudioCapture> start_capture(std::shared_ptr<AudioHost> host);
Result<AudioPlayback> start_playback(std::shared_ptr<AudioHost> host, Receiver<PcmFrame> frames);
// On the SDL2 host.
Result<AudioCapture> start_capture();
Result<AudioPlayback> start_playback(Receiver<PcmFrame> frames);

}  // namespace ravik::voice
