#include "gui/shell/program.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "gui/shell/app.h"
#include "gui/state/install.h"
#include "gui/state/instance.h"
#include "gui/state/notify.h"
#include "gui/state/capture.h"
#include "gui/state/sdl_window.h"
#include "gui/state/window_icon.h"
#include "gui/widgets/widgets.h"
#include "gui/backend/thread.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace {

bool has_word(int argc, char** argv, std::string_view word) {
  for (int i = 0; i < argc; ++i) {
    if (word == argv[i]) return true;
  }
  return false;
}

// Test instrumentation, off unless RAVIK_WIDGET_DUMP names a file: after every frame the file is
// replaced by the frame's number, whether the window has the keyboard, where the toolkit saw the
// pointer (when it did), and the described widgets, one a line (role, enabled, rectangle
// in window pixels, window, label; tab-separated), so a test that drives the real program with
// real input knows where a person would click.
class WidgetDump {
 public:
  explicit WidgetDump(std::filesystem::path path) : path_(std::move(path)) { set_widget_recorder(&recorder_); }
  ~WidgetDump() { set_widget_recorder(nullptr); }
  WidgetDump(const WidgetDump&) = delete;
  WidgetDump& operator=(const WidgetDump&) = delete;

  void begin_frame() { recorder_.begin_frame(); }
  void write(bool focused) {
    static constexpr const char* kRoles[] = {"button", "text_field", "label", "checkbox", "selectable", "combo"};
    std::filesystem::path part = path_;
    part += ".part";
    {
      std::ofstream out(part, std::ios::trunc);
      out << "frame " << ++frame_ << " focused " << (focused ? 1 : 0);
      if (ImGui::IsMousePosValid()) out << " pointer " << ImGui::GetIO().MousePos.x << ' ' << ImGui::GetIO().MousePos.y;
      out << '\n';
      for (const auto& item : recorder_.items()) {
        out << kRoles[static_cast<int>(item.role)] << '\t' << (item.enabled ? 1 : 0) << '\t' << item.min_x << '\t'
            << item.min_y << '\t' << item.max_x << '\t' << item.max_y << '\t' << one_line(item.window) << '\t'
            << one_line(item.label) << '\n';
      }
      // The title bar's close button of each shown window, which no screen describes: a test
      // closes a window as a person does.
      const ImGuiContext& g = *ImGui::GetCurrentContext();
      for (const ImGuiWindow* w : g.Windows) {
        if (!w->Active || w->Hidden || !w->HasCloseButton || (w->Flags & ImGuiWindowFlags_NoTitleBar) != 0) continue;
        const float size = g.FontSize;
        const float max_x = w->Pos.x + w->SizeFull.x - g.Style.FramePadding.x;
        const float min_y = w->Pos.y + g.Style.FramePadding.y;
        out << "button\t1\t" << max_x - size << '\t' << min_y << '\t' << max_x << '\t' << min_y + size << '\t'
            << one_line(w->Name) << "\twindow_close\n";
      }
    }
    std::error_code ec;
    std::filesystem::rename(part, path_, ec);
  }

 private:
  static std::string one_line(std::string text) {
    for (char& c : text) {
      if (c == '\n' || c == '\t' || c == '\r') c = ' ';
    }
    return text;
  }
  std::filesystem::path path_;
  WidgetRecorder recorder_;
  std::uint64_t frame_ = 0;
};

void run_window(SdlWindow& window, GuiApp& app) {
  const char* dump_path = std::getenv("RAVIK_WIDGET_DUMP");
  if (dump_path == nullptr || *dump_path == '\0') {
    run_frame_loop(window, app);
    return;
  }
  // The same loop as run_frame_loop's, with the dump around each frame.
  WidgetDump dump{std::filesystem::path(dump_path)};
  while (window.wait_for_frame([&app] { return app.take_in(); })) {
    window.begin_frame();
    dump.begin_frame();
    app.logic();
    {
      auto served = window.accessibility_frame();
      app.ui();
    }
    window.end_frame();
    dump.write(window.focused().value_or(false));
  }
}

}  // namespace

int run_program(int argc, char** argv) {
  if (has_word(argc, argv, "--test-notify")) {
    DbusNotifier notifier;
    auto shown = notifier.show("Ravik", std::string(tr("gui-notify-self-test-1")), std::nullopt);
    if (shown) shown = notifier.wait_sent(std::chrono::seconds(12));
    if (shown) {
      fmt::print("notify: OK\n");
    } else {
      fmt::print("notify: ошибка {}\n", shown.error().text());
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return 0;
  }
  std::vector<std::string> args(argv, argv + argc);
  InstallEnv install = process_install_env();
  handle_install_args(args, install);
  if (has_word(argc, argv, "--self-install")) {
    if (auto r = install_and_launch(install); !r) fmt::print(stderr, "не установилось: {}\n", r.error().text());
    return 0;
  }
  // Only the first "--self-update" counts, and only with an address after it.
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--self-update") continue;
    if (i + 1 >= argc) break;
    if (auto r = update_and_launch(argv[i + 1], install); !r) {
      fmt::print(stderr, "не обновилось: {}\n", r.error().text());
    }
    return 0;
  }

  auto link = deep_link_arg(argc, argv);
  auto port_file = instance_port_path();
  if (link && port_file && hand_over_to_running_instance(*port_file, *link)) return 0;
  std::optional<Receiver<std::string>> links;
  if (port_file) links = start_instance_listener(*port_file);

  WindowOptions options;
  auto icon = builtin_window_icon();
  if (!icon) {
    // The icon is part of the program: a failure here is a broken build.
    fmt::print(stderr, "встроенная иконка — валидный PNG: {}\n", icon.error().text());
    return 1;
  }
  options.icon = std::move(*icon);
  auto window = SdlWindow::open(options);
  if (!window) {
    fmt::print(stderr, "{}\n", window.error().text());
    return 1;
  }
  auto backend_done = std::make_shared<std::promise<void>>();
  auto finished = backend_done->get_future();
  AppServices services;
  services.window = *window;
  (*window)->start_accessibility();
  // A click may come after the window is gone; the notification's thread must not keep it.
  services.notifier = default_notifier([shown = std::weak_ptr<SdlWindow>(*window)] {
    if (auto w = shown.lock()) w->request_repaint();
  });
  services.start_backend = [backend_done](Sender<backend::BackendEvent> events,
                                          Receiver<backend::BackendCommand> commands, std::function<void()> repaint) {
    backend::BackendThreadOptions options;
    options.on_exit = [backend_done] { backend_done->set_value(); };
    backend::spawn_backend(std::move(events), std::move(repaint), std::move(commands), std::move(options));
  };
  {
    GuiApp app(std::move(services));
    app.set_link_receiver(std::move(links));
    if (link) app.set_pending_link(std::move(link));
    run_window(**window, app);
  }
  stop_capture_threads();
  // Dropping the application closed the command channel; the backend ends its tasks and its thread.
  (void)finished.wait_for(std::chrono::seconds(10));
  return 0;
}

}  // namespace ravik::gui
