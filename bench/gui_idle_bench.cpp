// Idle cost of the signed-in window: CPU time of the window with a conversation open and nothing
// happening (it wakes about three times a second to take in events) against a bare SDL loop that
// waits on the same 300 ms timer and draws nothing, as a ratio of CPU per second, in the same run
// and repeated. Runs on SDL's offscreen driver unless SDL_VIDEODRIVER says otherwise. That driver
// cannot wait for events, so SDL polls every millisecond there and both loops cost a few per cent
// of a core; the absolute share means something only on a driver that sleeps (x11 on a display).
// Arguments: seconds per run (default 3), repetitions (default 5).
#include <sys/resource.h>

#include <SDL.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "bench_ratio.h"
#include "gui/shell/app.h"
#include "gui/state/sdl_window.h"

namespace {

using namespace ravik;
using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(300);

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

common::Uuid uid(std::uint8_t n) {
  common::Uuid u{};
  u.bytes[15] = n;
  return u;
}

struct Measured {
  double cpu_per_second = 0;
  std::uint64_t frames = 0;
};

// CPU per second of a loop that takes the window's events and waits for the next tick.
Measured bare_loop(std::chrono::seconds length) {
  const double cpu0 = cpu_seconds();
  const auto start = Clock::now(), end = start + length;
  auto next = start + kTick;
  for (auto now = start; now < end; now = Clock::now()) {
    SDL_Event e;
    while (SDL_PollEvent(&e) != 0) {
    }
    while (next <= now) next += kTick;
    const double left = std::chrono::duration<double, std::milli>(next - now).count();
    SDL_WaitEventTimeout(nullptr, static_cast<int>(std::ceil(left)));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return {(cpu_seconds() - cpu0) / wall, 0};
}

// The same for the window's own loop, which draws only when something came in.
Measured window_loop(gui::SdlWindow& window, gui::GuiApp& app, std::chrono::seconds length) {
  const double cpu0 = cpu_seconds();
  const std::uint64_t frames0 = window.frames();
  const auto start = Clock::now(), end = start + length;
  bool over = false;
  auto take_in = [&] {
    // Taken in even at the end: taking in is what asks for the next wake, and the next run
    // starts from it.
    const bool changed = app.take_in();
    if (Clock::now() >= end) {
      over = true;
      return true;
    }
    return changed;
  };
  while (window.wait_for_frame(take_in) && !over && Clock::now() < end) {
    window.begin_frame();
    app.logic();
    app.ui();
    window.end_frame();
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return {(cpu_seconds() - cpu0) / wall, window.frames() - frames0};
}

void draw_frames(gui::SdlWindow& window, gui::GuiApp& app, int n) {
  for (int i = 0; i < n; ++i) {
    window.begin_frame();
    app.logic();
    app.ui();
    window.end_frame();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
  ::setenv("SDL_VIDEODRIVER", "offscreen", 0);
  auto window = gui::SdlWindow::open({});
  if (!window) {
    std::fprintf(stderr, "%s\n", window.error().text().c_str());
    return 1;
  }
  std::optional<Sender<backend::BackendEvent>> events;
  std::optional<Receiver<backend::BackendCommand>> commands;
  gui::AppServices services;
  services.window = *window;
  services.notifier = gui::default_notifier();
  services.start_backend = [&](Sender<backend::BackendEvent> e, Receiver<backend::BackendCommand> c,
                               std::function<void()>) {
    events.emplace(std::move(e));
    commands.emplace(std::move(c));
  };
  gui::GuiApp app(std::move(services));
  draw_frames(**window, app, 2);
  if (!events) {
    std::fprintf(stderr, "the application started no backend\n");
    return 1;
  }
  // Signed in, a conversation of 300 messages open, the window laid out.
  (void)events->send(backend::event::SignedIn{{{uid(1), "bob"}}, "anna", "anna@node", uid(9)});
  draw_frames(**window, app, 2);
  std::vector<backend::ChatMessage> history;
  for (int i = 1; i <= 300; ++i) history.push_back({i, fmt::format("{}message {}", i % 2 == 0 ? "(вы) " : "", i)});
  (void)events->send(backend::event::HistoryMessages{uid(1), std::move(history)});
  std::get<gui::ChatScreen>(app.screen).state->selected_conversation = uid(1);
  draw_frames(**window, app, 10);
  // The window system's first events (shown, exposed, focus) are input: their frames come first.
  (void)window_loop(**window, app, std::chrono::seconds(1));

  std::vector<double> idle, bare;
  std::uint64_t frames = 0;
  for (int r = 0; r < repetitions; ++r) {
    auto w = window_loop(**window, app, std::chrono::seconds(seconds));
    auto b = bare_loop(std::chrono::seconds(seconds));
    (void)commands->drain();
    idle.push_back(w.cpu_per_second);
    bare.push_back(b.cpu_per_second);
    frames += w.frames;
  }
  ravik::bench::print_ratio("signed-in idle window against a bare SDL loop on the same timer", idle, bare, "<= 1.2",
                            "% of a core", 100, "idle window", "bare loop");
  std::printf("  frames drawn while idle: %llu in %d s\n", static_cast<unsigned long long>(frames),
              seconds * repetitions);
  return 0;
}
