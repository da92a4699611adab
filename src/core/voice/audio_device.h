#pragma once
// The sound hardware as the streams see it: devices per direction, their configuration ranges and
// streams that deliver or request interleaved buffers on the device layer's own threads. The
// product uses SDL2 audio; tests put a fake behind the same interface.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/voice/audio_format.h"

namespace ravik::voice {

enum class Direction { Input, Output };

// One supported configuration range of a device.
struct ConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  SampleFormat format = SampleFormat::I16;
  friend bool operator==(const ConfigRange&, const ConfigRange&) = default;
};

// What a stream is opened with; the buffer size is the device's default.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::I16;
  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

using InputCallback = std::function<void(const InputSamples&)>;
using OutputCallback = std::function<void(const OutputSamples&)>;
using StreamErrorCallback = std::function<void(const std::string&)>;

// A built stream. Destroying it stops the device and returns after the last callback.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual Result<void> play() = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // Nothing when the name cannot be read.
  virtual std::optional<std::string> name() const = 0;
  virtual Result<std::vector<ConfigRange>> supported_configs(Direction direction) = 0;
  virtual Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config, InputCallback data,
                                                                  StreamErrorCallback error) = 0;
  virtual Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config, OutputCallback data,
                                                                   StreamErrorCallback error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The system's default device for the direction, if there is one.
  virtual std::shared_ptr<AudioDevice> default_device(Direction direction) = 0;
  // The devices that support the direction, in enumeration order.
  virtual std::vector<std::shared_ptr<AudioDevice>> devices(Direction direction) = 0;
};

// The SDL2 audio host of the process (created on first use).
std::shared_ptr<AudioHost> sdl_audio_host();

// Marks the calling thread as one that keeps SDL state of its own (a window and its GL context):
// calls into SDL audio from it then leave SDL's thread-local storage alone.
void keep_sdl_thread_state();

}  // namespace ravik::voice
