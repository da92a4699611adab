#pragma once
// The native window: SDL2 with an OpenGL 3.2 core context and the toolkit's SDL and OpenGL
// back ends, and the event-driven frame loop that renders only on input, on a repaint request or
// when a delayed repaint falls due.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "gui/state/accessibility.h"
#include "gui/state/frame_pacer.h"
#include "gui/state/window.h"

struct SDL_Window;
struct ImGuiIO;

namespace ravik::gui {

struct WindowOptions {
  std::string title = "Ravik";
  int width = 1200;
  int height = 800;
  int min_width = 480;
  int min_height = 360;
  bool hidden = false;  // tests that need no window manager keep it unmapped
  std::optional<backend::RgbaImage> icon;  // 8-bit RGBA
};

class SdlWindow final : public WindowShell, public std::enable_shared_from_this<SdlWindow> {
 public:
  static Result<std::shared_ptr<SdlWindow>> open(const WindowOptions& options);
  ~SdlWindow() override;

  void set_title(std::string_view title) override;
  void maximise() override;
  void unminimise() override;
  void focus() override;
  void set_fullscreen(bool on) override;
  void close() override;
  void request_attention(Attention level) override;
  std::optional<bool> focused() const override;
  void request_repaint() override;
  void request_repaint_after(std::chrono::milliseconds delay) override;
  void request_wake_after(std::chrono::milliseconds delay) override;
  void request_wake() override;
  TextureId load_rgba_texture(std::string_view name, const backend::RgbaImage& image) override;
  void release_texture(TextureId id) override;
  // SDL reports dropped files but no drag hovering over the window.
  FileDrop take_file_drop() override;

  // Waits for the next reason to render (input, a repaint request, a due delayed repaint) and
  // feeds the input to the toolkit. A due wake runs `take_in` and renders only when it returns
  // true; without it a wake renders too. False once the window was asked to close.
  bool wait_for_frame(const std::function<bool()>& take_in = {});
  // Takes pending input without waiting.
  bool poll();
  void begin_frame();
  // Renders; `before_swap` can read the back buffer.
  void end_frame(const std::function<void()>& before_swap = {});
  // The back buffer as a PNG file.
  Result<void> save_png(const std::filesystem::path& path);

  // Overrides the toolkit's input after the back end read the real pointer (the test driver).
  std::function<void(ImGuiIO&)> input_override;
  std::uint64_t frames() const { return frames_; }
  SDL_Window* native() const { return window_; }

  // Serves the window to screen readers when the desktop has an accessibility bus.
  void start_accessibility();
  // The frame served to the screen reader, for the length of `ui`; none until the bridge is
  // registered on the accessibility bus.
  std::optional<AccessibilityFrame> accessibility_frame();

 private:
  SdlWindow() = default;
  struct Gl;
  SDL_Window* window_ = nullptr;
  void* gl_context_ = nullptr;
  std::unique_ptr<Gl> gl_;
  std::uint32_t repaint_event_ = 0;
  std::uint32_t wake_event_ = 0;
  std::atomic<bool> repaint_pushed_{false};
  std::atomic<bool> wake_pushed_{false};
  FramePacer pacer_;
  bool quit_ = false;
  std::uint64_t frames_ = 0;
  std::vector<std::string> dropped_;
  std::unique_ptr<AccessibilityBridge> accessibility_;
};

// Runs the window until it closes. A wake that takes in nothing new draws nothing: the last frame
// stays on screen, and with nothing presented no older back buffer can show.
template <class App>
void run_frame_loop(SdlWindow& window, App& app) {
  while (window.wait_for_frame([&app] { return app.take_in(); })) {
    window.begin_frame();
    app.logic();
    {
      auto served = window.accessibility_frame();
      app.ui();
    }
    window.end_frame();
  }
}

}  // namespace ravik::gui
