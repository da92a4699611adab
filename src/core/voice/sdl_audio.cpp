// The device layer on SDL2 audio. SDL converts between what we ask for and what the hardware
// has, so every device offers the three playable formats over a wide rate range; its preferred
// format comes first so that no conversion is needed where the hardware matches.
#include <SDL.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "core/voice/audio_device.h"

namespace ravik::voice {
namespace {

constexpr std::uint32_t kMinRate = 8000;
constexpr std::uint32_t kMaxRate = 192000;

// SDL's audio subsystem is set up once per process; every call into it from our threads is
// serialised (the data callbacks run on SDL's own threads and never take this lock).
std::mutex& sdl_mutex() {
  static std::mutex m;
  return m;
}

// Set on a thread whose SDL thread-local storage holds more than error text (the window's).
thread_local bool t_keeps_sdl_state = false;

// Holds the lock for one call into SDL. SDL keeps its error text in thread-local storage that
// it frees only for its own threads, so ours give theirs back after every call; a window thread
// keeps its storage, since its current GL context lives there too.
struct SdlCall {
  std::lock_guard<std::mutex> lock{sdl_mutex()};
  SdlCall() = default;
  SdlCall(const SdlCall&) = delete;
  SdlCall& operator=(const SdlCall&) = delete;
  ~SdlCall() {
    if (!t_keeps_sdl_state) SDL_TLSCleanup();
  }
};

void quit_sdl_audio() {
  SdlCall call;
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  // The window quits only its own subsystems; SDL's shared state goes with the last user.
  if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
}

bool sdl_ready_locked() {
  static const bool ready = [] {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
    std::atexit(quit_sdl_audio);
    return true;
  }();
  return ready;
}

std::optional<SampleFormat> from_sdl(SDL_AudioFormat f) {
  switch (f) {
    case AUDIO_S16SYS: return SampleFormat::I16;
    case AUDIO_U16SYS: return SampleFormat::U16;
    case AUDIO_F32SYS: return SampleFormat::F32;
    case AUDIO_S32SYS: return SampleFormat::I32;
    case AUDIO_U8: return SampleFormat::U8;
    default: return std::nullopt;
  }
}

SDL_AudioFormat to_sdl(SampleFormat f) {
  switch (f) {
    case SampleFormat::U16: return AUDIO_U16SYS;
    case SampleFormat::F32: return AUDIO_F32SYS;
    default: return AUDIO_S16SYS;
  }
}

struct Callbacks {
  SampleFormat format;
  InputCallback input;
  OutputCallback output;
};

void SDLCALL input_trampoline(void* user, Uint8* stream, int len) {
  auto* cb = static_cast<Callbacks*>(user);
  const auto bytes = static_cast<std::size_t>(len);
  switch (cb->format) {
    case SampleFormat::U16:
      cb->input(std::span<const std::uint16_t>(reinterpret_cast<const std::uint16_t*>(stream), bytes / 2));
      break;
    case SampleFormat::F32:
      cb->input(std::span<const float>(reinterpret_cast<const float*>(stream), bytes / 4));
      break;
    default:
      cb->input(std::span<const std::int16_t>(reinterpret_cast<const std::int16_t*>(stream), bytes / 2));
      break;
  }
}

void SDLCALL output_trampoline(void* user, Uint8* stream, int len) {
  auto* cb = static_cast<Callbacks*>(user);
  const auto bytes = static_cast<std::size_t>(len);
  switch (cb->format) {
    case SampleFormat::U16:
      cb->output(std::span<std::uint16_t>(reinterpret_cast<std::uint16_t*>(stream), bytes / 2));
      break;
    case SampleFormat::F32:
      cb->output(std::span<float>(reinterpret_cast<float*>(stream), bytes / 4));
      break;
    default:
      cb->output(std::span<std::int16_t>(reinterpret_cast<std::int16_t*>(stream), bytes / 2));
      break;
  }
}

class SdlStream final : public AudioStream {
 public:
  SdlStream(SDL_AudioDeviceID id, std::unique_ptr<Callbacks> callbacks) : id_(id), callbacks_(std::move(callbacks)) {}
  ~SdlStream() override {
    // Closing waits for SDL's stream thread, so the callbacks are unused afterwards.
    SdlCall call;
    SDL_CloseAudioDevice(id_);
  }
  Result<void> play() override {
    SdlCall call;
    SDL_PauseAudioDevice(id_, 0);
    if (SDL_GetAudioDeviceStatus(id_) != SDL_AUDIO_PLAYING) return fail(std::string(SDL_GetError()));
    return {};
  }

