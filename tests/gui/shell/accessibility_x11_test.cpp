// The program as a screen reader sees it: the accessibility bus and its registry started by the
// test, the real program on a display of the test's own, and an AT-SPI client that works the
// sign-in form without a mouse.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/x11_session.h"
#include "testnode/test_node.h"

namespace ravik::gui {
namespace accessibility_x11_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::X11Session;

const fs::path kClient = fs::path(__FILE__).parent_path() / "atspi_client.py";
const fs::path kPython = "/usr/bin/python3";

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<fs::path> helper(const std::string& name) {
  for (const char* dir : {"/usr/libexec", "/usr/lib/at-spi2-core"}) {
    fs::path p = fs::path(dir) / name;
    if (fs::exists(p)) return p;
  }
  return testing::find_program(name);
}

// Asks again until `probe` gives a non-empty answer or the deadline passes; the empty string then.
template <class Probe>
std::string until_answered(Probe probe, std::chrono::seconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    auto out = probe();
    if (out && !out->empty()) return *out;
    std::this_thread::sleep_for(50ms);  // neither bus offers a wait for a name of its own to the test
  }
  return {};
}

// The accessibility bus and its registry, each started and ended by its pid.
struct AccessibilityBus {
  ChildProcess launcher, registry;
  std::string address, missing;

  AccessibilityBus(const X11Session& x, std::vector<std::string>& env, const fs::path& dir) {
    auto launcher_path = helper("at-spi-bus-launcher");
    auto registry_path = helper("at-spi2-registryd");
    auto dbus_send = testing::find_program("dbus-send");
    if (!launcher_path || !registry_path || !dbus_send) {
      missing = "not installed: at-spi-bus-launcher, at-spi2-registryd (package at-spi2-core), dbus-send (package dbus)";
      return;
    }
    launcher = testing::spawn({launcher_path->string(), "--launch-immediately"}, env, dir / "launcher.log");
    std::string reply = until_answered(
        [&] {
          return testing::run_capture({dbus_send->string(), "--session", "--print-reply=literal", "--dest=org.a11y.Bus",
                                       "/org/a11y/bus", "org.a11y.Bus.GetAddress"},
                                      x.env(), 5s);
        },
        20s);
    auto start = reply.find_first_not_of(" \n");
    auto end = reply.find_last_not_of(" \n");
    if (start == std::string::npos) {
      missing = "the accessibility bus did not start: " + read_file(dir / "launcher.log");
      return;
    }
    address = reply.substr(start, end - start + 1);
    env.push_back("AT_SPI_BUS_ADDRESS=" + address);
    registry = testing::spawn({registry_path->string()}, env, dir / "registry.log");
    std::string owned = until_answered(
        [&]() -> std::optional<std::string> {
          auto out = testing::run_capture({dbus_send->string(), "--bus=" + address, "--print-reply=literal",
                                           "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.atspi.Registry"},
                                          env, 5s);
          if (!out || out->find("true") == std::string::npos) return std::nullopt;
          return out;
        },
        20s);
    if (owned.empty()) missing = "the registry did not start: " + read_file(dir / "registry.log");
  }
  ~AccessibilityBus() {
    if (registry.pid > 0) registry.stop();
    if (launcher.pid > 0) launcher.stop();
  }
};

