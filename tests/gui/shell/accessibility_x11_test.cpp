// The program as a screen reader sees it: the accessibility bus and its registry started by the
// test, the real program on a display of the test's own, and an AT-SPI client that reads every
// screen, walks it with Tab, focuses, presses and fills its controls without a mouse.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "support/live_app.h"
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

// The accessibility bus and its registry, each started and ended by its pid, with accessibility
// turned on as a desktop does when a screen reader runs. The program finds the bus through the
// session bus as on a desktop; `reader_env` holds the bus's address for the test's own clients.
struct AccessibilityBus {
  ChildProcess launcher, registry;
  std::string address, missing;
  std::vector<std::string> reader_env;

  AccessibilityBus(const X11Session& x, const std::vector<std::string>& env, const fs::path& dir) {
    auto launcher_path = helper("at-spi-bus-launcher");
    auto registry_path = helper("at-spi2-registryd");
    auto dbus_send = testing::find_program("dbus-send");
    if (!launcher_path || !registry_path || !dbus_send) {
      missing = "not installed: at-spi-bus-launcher, at-spi2-registryd (package at-spi2-core), dbus-send (package dbus)";
      return;
    }
    // Its settings in memory: the private session has no settings service to keep them.
    auto launcher_env = env;
    launcher_env.push_back("GSETTINGS_BACKEND=memory");
    launcher = testing::spawn({launcher_path->string(), "--launch-immediately"}, launcher_env, dir / "launcher.log");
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
    (void)testing::run_capture({dbus_send->string(), "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                                "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
                                "variant:boolean:true"},
                               x.env(), 5s);
    reader_env = env;
    reader_env.push_back("AT_SPI_BUS_ADDRESS=" + address);
    registry = testing::spawn({registry_path->string()}, reader_env, dir / "registry.log");
    std::string owned = until_answered(
        [&]() -> std::optional<std::string> {
          auto out = testing::run_capture({dbus_send->string(), "--bus=" + address, "--print-reply=literal",
                                           "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.atspi.Registry"},
                                          reader_env, 5s);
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

// The tier's pieces for one test: the display, the accessibility bus, a home of the program's own
// and the reader's client. `skip` says what is missing on this machine.
struct ReaderWorld {
  X11Session x;
  ravik::testing::TempDir home;
  std::vector<std::string> env;
  std::optional<AccessibilityBus> a11y;
  std::string skip;

  ReaderWorld() {
    if (!x.missing().empty()) {
      skip = x.missing();
      return;
    }
    auto probe = testing::run_capture({kPython.string(), "-c",
                                       "import gi; gi.require_version('Atspi', '2.0'); "
                                       "from gi.repository import Atspi; print('yes')"},
                                      x.env(), 10s);
    if (!probe || probe->find("yes") == std::string::npos) {
      skip = "not installed: the AT-SPI client library (package python3-pyatspi)";
      return;
    }
    env = x.env();
    // A key held longer than the repeat delay (a loaded machine may hold xdotool between press
    // and release) would repeat: one Tab would move the focus twice.
    if (auto xset = testing::find_program("xset")) (void)testing::run_capture({xset->string(), "r", "off"}, env, 10s);
    a11y.emplace(x, env, home.path());
    if (!a11y->missing.empty()) skip = a11y->missing;
  }

  // A program of its own data folder in that language.
  ChildProcess start(const std::string& name, const std::string& language) {
    auto program_env = env;
    program_env.push_back("XDG_DATA_HOME=" + (home.path() / name).string());
    // Each program a runtime folder of its own: one shared would make the second hand over to the first.
    fs::path runtime = home.path() / (name + "-run");
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    program_env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    program_env.push_back("LANGUAGE=" + language);
    return testing::spawn({RAVIK_PROGRAM}, program_env, home.path() / (name + ".log"));
  }
  std::string log(const std::string& name) const { return read_file(home.path() / (name + ".log")); }

  // The reader's client on the program with that pid; each object is waited for within
  // `deadline`.
  std::string client(pid_t pid, std::vector<std::string> args, std::chrono::seconds deadline = 20s) const {
    args.insert(args.begin(), {kPython.string(), kClient.string()});
    auto e = a11y->reader_env;
    e.push_back("ATSPI_DEADLINE=" + std::to_string(deadline.count()));
    e.push_back("RAVIK_PID=" + std::to_string(pid));
    return testing::run_capture(args, e, deadline + 40s).value_or("");
  }
  // Gives the program's window the keyboard, as a click on it would.
  void activate(pid_t pid) const {
    auto window = testing::run_capture({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)},
                                       x.env(), 10s)
                      .value_or("");
    window = window.substr(0, window.find('\n'));
    (void)testing::run_capture({"/usr/bin/xdotool", "windowactivate", "--sync", window}, x.env(), 10s);
  }
  // Keys as a person types them, into the program's window.
  void keys(pid_t pid, const std::vector<std::string>& names) const {
    activate(pid);
    std::vector<std::string> args{"/usr/bin/xdotool", "key", "--delay", "120"};
    args.insert(args.end(), names.begin(), names.end());
    (void)testing::run_capture(args, x.env(), 30s);
  }
  // A key pressed and held for a while before it is let go: the toolkit sees a key only in a frame
  // drawn while it is down, and a loaded machine may draw none between a quick press and release.
  void hold(pid_t pid, const std::string& name) const {
    activate(pid);
    (void)testing::run_capture({"/usr/bin/xdotool", "keydown", name, "sleep", "1", "keyup", name}, x.env(), 30s);
  }

  // The reader's client listening for `event` until one carries `contains`.
  struct Listener {
    ChildProcess process;
    fs::path log;
    bool ready() const {
      auto until = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < until) {
        if (output().starts_with("ready\n")) return true;
        std::this_thread::sleep_for(50ms);  // the client says it listens only in its output
      }
      return false;
    }
    std::string output() const { return read_file(log); }
    // What it heard, once it exits.
    std::string heard() {
      (void)process.wait(90s);
      auto out = output();
      return out.starts_with("ready\n") ? out.substr(6) : out;
    }
    ~Listener() {
      if (process.pid > 0) process.stop();
    }
  };
  Listener listen(pid_t pid, const std::string& event, const std::string& contains) const {
    auto e = a11y->reader_env;
    e.push_back("RAVIK_PID=" + std::to_string(pid));
    fs::path log = home.path() / "listener.log";
    return {testing::spawn({kPython.string(), kClient.string(), "listen", event, "60", contains}, e, log), log};
  }
};


std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::vector<std::string> fields_of(const std::string& line, char separator = '|') {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    auto end = line.find(separator, at);
    out.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return out;
    at = end + 1;
  }
}

// One object of the active window as the reader's client printed it.
struct Seen {
  std::string role, name, description, labelled_by;
  std::vector<std::string> states;
  bool has(std::string_view state) const { return std::find(states.begin(), states.end(), state) != states.end(); }
};

struct Screen {
  std::string window_role, window_name;
  std::vector<Seen> objects;
  // The control with that name; the label of that text when no control bears it.
  const Seen* find(std::string_view name) const {
    const Seen* text = nullptr;
    for (const auto& o : objects) {
      if (o.name != name) continue;
      if (o.role != "label") return &o;
      if (text == nullptr) text = &o;
    }
    return text;
  }
  // The controls Tab should reach, in order.
  std::vector<std::string> focusable() const {
    std::vector<std::string> out;
    for (const auto& o : objects) {
      if (o.has("focusable") && o.has("enabled")) out.push_back(o.role + "|" + o.name);
    }
    return out;
  }
};

Screen parse_screen(const std::string& text) {
  Screen s;
  for (const auto& line : lines_of(text)) {
    auto f = fields_of(line);
    if (f.size() == 3 && f[0] == "window") {
      s.window_role = f[1];
      s.window_name = f[2];
      continue;
    }
    if (f.size() < 5) continue;
    Seen o{f[0], f[1], f[3], f[4], fields_of(f[2], ',')};
    if (o.states.size() == 1 && o.states[0].empty()) o.states.clear();
    s.objects.push_back(std::move(o));
  }
  return s;
}

bool has_letters(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (std::isalpha(c) != 0 || (c >= 0xD0 && c <= 0xD3)) return true;
  }
  return false;
}
bool has_cyrillic(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0xD0 && u <= 0xD3;
  });
}
// A program's identifier rather than words: lowercase with underscores, or a toolkit id.
bool looks_like_identifier(std::string_view s) {
  if (s.find("##") != std::string::npos) return true;
  if (s.find('_') == std::string::npos) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_' || (c >= '0' && c <= '9'); });
}

