/*
 * Lets a later start of the program pass its link to the one already running, over a TCP port on
 * the loopback address. The running one lets the system choose a port, writes the number to the
 * port file, and reads one line per connection on a detached thread that sends it into a channel.
 * The later start reads the file, connects and writes its link with a line feed. The file may
 * outlive its process, so only a connection that succeeds counts as a sign of a running instance.
 */
#include "gui/state/instance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/text.h"
#include "gui/state/settings_files.h"

namespace ravik::gui {

namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // The swap leaves the former descriptor in the moved-from object, whose destructor closes it.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A connection to 127.0.0.1 only, within the time-out.
Fd connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  // Non-blocking, so that connect returns at once with EINPROGRESS and poll can limit the wait.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.ok()) return Fd();
  auto addr = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return Fd();
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return Fd();
    int err = 0;
    socklen_t len = sizeof err;
    // poll also reports a socket as writable when the connection failed; SO_ERROR tells the two
    // apart.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return Fd();
  }
  // Back to blocking, because write_all takes any failed send, a full buffer included, as the end.
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::optional<std::uint16_t> read_port_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(64, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return parse_port(text);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only a part, hence the loop. MSG_NOSIGNAL turns a closed peer into an error
    // instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One line up to its line feed, however long; none on a time-out, a reset or bad UTF-8.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    // A peer that closes without a line feed still gets its text accepted. Whatever follows the
    // first line feed is dropped.
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    auto lf = chunk.find('\n');
    line.append(chunk.substr(0, lf == std::string_view::npos ? chunk.size() : lf + 1));
    if (lf != std::string_view::npos) break;
    // A deep link is short; a peer that streams without end is not one of ours.
    if (line.size() > (1U << 20)) return std::nullopt;
  }
  if (!common::is_valid_utf8(line)) return std::nullopt;
  return line;
}

void instance_listener_loop(Fd listener, Sender<std::string> links, InstanceOptions options) {
  for (;;) {
    Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.ok()) {
      // These errors mean the listening socket itself is unusable; others, such as a connection
      // aborted early, concern one attempt.
      if (errno == EBADF || errno == EINVAL) return;
      continue;
    }
    timeval tv{};
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. The limit
    // holds for each recv, not for the whole line.
    tv.tv_sec = static_cast<time_t>(options.read_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((options.read_timeout.count() % 1000) * 1000);
    (void)::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto line = read_line(conn.get());
    if (!line) continue;
    std::string_view text = common::trim_unicode_space(*line);
    if (text.empty()) continue;
    // Returning destroys `listener` and so closes the port.
    if (!links.send(std::string(text))) return;
  }
}

}  // namespace

std::optional<fs::path> instance_port_path(const EnvLookup& env) {
  // Both starts must arrive at the same path to find each other. An empty XDG_RUNTIME_DIR counts
  // as unset.
  if (auto run = env("XDG_RUNTIME_DIR"); run && !run->empty()) return fs::path(*run) / "Ravik" / "instance.port";
  if (auto home = env("HOME")) return fs::path(*home) / ".local" / "share" / "Ravik" / "instance.port";
  return std::nullopt;
}

std::optional<fs::path> instance_port_path() { return instance_port_path(process_env()); }

std::optional<std::uint16_t> parse_port(std::string_view text) {
  text = common::trim_unicode_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  // Five digits are the most a port needs, and they keep the sum from overflowing. " +8080\n"
  // gives 8080, while "70000" fails the range test below.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool hand_over_to_running_instance(const fs::path& port_file, std::string_view link, const InstanceOptions& options) {
  auto port = read_port_file(port_file);
  if (!port) return false;
  Fd conn = connect_loopback(*port, options.hand_over_timeout);
  if (!conn.ok()) return false;
  std::string line(link);
  line += '\n';
  // True means the system took the bytes, not that the other instance has read them.
  return write_all(conn.get(), line);
}

std::optional<Receiver<std::string>> start_instance_listener(const fs::path& port_file, const InstanceOptions& options) {
  if (auto port = read_port_file(port_file)) {
    // The probe closes at once without sending; the running instance reads an empty line and skips
    // it.
    if (connect_loopback(*port, options.alive_probe_timeout).ok()) return std::nullopt;
  }
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.ok()) return std::nullopt;
  // Port 0 makes the system pick a free one, which getsockname then reports.
  auto addr = loopback(0);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  if (::listen(listener.get(), 16) != 0) return std::nullopt;
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return std::nullopt;
  std::error_code ec;
  fs::create_directories(port_file.parent_path(), ec);
  if (ec) return std::nullopt;
  // Written only after listen, so whoever reads the new number can already connect.
  if (!write_file_replacing(port_file, std::to_string(ntohs(bound.sin_port)))) return std::nullopt;
  auto [tx, rx] = make_channel<std::string>();
  std::thread(instance_listener_loop, std::move(listener), std::move(tx), options).detach();
  return std::move(rx);
}

std::optional<std::string> deep_link_arg(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    // The scheme matches in either case, and the first such argument is returned as it was typed.
    if (common::ascii_istarts_with(a, "ravik://")) return std::string(a);
  }
  return std::nullopt;
}

}  // namespace ravik::gui