 private:
  SDL_AudioDeviceID id_;
  std::unique_ptr<Callbacks> callbacks_;
};

class SdlDevice final : public AudioDevice {
 public:
  // `name` empty with `is_default`: the system default, opened without a name.
  // A null `name`: the name cannot be read.
  SdlDevice(const char* name, bool is_default, SDL_AudioSpec preferred) : is_default_(is_default), preferred_(preferred) {
    if (name != nullptr) name_ = std::string(name);
  }

  std::optional<std::string> name() const override { return name_; }

  Result<std::vector<ConfigRange>> supported_configs(Direction) override {
    const std::uint16_t channels = preferred_.channels > 0 ? preferred_.channels : 2;
    std::vector<ConfigRange> out;
    if (auto f = from_sdl(preferred_.format); f && is_playable(*f)) {
      out.push_back({channels, kMinRate, kMaxRate, *f});
    }
    for (SampleFormat f : {SampleFormat::F32, SampleFormat::I16, SampleFormat::U16}) {
      if (out.empty() || out.front().format != f) out.push_back({channels, kMinRate, kMaxRate, f});
    }
    return out;
  }

  Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config, InputCallback data,
                                                          StreamErrorCallback) override {
    auto cb = std::make_unique<Callbacks>(Callbacks{config.format, std::move(data), {}});
    return open(true, config, std::move(cb));
  }

  Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config, OutputCallback data,
                                                           StreamErrorCallback) override {
    auto cb = std::make_unique<Callbacks>(Callbacks{config.format, {}, std::move(data)});
    return open(false, config, std::move(cb));
  }

 private:
  Result<std::unique_ptr<AudioStream>> open(bool capture, const StreamConfig& config, std::unique_ptr<Callbacks> cb) {
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(config.sample_rate);
    want.format = to_sdl(config.format);
    want.channels = static_cast<Uint8>(config.channels);
    want.samples = preferred_.samples;  // 0 lets SDL pick its default for the rate
    want.callback = capture ? input_trampoline : output_trampoline;
    want.userdata = cb.get();
    SDL_AudioSpec have{};
    SdlCall call;
    if (!sdl_ready_locked()) return fail(std::string(SDL_GetError()));
    const char* device = is_default_ || !name_ ? nullptr : name_->c_str();
    const SDL_AudioDeviceID id = SDL_OpenAudioDevice(device, capture ? 1 : 0, &want, &have, 0);
    if (id == 0) return fail(std::string(SDL_GetError()));
    return std::unique_ptr<AudioStream>(std::make_unique<SdlStream>(id, std::move(cb)));
  }

  std::optional<std::string> name_;
  bool is_default_;
  SDL_AudioSpec preferred_;
};

class SdlHost final : public AudioHost {
 public:
  std::shared_ptr<AudioDevice> default_device(Direction direction) override {
    const int capture = direction == Direction::Input ? 1 : 0;
    SdlCall call;
    if (!sdl_ready_locked()) return nullptr;
    char* name = nullptr;
    SDL_AudioSpec spec{};
    if (SDL_GetDefaultAudioInfo(&name, &spec, capture) == 0) {
      auto device = std::make_shared<SdlDevice>(name, true, spec);
      SDL_free(name);
      return device;
    }
    // Back ends that cannot name their default still open one when they list any device
    // (or cannot tell how many they have).
    if (SDL_GetNumAudioDevices(capture) == 0) return nullptr;
    return std::make_shared<SdlDevice>(nullptr, true, SDL_AudioSpec{});
  }

  std::vector<std::shared_ptr<AudioDevice>> devices(Direction direction) override {
    const int capture = direction == Direction::Input ? 1 : 0;
    SdlCall call;
    std::vector<std::shared_ptr<AudioDevice>> out;
    if (!sdl_ready_locked()) return out;
    const int n = SDL_GetNumAudioDevices(capture);
    for (int i = 0; i < n; ++i) {
      SDL_AudioSpec spec{};
      if (SDL_GetAudioDeviceSpec(i, capture, &spec) != 0) spec = SDL_AudioSpec{};
      out.push_back(std::make_shared<SdlDevice>(SDL_GetAudioDeviceName(i, capture), false, spec));
    }
    return out;
  }
};

}  // namespace

void keep_sdl_thread_state() { t_keeps_sdl_state = true; }

std::shared_ptr<AudioHost> sdl_audio_host() {
  static const std::shared_ptr<AudioHost> host = std::make_shared<SdlHost>();
  return host;
}

}  // namespace ravik::voice
