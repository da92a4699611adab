#pragma once
// What the application asks of the window it runs in. The SDL window implements it; logic tests
// give a recording stand-in.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/backend/events.h"

namespace ravik::gui {

enum class Attention : std::uint8_t { Informational, Critical };

// Files dragged onto the window: whether some hover over it now, and those dropped since the
// last look.
struct FileDrop {
  bool hovering = false;
  std::vector<std::string> dropped;
};

// A texture handle of the renderer (an OpenGL name); 0 is none.
using TextureId = std::uint64_t;

class WindowShell {
 public:
  virtual ~WindowShell() = default;
  virtual void set_title(std::string_view title) = 0;
  virtual void maximise() = 0;
  virtual void unminimise() = 0;
  virtual void focus() = 0;
  virtual void set_fullscreen(bool on) = 0;
  virtual void close() = 0;
  virtual void request_attention(Attention level) = 0;
  // None when the window system has not said.
  virtual std::optional<bool> focused() const = 0;
  // Callable from any thread.
  virtual void request_repaint() = 0;
  virtual void request_repaint_after(std::chrono::milliseconds delay) = 0;
  // Wakes the loop within `delay` to take in what came, drawing only when that changed something.
  // A window that cannot tell the two apart draws.
  virtual void request_wake_after(std::chrono::milliseconds delay) { request_repaint_after(delay); }
  // The same at once, callable from any thread: what the backend asks for each event it sends,
  // since most periodic answers (typing, presence, a refresh) change nothing on screen.
  virtual void request_wake() { request_repaint(); }
  // A texture made from the pixels (linear filtering), or the texture of that name replaced in
  // place when its size holds.
  virtual TextureId load_rgba_texture(std::string_view name, const backend::RgbaImage& image) = 0;
  virtual void release_texture(TextureId id) = 0;
  // Taken once per frame; a window system that reports no drags gives nothing.
  virtual FileDrop take_file_drop() { return {}; }
};

}  // namespace ravik::gui
