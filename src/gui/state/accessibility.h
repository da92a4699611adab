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
#include <vector>

namespace ravik::gui {

enum class AccessibleKind : std::uint8_t { Button, TextField, Label, Checkbox, Selectable, Combo };

struct AccessibleNode {
  std::string window;  // the toolkit window the item sits in
  std::string name;
  std::uint32_t id = 0;  // the toolkit's item id; 0 for items that cannot be acted on
  AccessibleKind kind = AccessibleKind::Label;
  bool enabled = true;
  bool focused = false;
  bool secret = false;  // a password field: its text is never served
  std::string text;     // a text field's content
  float x = 0, y = 0, w = 0, h = 0;  // in window coordinates
  bool operator==(const AccessibleNode&) const = default;
};

struct AccessibleTree {
  std::string title;
  int origin_x = 0, origin_y = 0;  // the window's position on the screen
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
  // Starts the bus thread. It looks for the accessibility bus and, when there is none, ends
  // quietly: the bridge then only drops what it is given. `wake` is called on the bus thread
  // when an action arrives (a repaint request).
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

  struct Impl;

 private:
  AccessibilityBridge() = default;
  std::shared_ptr<Impl> impl_;
  AccessibleTree last_;
  bool has_last_ = false;
};

// One frame served to a screen reader, for the length of the frame's drawing: applies the actions
// that came in (a press or a focus activates that item in the next frame, a text is written into
// its field when the field is drawn in this one), collects the items the widgets describe and
// hands the tree to the bridge at the end.
class AccessibilityFrame {
 public:
  AccessibilityFrame(AccessibilityBridge& bridge, std::string title, int origin_x, int origin_y,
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

}  // namespace ravik::gui
