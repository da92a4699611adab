// Idle cost of the window: CPU time over 10 s with nothing happening (the loop wakes only for
// the 300 ms repaint) against the same loop told to render continuously, as a ratio. Runs on
// SDL's offscreen driver unless SDL_VIDEODRIVER says otherwise.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "gui/shell/app.h"
#include "gui/state/sdl_window.h"

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Measured {
  double cpu;
  std::uint64_t frames;
};

Measured run(ravik::gui::SdlWindow& window, ravik::gui::GuiApp& app, std::chrono::seconds length, bool continuous) {
  double cpu0 = cpu_seconds();
  std::uint64_t frames0 = window.frames();
  auto end = std::chrono::steady_clock::now() + length;
  window.request_repaint_after(length);  // wakes the loop once at the end
  while (std::chrono::steady_clock::now() < end && window.wait_for_frame()) {
    window.begin_frame();
    app.logic();
    app.ui();
    window.end_frame();
    if (continuous) window.request_repaint();
  }
  return {cpu_seconds() - cpu0, window.frames() - frames0};
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  ::setenv("SDL_VIDEODRIVER", "offscreen", 0);
  auto window = ravik::gui::SdlWindow::open({});
  if (!window) {
    std::fprintf(stderr, "%s\n", window.error().text().c_str());
    return 1;
  }
  ravik::gui::AppServices services;
  services.window = *window;
  services.notifier = ravik::gui::default_notifier();
  ravik::gui::GuiApp app(std::move(services));
  auto idle = run(**window, app, std::chrono::seconds(seconds), false);
  auto busy = run(**window, app, std::chrono::seconds(seconds), true);
  std::printf("idle: %.3f s CPU, %llu frames; continuous: %.3f s CPU, %llu frames; ratio %.4f\n", idle.cpu,
              static_cast<unsigned long long>(idle.frames), busy.cpu, static_cast<unsigned long long>(busy.frames),
              busy.cpu > 0 ? idle.cpu / busy.cpu : 0.0);
  return 0;
}
