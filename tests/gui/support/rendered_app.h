#pragma once
// The application object on the render tier: a real window on SDL's offscreen driver, the
// backend replaced by the test, a data folder of the test's own.
#include <memory>
#include <optional>
#include <string>

#include "gui/shell/app.h"
#include "support/render_harness.h"
#include "support/temp_dir.h"

namespace ravik::gui::testing {

struct RenderedApp {
  // The window's inner size in logical pixels.
  explicit RenderedApp(int width = 1200, int height = 800);
  // One frame of the application per call of the driver.
  void frames(int n);
  // One more frame, written as <name>.png.
  void shot(const std::string& name);
  ChatState& chat() { return *std::get<ChatScreen>(app->screen).state; }

  ravik::testing::TempDir dir;
  RenderDriver driver;
  std::optional<Sender<backend::BackendEvent>> events;
  std::optional<Receiver<backend::BackendCommand>> commands;
  std::unique_ptr<GuiApp> app;
};

}  // namespace ravik::gui::testing