// Every control of the screen has a role, a name a person understands and the states of its kind.
void expect_readable(const Screen& s, bool russian, std::string_view where) {
  ASSERT_FALSE(s.objects.empty()) << where;
  EXPECT_FALSE(s.window_name.empty()) << where << ": the window has no name";
  for (const auto& o : s.objects) {
    if (o.role == "notification") continue;
    EXPECT_FALSE(o.role.empty() || o.role == "unknown") << where << ": " << o.name;
    const bool control = o.role != "label" && o.role != "status bar" && o.role != "panel";
    if (!control) continue;
    EXPECT_TRUE(has_letters(o.name)) << where << ": " << o.role << " named \"" << o.name << "\"";
    EXPECT_FALSE(looks_like_identifier(o.name)) << where << ": " << o.role << " named \"" << o.name << "\"";
    if (russian && (o.role == "entry" || o.role == "password text" || o.role == "text")) {
      EXPECT_TRUE(has_cyrillic(o.name)) << where << ": " << o.role << " named \"" << o.name << "\"";
    }
    if (o.role == "check box" || o.role == "radio button" || o.role == "toggle button") {
      EXPECT_TRUE(o.has("checkable")) << where << ": " << o.name;
    }
    if (o.role == "list item" || o.role == "page tab" || o.role == "menu item") {
      EXPECT_TRUE(o.has("selectable")) << where << ": " << o.name;
    }
    if (o.role == "combo box") {
      EXPECT_TRUE(o.has("expandable")) << where << ": " << o.name;
    }
  }
  EXPECT_EQ(s.window_role == "frame" || s.window_role == "dialog" || s.window_role == "window" ||
                s.window_role == "popup menu",
            true)
      << where << ": " << s.window_role;
}

