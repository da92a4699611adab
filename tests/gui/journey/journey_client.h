#pragma once
// The journey tier: the real program, driven as a person drives it. A client is one `ravik`
// process with data and runtime folders of its own on the journey's display; it is found on the
// screen by its process id, fed real pointer and key events through XTest (xdotool), and read
// back through what it shows: the screen, and the widgets the program describes when the test
// asks it to (RAVIK_WIDGET_DUMP), and its profile's store on disk.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "support/x11_session.h"

namespace ravik::gui::journey {

struct Widget {
  std::string role;  // button, text_field, label, checkbox, selectable, combo
  bool enabled = true;
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  std::string window;
  std::string label;
};

struct Frame {
  std::uint64_t number = 0;
  bool focused = false;  // the window has the keyboard
  std::optional<std::pair<float, float>> pointer;  // where the toolkit saw the pointer, in window pixels
  std::vector<Widget> widgets;
  const Widget* find(std::string_view label, std::string_view role = {}) const;
  // The first widget whose label holds `part`.
  const Widget* find_part(std::string_view part, std::string_view role = {}) const;
};

class Client {
 public:
  Client(const testing::X11Session& x, std::string name, std::string language, std::filesystem::path root,
         std::filesystem::path shots);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the program and waits for its window; false with the reason in `error()`.
  bool start();
  // Closes the window as a person does (the window manager's close) and waits for the exit.
  std::optional<int> close();
  bool running();
  // Ends the program at once (SIGKILL), as a crash or a cut power would, and reaps it.
  void kill_now();
  // The program's process id while it runs (for a signal sent from another thread), or -1.
  int pid() const { return process_.pid; }

  // The last frame the program described.
  Frame frame() const;
  // Waits until a frame satisfies `done`.
  std::optional<Frame> wait_for(const std::function<bool(const Frame&)>& done,
                                std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::optional<Frame> wait_for_label(std::string_view label, std::string_view role = {},
                                      std::chrono::seconds limit = std::chrono::seconds(60));
  // Waits until no widget carries that label.
  bool wait_gone(std::string_view label, std::chrono::seconds limit = std::chrono::seconds(30));

  // Input, through the X server, into this client's window (raised first).
  bool click(std::string_view label, std::string_view role = {}, int button = 1);
  // The first widget whose label holds `part` (a server's button also names its unread count).
  bool click_part(std::string_view part, std::string_view role = {}, int button = 1);
  // Clicks the widget that `find` picks once it is enabled and at rest; `what` names it in the report.
  bool click_found(const std::function<const Widget*(const Frame&)>& find, std::string_view what, int button = 1);
  bool click_at(float x, float y, int button = 1);
  bool click_widget(const Widget& w, int button = 1);
  // The pointer moved to a place and left there, as a person moves it out of the way.
  void rest_pointer_at(float x, float y);
  void type(std::string_view text);
  void key(std::string_view keys);
  void raise();
  // The window's inner size, as the window manager has it.
  std::optional<std::pair<int, int>> window_size() const;
  // Gives the window that inner size, as a person drags its border, and waits until the program
  // has drawn frames at it; false when the window manager keeps another size.
  bool resize(int width, int height);
  // Maximises the window, or gives it back its own size, through the window manager.
  bool set_maximised(bool on);
  // The processor time the program has used so far, user and system, in seconds.
  double cpu_seconds() const;

  // The whole X screen with this client in front, as build/screenshots/journey/<step>-<name>-<lang>.png.
  std::filesystem::path screenshot(std::string_view step);
  // The strongest colour (chroma, 0 to 1) of a screenshot of this client within the widget's
  // rectangle: grey text on a grey bubble stays near 0, a colour emoji picture does not.
  double colour_within(const std::filesystem::path& shot, const Widget& w) const;
  // Whether two screenshots differ in more than `pixels` pixels.
  static bool differ(const std::filesystem::path& a, const std::filesystem::path& b, long pixels = 50);

  // The store of the profile named after this client: every message text it keeps, and the
  // name of every conversation.
  std::vector<std::string> stored_texts() const;
  // How many stored messages have exactly this text.
  std::size_t stored_count(const std::string& text) const;
  // The first column of each row that `sql` (with `bound` as its one parameter, when given)
  // reads from that store while the program runs; none when there is no store yet.
  std::vector<std::string> query(const std::string& sql, const std::string& bound = {}) const;
  std::filesystem::path store_path() const;
  std::string log() const;

  const std::string& name() const { return name_; }
  const std::string& language() const { return language_; }
  // The text of a catalogue message in this client's language.
  std::string text(std::string_view id) const;
  std::string text(std::string_view id, std::initializer_list<std::pair<std::string, std::string>> args) const;
  void set_language(std::string language) { language_ = std::move(language); }
  const std::string& error() const { return error_; }
  std::vector<std::string> extra_env;

 private:
  std::vector<std::string> xdotool(std::vector<std::string> args) const;
  // Waits until the program has drawn the frames that take in the input given after frame `before`.
  void after_input(std::uint64_t before);
  // Moves the pointer there and presses, unless `still_there` (when given) no longer holds for
  // the frame drawn with the pointer there.
  bool press_at(float x, float y, int button, const std::function<bool(const Frame&)>& still_there);
  const testing::X11Session& x_;
  std::string name_, language_;
  std::filesystem::path dir_, shots_, dump_;
  testing::ChildProcess process_;
  std::string window_id_;
  std::string error_;
  int shot_ = 0;
};

// How many widgets of the message list hold `text`.
std::size_t shown_count(const Frame& f, std::string_view text);

// Gives every character of `texts` outside ASCII a key of its own on the display's keyboard, as a
// keyboard with those letters has. xdotool would otherwise remap one spare key for each such
// character while typing, and a program that reads the map a moment later sees another letter.
bool add_keys_for(const std::string& display, const std::vector<std::string>& texts);

// Puts this process in a network namespace of its own with only loopback when it may make one
// (as root): nothing a test starts then reaches further than the machine's loopback could anyway.
void enter_loopback_namespace(std::string_view who);

// Where a tier plays: its display (with `tools` installed), a folder for its programs under the
// display's, and an emptied one for its pictures, build/screenshots/<tier>. Empty when all is
// there, else what is missing.
std::string open_stage(std::unique_ptr<testing::X11Session>& x, std::filesystem::path& root,
                       std::filesystem::path& shots, std::string_view tier, std::initializer_list<const char*> tools,
                       const std::filesystem::path& binary_dir);

// The help window that greets a first sign-in, closed from the menu as a person would; false
// when it stays.
bool close_help(Client& c);

// The sign-in form's node address field emptied and given `address`, and typed again while the
// form does not name the node there (it looks when the field is left: a select-all that came
// before the field had the keyboard leaves the old address in front). False when it never does.
bool enter_node_address(Client& c, const std::string& address);

// On the sign-in form with the node and a name entered and "No password" chosen: the account
// made, its secret phrase confirmed once shown, and the help window closed. Empty, or what did
// not happen.
std::string create_account_without_password(Client& c);

// Runs a program to its end; its standard output.
std::optional<std::string> run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                               std::chrono::seconds limit = std::chrono::seconds(20));

}  // namespace ravik::gui::journey
