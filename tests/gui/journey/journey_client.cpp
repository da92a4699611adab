#include "journey/journey_client.h"

#include <X11/Xlib.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "i18n/i18n.h"

namespace ravik::gui::journey {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace journey_client {

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == sep) {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(std::move(cur));
  return out;
}

Frame parse_frame(const std::string& text) {
  Frame f;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || !line.starts_with("frame ")) return f;
  auto head = split(line, ' ');
  f.number = std::stoull(head[1]);
  f.focused = head.size() > 3 && head[2] == "focused" && head[3] == "1";
  if (head.size() > 6 && head[4] == "pointer") f.pointer.emplace(std::stof(head[5]), std::stof(head[6]));
  while (std::getline(in, line)) {
    auto parts = split(line, '\t');
    if (parts.size() < 8) continue;
    Widget w;
    w.role = parts[0];
    w.enabled = parts[1] == "1";
    w.min_x = std::stof(parts[2]);
    w.min_y = std::stof(parts[3]);
    w.max_x = std::stof(parts[4]);
    w.max_y = std::stof(parts[5]);
    w.window = parts[6];
    w.label = parts[7];
    for (std::size_t i = 8; i < parts.size(); ++i) w.label += " " + parts[i];
    f.widgets.push_back(std::move(w));
  }
  return f;
}

// The code points of UTF-8 text (the journey's own, well-formed).
std::vector<char32_t> code_points(const std::string& s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace journey_client
using namespace journey_client;

bool add_keys_for(const std::string& display, const std::vector<std::string>& texts) {
  std::set<char32_t> wanted;
  for (const auto& t : texts) {
    for (char32_t cp : code_points(t)) {
      if (cp >= 0x80) wanted.insert(cp);
    }
  }
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  // Keys that type nothing of the journey's: empty ones, and the media and vendor keys (XF86…).
  XModifierKeymap* modifiers = XGetModifierMapping(d);
  auto is_modifier = [&](int code) {
    for (int i = 0; i < 8 * modifiers->max_keypermod; ++i) {
      if (modifiers->modifiermap[i] == code) return true;
    }
    return false;
  };
  std::vector<int> free_codes;
  for (int code = max; code >= min; --code) {
    bool spare = !is_modifier(code);
    for (int k = 0; k < per; ++k) {
      KeySym sym = map[(code - min) * per + k];
      spare = spare && (sym == NoSymbol || (sym >= 0x10080000 && sym <= 0x1008FFFF));
    }
    if (spare) free_codes.push_back(code);
  }
  XFreeModifiermap(modifiers);
  XFree(map);
  bool all = wanted.size() <= free_codes.size();
  std::size_t next = 0;
  for (char32_t cp : wanted) {
    if (next >= free_codes.size()) break;
    // The same symbol on both levels: no case rule of the server's changes it.
    KeySym both[2] = {static_cast<KeySym>(0x01000000 | cp), static_cast<KeySym>(0x01000000 | cp)};
    XChangeKeyboardMapping(d, free_codes[next++], 2, both, 1);
  }
  XSync(d, False);
  XCloseDisplay(d);
  return all;
}

std::size_t shown_count(const Frame& f, std::string_view text) {
  return static_cast<std::size_t>(std::count_if(f.widgets.begin(), f.widgets.end(), [&](const Widget& w) {
    return w.window.find("/messages") != std::string::npos && w.label.find(text) != std::string::npos;
  }));
}

const Widget* Frame::find(std::string_view label, std::string_view role) const {
  for (const auto& w : widgets) {
    if (w.label == label && (role.empty() || w.role == role)) return &w;
  }
  return nullptr;
}

const Widget* Frame::find_part(std::string_view part, std::string_view role) const {
  for (const auto& w : widgets) {
    if (w.label.find(part) != std::string::npos && (role.empty() || w.role == role)) return &w;
  }
  return nullptr;
}

void enter_loopback_namespace(std::string_view who) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::cerr << who << ": on this machine's 127.0.0.1 (no network namespace of its own)\n";
    return;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ::ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  if (fd >= 0) ::close(fd);
  std::cerr << who << ": in a network namespace with loopback only\n";
}

