#pragma once
// The render tier: a real SDL window on SDL's offscreen driver (EGL, no X server), driven by the
// same input script, with PNG screenshots of the back buffer under build/screenshots/.
#include <filesystem>
#include <memory>
#include <string>

#include "gui/state/sdl_window.h"
#include "support/ui_driver.h"

namespace ravik::gui::testing {

std::filesystem::path screenshot_dir();

class RenderDriver final : public UiDriver {
 public:
  // Fails the test (and leaves window() empty) when the offscreen driver cannot open.
  explicit RenderDriver(int width = 1200, int height = 800);
  ~RenderDriver() override;
  const std::shared_ptr<SdlWindow>& window() const { return window_; }
  bool ok() const { return window_ != nullptr; }
  // Renders one more frame of `frame` and writes it as <name>.png.
  void screenshot(const std::string& name, const std::function<void()>& frame);

 protected:
  void begin_frame() override;
  void end_frame() override;

 private:
  std::shared_ptr<SdlWindow> window_;
  std::optional<std::filesystem::path> shot_;
};

}  // namespace ravik::gui::testing