// The focused control's role|name as the reader's client sees it, once `done` holds for it; what it
// last was when that never happened. Every poll reads the whole tree again: the reader has nothing
// else to wait on, and a loaded machine may take long for a frame, so the deadline is generous.
template <class Done>
std::string focus_once(const ReaderWorld& w, pid_t pid, Done done, std::chrono::seconds deadline = 60s) {
  std::string last;
  auto until = std::chrono::steady_clock::now() + deadline;
  do {
    auto f = w.client(pid, {"focused"}, 5s);
    last = f.substr(0, f.find('\n'));
    if (done(last)) return last;
  } while (std::chrono::steady_clock::now() < until);
  return last;
}

// Tab from wherever the focus is walks every control of the screen in order, and Shift+Tab back.
// Each Tab waits for the focus to reach the stop it should, not for a time.
void expect_tab_order(const ReaderWorld& w, pid_t pid, const Screen& s, std::string_view where) {
  auto want = s.focusable();
  ASSERT_GE(want.size(), 2U) << where << ": too little to focus in " << s.window_name;
  const std::string before = focus_once(w, pid, [](const std::string&) { return true; });
  // The walk starts where the first Tab lands and comes round to that stop again.
  w.keys(pid, {"Tab"});
  std::vector<std::string> seen{focus_once(w, pid, [&](const std::string& f) { return !f.empty() && f != before; })};
  auto first = std::find(want.begin(), want.end(), seen.front());
  ASSERT_NE(first, want.end()) << where << ": Tab went to " << seen.front();
  std::vector<std::string> ring(first, want.end());
  ring.insert(ring.end(), want.begin(), first);
  ring.push_back(ring.front());
  for (std::size_t i = 1; i < ring.size(); ++i) {
    w.keys(pid, {"Tab"});
    seen.push_back(focus_once(w, pid, [&](const std::string& f) { return f == ring[i]; }));
    if (seen.back() != ring[i]) break;
  }
  EXPECT_EQ(seen, ring) << where;
  w.keys(pid, {"shift+Tab"});
  const std::string& back = ring[ring.size() - 2];
  EXPECT_EQ(focus_once(w, pid, [&](const std::string& f) { return f == back; }), back) << where;
}