std::string open_stage(std::unique_ptr<testing::X11Session>& x, fs::path& root, fs::path& shots, std::string_view tier,
                       std::initializer_list<const char*> tools, const fs::path& binary_dir) {
  std::string missing;
  for (const char* tool : tools) {
    if (!testing::find_program(tool)) missing += std::string(" ") + tool;
  }
  if (!missing.empty()) return "not installed:" + missing;
  x = std::make_unique<testing::X11Session>();
  if (!x->missing().empty()) return x->missing();
  root = x->dir() / tier;
  fs::create_directories(root);
  // Beside the other tiers' pictures, under build/screenshots/.
  shots = binary_dir.parent_path() / "screenshots" / tier;
  std::error_code ec;
  fs::remove_all(shots, ec);
  fs::create_directories(shots);
  return {};
}

bool close_help(Client& c) {
  auto in_help = [](const Frame& f) {
    return std::any_of(f.widgets.begin(), f.widgets.end(),
                       [](const Widget& w) { return w.window.find("help_window") != std::string::npos; });
  };
  if (!c.wait_for(in_help, 10s)) return true;
  if (!c.click(c.text("gui-app-render-home-sidebar-1"), "button")) return false;
  if (!c.click(c.text("gui-app-render-home-menu-15"), "selectable")) return false;
  return c.wait_for([&](const Frame& f) { return !in_help(f); }, 10s).has_value();
}

bool enter_node_address(Client& c, const std::string& address) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!c.click("node_address", "text_field")) return false;
    c.key("ctrl+a");
    c.type(address);
    if (!c.click("username", "text_field")) return false;
    if (c.wait_for([](const Frame& f) { return f.find_part("Ravik test node", "label") != nullptr; }, 10s)) return true;
  }
  return false;
}

std::string create_account_without_password(Client& c) {
  if (!c.click(c.text("gui-app-render-login-25"), "button")) return "no button to create the account";
  if (!c.wait_for_label(c.text("gui-app-render-recovery-phrase-4"), "checkbox")) return "no secret phrase: " + c.log();
  if (!c.click(c.text("gui-app-render-recovery-phrase-4"), "checkbox")) return "the phrase cannot be confirmed";
  if (!c.click(c.text("gui-app-render-recovery-phrase-5"), "button")) return "no way on from the phrase";
  if (!c.wait_gone(c.text("gui-app-render-recovery-phrase-5"))) return "the secret phrase stays";
  if (!close_help(c)) return "the help window stays";
  return {};
}

std::optional<std::string> run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                               std::chrono::seconds limit) {
  return testing::run_capture(argv, env, limit);
}

Client::Client(const testing::X11Session& x, std::string name, std::string language, fs::path root, fs::path shots)
    : x_(x), name_(std::move(name)), language_(std::move(language)), dir_(std::move(root) / name_), shots_(std::move(shots)) {
  fs::create_directories(dir_ / "data");
  fs::create_directories(dir_ / "run");
  fs::create_directories(dir_ / "home");
  fs::create_directories(shots_);
  dump_ = dir_ / "widgets.txt";
}

Client::~Client() {
  if (process_.pid > 0) process_.stop(20s);
}

bool Client::start() {
  std::error_code ec;
  fs::remove(dump_, ec);
  std::vector<std::string> env = x_.env();
  // The test media: a tone instead of the microphone, a pattern instead of the camera.
  env.push_back("SDL_AUDIODRIVER=dummy");
  env.push_back("RAVIK_VOICE_TEST_TONE=1");
  env.push_back("RAVIK_VIDEO_TEST_PATTERN=1");
  env.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
  env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
  env.push_back("XDG_CONFIG_HOME=" + (dir_ / "home" / ".config").string());
  env.push_back("HOME=" + (dir_ / "home").string());
  env.push_back("LANGUAGE=" + language_);
  env.push_back("LANG=C.UTF-8");
  env.push_back("HOSTNAME=journey-" + name_);
  env.push_back("RAVIK_WIDGET_DUMP=" + dump_.string());
  // The journey checks what a person sees; leaks are the other tiers' business, and a sanitized
  // program's check at exit meets the GL driver's and fontconfig's process-wide state, whose
  // frames it cannot name once the driver is unloaded.
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  // The file dialog (GTK) keeps its settings in memory and looks for no screen reader: the
  // journey's private bus has neither service, and each miss would be a warning.
  env.push_back("GSETTINGS_BACKEND=memory");
  env.push_back("NO_AT_BRIDGE=1");
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  process_ = testing::spawn({RAVIK_PROGRAM}, env, dir_ / "ravik.log");
  if (process_.pid <= 0) {
    error_ = "the program did not start";
    return false;
  }
  window_id_.clear();
  auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    auto out = run({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(process_.pid)}, x_.env(), 10s);
    if (out && !out->empty()) {
      window_id_ = out->substr(0, out->find('\n'));
      break;
    }
    if (process_.wait(0ms)) {
      error_ = "the program ended: " + log();
      return false;
    }
    std::this_thread::sleep_for(100ms);  // xdotool has no wait for a window of a process
  }
  if (window_id_.empty()) {
    error_ = "no window: " + log();
    return false;
  }
  if (!wait_for([](const Frame& f) { return !f.widgets.empty(); })) {
    error_ = "no frame described: " + log();
    return false;
  }
  return true;
}

