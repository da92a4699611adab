// Resident memory of the signed-in window with a conversation of 100 photos open and scrolled
// through from the first to the last, against the same window with a conversation of text open,
// measured in the same run and repeated (each run goes back to the text conversation first). The
// photos are camera-sized JPEG files (4032 x 3024) stored as downloaded attachments; the window
// asks for each as it comes into view and the backend's own picture handler decodes it on a pool,
// as in the program. Runs on SDL's offscreen driver (llvmpipe keeps textures in the process's
// memory) unless SDL_VIDEODRIVER says otherwise.
// Arguments: repetitions (default 3).
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/executor.h"
#include "bench_ratio.h"
#include "core/wire/file_ref.h"
#include "core/wire/local_copy.h"
#include "gui/backend/files_state.h"
#include "gui/backend/loop.h"
#include "gui/backend/media_prep.h"
#include "gui/backend/pictures.h"
#include "gui/backend/voice_state.h"
#include "gui/shell/app.h"
#include "gui/state/sdl_window.h"

namespace {

using namespace ravik;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;
constexpr int kPhotos = 100;
constexpr std::uint32_t kCameraWidth = 4032, kCameraHeight = 3024;

common::Uuid uid(std::uint8_t n, std::uint8_t high = 0) {
  common::Uuid u{};
  u.bytes[14] = high;
  u.bytes[15] = n;
  return u;
}

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A photo as a camera makes it: smooth colour with some detail, so the JPEG is of a usual size.
Bytes camera_photo() {
  backend::RgbaImage image{Bytes(std::size_t{kCameraWidth} * kCameraHeight * 4), kCameraWidth, kCameraHeight};
  for (std::uint32_t y = 0; y < kCameraHeight; ++y) {
    for (std::uint32_t x = 0; x < kCameraWidth; ++x) {
      std::uint8_t* p = &image.pixels[(std::size_t{y} * kCameraWidth + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / kCameraWidth);
      p[1] = static_cast<std::uint8_t>(y * 255 / kCameraHeight);
      p[2] = static_cast<std::uint8_t>((x ^ y) & 0xFF);
      p[3] = 255;
    }
  }
  auto jpeg = backend::encode_jpeg(image, 85);
  if (!jpeg) {
    std::fprintf(stderr, "%s\n", jpeg.error().text().c_str());
    std::exit(1);
  }
  return std::move(*jpeg);
}

// Stores the photo as the downloaded attachment of a new reference; its message body.
std::string stored_photo(const fs::path& files_dir, const Bytes& jpeg, std::uint8_t n) {
  const Bytes key(32, n);
  wire::FileRef file = wire::new_file_ref(uid(n, 1), key, fmt::format("photo-{}.jpg", n), "image/jpeg", jpeg.size());
  const fs::path ready = files_dir / "ready.part";
  {
    std::ofstream out(ready, std::ios::binary);
    out.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
  }
  auto installed = wire::install_local_copy(files_dir, ready, file.blob_id, key);
  if (!installed || !*installed) {
    std::fprintf(stderr, "the photo was not stored\n");
    std::exit(1);
  }
  return wire::file_ref_json(file);
}

// The backend's picture handler for the window's DecodePicture commands, on pools of its own.
class Pictures {
 public:
  void serve(Receiver<backend::BackendCommand>& commands) {
    while (auto c = commands.try_recv()) {
      auto* asked = std::get_if<backend::command::DecodePicture>(&*c);
      if (asked == nullptr) continue;
      asio::co_spawn(exec_.workers(), handle(exec_.workers(), exec_.blocking(), std::move(*asked)), asio::detached);
    }
  }
  Executor& executor() { return exec_; }

 private:
  static asio::awaitable<void> handle(asio::any_io_executor tasks, asio::any_io_executor blocking,
                                      backend::command::DecodePicture c) {
    auto [event_tx, event_rx] = make_channel<backend::BackendEvent>();
    auto [wake_tx, wake_rx] = make_channel<backend::BackendWake>();
    backend::LoopState state{backend::EmitPair{std::move(event_tx), [] {}},
                             backend::BackendContext{tasks, blocking, backend::BackendOptions{}},
                             nullptr,
                             backend::new_voice_state(),
                             std::nullopt,
                             std::move(wake_tx)};
    auto handling = backend::handle(state, std::move(c));
    co_await std::move(handling);
  }
  Executor exec_{1, 4};
};

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::atoi(argv[1]) : 3;
  ::setenv("SDL_VIDEODRIVER", "offscreen", 0);
  const fs::path data = fs::temp_directory_path() / ("ravik-photos-bench-" + std::to_string(::getpid()));
  const fs::path files_dir = data / "files";
  fs::create_directories(files_dir);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", data.c_str(), 1);

  auto opened = gui::SdlWindow::open({});
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().text().c_str());
    return 1;
  }
  std::shared_ptr<gui::SdlWindow> window = *opened;
  std::optional<Sender<backend::BackendEvent>> events;
  std::optional<Receiver<backend::BackendCommand>> commands;
  gui::AppServices services;
  services.window = window;
  services.notifier = gui::default_notifier();
  services.start_backend = [&](Sender<backend::BackendEvent> e, Receiver<backend::BackendCommand> c,
                               std::function<void()>) {
    events.emplace(std::move(e));
    commands.emplace(std::move(c));
  };
  services.system_locales = [] { return std::string("en"); };
  gui::GuiApp app(std::move(services));
  Pictures pictures;
  auto frames = [&](int n) {
    for (int i = 0; i < n; ++i) {
      window->begin_frame();
      app.logic();
      app.ui();
      window->end_frame();
      pictures.serve(*commands);
    }
  };
  frames(2);

  const Bytes jpeg = camera_photo();
  std::printf("  each photo: %u x %u, a JPEG of %.1f MiB\n", kCameraWidth, kCameraHeight,
              static_cast<double>(jpeg.size()) / (1024.0 * 1024.0));
  auto& files = backend::files_state();
  files.set_files_dir(files_dir);
  const std::uint64_t check_pool = files.set_check_pool(pictures.executor().blocking());
  std::vector<backend::ChatMessage> text, photos;
  for (int i = 1; i <= 300; ++i) text.push_back({i, fmt::format("{}message {}", i % 2 == 0 ? "(вы) " : "", i)});
  for (int i = 0; i < kPhotos; ++i) {
    photos.push_back({1000 + i, stored_photo(files_dir, jpeg, static_cast<std::uint8_t>(i + 1))});
  }
  (void)events->send(backend::event::SignedIn{{{uid(1), "bob"}, {uid(2), "photos"}}, "anna", "anna@node", uid(9)});
  frames(2);
  (void)events->send(backend::event::HistoryMessages{uid(1), std::move(text)});
  (void)events->send(backend::event::HistoryMessages{uid(2), std::move(photos)});
  frames(2);
  gui::ChatState& s = *std::get<gui::ChatScreen>(app.screen).state;

  std::vector<double> signed_in, with_photos;
  double peak = 0;
  for (int r = 0; r < repetitions; ++r) {
    s.selected_conversation = uid(1);
    frames(30);
    std::this_thread::sleep_for(200ms);
    frames(5);
    signed_in.push_back(resident_mib());
    // Opened at its end, then scrolled from the first photo to the last, each coming into view
    // with its neighbours; a photo is drawn once its decode is in.
    s.selected_conversation = uid(2);
    frames(10);
    for (int i = 0; i < kPhotos; ++i) {
      s.scroll_request = std::pair{uid(2), std::int64_t{1000 + i}};
      for (int f = 0; f < 100; ++f) {
        frames(1);
        const auto& shown = s.message_images[uid(2)];
        if (!s.scroll_request && shown.contains(1000 + i)) break;
        std::this_thread::sleep_for(5ms);
      }
      peak = std::max(peak, resident_mib());
    }
    frames(10);
    with_photos.push_back(resident_mib());
    std::printf("  run %d: signed in %.1f MiB, 100 photos opened and scrolled %.1f MiB (+%.1f MiB), %zu pictures "
                "held, %.1f MiB of their pixels, %.1f MiB decoded and not yet drawn\n",
                r + 1, signed_in.back(), with_photos.back(), with_photos.back() - signed_in.back(),
                s.message_pictures.size(), static_cast<double>(s.message_picture_bytes) / (1024.0 * 1024.0),
                static_cast<double>(files.ready_picture_bytes()) / (1024.0 * 1024.0));
  }
  ravik::bench::print_ratio("resident memory, 100 photos opened and scrolled against the signed-in window", with_photos,
                            signed_in, "<= signed in + 60 MiB", "MiB", 1, "photos", "signed in");
  std::vector<double> added;
  for (std::size_t i = 0; i < signed_in.size(); ++i) added.push_back(with_photos[i] - signed_in[i]);
  const auto spread = ravik::bench::spread_of(added);
  std::printf("  added by the photos: median %.1f MiB (min %.1f, max %.1f); peak while scrolling %.1f MiB\n",
              spread.median, spread.min, spread.max, peak);
  files.forget_check_pool(check_pool);
  files.set_files_dir(std::nullopt);
  std::error_code ec;
  fs::remove_all(data, ec);
  return spread.max > 60.0 ? 2 : 0;
}
