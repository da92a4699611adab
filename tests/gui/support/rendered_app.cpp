/*
 * Puts a GuiApp on the render driver's offscreen window and keeps the backend's channel ends for
 * the test. Plain frames and screenshots both run logic before ui, so a picture shows the state
 * that pass produced.
 */
#include "support/rendered_app.h"

#include <cstdlib>

namespace ravik::gui::testing {

RenderedApp::RenderedApp(int width, int height) : driver(width, height) {
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  // Without a window app stays null, so a test must check driver.ok() before calling frames or
  // shot.
  if (!driver.ok()) return;
  AppServices services;
  services.window = driver.window();
  services.notifier = default_notifier();
  services.start_backend = [this](Sender<backend::BackendEvent> ev, Receiver<backend::BackendCommand> cmd,
                                  std::function<void()>) {
    events.emplace(std::move(ev));
    commands.emplace(std::move(cmd));
  };
  services.system_locales = [] { return std::string("en"); };
  services.install_fonts = false;  // the harness built the atlas before the first frame
  app = std::make_unique<GuiApp>(std::move(services));
}

void RenderedApp::frames(int n) {
  driver.run_frames(n, [&] {
    app->logic();
    app->ui();
  });
}

void RenderedApp::shot(const std::string& name) {
  driver.screenshot(name, [&] {
    app->logic();
    app->ui();
  });
}

}  // namespace ravik::gui::testing