std::optional<int> Client::close() {
  raise();
  xdotool({"key", "--clearmodifiers", "alt+F4"});
  auto status = process_.wait(60s);
  if (!status) status = process_.stop(10s);
  return status;
}

bool Client::running() { return process_.pid > 0 && !process_.wait(0ms); }

void Client::kill_now() {
  if (process_.pid <= 0) return;
  ::kill(process_.pid, SIGKILL);
  (void)process_.wait(30s);
  process_.pid = -1;
}

Frame Client::frame() const { return parse_frame(read_all(dump_)); }

std::optional<Frame> Client::wait_for(const std::function<bool(const Frame&)>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Frame f = frame();
    if (f.number > 0 && done(f)) return f;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    // The program repaints about three times a second on its own; its file is read again then.
    std::this_thread::sleep_for(100ms);
  }
}

std::optional<Frame> Client::wait_for_label(std::string_view label, std::string_view role, std::chrono::seconds limit) {
  return wait_for([&](const Frame& f) { return f.find(label, role) != nullptr; }, limit);
}

bool Client::wait_gone(std::string_view label, std::chrono::seconds limit) {
  return wait_for([&](const Frame& f) { return f.find(label) == nullptr; }, limit).has_value();
}

std::vector<std::string> Client::xdotool(std::vector<std::string> args) const {
  args.insert(args.begin(), "/usr/bin/xdotool");
  auto out = run(args, x_.env(), 30s);
  std::vector<std::string> lines;
  if (out) lines = split(*out, '\n');
  return lines;
}

void Client::raise() {
  xdotool({"windowactivate", "--sync", window_id_});
  // Input goes to the window only once it has the keyboard and has drawn a frame knowing it.
  (void)wait_for([](const Frame& f) { return f.focused; }, 10s);
}

std::optional<std::pair<int, int>> Client::window_size() const {
  std::optional<int> width, height;
  for (const auto& line : xdotool({"getwindowgeometry", "--shell", window_id_})) {
    if (line.starts_with("WIDTH=")) width = std::stoi(line.substr(6));
    if (line.starts_with("HEIGHT=")) height = std::stoi(line.substr(7));
  }
  if (!width || !height) return std::nullopt;
  return std::pair{*width, *height};
}

bool Client::set_maximised(bool on) {
  Display* d = XOpenDisplay(x_.display().c_str());
  if (d == nullptr) return false;
  // The window manager's own request, as its title bar's button makes it.
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = static_cast<Window>(std::stoul(window_id_));
  e.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = on ? 1 : 0;
  e.xclient.data.l[1] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False));
  e.xclient.data.l[2] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
  e.xclient.data.l[3] = 1;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(d, False);
  XCloseDisplay(d);
  const std::uint64_t before = frame().number;
  (void)wait_for([&](const Frame& f) { return f.number >= before + 3; }, 10s);
  return true;
}

bool Client::resize(int width, int height) {
  raise();
  // A maximised window keeps the screen's size whatever is asked.
  if (!set_maximised(false)) return false;
  const std::uint64_t before = frame().number;
  xdotool({"windowsize", "--sync", window_id_, std::to_string(width), std::to_string(height)});
  // The new size comes to the program as an event; the frames after it are laid out for it.
  (void)wait_for([&](const Frame& f) { return f.number >= before + 3; }, 10s);
  return window_size() == std::pair{width, height};
}

