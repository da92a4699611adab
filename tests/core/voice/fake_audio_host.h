/*
 * Each stream that FakeDevice builds leaves a shared record holding its configuration and
 * callbacks. The code under test owns the stream, while the test reaches the record through
 * streams() and calls the callbacks itself. Starting and destroying the stream update the record,
 * which outlives it. Faults have to be set on the device before the stream is built.
 */
#pragma once
// A device layer made of plain objects, so tests can offer any device, range or failure and
// drive the data callbacks themselves.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/voice/audio_device.h"
#include "support/scoped_env.h"

namespace ravik::voice::testing {

// What one opened stream left behind for the test.
struct FakeStreamRecord {
  // Held by the stream while it changes playing and closed, which may happen on another thread
  // than the test's.
  std::mutex mutex;
  StreamConfig config;
  // Only the callback for the stream's own direction is filled in; the other is left empty.
  InputCallback input;
  OutputCallback output;
  StreamErrorCallback error;
  bool playing = false;
  // Set when the stream is destroyed, which is how a test sees that the device was released.
  bool closed = false;
};

class FakeDevice final : public AudioDevice {
 public:
  // The default range is playable and holds 48000 Hz, so a device given only a name can be opened.
  explicit FakeDevice(std::optional<std::string> name, std::vector<ConfigRange> ranges = {{2, 8000, 96000, SampleFormat::I16}})
      : name_(std::move(name)), ranges_(std::move(ranges)) {}

  std::optional<std::string> ranges_error;  // supported_configs fails with it
  std::optional<std::string> build_error;   // building fails with it
  std::optional<std::string> play_error;    // starting fails with it
  bool build_throws = false;                // building dies (the stream thread never reports)

  std::optional<std::string> name() const override { return name_; }

  Result<std::vector<ConfigRange>> supported_configs(Direction) override {
    if (ranges_error) return fail(*ranges_error);
    return ranges_;
  }

  Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config, InputCallback data,
                                                          StreamErrorCallback error) override {
    return build(config, std::move(data), {}, std::move(error));
  }
  Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config, OutputCallback data,
                                                           StreamErrorCallback error) override {
    return build(config, {}, std::move(data), std::move(error));
  }

  // Every stream built so far.
  std::vector<std::shared_ptr<FakeStreamRecord>> streams() {
    // Returns a copy made under the lock, so the caller can walk the list while another thread
    // builds a stream.
    std::lock_guard lock(mutex_);
    return streams_;
  }

 private:
  class Stream final : public AudioStream {
   public:
    Stream(std::shared_ptr<FakeStreamRecord> record, std::optional<std::string> play_error)
        : record_(std::move(record)), play_error_(std::move(play_error)) {}
    ~Stream() override {
      std::lock_guard lock(record_->mutex);
      record_->closed = true;
      record_->playing = false;
    }
    Result<void> play() override {
      // A failed start returns before playing is set, so the record still reads as never started.
      if (play_error_) return fail(*play_error_);
      std::lock_guard lock(record_->mutex);
      record_->playing = true;
      return {};
    }

   private:
    std::shared_ptr<FakeStreamRecord> record_;
    std::optional<std::string> play_error_;
  };

  // Shared by both directions. The throw comes first, then the build error, and only after both is
  // a record added, so a failed build leaves nothing in streams().
  Result<std::unique_ptr<AudioStream>> build(const StreamConfig& config, InputCallback in, OutputCallback out,
                                             StreamErrorCallback error) {
    if (build_throws) throw std::runtime_error("device vanished");
    if (build_error) return fail(*build_error);
    auto record = std::make_shared<FakeStreamRecord>();
    record->config = config;
    record->input = std::move(in);
    record->output = std::move(out);
    record->error = std::move(error);
    {
      std::lock_guard lock(mutex_);
      streams_.push_back(record);
    }
    // The stream takes a copy of play_error here, so changing the device's field later does not
    // affect it.
    return std::unique_ptr<AudioStream>(std::make_unique<Stream>(record, play_error));
  }

  std::optional<std::string> name_;
  std::vector<ConfigRange> ranges_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeStreamRecord>> streams_;
};

class FakeHost final : public AudioHost {
 public:
  // Kept as FakeDevice so that tests can reach faults and records. A default need not appear in
  // the lists; left null, it stands for a host without one.
  std::shared_ptr<FakeDevice> default_input;
  std::shared_ptr<FakeDevice> default_output;
  std::vector<std::shared_ptr<FakeDevice>> inputs;
  std::vector<std::shared_ptr<FakeDevice>> outputs;

  std::shared_ptr<AudioDevice> default_device(Direction d) override {
    return d == Direction::Input ? default_input : default_output;
  }
  std::vector<std::shared_ptr<AudioDevice>> devices(Direction d) override {
    const auto& list = d == Direction::Input ? inputs : outputs;
    // Builds a new vector from the range, converting each pointer to the base type; the devices
    // themselves stay shared.
    return {list.begin(), list.end()};
  }
};

using ravik::testing::ScopedEnv;

}  // namespace ravik::voice::testing
