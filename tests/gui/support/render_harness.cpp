#include "support/render_harness.h"

#include <dlfcn.h>

#include <cstdlib>

#include <imgui.h>

#include <gtest/gtest.h>

#include "gui/state/fonts.h"
#include "gui/state/palette.h"
#include "gui/widgets/palette_style.h"

namespace ravik::gui::testing {

std::filesystem::path screenshot_dir() {
  return std::filesystem::path(RAVIK_BINARY_DIR).parent_path() / "screenshots";
}

RenderDriver::RenderDriver(int width, int height) {
  ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  // Mesa's driver keeps allocations for the life of the process and is unloaded at exit, which
  // leaves the leak checker no module name to match; kept loaded, it is matched by name.
  for (const char* lib : {"libEGL_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "libglapi.so.0"}) {
    (void)::dlopen(lib, RTLD_NOW | RTLD_NODELETE);
  }
  WindowOptions options;
  options.width = width;
  options.height = height;
  auto w = SdlWindow::open(options);
  if (!w) {
    ADD_FAILURE() << "the offscreen window did not open: " << w.error().text();
    return;
  }
  window_ = *w;
  window_->input_override = [this](ImGuiIO& io) { input_.apply(io); };
  install_fonts(ImGui::GetIO());
  apply_theme_palette(ImGui::GetStyle(), "classic");
}

RenderDriver::~RenderDriver() = default;

void RenderDriver::begin_frame() {
  window_->poll();
  window_->begin_frame();
}

void RenderDriver::end_frame() {
  if (!shot_) {
    window_->end_frame();
    return;
  }
  auto path = *shot_;
  shot_.reset();
  window_->end_frame([&] {
    auto saved = window_->save_png(path);
    EXPECT_TRUE(saved) << path;
  });
}

void RenderDriver::screenshot(const std::string& name, const std::function<void()>& frame) {
  shot_ = screenshot_dir() / (name + ".png");
  run_frames(1, frame);
  EXPECT_TRUE(std::filesystem::exists(screenshot_dir() / (name + ".png")));
}

}  // namespace ravik::gui::testing