double Client::cpu_seconds() const {
  // Fields 14 and 15 of the process's stat line, after the name in parentheses (which may hold spaces).
  const std::string stat = read_all("/proc/" + std::to_string(process_.pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool Client::click_at(float x, float y, int button) { return press_at(x, y, button, {}); }

bool Client::press_at(float x, float y, int button, const std::function<bool(const Frame&)>& still_there) {
  raise();
  // A person's pace: the pointer arrives and rests until the window has drawn a frame with it
  // there (the toolkit reads the pointer once a frame, and a press it sees at another place
  // lands there), then the button stays down for a frame of its own and comes up.
  const std::string b = std::to_string(button);
  // Through a pixel beside the target, so that the pointer moves even when it is there already:
  // an idle window draws a frame only for an event.
  const int px = static_cast<int>(x), py = static_cast<int>(y);
  std::uint64_t before = frame().number;
  xdotool({"mousemove", "--window", window_id_, std::to_string(px + 1), std::to_string(py), "mousemove", "--window",
           window_id_, std::to_string(px), std::to_string(py), "sleep", "0.1"});
  after_input(before);
  // A person looks again before pressing: what the pointer came for may have moved meanwhile.
  if (still_there && !still_there(frame())) return false;
  before = frame().number;
  xdotool({"mousedown", b, "sleep", "0.1"});
  after_input(before);
  before = frame().number;
  xdotool({"mouseup", b, "sleep", "0.1"});
  after_input(before);
  return true;
}

void Client::rest_pointer_at(float x, float y) {
  raise();
  const std::string px = std::to_string(static_cast<int>(x)), py = std::to_string(static_cast<int>(y));
  const std::string beside = std::to_string(static_cast<int>(x) + 1);
  const std::uint64_t before = frame().number;
  xdotool({"mousemove", "--window", window_id_, beside, py, "mousemove", "--window", window_id_, px, py, "sleep", "0.1"});
  after_input(before);
}

bool Client::click_widget(const Widget& w, int button) {
  return click_at((w.min_x + w.max_x) / 2, (w.min_y + w.max_y) / 2, button);
}

bool Client::click(std::string_view label, std::string_view role, int button) {
  return click_found([&](const Frame& f) { return f.find(label, role); },
                     std::string(role.empty() ? "widget" : role) + " \"" + std::string(label) + "\"", button);
}

bool Client::click_part(std::string_view part, std::string_view role, int button) {
  return click_found([&](const Frame& f) { return f.find_part(part, role); },
                     std::string(role.empty() ? "widget" : role) + " holding \"" + std::string(part) + "\"", button);
}

bool Client::click_found(const std::function<const Widget*(const Frame&)>& find, std::string_view what, int button) {
  auto same_place = [](const Widget& a, const Widget& b) {
    return a.min_x == b.min_x && a.min_y == b.min_y && a.max_x == b.max_x && a.max_y == b.max_y;
  };
  // The widget, enabled, at the same place in two looks a moment apart: a window that is still
  // being laid out (maximised, a panel opening, a row that comes and goes above it) would take
  // the click somewhere else. It is looked for again if it moves while the pointer goes there.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::optional<Widget> last;
    auto settled = wait_for([&](const Frame& f) {
      const Widget* w = find(f);
      if (w == nullptr || !w->enabled) {
        last.reset();
        return false;
      }
      bool same = last && same_place(*last, *w);
      last = *w;
      return same;
    }, 20s);
    if (!settled) break;
    const Widget target = *last;
    if (press_at((target.min_x + target.max_x) / 2, (target.min_y + target.max_y) / 2, button, [&](const Frame& f) {
          const Widget* w = find(f);
          return w != nullptr && w->enabled && same_place(*w, target);
        })) {
      return true;
    }
  }
  // What the window described instead, for the report.
  std::cerr << name_ << ": no " << what << " among:\n";
  for (const auto& w : frame().widgets) std::cerr << "  " << w.role << " [" << w.window << "] " << w.label << "\n";
  return false;
}

void Client::type(std::string_view text) {
  raise();
  const std::uint64_t before = frame().number;
  xdotool({"type", "--delay", "40", "--", std::string(text)});
  after_input(before);
}

void Client::key(std::string_view keys) {
  raise();
  // Held as a person holds keys: the toolkit sees a key only if it is still down when a frame
  // starts, so a press and release that land in one frame would be lost. The keys stay down
  // until the window has drawn frames with them down, however slow its frames are.
  std::vector<std::string> names = split(std::string(keys), '+');
  std::vector<std::string> down;
  for (const auto& k : names) down.insert(down.end(), {"keydown", k, "sleep", "0.05"});
  std::uint64_t before = frame().number;
  xdotool(std::move(down));
  after_input(before);
  std::vector<std::string> up;
  for (auto it = names.rbegin(); it != names.rend(); ++it) up.insert(up.end(), {"keyup", *it});
  up.insert(up.end(), {"sleep", "0.1"});
  before = frame().number;
  xdotool(std::move(up));
  after_input(before);
}

void Client::after_input(std::uint64_t before) {
  // The window draws a few frames after each event and then none while idle: two frames past the
  // last one drawn before the input have taken it in and drawn what it changed. A loaded machine
  // draws far slower than the input's pace.
  (void)wait_for([&](const Frame& f) { return f.number >= before + 2; }, 10s);
}

fs::path Client::screenshot(std::string_view step) {
  raise();
  // The frame after the last input has been drawn once the program has described it (each input
  // waits for that). A character that frame drew first gets its glyph in the frame after, which
  // comes at once when due; an idle window draws none.
  const std::uint64_t drawn = frame().number;
  (void)wait_for([&](const Frame& f) { return f.number > drawn; }, 300ms);
  fs::path out = shots_ / (std::string(step) + "-" + name_ + "-" + language_ + ".png");
  run({"/usr/bin/import", "-window", "root", out.string()}, x_.env(), 30s);
  return out;
}

double Client::colour_within(const fs::path& shot, const Widget& w) const {
  // The widget's place is in window pixels; the screenshot is of the whole screen.
  int x = 0, y = 0;
  for (const auto& line : xdotool({"getwindowgeometry", "--shell", window_id_})) {
    if (line.starts_with("X=")) x = std::stoi(line.substr(2));
    if (line.starts_with("Y=")) y = std::stoi(line.substr(2));
  }
  const int left = x + static_cast<int>(w.min_x), top = y + static_cast<int>(w.min_y);
  const int width = std::max(1, static_cast<int>(w.max_x - w.min_x)), height = std::max(1, static_cast<int>(w.max_y - w.min_y));
  const std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(left) + "+" +
                           std::to_string(top);
  auto out = run({"/usr/bin/convert", shot.string(), "-crop", crop, "+repage", "-fx",
                  "max(r,max(g,b))-min(r,min(g,b))", "-format", "%[fx:maxima]", "info:"},
                 {}, 30s);
  if (!out) return 0;
  try {
    return std::stod(*out);
  } catch (...) {
    return 0;
  }
}

bool Client::differ(const fs::path& a, const fs::path& b, long pixels) {
  // ImageMagick prints the count of differing pixels on standard error; through sh it is read.
  auto out = run({"/bin/sh", "-c", "compare -metric AE '" + a.string() + "' '" + b.string() + "' null: 2>&1; true"}, {}, 30s);
  if (!out) return false;
  try {
    return std::stol(*out) > pixels;
  } catch (...) {
    return false;
  }
}

fs::path Client::store_path() const {
  fs::path root = dir_ / "data" / "ravik" / "ravik-profiles";
  std::error_code ec;
  // The profile of this client's own name (a failed sign-in under another name may have left one).
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    if (entry.path().filename().string().starts_with(name_ + "@") && fs::exists(entry.path() / "store.sqlite")) {
      return entry.path() / "store.sqlite";
    }
  }
  return {};
}

std::vector<std::string> Client::stored_texts() const {
  return query("SELECT text FROM messages UNION ALL SELECT peer_username FROM conversations");
}

std::size_t Client::stored_count(const std::string& text) const {
  return query("SELECT text FROM messages WHERE text = ?", text).size();
}

std::vector<std::string> Client::query(const std::string& sql, const std::string& bound) const {
  std::vector<std::string> out;
  fs::path path = store_path();
  if (path.empty()) return out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    if (!bound.empty()) sqlite3_bind_text(st, 1, bound.c_str(), static_cast<int>(bound.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      out.emplace_back(t != nullptr ? t : "", static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::string Client::log() const { return read_all(dir_ / "ravik.log"); }

std::string Client::text(std::string_view id) const { return i18n::format_message(language_, id, {}); }

std::string Client::text(std::string_view id, std::initializer_list<std::pair<std::string, std::string>> args) const {
  std::vector<i18n::MessageArg> list;
  for (const auto& [k, v] : args) list.emplace_back(k, v);
  return i18n::format_message(language_, id, list);
}

}  // namespace ravik::gui::journey
