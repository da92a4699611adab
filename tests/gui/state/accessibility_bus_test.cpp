// The screen reader bridge on a desktop where at-spi2-core is installed but accessibility is not
// turned on: the session bus could start the accessibility bus launcher on demand, and that bus
// would start the registry on demand. The bridge must start neither, and connect once it is on.
#include "gui/state/accessibility.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/x11_session.h"

namespace ravik::gui {
namespace accessibility_bus_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;

std::optional<fs::path> launcher_program() {
  for (const char* dir : {"/usr/libexec", "/usr/lib/at-spi2-core"}) {
    fs::path p = fs::path(dir) / "at-spi-bus-launcher";
    if (fs::exists(p)) return p;
  }
  return std::nullopt;
}

// A private session bus that starts the accessibility bus launcher when something asks for it, as
// a desktop's session bus does. What it starts keeps its files in the test's folder.
struct ActivatingSession {
  ravik::testing::ScopedEnv no_display{"DISPLAY", nullptr};
  ravik::testing::TempDir dir;
  ChildProcess daemon;
  std::string address, missing;
  std::optional<fs::path> dbus_send = testing::find_program("dbus-send");

  ActivatingSession() {
    auto dbus = testing::find_program("dbus-daemon");
    auto launcher = launcher_program();
    if (!dbus || !dbus_send || !launcher) {
      missing = "not installed: dbus-daemon, dbus-send (package dbus), at-spi-bus-launcher (package at-spi2-core)";
      return;
    }
    fs::create_directories(dir.path() / "services");
    fs::create_directories(dir.path() / "run");
    fs::permissions(dir.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(dir.path() / "services" / "org.a11y.Bus.service")
        << "[D-BUS Service]\nName=org.a11y.Bus\nExec=" << launcher->string() << "\n";
    std::ofstream(dir.path() / "bus.conf")
        << "<busconfig><type>session</type><listen>unix:dir=" << dir.path().string() << "</listen><servicedir>"
        << (dir.path() / "services").string()
        << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      missing = "no pipe";
      return;
    }
    // What the bus starts inherits this: settings in memory (there is no settings service), the
    // accessibility bus's socket under the test's folder rather than the user's, and no display
    // (the launcher would mark a desktop's display as having its bus).
    daemon = testing::x11_session::spawn_with_fd(
        {dbus->string(), "--config-file=" + (dir.path() / "bus.conf").string(), "--nofork", "--print-address=1"},
        {"GSETTINGS_BACKEND=memory", "XDG_RUNTIME_DIR=" + (dir.path() / "run").string()}, fds[1],
        dir.path() / "dbus.log");
    ::close(fds[1]);
    auto line = testing::x11_session::read_line(fds[0], 10s);
    ::close(fds[0]);
    if (!line || line->empty()) {
      missing = "dbus-daemon did not start";
      return;
    }
    address = *line;
  }
  ~ActivatingSession() {
    end(registry);
    end(launcher);
    daemon.stop();
  }

  // A call on `bus` (the session's unless given) as dbus-send makes it: one that starts the service
  // it is addressed to.
  std::string call(const std::vector<std::string>& args, const std::string& bus = {}) const {
    std::vector<std::string> argv{dbus_send->string(), "--bus=" + (bus.empty() ? address : bus),
                                  "--print-reply=literal"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_capture(argv, {}, 10s).value_or("");
  }
  bool has_owner(const std::string& name, const std::string& bus = {}) const {
    return call({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                 "string:" + name},
                bus)
               .find("true") != std::string::npos;
  }
  // The process that owns `name`, which a bus started: the test ends it by this pid.
  pid_t owner_pid(const std::string& name, const std::string& bus = {}) const {
    std::string out = call({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + name},
                           bus);
    // "uint32 1234"
    auto space = out.find_last_of(' ');
    if (space == std::string::npos || out.find("uint32") == std::string::npos) return -1;
    return static_cast<pid_t>(std::atol(out.c_str() + space + 1));
  }
  // Whether a process the bus started still runs: it leaves itself to the system's first
  // process, so once ended it may stay a zombie for a while.
  static bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
  }
  // Ends such a process: SIGTERM, SIGKILL after a grace.
  static void end(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    auto until = std::chrono::steady_clock::now() + 5s;
    while (running(pid) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);  // not the test's child: there is no wait to be had on it
    }
    if (running(pid)) ::kill(pid, SIGKILL);
  }
  pid_t launcher = -1, registry = -1;
};

// The bridge started against the session, as the program starts it, once it has decided.
struct SettledBridge {
  std::unique_ptr<AccessibilityBridge> bridge;
  explicit SettledBridge(std::chrono::seconds deadline) : bridge(AccessibilityBridge::start({})) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (bridge && !bridge->settled() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);  // the bridge offers no wait of its own for its start
    }
  }
};

TEST(AccessibilityBus, NothingIsStartedUntilAccessibilityIsTurnedOn) {
  ActivatingSession session;
  if (!session.missing.empty()) GTEST_SKIP() << session.missing;
  ravik::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session.address.c_str());
  ravik::testing::ScopedEnv given("AT_SPI_BUS_ADDRESS", nullptr);

  // No launcher running: asking it whether accessibility is on must not bring it up.
  {
    SettledBridge b(20s);
    ASSERT_TRUE(b.bridge && b.bridge->settled());
    EXPECT_FALSE(b.bridge->registered());
  }
  EXPECT_FALSE(session.has_owner("org.a11y.Bus")) << "the bridge started the accessibility bus launcher";

  // The same question as a toolkit that does not care would ask it starts the launcher: the
  // session above could have caught the fault.
  std::string reply = session.call({"--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"});
  ASSERT_TRUE(session.has_owner("org.a11y.Bus")) << reply;
  session.launcher = session.owner_pid("org.a11y.Bus");
  auto start = reply.find_first_not_of(" \n"), end = reply.find_last_not_of(" \n");
  ASSERT_NE(start, std::string::npos);
  const std::string a11y_bus = reply.substr(start, end - start + 1);

  // The launcher runs but says accessibility is off: the bridge neither connects nor wakes the registry.
  {
    SettledBridge b(20s);
    ASSERT_TRUE(b.bridge && b.bridge->settled());
    EXPECT_FALSE(b.bridge->registered());
  }
  EXPECT_FALSE(session.has_owner("org.a11y.atspi.Registry", a11y_bus)) << "the bridge started the registry";

  // Turned on, as a desktop does when a screen reader starts: the bridge registers.
  session.call({"--dest=org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties.Set",
                "string:org.a11y.Status", "string:IsEnabled", "variant:boolean:true"});
  {
    SettledBridge b(20s);
    ASSERT_TRUE(b.bridge && b.bridge->settled());
    EXPECT_TRUE(b.bridge->registered());
  }
  session.registry = session.owner_pid("org.a11y.atspi.Registry", a11y_bus);
}

}  // namespace accessibility_bus_test
}  // namespace ravik::gui
