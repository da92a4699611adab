// The first instance on a display of the test's own: its window carries the built-in icon, and
// a link handed over by a second start brings the minimised window back to the front.
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "gui/state/window_icon.h"
#include "support/temp_dir.h"
#include "support/x11_session.h"

namespace ravik::gui {
namespace program_raise_x11_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::X11Session;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Asks the X server again until `done` holds; X offers no wait for another client's property.
bool poll_until(const std::function<bool()>& done, std::chrono::seconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::string output_of(const X11Session& x, const std::vector<std::string>& argv) {
  return testing::run_capture(argv, x.env(), 5s).value_or("");
}

TEST(WindowIcon, TheBuiltInIconDecodesAs256By256Rgba) {
  auto icon = builtin_window_icon();
  ASSERT_TRUE(icon) << icon.error().text();
  EXPECT_EQ(icon->width, 256u);
  EXPECT_EQ(icon->height, 256u);
  ASSERT_EQ(icon->pixels.size(), 256u * 256u * 4u);
  // Transparent corners around an opaque middle.
  EXPECT_EQ(icon->pixels[3], 0);
  EXPECT_EQ(icon->pixels[(128 * 256 + 128) * 4 + 3], 255);
}

TEST(ProgramX11, HandedOverLinkRaisesTheMinimisedWindowWhichCarriesTheIcon) {
  X11Session x;
  if (!x.missing().empty()) GTEST_SKIP() << "X11 tier: " << x.missing();
  auto xdotool = testing::find_program("xdotool");
  auto xprop = testing::find_program("xprop");
  if (!xdotool || !xprop) GTEST_SKIP() << "X11 tier: not installed: xdotool, x11-utils";
  if (!x.window_manager()) GTEST_SKIP() << "X11 tier: no window manager (package openbox) to minimise and raise";
  ravik::testing::TempDir home;
  std::vector<std::string> env = x.env();
  env.push_back("XDG_DATA_HOME=" + (home.path() / "data").string());
  env.push_back("XDG_RUNTIME_DIR=" + home.path().string());
  env.push_back("LANGUAGE=en");

  // The GL driver of the X server keeps allocations across the unmapping and mapping and is
  // unloaded at exit, which leaves the leak checker nothing to match; the clean end of the
  // program is checked by the other start test of this folder.
  std::vector<std::string> first_env = env;
  first_env.push_back("ASAN_OPTIONS=detect_leaks=0");
  auto first = testing::spawn({RAVIK_PROGRAM}, first_env, home.path() / "first.log");
  ASSERT_GT(first.pid, 0);
  std::string window;
  ASSERT_TRUE(poll_until(
      [&] {
        auto out = output_of(x, {xdotool->string(), "search", "--onlyvisible", "--name", "^Ravik$"});
        window = out.substr(0, out.find('\n'));
        return !window.empty();
      },
      30s))
      << read_file(home.path() / "first.log");
  // Only the head of the property, which names the icon's size.
  auto icon = output_of(x, {xprop->string(), "-id", window, "-len", "8", "_NET_WM_ICON"});
  EXPECT_NE(icon.find("Icon (256 x 256)"), std::string::npos) << icon;

  auto state = [&] { return output_of(x, {xprop->string(), "-id", window, "_NET_WM_STATE"}); };
  ASSERT_TRUE(poll_until([&] { return state().find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos; }, 30s))
      << state();
  output_of(x, {xdotool->string(), "windowminimize", window});
  ASSERT_TRUE(poll_until([&] { return state().find("_NET_WM_STATE_HIDDEN") != std::string::npos; }, 30s)) << state();

  auto second = testing::spawn({RAVIK_PROGRAM, "ravik://node.example/u/bob"}, env, home.path() / "second.log");
  auto second_status = second.wait(30s);
  ASSERT_TRUE(second_status) << read_file(home.path() / "second.log");
  EXPECT_EQ(*second_status, 0);

  auto active = [&] {
    auto out = output_of(x, {xdotool->string(), "getactivewindow"});
    return out.substr(0, out.find('\n'));
  };
  EXPECT_TRUE(poll_until([&] { return state().find("_NET_WM_STATE_HIDDEN") == std::string::npos && active() == window; }, 30s))
      << state() << " active " << active();

  auto status = first.stop(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << read_file(home.path() / "first.log");
}

}  // namespace program_raise_x11_test
}  // namespace ravik::gui
