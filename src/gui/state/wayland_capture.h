#pragma once
// Screenshots of Wayland outputs for screen sharing, through the screen copy protocol of the
// wlroots compositors (zwlr_screencopy_manager_v1) into shared-memory buffers.
//
// Why this protocol and not the desktop portal's ScreenCast with PipeWire: sway, Hyprland, river,
// labwc and Wayfire offer it to any client, so a share starts at once and each output can be
// listed by name, as the picker does on X11; the portal instead asks the user to choose in a
// dialog of its own (so the picker's list could not name outputs), needs a portal service, a
// backend for the desktop and a PipeWire daemon running, and on wlroots desktops that backend is
// itself a client of this protocol. It also runs under a headless compositor that a test starts,
// without a session bus, a portal or a media server. GNOME and KDE do not offer it: there the
// share ends with an error saying so.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace ravik::gui::wayland_capture {

// One output as the compositor describes it.
struct Output {
  std::string name;  // empty when the compositor does not say (wl_output before version 4)
  std::int32_t width = 0, height = 0;  // the current mode; 0 when none was sent
};

struct Frame {
  std::uint32_t width = 0, height = 0;
  Bytes rgba;  // 4 bytes a pixel, rows top to bottom
};

// Whether screen sharing goes through Wayland: WAYLAND_DISPLAY is set and not empty.
bool wanted();

// One connection to the compositor named by WAYLAND_DISPLAY.
class Connection {
 public:
  // Connects and reads the outputs; fails when the compositor cannot be reached or offers no
  // screen copy or no shared memory.
  static Result<Connection> open();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  const std::vector<Output>& outputs() const;
  // One screenshot of the output at `index` (of `outputs()`).
  Result<Frame> capture(std::size_t index);

  struct State;

 private:
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ravik::gui::wayland_capture
