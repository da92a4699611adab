#pragma once
// The X11 tier: a display of the test's own (Xvfb), a window manager when one is installed, and a
// private D-Bus session that starts no services. Each helper is started here and ended by its pid;
// nothing relies on a display the machine happens to have.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ravik::gui::testing {

// The path of an installed program, searched on PATH.
std::optional<std::filesystem::path> find_program(const std::string& name);

struct ChildProcess {
  pid_t pid = -1;
  // Ends it (SIGTERM, then SIGKILL after the grace) and reaps it; the exit status or none.
  std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Waits for it to exit on its own.
  std::optional<int> wait(std::chrono::milliseconds deadline);
};

// Starts `argv` with `env` added to this process's environment; stdout and stderr go to `log`.
ChildProcess spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::filesystem::path& log);

namespace x11_session {
// As `spawn`, with standard output into `out_fd` (a pipe's end, say) when it is not -1.
ChildProcess spawn_with_fd(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
                           const std::filesystem::path& log);
// One line from `fd` within the deadline.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds deadline);
}  // namespace x11_session

class X11Session {
 public:
  // Empty `missing()` when everything started.
  X11Session();
  ~X11Session();
  X11Session(const X11Session&) = delete;
  X11Session& operator=(const X11Session&) = delete;

  // What is absent on this machine (the test then skips with this text).
  const std::string& missing() const { return missing_; }
  bool window_manager() const { return wm_.pid > 0; }
  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_; }
  // DISPLAY and the bus address, as environment entries for a child.
  std::vector<std::string> env() const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  ChildProcess xvfb_, wm_, bus_daemon_;
  std::string display_, bus_, missing_;
};

// Runs a short program to completion and returns its standard output.
std::optional<std::string> run_capture(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                       std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace ravik::gui::testing
