/*
 * Runs capture and playback, each on a thread that opens a device stream, holds it until told to
 * stop and releases it there. capture_callback cuts device buffers into frames and sends them to
 * the queue kept by AudioCapture, while playback_callback turns queued frames into device samples.
 * Starting waits until opening has succeeded or failed; destroying the handle sends a stop and
 * joins the thread. The preferred device names are shared by the whole process and read when a
 * stream opens. In test tone mode no device is opened: one thread produces frames and another
 * discards them.
 */
#include "core/voice/audio_stream.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "core/voice/poison_mutex.h"
#include "i18n/i18n.h"

namespace ravik::voice {
namespace {

struct DeviceChoice {
  PoisonMutex mutex{"mutex устройств"};
  PreferredDevices names;  // guarded by mutex
};

// One instance for the process, created on first use; the language makes that creation
// thread-safe.
DeviceChoice& device_choice() {
  static DeviceChoice choice;
  return choice;
}

// Devices whose name cannot be read are left out, so the list may be shorter than the host's and
// its positions need not match.
std::vector<std::string> device_names(const std::shared_ptr<AudioHost>& host, Direction direction) {
  std::vector<std::string> out;
  for (const auto& device : host->devices(direction)) {
    if (auto name = device->name()) out.push_back(std::move(*name));
  }
  return out;
}

// std::thread throws when the system refuses a thread. That ends the process here, so it does not
// reach callers as an exception or as a failed Result.
template <class Body>
std::thread spawn_thread(Body body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

void report_stream_error(const char* prefix, const std::string& text) {
  // The line is put together first and written with one call, so output from other threads is less
  // likely to land in the middle of it.
  std::string line = prefix + text + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

// Replaces both names at once; an absent one means the system default. Streams already open keep
// their device, since the names are read only in choose_device.
void set_preferred_devices(std::optional<std::string> input, std::optional<std::string> output) {
  auto& choice = device_choice();
  auto guard = choice.mutex.lock();
  choice.names = PreferredDevices{std::move(input), std::move(output)};
}

PreferredDevices preferred_devices() {
  auto& choice = device_choice();
  auto guard = choice.mutex.lock();
  // The copy is made while the guard still holds the mutex, so a caller gets both names from the
  // same set_preferred_devices call.
  return choice.names;
}

std::vector<std::string> input_device_names(const std::shared_ptr<AudioHost>& host) {
  return device_names(host, Direction::Input);
}
std::vector<std::string> output_device_names(const std::shared_ptr<AudioHost>& host) {
  return device_names(host, Direction::Output);
}
std::vector<std::string> input_device_names() { return input_device_names(sdl_audio_host()); }
std::vector<std::string> output_device_names() { return output_device_names(sdl_audio_host()); }

// Starts from the system default and replaces it with the first device bearing the wanted name. A
// wanted device that is not found, perhaps unplugged, therefore falls back to the default, and the
// call fails only when there is no default either.
Result<std::shared_ptr<AudioDevice>> choose_device(const std::shared_ptr<AudioHost>& host, Direction direction) {
  // Works on a copy, so the mutex is not held while the host lists its devices.
  const PreferredDevices names = preferred_devices();
  const auto& wanted = direction == Direction::Input ? names.input : names.output;
  std::shared_ptr<AudioDevice> device = host->default_device(direction);
  if (wanted) {
    for (auto& candidate : host->devices(direction)) {
      // `wanted` has a value here, so a device with an unreadable name cannot match.
      if (candidate->name() == wanted) {
        device = std::move(candidate);
        break;
      }
    }
  }
  if (!device) {
    return fail(std::string(tr(direction == Direction::Input ? "core-open-input-1" : "core-open-output-1")));
  }
  return device;
}

// The first playable range containing 48000 Hz wins, in the device's order, which avoids
// resampling. Otherwise the range with the highest top rate is opened at that rate: fixed ranges
// of 44100 and 96000 Hz give 96000, and the callbacks then convert.
Result<StreamConfig> find_config(AudioDevice& device, Direction direction) {
  auto ranges = TRY(device.supported_configs(direction));
  std::erase_if(ranges, [](const ConfigRange& r) { return !is_playable(r.format); });
  for (const auto& r : ranges) {
    if (r.min_rate <= kSampleRate && r.max_rate >= kSampleRate) return StreamConfig{r.channels, kSampleRate, r.format};
  }
  const ConfigRange* best = nullptr;
  for (const auto& r : ranges) {
    if (best == nullptr || r.max_rate >= best->max_rate) best = &r;  // of equal ones the last
  }
  if (best == nullptr) {
    return fail(format_message(i18n::current_language(), "core-find-config-1",
                               {{"PLAYABLE_SAMPLE_FORMATS", playable_sample_formats_text()}}));
  }
  return StreamConfig{best->channels, best->max_rate, best->format};
}

// Device buffers need not match the frame size, so the rest stays in `pending` for the next call.
// Two mono buffers of 512 samples at 48000 Hz yield one frame of 960 and leave 64 behind.
void capture_callback(CaptureState& state, const InputSamples& buffer) {
  auto mono = to_mono_i16(buffer, state.format, state.channels);
  if (state.sample_rate != kSampleRate) mono = resample(mono, state.sample_rate, kSampleRate);
  for (std::int16_t s : mono) {
    state.pending.push_back(s);
    // Tested after each sample, so `pending` cannot pass the frame size and one large buffer may
    // send several frames.
    if (state.pending.size() == kFrameSamples) {
      state.frames.send(bytes_of(state.pending));  // a closed queue drops the frame
      state.pending.clear();
    }
  }
}

// Takes the frames that have arrived, converts them to the device's rate and appends them to
// `output`. The device then gets what its buffer needs; any surplus stays for the next call, and a
// shortage is filled with silence.
void playback_callback(PlaybackState& state, const OutputSamples& buffer) {
  while (auto frame = state.frames.try_recv()) {
    for (std::int16_t s : samples_of(*frame)) state.pending.push_back(s);
  }
  if (state.sample_rate == kSampleRate) {
    state.output.insert(state.output.end(), state.pending.begin(), state.pending.end());
    state.pending.clear();
  } else if (!state.pending.empty()) {
    // All pending samples are converted in one go, because resample keeps no position between
    // calls and each separate piece would be interpolated and rounded on its own.
    const std::vector<std::int16_t> taken(state.pending.begin(), state.pending.end());
    state.pending.clear();
    const auto converted = resample(taken, kSampleRate, state.sample_rate);
    state.output.insert(state.output.end(), converted.begin(), converted.end());
  }
  write_output(buffer, state.format, state.channels, state.output);
}

namespace {

template <class Build>
Result<std::unique_ptr<AudioStream>> start_stream(Build build) {
  auto stream = TRY(build());
  TRY(stream->play());  // a stream that does not start is dropped here
  return stream;
}

}  // namespace

Result<std::unique_ptr<AudioStream>> open_input(const std::shared_ptr<AudioHost>& host, CaptureState state) {
  auto device = TRY(choose_device(host, Direction::Input));
  const StreamConfig config = TRY(find_config(*device, Direction::Input));
  // The chosen configuration must be in the state before the stream is built, since the callback
  // uses it to interpret its first buffer.
  state.channels = config.channels;
  state.sample_rate = config.sample_rate;
  state.format = config.format;
  // std::function requires a copyable callable. Sharing the state meets that, lets copies of the
  // callback work on the same `pending`, and keeps it alive as long as a callback exists.
  auto shared = std::make_shared<CaptureState>(std::move(state));
  return start_stream([&] {
    return device->build_input_stream(
        config, [shared](const InputSamples& buffer) { capture_callback(*shared, buffer); },
        [](const std::string& e) { report_stream_error("[voice] ошибка устройства записи: ", e); });
  });
}

Result<std::unique_ptr<AudioStream>> open_output(const std::shared_ptr<AudioHost>& host, Receiver<PcmFrame> frames) {
  auto device = TRY(choose_device(host, Direction::Output));
  const StreamConfig config = TRY(find_config(*device, Direction::Output));
  auto shared = std::make_shared<PlaybackState>(std::move(frames));
  // Filled in before the stream exists, so no callback can run with the configuration unset.
  shared->channels = config.channels;
  shared->sample_rate = config.sample_rate;
  shared->format = config.format;
  return start_stream([&] {
    return device->build_output_stream(
        config, [shared](const OutputSamples& buffer) { playback_callback(*shared, buffer); },
        [](const std::string& e) { report_stream_error("[voice] ошибка устройства воспроизведения: ", e); });
  });
}

AudioCapture::AudioCapture(BoundedSender<StopMessage> stop, std::thread thread, Receiver<PcmFrame> frames)
    : stop_(std::move(stop)), thread_(std::move(thread)), frames_(std::move(frames)) {}

// The stop must come before the join: the thread waits on its stop queue and would otherwise not
// end. A handle without a running thread skips the join.
AudioCapture::~AudioCapture() {
  if (stop_) stop_->try_send(StopMessage{});  // a gone receiver is fine
  if (thread_.joinable()) thread_.join();
}

AudioPlayback::AudioPlayback(BoundedSender<StopMessage> stop, std::thread thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {}

// Once the join returns, the thread has released its stream, so no playback callback runs after
// this.
AudioPlayback::~AudioPlayback() {
  if (stop_) stop_->try_send(StopMessage{});
  if (thread_.joinable()) thread_.join();
}

// Only the presence of the variable counts, whatever its value.
bool voice_test_tone_mode() { return std::getenv("RAVIK_VOICE_TEST_TONE") != nullptr; }

namespace {

using StartResult = Result<void>;

void tone_thread(BoundedReceiver<StopMessage> stop, Sender<PcmFrame> frames) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  for (std::uint64_t k = 0;; ++k) {
    // Waiting on the stop queue until the frame is due is the pacing sleep that a stop
    // message cuts short; lateness is caught up by sending back to back.
    const auto due = start + std::chrono::milliseconds(20 * k);
    auto got = stop.recv_until(std::max(due, Clock::now()));
    // A message or a closed queue ends the thread; the remaining outcome is the timeout, which
    // means the frame is due.
    if (got || got.error() == QueueEnd::Closed) return;
    if (!frames.send(test_tone_frame(k))) return;
  }
}

// Stands in for a device by throwing the received frames away about every 20 ms, so they do not
// pile up while nothing plays them.
void drain_thread(BoundedReceiver<StopMessage> stop, Receiver<PcmFrame> frames) {
  for (;;) {
    auto got = stop.recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    if (got || got.error() == QueueEnd::Closed) return;
    frames.drain();
  }
}

// Runs `open` on a new thread, keeps the stream open until stopped, and hands back the outcome
// of opening.
template <class Open>
Result<std::pair<BoundedSender<StopMessage>, std::thread>> run_device_thread(Open open, const char* failed_id) {
  // Each queue needs room for one item only: a single stop request and a single start result. The
  // stop sender goes back to the caller, and the result sender moves into the thread.
  auto [stop_tx, stop_rx] = make_bounded_queue<StopMessage>(1);
  auto [result_tx, result_rx] = make_bounded_queue<StartResult>(1);
  std::thread thread = spawn_thread(
      [open = std::move(open), stop_rx = std::move(stop_rx), result_tx = std::move(result_tx)]() mutable {
        // A thread that dies before reporting leaves the start-result queue closed without a
        // value; the caller turns that into its own error.
        try {
          auto stream = open();
          if (!stream) {
            result_tx.try_send(fail(std::move(stream).error()));
            return;
          }
          result_tx.try_send(StartResult{});
          { auto drop = std::move(result_tx); }
          // The thread sleeps here for as long as the stream is open; sound is handled in the
          // device layer's callbacks.
          stop_rx.recv();  // a message or a gone sender
          // Closes the stream on the thread that opened it and before that thread ends, so joining
          // it also waits for the last callback.
          stream->reset();
        } catch (...) {
        }
      });
  // Blocks the caller until the device has opened or failed, so a returned handle stands for a
  // stream that has started.
  auto outcome = result_rx.recv();
  if (!outcome) {
    // Both failure paths join first, because destroying a std::thread that is still joinable
    // terminates the program. The thread is already finishing, so the wait is short.
    thread.join();
    return fail(std::string(tr(failed_id)));
  }
  if (!*outcome) {
    thread.join();
    return fail(std::move(*outcome).error());
  }
  return std::pair{std::move(stop_tx), std::move(thread)};
}

}  // namespace

Result<AudioCapture> start_capture(std::shared_ptr<AudioHost> host) {
  auto [frames_tx, frames_rx] = make_channel<PcmFrame>();
  // The tone goes through the same channel as recorded sound, so the reader of the frames needs no
  // separate path. `host` is not used in this mode.
  if (voice_test_tone_mode()) {
    auto [stop_tx, stop_rx] = make_bounded_queue<StopMessage>(1);
    std::thread thread = spawn_thread(
        [stop_rx = std::move(stop_rx), tx = std::move(frames_tx)]() mutable { tone_thread(std::move(stop_rx), std::move(tx)); });
    return AudioCapture(std::move(stop_tx), std::move(thread), std::move(frames_rx));
  }
  // `open` can run only once, as it moves its sender into the capture state. From there the sender
  // lives and dies with the stream's callback.
  auto open = [host = std::move(host), tx = std::move(frames_tx)]() mutable { return open_input(host, CaptureState(std::move(tx))); };
  auto running = TRY(run_device_thread(std::move(open), "core-start-capture-1"));
  return AudioCapture(std::move(running.first), std::move(running.second), std::move(frames_rx));
}

Result<AudioPlayback> start_playback(std::shared_ptr<AudioHost> host, Receiver<PcmFrame> frames) {
  // Frames are still consumed in this mode, so whoever sends them can carry on as if a device were
  // playing.
  if (voice_test_tone_mode()) {
    auto [stop_tx, stop_rx] = make_bounded_queue<StopMessage>(1);
    std::thread thread = spawn_thread([stop_rx = std::move(stop_rx), rx = std::move(frames)]() mutable {
      drain_thread(std::move(stop_rx), std::move(rx));
    });
    return AudioPlayback(std::move(stop_tx), std::move(thread));
  }
  // The receiver moves on into the playback state, which leaves the stream's callback as the only
  // reader of these frames.
  auto open = [host = std::move(host), rx = std::move(frames)]() mutable { return open_output(host, std::move(rx)); };
  auto running = TRY(run_device_thread(std::move(open), "core-start-playback-1"));
  return AudioPlayback(std::move(running.first), std::move(running.second));
}

Result<AudioCapture> start_capture() { return start_capture(sdl_audio_host()); }
Result<AudioPlayback> start_playback(Receiver<PcmFrame> frames) { return start_playback(sdl_audio_host(), std::move(frames)); }

}  // namespace ravik::voice