TEST(AccessibilityX11, ScreenReaderFindsTheFormSignsInAndFindsSend) {
  X11Session x;
  if (!x.missing().empty()) GTEST_SKIP() << "X11 tier: " << x.missing();
  auto probe = testing::run_capture({kPython.string(), "-c",
                                     "import gi; gi.require_version('Atspi', '2.0'); "
                                     "from gi.repository import Atspi; print('yes')"},
                                    x.env(), 10s);
  if (!probe || probe->find("yes") == std::string::npos) {
    GTEST_SKIP() << "X11 tier: not installed: the AT-SPI client library (package python3-pyatspi)";
  }
  ravik::testing::TempDir home;
  std::vector<std::string> env = x.env();
  env.push_back("XDG_DATA_HOME=" + (home.path() / "data").string());
  env.push_back("XDG_RUNTIME_DIR=" + home.path().string());
  env.push_back("LANGUAGE=en");
  AccessibilityBus a11y(x, env, home.path());
  if (!a11y.missing.empty()) GTEST_SKIP() << "X11 tier: " << a11y.missing;

  testnode::TestNode node;
  auto program = testing::spawn({RAVIK_PROGRAM}, env, home.path() / "ravik.log");
  ASSERT_GT(program.pid, 0);
  // Each object is waited for within the client's own deadline (20 s), the program's first
  // frame longer: a sanitized build starting on a loaded machine may take most of a minute.
  auto client = [&](std::vector<std::string> args, std::chrono::seconds deadline = 20s) {
    args.insert(args.begin(), {kPython.string(), kClient.string()});
    auto with_deadline = env;
    with_deadline.push_back("ATSPI_DEADLINE=" + std::to_string(deadline.count()));
    return testing::run_capture(args, with_deadline, deadline + 40s).value_or("");
  };
  ASSERT_FALSE(client({"find", "button", "Sign in"}, 90s).empty()) << read_file(home.path() / "ravik.log");

  // The form as a screen reader reads it: each field and button by name and role, in the window.
  struct Want {
    const char* role;
    const char* name;
    const char* interfaces;
  };
  const Want form[] = {
      {"entry", "node_address", "EditableText"},
      {"entry", "username", "EditableText"},
      {"password", "Password field", "EditableText"},
      {"button", "Sign in", "Action"},
  };
  for (const auto& w : form) {
    std::string found = client({"find", w.role, w.name});
    ASSERT_FALSE(found.empty()) << w.name << "\n" << read_file(home.path() / "ravik.log");
    EXPECT_NE(found.find(std::string("|") + w.name + "|"), std::string::npos) << found;
    EXPECT_NE(found.find(w.interfaces), std::string::npos) << found;
    // A place inside the window, with a size.
    auto extents = found.substr(found.find('|', found.find('|') + 1) + 1);
    int ex = -1, ey = -1, ew = 0, eh = 0;
    ASSERT_EQ(std::sscanf(extents.c_str(), "%d,%d,%d,%d", &ex, &ey, &ew, &eh), 4) << found;
    EXPECT_GE(ex, 0) << found;
    EXPECT_GE(ey, 0) << found;
    EXPECT_GT(ew, 0) << found;
    EXPECT_GT(eh, 0) << found;
  }
  // Too short a password leaves the button disabled, and a press of it is refused.
  EXPECT_NE(client({"find", "button", "Sign in"}).find("|disabled|"), std::string::npos);

  EXPECT_EQ(client({"set", "node_address", node.address()}), "ok\n");
  EXPECT_EQ(client({"set", "username", "anna"}), "ok\n");
  EXPECT_EQ(client({"set", "Password field", "a long enough password"}), "ok\n");
  // The fields hold what was written: the next frames drew them with it.
  std::string address = until_answered(
      [&]() -> std::optional<std::string> {
        auto t = client({"text", "node_address"});
        if (t != node.address() + "\n") return std::nullopt;
        return t;
      },
      20s);
  EXPECT_EQ(address, node.address() + "\n");
  std::string enabled = until_answered(
      [&]() -> std::optional<std::string> {
        auto t = client({"find", "button", "Sign in"});
        if (t.find("|enabled|") == std::string::npos) return std::nullopt;
        return t;
      },
      30s);
  ASSERT_FALSE(enabled.empty()) << read_file(home.path() / "ravik.log");

  EXPECT_EQ(client({"press", "Sign in"}), "click\n");
  // Signed in: open the notes to oneself from the new-conversation form, where the composer shows.
  EXPECT_EQ(client({"press", "New conversation"}), "click\n") << read_file(home.path() / "ravik.log");
  EXPECT_EQ(client({"press", "\u2605 Open \u201cNotes to Self\u201d"}), "click\n")
      << read_file(home.path() / "ravik.log") << client({"dump"});
  EXPECT_EQ(client({"press", "\u2605 Notes to Self"}), "click\n") << client({"dump"});
  std::string send = client({"find", "button", "Send"});
  ASSERT_FALSE(send.empty()) << read_file(home.path() / "ravik.log") << client({"dump"});
  // A message typed and sent by the reader: the composer empties once it is sent.
  EXPECT_EQ(client({"set", "composer", "written by a screen reader"}), "ok\n");
  EXPECT_EQ(until_answered(
                [&]() -> std::optional<std::string> {
                  auto t = client({"text", "composer"});
                  return t == "written by a screen reader\n" ? std::optional(t) : std::nullopt;
                },
                20s),
            "written by a screen reader\n");
  EXPECT_EQ(client({"press", "Send"}), "click\n");
  EXPECT_EQ(until_answered(
                [&]() -> std::optional<std::string> {
                  auto t = client({"text", "composer"});
                  return t == "\n" ? std::optional(t) : std::nullopt;
                },
                20s),
            "\n");
  EXPECT_TRUE(node.user_id_of("anna").has_value());

  auto status = program.stop(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << read_file(home.path() / "ravik.log");
}

}  // namespace accessibility_x11_test
}  // namespace ravik::gui
