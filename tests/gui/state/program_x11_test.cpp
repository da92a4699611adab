// The program itself on a display of the test's own.
#include <fstream>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "gui/state/instance.h"
#include "support/stand_in_notifications.h"
#include "support/temp_dir.h"
#include "support/x11_session.h"

namespace ravik::gui {
namespace program_x11_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::X11Session;

// Waits for a window of that exact title to be mapped; its id.
std::optional<std::string> wait_for_window(const X11Session& x, const std::string& title, std::chrono::seconds deadline) {
  auto xdotool = testing::find_program("xdotool");
  if (!xdotool) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    auto out = testing::run_capture({xdotool->string(), "search", "--name", "^" + title + "$"}, x.env(), 5s);
    if (out && !out->empty()) return out->substr(0, out->find('\n'));
    std::this_thread::sleep_for(50ms);  // xdotool has no wait for a window title of its own
  }
  return std::nullopt;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return s;
}

TEST(ProgramX11, StartsHandsOverALinkAndEndsCleanly) {
  X11Session x;
  if (!x.missing().empty()) GTEST_SKIP() << "X11 tier: " << x.missing();
  if (!testing::find_program("xdotool")) GTEST_SKIP() << "X11 tier: not installed: xdotool (package xdotool)";
  ravik::testing::TempDir home;
  std::vector<std::string> env = x.env();
  env.push_back("XDG_DATA_HOME=" + (home.path() / "data").string());
  env.push_back("XDG_RUNTIME_DIR=" + home.path().string());
  env.push_back("LANGUAGE=en");

  auto first = testing::spawn({RAVIK_PROGRAM}, env, home.path() / "first.log");
  ASSERT_GT(first.pid, 0);
  auto window = wait_for_window(x, "Ravik", 30s);
  ASSERT_TRUE(window) << read_file(home.path() / "first.log");
  EXPECT_TRUE(fs::exists(home.path() / "Ravik" / "instance.port"));

  // A second start with a link hands it over and ends without a window of its own.
  auto second = testing::spawn({RAVIK_PROGRAM, "ravik://node.example/u/bob"}, env, home.path() / "second.log");
  auto second_status = second.wait(30s);
  ASSERT_TRUE(second_status) << read_file(home.path() / "second.log");
  EXPECT_EQ(*second_status, 0);
  EXPECT_EQ(first.wait(0ms), std::nullopt);  // still running

  if (!x.window_manager()) {
    std::cerr << "X11 tier: no window manager (package openbox): maximise and raise are not checked\n";
  }
  // SDL turns SIGTERM into a quit request: the window closes, the backend thread ends with the
  // command channel, and a sanitized build reports leaks through the exit status.
  auto status = first.stop(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << read_file(home.path() / "first.log");
}

TEST(ProgramX11, NotificationSelfTestRunsAlone) {
  X11Session x;
  if (!x.missing().empty()) GTEST_SKIP() << "X11 tier: " << x.missing();
  testing::StandInService service(x.bus_address());
  ravik::testing::TempDir home;
  std::vector<std::string> env = x.env();
  env.push_back("XDG_DATA_HOME=" + home.path().string());
  env.push_back("LANGUAGE=en");
  auto out = testing::run_capture({RAVIK_PROGRAM, "--self-install", "--test-notify"}, env, 20s);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "notify: OK\n");
  const auto shown = service.received();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "Ravik");
}

// Without any display the window cannot open: the program says so and fails instead of running on
// without one.
TEST(ProgramX11, WithoutADisplaySaysWhyAndFails) {
  ravik::testing::TempDir home;
  std::vector<std::string> env = {"XDG_DATA_HOME=" + (home.path() / "data").string(),
                                  "XDG_RUNTIME_DIR=" + home.path().string(), "LANGUAGE=en"};
  auto run = testing::spawn({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "SDL_VIDEODRIVER",
                             RAVIK_PROGRAM},
                            env, home.path() / "run.log");
  ASSERT_GT(run.pid, 0);
  auto status = run.wait(60s);
  if (!status) run.stop();
  ASSERT_TRUE(status) << "still running without a display: " << read_file(home.path() / "run.log");
  EXPECT_NE(*status, 0);
  const std::string log = read_file(home.path() / "run.log");
  EXPECT_NE(log.find("DISPLAY"), std::string::npos) << log;
}

}  // namespace program_x11_test
}  // namespace ravik::gui
