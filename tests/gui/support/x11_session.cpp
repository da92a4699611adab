/*
 * Builds a private desktop for a test out of child processes: a virtual X server, a D-Bus daemon
 * and, when installed, a window manager. The server and the bus each report through a pipe once
 * they can be reached, and the constructor waits for that line before it goes on, because later
 * children need the display and the bus address in their environment. Logs, the bus configuration
 * and the bus socket share one temporary directory. The same spawning and reaping code also runs
 * short programs and captures their output.
 */
#include "support/x11_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace ravik::gui::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace x11_session {

// The result points into `items`, which must outlive it unchanged. The closing null is the end
// mark that posix_spawn expects of both argv and the environment.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// An entry in `extra` replaces the inherited one with the same key: with DISPLAY=:0 inherited and
// DISPLAY=:5 in `extra`, the child sees only :5.
std::vector<std::string> merged_env(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || std::string_view(x).substr(0, x.find('=')) == key;
    if (!replaced) out.emplace_back(kv);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Reads one line from `fd` within the deadline.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds deadline) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Waiting at least 1 ms avoids passing poll a zero or negative timeout, the latter of which
    // would block forever. A timeout or an interrupted poll goes back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) != 1) continue;
    char c = 0;
    // One byte at a time, so nothing after the newline is taken from the pipe. End of file before
    // a newline gives none, and the partial line is dropped.
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

// Standard error is opened on the log first, since without an `out_fd` standard output becomes a
// duplicate of it. A failed start yields pid -1, on which `wait` and `stop` return none at once.
ChildProcess spawn_with_fd(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
                           const fs::path& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  } else {
    posix_spawn_file_actions_adddup2(&fa, 2, 1);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so no signal meant for the test reaches it by accident.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // Copies, because posix_spawn takes pointers to mutable characters while the arguments are
  // const.
  auto args = argv;
  auto envs = merged_env(env);
  auto cargs = c_strings(args);
  auto cenv = c_strings(envs);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &fa, &attr, cargs.data(), cenv.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return ChildProcess{pid};
}

}  // namespace x11_session
using namespace x11_session;

std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Polls until the child is reaped or the deadline passes. Death by a signal is reported the way a
// shell does, so SIGTERM (15) gives 143.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds deadline) {
  if (pid <= 0) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      // Once reaped, the number may be given to another process; forgetting it keeps a later
      // `stop` from signalling a stranger.
      pid = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(5ms);  // reaping has no event to wait on short of SIGCHLD
  }
}

std::optional<int> ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid <= 0) return std::nullopt;
  ::kill(pid, SIGTERM);
  if (auto status = wait(grace)) return status;
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this wait is there mainly to reap the child.
  return wait(5s);
}

ChildProcess spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log) {
  return spawn_with_fd(argv, env, -1, log);
}

X11Session::X11Session() {
  char templ[] = "/tmp/ravik-x11-XXXXXX";
  if (::mkdtemp(templ) != nullptr) dir_ = templ;
  auto xvfb = find_program("Xvfb");
  auto dbus = find_program("dbus-daemon");
  if (!xvfb || !dbus) {
    missing_ = std::string("not installed:") + (xvfb ? "" : " Xvfb (package xvfb)") +
               (dbus ? "" : " dbus-daemon (package dbus-daemon)");
    return;
  }
  int fds[2];
  // Close-on-exec keeps the pipe's ends out of children that are not meant to have them; a stray
  // copy of the write end would hide the end of file from the reader.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    missing_ = "no pipe";
    return;
  }
  // -displayfd: Xvfb picks a free display and writes its number when it is ready.
  {
    // F_DUPFD returns a descriptor of 10 or higher without close-on-exec, so Xvfb inherits it
    // under the very number named in its arguments. Both write ends are closed here afterwards, so
    // if Xvfb dies early the read ends at once instead of running to its deadline.
    int wfd = ::fcntl(fds[1], F_DUPFD, 10);
    xvfb_ = spawn_with_fd({xvfb->string(), "-displayfd", std::to_string(wfd), "-screen", "0", "1280x800x24", "-nolisten",
                           "tcp", "-noreset"},
                          {}, -1, dir_ / "xvfb.log");
    ::close(wfd);
  }
  ::close(fds[1]);
  auto number = read_line(fds[0], 10s);
  ::close(fds[0]);
  if (!number || number->empty()) {
    missing_ = "Xvfb did not start (see " + (dir_ / "xvfb.log").string() + ")";
    return;
  }
  display_ = ":" + *number;

  fs::path config = dir_ / "bus.conf";
  std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << dir_.string()
                        << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  int bfds[2];
  if (::pipe2(bfds, O_CLOEXEC) != 0) return;
  // The address is printed on descriptor 1, which is the pipe. With --nofork the daemon keeps the
  // pid that was spawned, so `stop` reaches it.
  bus_daemon_ = spawn_with_fd({dbus->string(), "--config-file=" + config.string(), "--nofork", "--print-address=1"}, {},
                              bfds[1], dir_ / "dbus.log");
  ::close(bfds[1]);
  auto address = read_line(bfds[0], 10s);
  ::close(bfds[0]);
  if (!address) {
    missing_ = "dbus-daemon did not start";
    return;
  }
  bus_ = *address;

  // Started last, because `env()` needs both the display and the bus address. Its absence is no
  // failure.
  if (auto openbox = find_program("openbox")) {
    wm_ = spawn({openbox->string(), "--sm-disable"}, env(), dir_ / "openbox.log");
  }
}

// The window manager ends before the bus and the display it uses, and the directory goes last,
// when no child is left writing logs into it.
X11Session::~X11Session() {
  wm_.stop();
  bus_daemon_.stop();
  xvfb_.stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::vector<std::string> X11Session::env() const {
  return {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_, "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy"};
}

std::optional<std::string> run_capture(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                       std::chrono::milliseconds deadline) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  auto child = spawn_with_fd(argv, env, fds[1], "/dev/null");
  ::close(fds[1]);
  std::string out;
  // One deadline covers both reading the output and waiting for the exit.
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    // End of file, once every holder of the write end has closed it, is the normal way out.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  auto status = child.wait(std::max(std::chrono::milliseconds(1),
                                    std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())));
  // A program still running at the deadline is ended and its partial output discarded. An exit in
  // time returns the output whatever the status was.
  if (!status) {
    child.stop();
    return std::nullopt;
  }
  return out;
}

}  // namespace ravik::gui::testing
