// Idle cost of the signed-in window as the user has it: the application with its real backend
// thread, signed in to a loopback test node with a conversation open (the node answers the typing
// and presence reads every 2 s, the periodic refresh runs), against the same window on the sign-in
// screen, measured in the same run and repeated. CPU of the whole process (window, backend
// threads) per second of wall time, with the frames each drew.
// Runs on SDL's offscreen driver unless SDL_VIDEODRIVER says otherwise. That driver cannot wait
// for events, so SDL polls every millisecond there and both loops cost a few per cent of a core;
// the absolute share means something only on a driver that sleeps (x11 on a display):
//   xvfb-run -s '-screen 0 1920x1080x24' env SDL_VIDEODRIVER=x11 build/bench/bench/gui_idle_bench 60 3
// Arguments: seconds per run (default 10), repetitions (default 3).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "gui/backend/thread.h"
#include "gui/shell/app.h"
#include "gui/state/profiles.h"
#include "gui/state/sdl_window.h"
#include "testnode/test_node.h"

namespace {

using namespace ravik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace cmd = backend::command;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Measured {
  double cpu_per_second = 0;
  std::uint64_t frames = 0;
};

// One application on the shared window, with its own real backend thread.
struct Client {
  explicit Client(std::shared_ptr<gui::SdlWindow> w) : window(std::move(w)) {
    gui::AppServices services;
    services.window = window;
    services.notifier = gui::default_notifier();
    services.start_backend = [this](Sender<backend::BackendEvent> events, Receiver<backend::BackendCommand> commands,
                                    std::function<void()> wake) {
      backend::BackendThreadOptions options;
      options.on_exit = [this] { done.set_value(); };
      backend::spawn_backend(std::move(events), std::move(wake), std::move(commands), std::move(options));
    };
    services.system_locales = [] { return std::string("en"); };
    app = std::make_unique<gui::GuiApp>(std::move(services));
  }
  ~Client() {
    app.reset();  // closes the command channel: the backend ends
    (void)done.get_future().wait_for(30s);
  }
  void frame() {
    window->begin_frame();
    app->logic();
    app->ui();
    window->end_frame();
  }
  // Frames until `ready` holds, the backend working on its own threads meanwhile.
  bool frames_until(const std::function<bool()>& ready, std::chrono::seconds limit = 60s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      frame();
      if (ready()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  gui::ChatState* chat() {
    auto* screen = std::get_if<gui::ChatScreen>(&app->screen);
    return screen != nullptr ? screen->state.get() : nullptr;
  }
  bool sign_in(const testnode::TestNode& node, const std::string& name) {
    app->node_address = node.address();
    cmd::SignInWithSecret c;
    c.secret = {backend::LoginSecret::Kind::kPassword, name + "-password"};
    c.node_address = node.address();
    c.profile_dir = gui::profile_dir(gui::profile_key(node.address(), name));
    c.username = name;
    if (!app->commands->send(std::move(c))) return false;
    return frames_until([&] { return chat() != nullptr; });
  }

  std::shared_ptr<gui::SdlWindow> window;
  std::unique_ptr<gui::GuiApp> app;
  std::promise<void> done;
};

// CPU per second and frames of the window's own loop over `length`: it draws only when something
// came in that changed what is shown.
Measured window_loop(Client& c, std::chrono::seconds length) {
  gui::SdlWindow& window = *c.window;
  const double cpu0 = cpu_seconds();
  const std::uint64_t frames0 = window.frames();
  const auto start = Clock::now(), end = start + length;
  bool over = false;
  auto take_in = [&] {
    // Taken in even at the end: taking in is what asks for the next wake.
    const bool changed = c.app->take_in();
    if (Clock::now() >= end) {
      over = true;
      return true;
    }
    return changed;
  };
  while (window.wait_for_frame(take_in) && !over && Clock::now() < end) c.frame();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return {(cpu_seconds() - cpu0) / wall, window.frames() - frames0};
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 3;
  ::setenv("SDL_VIDEODRIVER", "offscreen", 0);
  const auto data = std::filesystem::temp_directory_path() / ("ravik-idle-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", data.c_str(), 1);
  int rc = 0;
  {
    testnode::TestNode node;
    auto opened = gui::SdlWindow::open({});
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().text().c_str());
      return 1;
    }
    std::shared_ptr<gui::SdlWindow> window = *opened;
    Client waiting(window), anna(window), bob(window);
    if (!bob.sign_in(node, "bob") || !anna.sign_in(node, "anna")) {
      std::fprintf(stderr, "sign-in to the test node failed\n");
      return 1;
    }
    (void)anna.app->commands->send(cmd::StartConversation{"bob"});
    auto with_bob = [&]() -> std::optional<common::Uuid> {
      for (const auto& c : anna.chat()->conversation_list) {
        if (c.peer_name == "bob") return c.conversation_id;
      }
      return std::nullopt;
    };
    if (!anna.frames_until([&] { return with_bob().has_value(); })) {
      std::fprintf(stderr, "the conversation did not start: %s\n", anna.chat()->status_text.c_str());
      return 1;
    }
    anna.chat()->selected_conversation = *with_bob();
    // Its members, history, presence and typing come in; then the window settles.
    (void)anna.frames_until([] { return false; }, 3s);
    (void)waiting.frames_until([] { return false; }, 1s);
    // The window system's first events (shown, exposed, focus) are input: their frames come first.
    (void)window_loop(anna, 2s);

    std::vector<double> idle, sign_in;
    std::uint64_t idle_frames = 0, sign_in_frames = 0;
    for (int r = 0; r < repetitions; ++r) {
      auto b = window_loop(waiting, std::chrono::seconds(seconds));
      auto w = window_loop(anna, std::chrono::seconds(seconds));
      std::printf("  run %d: signed in %.3f %% of a core, %llu frames; sign-in screen %.3f %%, %llu frames\n", r + 1,
                  w.cpu_per_second * 100, static_cast<unsigned long long>(w.frames), b.cpu_per_second * 100,
                  static_cast<unsigned long long>(b.frames));
      idle.push_back(w.cpu_per_second);
      sign_in.push_back(b.cpu_per_second);
      idle_frames += w.frames;
      sign_in_frames += b.frames;
    }
    ravik::bench::print_ratio("idle window signed in with a conversation open against the sign-in screen", idle,
                              sign_in, "signed in <= 0.3 % of a core", "% of a core", 100, "signed in",
                              "sign-in screen");
    std::printf("  frames drawn while idle: %llu signed in, %llu on the sign-in screen, in %d s each\n",
                static_cast<unsigned long long>(idle_frames), static_cast<unsigned long long>(sign_in_frames),
                seconds * repetitions);
    if (ravik::bench::spread_of(idle).max > 0.003) rc = 2;
  }
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  return rc;
}