// The active window once it shows an object of that name.
Screen screen_with(const ReaderWorld& w, pid_t pid, std::string_view name) {
  Screen s;
  std::string text;
  bool shown = !until_answered(
                    [&]() -> std::optional<std::string> {
                      text = w.client(pid, {"screen"}, 5s);
                      s = parse_screen(text);
                      if (s.find(name) == nullptr) return std::nullopt;
                      return "yes";
                    },
                    30s)
                    .empty();
  if (!shown) ADD_FAILURE() << "nothing named \"" << name << "\" in the active window:\n" << text;
  return s;
}

// The texts of one language as the program shows them, from its own catalogue.
struct Language {
  std::string code;
  std::string operator()(std::string_view id) const { return i18n::format_plain(code, id); }
};

// One program read screen by screen in its language: the sign-in form, the secret-phrase way, a new
// account without a password and its phrase, the signed-in window, the new-conversation form, the
// composer of the notes to oneself and Settings. With `walk`, Tab is walked on the form, the
// signed-in window and the composer; the focus and the menu are tried too. The program ends at
// the signed-in window with Settings closed.
void read_every_screen(const ReaderWorld& w, pid_t pid, const std::string& node_address, const std::string& user,
                       const Language& t, bool walk) {
  const bool russian = t.code == "ru";
  const std::string where = " (" + t.code + ")";
  w.activate(pid);
  // The sign-in form: fields named by their labels, the ways of signing in as radio buttons.
  const std::string address_label = t("gui-app-render-login-6"), user_label = t("gui-app-render-login-12");
  const std::string by_password = t("gui-app-render-login-13"), by_phrase = t("gui-app-render-login-14");
  const std::string no_password = t("gui-app-render-login-15");
  Screen form = screen_with(w, pid, address_label);
  expect_readable(form, russian, "sign-in form" + where);
  const Seen* address = form.find(address_label);
  ASSERT_NE(address, nullptr) << where;
  EXPECT_EQ(address->role, "entry");
  EXPECT_EQ(address->labelled_by, address_label);
  ASSERT_NE(form.find(user_label), nullptr) << where;
  ASSERT_NE(form.find(by_password), nullptr) << where;
  EXPECT_EQ(form.find(by_password)->role, "radio button");
  EXPECT_TRUE(form.find(by_password)->has("checked"));
  ASSERT_NE(form.find(by_phrase), nullptr) << where;
  EXPECT_FALSE(form.find(by_phrase)->has("checked"));
  const Seen* language = form.find(t("gui-language"));
  ASSERT_NE(language, nullptr) << where;
  EXPECT_EQ(language->role, "combo box");
  EXPECT_EQ(language->description, t("language-name"));
  // The Text interface answers all that a reader asks of a field.
  EXPECT_EQ(w.client(pid, {"set", address_label, node_address}), "ok\n");
  std::string read = until_answered(
      [&]() -> std::optional<std::string> {
        auto text = w.client(pid, {"read", address_label});
        if (text.find("count=" + std::to_string(node_address.size())) == std::string::npos) return std::nullopt;
        return text;
      },
      20s);
  EXPECT_NE(read.find("|selections=0|"), std::string::npos) << read;
  EXPECT_NE(read.find("|line=" + node_address + "|"), std::string::npos) << read;
  if (walk) {
    expect_tab_order(w, pid, form, "sign-in form" + where);
    // Focusing a way of signing in moves the focus there and chooses nothing.
    EXPECT_EQ(w.client(pid, {"focus", no_password}), "ok\n");
    const std::string radio = "radio button|" + no_password;
    EXPECT_EQ(focus_once(w, pid, [&](const std::string& f) { return f == radio; }), radio);
    EXPECT_NE(w.client(pid, {"states", by_password}).find("checked"), std::string::npos);
    // A text field takes the focus from a reader too.
    EXPECT_EQ(w.client(pid, {"focus", user_label}), "ok\n");
    const std::string field = "entry|" + user_label;
    EXPECT_EQ(focus_once(w, pid, [&](const std::string& f) { return f == field; }), field);
  }

  // The secret-phrase way: its field is named as the way is.
  EXPECT_EQ(w.client(pid, {"press", by_phrase}), "click\n");
  Screen phrase = screen_with(w, pid, t("gui-app-render-login-20"));
  expect_readable(phrase, russian, "secret-phrase way" + where);
  ASSERT_NE(phrase.find(by_phrase), nullptr) << where;
  EXPECT_TRUE(phrase.find(by_phrase)->has("checked"));

  // A new account without a password, and the screen of its secret phrase.
  EXPECT_EQ(w.client(pid, {"press", no_password}), "click\n");
  EXPECT_EQ(w.client(pid, {"set", user_label, user}), "ok\n");
  EXPECT_EQ(w.client(pid, {"press", t("gui-app-render-login-25")}, 30s), "click\n") << w.client(pid, {"dump"});
  const std::string saved = t("gui-app-render-recovery-phrase-4");
  Screen shown = screen_with(w, pid, saved);
  expect_readable(shown, russian, "secret phrase" + where);
  ASSERT_NE(shown.find(saved), nullptr) << where;
  EXPECT_FALSE(shown.find(saved)->has("checked"));
  EXPECT_EQ(w.client(pid, {"press", saved}), "click\n");
  EXPECT_FALSE(until_answered(
                   [&]() -> std::optional<std::string> {
                     auto states = w.client(pid, {"states", saved});
                     return states.find(",checked,") != std::string::npos ? std::optional(states) : std::nullopt;
                   },
                   20s)
                   .empty())
      << "a ticked box does not read checked" << where;
  EXPECT_EQ(w.client(pid, {"press", t("gui-app-render-recovery-phrase-5")}), "click\n");
  // The help that opens first is closed by its title bar's button, as a reader finds it.
  const std::string close = t("gui-window-close");
  Screen help = screen_with(w, pid, close);
  EXPECT_EQ(help.window_name, t("gui-app-render-help-window-1"));
  EXPECT_EQ(w.client(pid, {"press", close}), "click\n");

  // The signed-in window: focusing a button only focuses it.
  const std::string new_conversation = t("gui-app-render-home-sidebar-2");
  Screen home = screen_with(w, pid, new_conversation);
  expect_readable(home, russian, "signed-in window" + where);
  if (walk) {
    expect_tab_order(w, pid, home, "signed-in window" + where);
    EXPECT_EQ(w.client(pid, {"focus", new_conversation}), "ok\n");
    const std::string button = "push button|" + new_conversation;
    EXPECT_EQ(focus_once(w, pid, [&](const std::string& f) { return f == button; }), button);
    EXPECT_EQ(parse_screen(w.client(pid, {"screen"})).find(t("gui-app-render-new-conversation-form-7")), nullptr)
        << "focusing the button opened the form";
  }

  // The new-conversation form, then the composer of the notes to oneself.
  EXPECT_EQ(w.client(pid, {"press", new_conversation}), "click\n");
  Screen start = screen_with(w, pid, t("gui-app-render-new-conversation-form-7"));
  expect_readable(start, russian, "new-conversation form" + where);
  const Seen* open_calls = start.find(t("gui-app-render-new-conversation-form-7"));
  ASSERT_NE(open_calls, nullptr) << where;
  EXPECT_EQ(open_calls->role, "check box");
  EXPECT_FALSE(open_calls->has("checked"));
  EXPECT_EQ(w.client(pid, {"press", t("gui-app-render-new-conversation-form-9")}), "click\n");
  EXPECT_EQ(w.client(pid, {"press", t("gui-self-notes-label")}), "click\n") << w.client(pid, {"dump"});
  const std::string write = t("gui-app-render-chat-46");
  Screen composer = screen_with(w, pid, write);
  expect_readable(composer, russian, "composer" + where);
  ASSERT_NE(composer.find(write), nullptr) << where;
  EXPECT_EQ(composer.find(write)->role, "entry");
  if (walk) expect_tab_order(w, pid, composer, "composer" + where);

  // The menu: its button says it opens a pop-up and whether it is open, and Escape closes it.
  const std::string menu = t("gui-app-render-home-sidebar-1");
  auto menu_states = [&] { return w.client(pid, {"states", menu}); };
  EXPECT_NE(menu_states().find("push button|"), std::string::npos);
  EXPECT_NE(menu_states().find("has_popup"), std::string::npos);
  EXPECT_EQ(menu_states().find(",expanded"), std::string::npos);
  EXPECT_EQ(w.client(pid, {"press", menu}), "click\n");
  std::string opened = until_answered(
      [&]() -> std::optional<std::string> {
        auto screen = w.client(pid, {"screen"});
        return screen.find("window|popup menu|" + menu + "\n") != std::string::npos ? std::optional(screen)
                                                                                   : std::nullopt;
      },
      20s);
  EXPECT_FALSE(opened.empty()) << w.client(pid, {"screen"});
  EXPECT_NE(menu_states().find(",expanded"), std::string::npos);
  if (walk) {
    w.hold(pid, "Escape");
    EXPECT_FALSE(until_answered(
                     [&]() -> std::optional<std::string> {
                       auto states = menu_states();
                       return states.find(",expanded") == std::string::npos ? std::optional(states) : std::nullopt;
                     },
                     20s)
                     .empty())
        << "Escape left the menu open";
    EXPECT_EQ(parse_screen(w.client(pid, {"screen"})).window_role, "frame");
    EXPECT_EQ(w.client(pid, {"press", menu}), "click\n");
  }
  // Settings, from the menu.
  EXPECT_EQ(w.client(pid, {"press", t("gui-app-render-home-menu-14")}), "click\n") << w.client(pid, {"screen"});
  const std::string appearance = t("gui-settings-group-appearance");
  Screen settings = screen_with(w, pid, appearance);
  expect_readable(settings, russian, "settings" + where);
  ASSERT_NE(settings.find(appearance), nullptr) << where;
  EXPECT_EQ(settings.find(appearance)->role, "page tab") << w.client(pid, {"screen"});
  EXPECT_EQ(w.client(pid, {"press", close}), "click\n");
  EXPECT_FALSE(screen_with(w, pid, new_conversation).objects.empty());
}

