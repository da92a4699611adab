// Idle cost of the window served to a screen reader, on the window alone (its backend replaced,
// a conversation's messages handed in): first the window with a conversation open and nothing
// happening (it wakes about three times a second to take in events) against a bare SDL loop that
// waits on the same 300 ms timer and draws nothing, as a ratio of CPU per second, in the same run
// and repeated. Runs on SDL's offscreen driver unless SDL_VIDEODRIVER says otherwise. That driver
// cannot wait for events, so SDL polls every millisecond there and both loops cost a few per cent
// of a core; the absolute share means something only on a driver that sleeps (x11 on a display).
// Then, where at-spi2-core and the AT-SPI client library are installed, the same window served
// to a screen reader: a private accessibility bus with its registry and a reader that listens to
// every event a screen reader follows. Its idle CPU, and the UI thread's CPU for a drawn frame,
// against the window without a reader.
// Arguments: seconds per run (default 3), repetitions (default 5).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SDL.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "bench_ratio.h"
#include "gui/shell/app.h"
#include "gui/state/accessibility.h"
#include "gui/state/sdl_window.h"

extern char** environ;

namespace {

using namespace ravik;
using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(300);

// CPU seconds of the process, or of the calling thread alone.
double cpu_seconds(int who = RUSAGE_SELF) {
  rusage u{};
  getrusage(who, &u);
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

// The frame's drawing, served to the reader when a bridge is given, as the program's loop does.
// The renderer finishes each frame before it is shown: a software renderer's threads would
// otherwise draw a burst of frames after it was timed, into whatever is timed next.
void draw(gui::SdlWindow& window, gui::GuiApp& app, gui::AccessibilityBridge* reader) {
  static auto* finish = reinterpret_cast<void (*)()>(SDL_GL_GetProcAddress("glFinish"));
  window.begin_frame();
  app.logic();
  {
    std::optional<gui::AccessibilityFrame> served;
    if (reader != nullptr) served.emplace(*reader, "Ravik", 0, 0, true, [&window] { window.request_repaint(); });
    app.ui();
  }
  window.end_frame([] {
    if (finish != nullptr) finish();
  });
}

// The same for the window's own loop, which draws only when something came in.
Measured window_loop(gui::SdlWindow& window, gui::GuiApp& app, std::chrono::seconds length,
                     gui::AccessibilityBridge* reader = nullptr) {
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
  while (window.wait_for_frame(take_in) && !over && Clock::now() < end) draw(window, app, reader);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return {(cpu_seconds() - cpu0) / wall, window.frames() - frames0};
}

void draw_frames(gui::SdlWindow& window, gui::GuiApp& app, int n, gui::AccessibilityBridge* reader = nullptr) {
  for (int i = 0; i < n; ++i) draw(window, app, reader);
}

// CPU seconds of the UI thread for `n` frames drawn one after another (the renderer's own threads
// and the bridge's bus thread left out).
double frames_cpu(gui::SdlWindow& window, gui::GuiApp& app, int n, gui::AccessibilityBridge* reader) {
  const double cpu0 = cpu_seconds(RUSAGE_THREAD);
  draw_frames(window, app, n, reader);
  return cpu_seconds(RUSAGE_THREAD) - cpu0;
}

pid_t start_process(const std::vector<std::string>& argv, int out_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// One line of output within ten seconds.
std::string line_of(int fd) {
  std::string line;
  const auto until = Clock::now() + std::chrono::seconds(10);
  char c = 0;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

// What a screen reader is to the window while nothing happens: it listens to the events it
// follows (focus, states, names, texts, children, windows, announcements) and waits.
constexpr const char* kReader = R"(
import gi, sys
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib
desktop = Atspi.get_desktop(0)
heard = [0]
def on_event(event):
    heard[0] += 1
listener = Atspi.EventListener.new(on_event)
for e in ["object:state-changed", "object:property-change", "object:text-changed", "object:text-caret-moved",
          "object:children-changed", "object:announcement", "window:activate", "window:deactivate", "focus:"]:
    listener.register(e)
print("ready", desktop.get_child_count(), flush=True)
GLib.MainLoop().run()
)";

// A private accessibility bus, its registry and the reader, each ended by its pid.
struct ReaderBus {
  std::filesystem::path dir;
  pid_t daemon = -1, registry = -1, reader = -1;
  std::string missing;

  ReaderBus() {
    const char* registryd = "/usr/libexec/at-spi2-registryd";
    if (::access(registryd, X_OK) != 0 || ::access("/usr/bin/dbus-daemon", X_OK) != 0 ||
        ::access("/usr/bin/python3", X_OK) != 0) {
      missing = "at-spi2-registryd, dbus-daemon or python3 is not installed";
      return;
    }
    char templ[] = "/tmp/ravik-reader-bench-XXXXXX";
    if (::mkdtemp(templ) == nullptr) return;
    dir = templ;
    std::ofstream(dir / "bus.conf") << "<busconfig><type>accessibility</type><listen>unix:dir=" << dir.string()
                                    << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
                                       "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                                       "</policy></busconfig>\n";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    daemon = start_process({"/usr/bin/dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork",
                            "--print-address=1"},
                           fds[1]);
    ::close(fds[1]);
    const std::string address = line_of(fds[0]);
    ::close(fds[0]);
    if (address.empty()) {
      missing = "the accessibility bus did not start";
      return;
    }
    ::setenv("AT_SPI_BUS_ADDRESS", address.c_str(), 1);
    registry = start_process({registryd}, -1);
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    reader = start_process({"/usr/bin/python3", "-c", kReader}, fds[1]);
    ::close(fds[1]);
    // The reader answers once the registry gave it the desktop.
    const std::string ready = line_of(fds[0]);
    ::close(fds[0]);
    if (!ready.starts_with("ready")) missing = "the reader did not start (package python3-pyatspi)";
  }
  ~ReaderBus() {
    for (pid_t pid : {reader, registry, daemon}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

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

  ReaderBus bus;
  if (!bus.missing.empty()) {
    std::printf("with a screen reader: not measured, %s\n", bus.missing.c_str());
    return 0;
  }
  auto reader = gui::AccessibilityBridge::start([&] { (*window)->request_repaint(); });
  for (auto until = Clock::now() + std::chrono::seconds(10); !reader->settled() && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the bridge has no wait for its start
  }
  if (!reader->registered()) {
    std::printf("with a screen reader: not measured, the bridge did not register\n");
    return 0;
  }
  draw_frames(**window, app, 10, reader.get());
  (void)window_loop(**window, app, std::chrono::seconds(1), reader.get());
  std::vector<double> served_idle, plain_idle, served_frames, plain_frames;
  constexpr int kFrames = 200;
  std::uint64_t served_frames_idle = 0;
  for (int r = 0; r < repetitions; ++r) {
    auto served = window_loop(**window, app, std::chrono::seconds(seconds), reader.get());
    served_idle.push_back(served.cpu_per_second);
    served_frames_idle += served.frames;
    plain_idle.push_back(window_loop(**window, app, std::chrono::seconds(seconds)).cpu_per_second);
    served_frames.push_back(frames_cpu(**window, app, kFrames, reader.get()) / kFrames);
    plain_frames.push_back(frames_cpu(**window, app, kFrames, nullptr) / kFrames);
    (void)commands->drain();
  }
  ravik::bench::print_ratio("idle window with a screen reader attached against without", served_idle, plain_idle,
                            "<= 2", "% of a core", 100, "with the reader", "without");
  std::printf("  frames drawn while idle with the reader: %llu in %d s\n",
              static_cast<unsigned long long>(served_frames_idle), seconds * repetitions);
  ravik::bench::print_ratio("the UI thread's drawn frame with a screen reader attached against without", served_frames,
                            plain_frames, "<= 2", "ms of CPU", 1e3, "with the reader", "without");
  return 0;
}
