#pragma once
// The window's accessibility tree, served to screen readers over AT-SPI2 on the accessibility bus.
// The UI thread builds the tree of each frame and hands it over as data; the bus lives on a thread
// of its own and hands back what a screen reader asked for (press, focus, set a text) as a queue
// that the next frame applies. The UI thread never waits on D-Bus.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravik::gui {

enum class AccessibleKind : std::uint8_t {
  Button,
  TextField,
  Label,
  Checkbox,
  Selectable,
  Combo,
  Radio,         // one of a few exclusive choices
  PageTab,       // a group of settings shown beside the list of groups
  Toggle,        // a button that stays down (a switch)
  Menu,          // an item that opens a menu
  MenuButton,    // a button that opens a menu or a pop-up: a push button that says so
  MenuItem,      // an entry of an open menu
  StatusBar,     // the window's status text
  Notification,  // an announcement: the reader speaks it when it shows
};

struct AccessibleNode {
  std::string window;  // the toolkit window the item sits in
  std::string name;
  std::string description;  // what the item's hover text adds to its name
  std::uint32_t id = 0;     // the toolkit's item id; 0 for items that cannot be acted on
  AccessibleKind kind = AccessibleKind::Label;
  bool enabled = true;
  bool focused = false;
  bool focusable = true;  // the keyboard can rest on it (a control drawn by the toolkit alone cannot)
  bool secret = false;     // a password field: its text is never served
  bool read_only = false;  // a text field that is only read
  bool multi_line = false;
  std::optional<bool> on;  // checked, selected or expanded, for the kinds that have such a state
  std::string text;        // a text field's content
  int caret = 0;           // in characters
  int selection_start = 0, selection_end = 0;
  int labelled_by = -1;    // index of the label node that names this one
  std::uint64_t serial = 0;  // an announcement's number, which tells a new one from the last
  float x = 0, y = 0, w = 0, h = 0;  // in window coordinates
  bool operator==(const AccessibleNode&) const = default;
};

struct AccessibleWindow {
  enum class Kind : std::uint8_t { Frame, Panel, Dialog, Popup };
  std::string key;     // the toolkit window's name
  std::string name;    // what a reader says
  std::string parent;  // the key of the window an area sits in; empty for a window of its own
  Kind kind = Kind::Frame;
  float x = 0, y = 0, w = 0, h = 0;  // in window coordinates
  bool operator==(const AccessibleWindow&) const = default;
};

struct AccessibleTree {
  std::string title;
  std::string language;  // the interface language, as a locale name
  int origin_x = 0, origin_y = 0;  // the window's position on the screen
  bool has_keyboard = false;       // the native window has the keyboard
  std::string active_window;       // the toolkit window that takes the keys
  std::vector<AccessibleWindow> windows;  // in first-drawn order
  std::vector<AccessibleNode> nodes;
  bool operator==(const AccessibleTree&) const = default;
};

struct AccessAction {
  enum class Kind : std::uint8_t { Press, Focus, SetText };
  Kind kind = Kind::Press;
  std::uint32_t id = 0;
  std::string text;
};

class AccessibilityBridge {
 public:
  // Starts the bus thread. It connects only where accessibility is enabled on the desktop (an
  // address given in the environment, or the session's accessibility bus saying so); otherwise it
  // ends quietly without starting any service, and the bridge only drops what it is given. `wake`
  // is called on the bus thread when an action arrives (a repaint request).
  static std::unique_ptr<AccessibilityBridge> start(std::function<void()> wake);
  ~AccessibilityBridge();
  AccessibilityBridge(const AccessibilityBridge&) = delete;
  AccessibilityBridge& operator=(const AccessibilityBridge&) = delete;

  // UI thread: the tree of the frame just drawn; passed on only when it differs from the last.
  void publish(AccessibleTree tree);
  // UI thread: the actions asked for since the last call, oldest first.
  std::vector<AccessAction> take_actions();
  // Whether the bridge is registered with the accessibility registry (tests wait on it).
  bool registered() const;
  // Whether the bus thread has given up or connected (false while it still looks for the bus).
  bool settled() const;

  struct Impl;

 private:
  AccessibilityBridge() = default;
  std::shared_ptr<Impl> impl_;
  AccessibleTree last_;
  bool has_last_ = false;
};

// One frame served to a screen reader, for the length of the frame's drawing: applies the actions
// that came in (a press activates that item in the next frame, a focus moves the keyboard to it, a
// text is written into its field when the field is drawn in this one), collects the items the
// widgets describe and hands the tree to the bridge at the end.
class AccessibilityFrame {
 public:
  AccessibilityFrame(AccessibilityBridge& bridge, std::string title, int origin_x, int origin_y, bool has_keyboard,
                     const std::function<void()>& repaint);
  ~AccessibilityFrame();
  AccessibilityFrame(const AccessibilityFrame&) = delete;
  AccessibilityFrame& operator=(const AccessibilityFrame&) = delete;

 private:
  AccessibilityBridge& bridge_;
  AccessibleTree tree_;
  AccessibleTree* previous_;
};

// The tree of the frame being drawn; null when no screen reader is served.
AccessibleTree* accessibility_tree();
// The text a screen reader asked to write into the field with that toolkit id, once.
std::optional<std::string> take_accessibility_text(std::uint32_t id);

// Refinements of the item last described in this frame, for the reader only (the widget's own
// role stays what tests and layout know it by): what kind of control it is and its on state
// (checked, selected or expanded by kind; for a menu button, whether its pop-up is open).
void serve_last_item_as(AccessibleKind kind, std::optional<bool> on = std::nullopt);
// The name a reader says for the item last described, where its visible text is a picture or a
// mark; an empty name keeps the one it has. The description is what it adds after the name.
void name_last_item(std::string_view name, std::string_view description = {});
// Names the item last described, which shows no text of its own, by the label drawn just before it
// (beside it or right above it), which then names it by relation; by `fallback` (its hint) when
// there is none, and when that is empty too it keeps the name it has.
void label_last_item(std::string_view fallback);
// The name a reader says for the toolkit window being drawn (a pop-up has no title of its own).
void name_current_window(std::string_view name);
// Something a reader should hear without moving the focus (a message that came in, a status text).
void announce(std::string_view text);

}  // namespace ravik::gui