// One program in English and one in Russian on one display and one accessibility bus (started
// together, so their starts overlap), each read screen by screen; then a message that a second
// client sends into the conversation on screen is announced to the reader.
TEST(AccessibilityX11, EveryScreenReadsInEnglishAndRussianAndNewsIsAnnounced) {
  ReaderWorld w;
  if (!w.skip.empty()) GTEST_SKIP() << "X11 tier: " << w.skip;
  testnode::TestNode node;
  auto anna = w.start("anna", "en");
  auto vera = w.start("vera", "ru");
  ASSERT_GT(anna.pid, 0);
  ASSERT_GT(vera.pid, 0);
  const Language en{"en"}, ru{"ru"};
  ASSERT_FALSE(w.client(anna.pid, {"find", "button", en("gui-app-render-login-23")}, 90s).empty()) << w.log("anna");
  ASSERT_FALSE(w.client(vera.pid, {"find", "button", ru("gui-app-render-login-23")}, 90s).empty()) << w.log("vera");

  read_every_screen(w, anna.pid, node.address(), "anna", en, true);
  if (HasFatalFailure()) return;
  // Tab does not depend on the language: the Russian pass reads the same screens without walking them.
  read_every_screen(w, vera.pid, node.address(), "vera", ru, false);
  if (HasFatalFailure()) return;

  // A second client writes to anna; the reader opens the conversation, and what comes next is
  // announced with its sender and text.
  testing::LiveApp bob(w.home.path() / "bob");
  ASSERT_TRUE(bob.sign_in(node.address(), "bob", "bob-password-1"));
  auto conversation = bob.start_conversation("anna");
  ASSERT_TRUE(conversation) << bob.chat().status_text;
  ASSERT_TRUE(bob.send(backend::command::SendText{std::nullopt, "first from bob", *conversation, false}));
  w.activate(anna.pid);
  EXPECT_EQ(w.client(anna.pid, {"press", "bob"}, 60s), "click\n") << w.client(anna.pid, {"dump"});
  ASSERT_FALSE(screen_with(w, anna.pid, en("gui-app-render-chat-46")).objects.empty());
  auto listener = w.listen(anna.pid, "object:announcement", "Bob's news");
  ASSERT_TRUE(listener.ready()) << listener.output();
  ASSERT_TRUE(bob.send(backend::command::SendText{std::nullopt, "Bob's news: \u043f\u0440\u0438\u0432\u0435\u0442 \U0001F600",
                                                  *conversation, false}));
  EXPECT_EQ(listener.heard(), "bob: Bob's news: \u043f\u0440\u0438\u0432\u0435\u0442 \U0001F600\n");

  for (auto* p : {&anna, &vera}) {
    auto status = p->stop(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << w.log(p == &anna ? "anna" : "vera");
  }
}

TEST(AccessibilityX11, ScreenReaderFindsTheFormSignsInAndFindsSend) {
  ReaderWorld w;
  if (!w.skip.empty()) GTEST_SKIP() << "X11 tier: " << w.skip;
  testnode::TestNode node;
  auto program = w.start("anna", "en");
  ASSERT_GT(program.pid, 0);
  // Each object is waited for within the client's own deadline (20 s), the program's first
  // frame longer: a sanitized build starting on a loaded machine may take most of a minute.
  auto client = [&](std::vector<std::string> args, std::chrono::seconds deadline = 20s) {
    return w.client(program.pid, std::move(args), deadline);
  };
  ASSERT_FALSE(client({"find", "button", "Sign in"}, 90s).empty()) << w.log("anna");
  // The form as a screen reader reads it: each field and button by name and role, in the window.
  struct Want {
    const char* role;
    const char* name;
    const char* interfaces;
  };
  const Want form[] = {
      {"entry", "Server address:", "EditableText"},
      {"entry", "Username:", "EditableText"},
      {"password", "password, 10+ characters", "EditableText"},
      {"button", "Sign in", "Action"},
  };
  for (const auto& want : form) {
    std::string found = client({"find", want.role, want.name});
    ASSERT_FALSE(found.empty()) << want.name << "\n" << w.log("anna");
    EXPECT_NE(found.find(std::string("|") + want.name + "|"), std::string::npos) << found;
    EXPECT_NE(found.find(want.interfaces), std::string::npos) << found;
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

  EXPECT_EQ(client({"set", "Server address:", node.address()}), "ok\n");
  EXPECT_EQ(client({"set", "Username:", "anna"}), "ok\n");
  EXPECT_EQ(client({"set", "password, 10+ characters", "a long enough password"}), "ok\n");
  // The fields hold what was written: the next frames drew them with it.
  std::string address = until_answered(
      [&]() -> std::optional<std::string> {
        auto t = client({"text", "Server address:"});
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
  ASSERT_FALSE(enabled.empty()) << w.log("anna");

  EXPECT_EQ(client({"press", "Sign in"}), "click\n");
  // Signed in: open the notes to oneself from the new-conversation form, where the composer shows.
  EXPECT_EQ(client({"press", "New conversation"}), "click\n") << w.log("anna");
  EXPECT_EQ(client({"press", "\u2605 Open \u201cNotes to Self\u201d"}), "click\n")
      << w.log("anna") << client({"dump"});
  EXPECT_EQ(client({"press", "\u2605 Notes to Self"}), "click\n") << client({"dump"});
  std::string send = client({"find", "button", "Send"});
  ASSERT_FALSE(send.empty()) << w.log("anna") << client({"dump"});
  // A message typed and sent by the reader: the composer empties once it is sent.
  EXPECT_EQ(client({"set", "Write a message...", "written by a screen reader"}), "ok\n");
  EXPECT_EQ(until_answered(
                [&]() -> std::optional<std::string> {
                  auto t = client({"text", "Write a message..."});
                  return t == "written by a screen reader\n" ? std::optional(t) : std::nullopt;
                },
                20s),
            "written by a screen reader\n");
  EXPECT_EQ(client({"press", "Send"}), "click\n");
  EXPECT_EQ(until_answered(
                [&]() -> std::optional<std::string> {
                  auto t = client({"text", "Write a message..."});
                  return t == "\n" ? std::optional(t) : std::nullopt;
                },
                20s),
            "\n");
  EXPECT_TRUE(node.user_id_of("anna").has_value());

  auto status = program.stop(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << w.log("anna");
}

}  // namespace accessibility_x11_test
}  // namespace ravik::gui
