// The AT-SPI2 side of the accessibility tree: one thread that owns the connection to the
// accessibility bus, answers the screen reader from the last tree it was handed and queues the
// actions it is asked for. sd-bus directly: the objects come and go with every frame, so one
// fallback handler for the whole subtree serves them all.
#include "gui/state/accessibility.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <optional>
#include <utility>

#include <fmt/core.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "common/text.h"
#include "gui/state/keyboard_focus.h"
#include "gui/state/toolkit_text.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace {

// Object paths under this prefix are root for the application, w plus a hash for windows, and i, t
// or a for items. The fallback handler is registered on the prefix, so a path built elsewhere
// would not reach it.
constexpr const char* kPrefix = "/org/a11y/atspi/accessible";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
// Sent as a reference where there is no object to name: a child index out of range, or a window
// whose children have all gone.
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kCachePath = "/org/a11y/atspi/cache";
// Past this many waiting actions a screen reader's further requests are refused, never queued.
constexpr std::size_t kMaxActions = 64;

// AT-SPI role, state and relation numbers (AtspiRole, AtspiStateType, AtspiRelationType).
constexpr std::uint32_t kRoleCheckBox = 7, kRoleComboBox = 11, kRoleDialog = 16, kRoleFrame = 23, kRoleLabel = 29,
                        kRoleListItem = 32, kRoleMenu = 33, kRoleMenuItem = 35, kRolePageTab = 37, kRolePanel = 39,
                        kRolePasswordText = 40, kRolePopupMenu = 41, kRolePushButton = 43, kRoleRadioButton = 44,
                        kRoleStatusBar = 54, kRoleText = 61, kRoleToggleButton = 62,
                        kRoleApplication = 75, kRoleEntry = 79, kRoleNotification = 101;
// State numbers are bit positions in the 64-bit mask that GetState builds, so they must stay below
// 64. Those from 32 up travel in the second of the two words sent.
constexpr int kStateActive = 1, kStateChecked = 4, kStateEditable = 7, kStateEnabled = 8, kStateExpandable = 9,
              kStateExpanded = 10, kStateFocusable = 11, kStateFocused = 12, kStateModal = 16, kStateMultiLine = 17,
              kStateSelectable = 22, kStateSelected = 23, kStateSensitive = 24, kStateShowing = 25,
              kStateSingleLine = 26, kStateVisible = 30, kStateCheckable = 41, kStateHasPopup = 42,
              kStateReadOnly = 43;
constexpr std::uint32_t kRelationLabelFor = 1, kRelationLabelledBy = 2;

// The same test decides whether the Action interface is listed, whether NActions is answered and
// whether DoAction is accepted. A new kind that can be pressed has to be added here, and then the
// three stay in agreement.
bool pressable(AccessibleKind k) {
  switch (k) {
    case AccessibleKind::Button:
    case AccessibleKind::Checkbox:
    case AccessibleKind::Selectable:
    case AccessibleKind::Combo:
    case AccessibleKind::Radio:
    case AccessibleKind::PageTab:
    case AccessibleKind::Toggle:
    case AccessibleKind::Menu:
    case AccessibleKind::MenuButton:
    case AccessibleKind::MenuItem: return true;
    default: return false;
  }
}
// Items whose text a reader reads through the Text interface: fields, and the texts shown.
bool has_text(AccessibleKind k) {
  return k == AccessibleKind::TextField || k == AccessibleKind::Label || k == AccessibleKind::StatusBar ||
         k == AccessibleKind::Notification;
}

// The number answers GetRole and the name answers GetRoleName and its localized twin. The names
// are string literals, so the struct can be copied and returned without owning anything.
struct RoleInfo {
  std::uint32_t role;
  const char* name;
};

RoleInfo role_of(const AccessibleNode& n) {
  switch (n.kind) {
    case AccessibleKind::Button: return {kRolePushButton, "push button"};
    case AccessibleKind::TextField:
      // Tested before multi_line, so a secret field is a password text whether it has one line or
      // several.
      if (n.secret) return {kRolePasswordText, "password text"};
      return n.multi_line ? RoleInfo{kRoleText, "text"} : RoleInfo{kRoleEntry, "entry"};
    case AccessibleKind::Label: return {kRoleLabel, "label"};
    case AccessibleKind::Checkbox: return {kRoleCheckBox, "check box"};
    case AccessibleKind::Selectable: return {kRoleListItem, "list item"};
    case AccessibleKind::Combo: return {kRoleComboBox, "combo box"};
    case AccessibleKind::Radio: return {kRoleRadioButton, "radio button"};
    case AccessibleKind::PageTab: return {kRolePageTab, "page tab"};
    case AccessibleKind::Toggle: return {kRoleToggleButton, "toggle button"};
    case AccessibleKind::Menu: return {kRoleMenu, "menu"};
    case AccessibleKind::MenuButton: return {kRolePushButton, "push button"};
    case AccessibleKind::MenuItem: return {kRoleMenuItem, "menu item"};
    case AccessibleKind::StatusBar: return {kRoleStatusBar, "status bar"};
    case AccessibleKind::Notification: return {kRoleNotification, "notification"};
  }
  // Reached only by a value outside the cases above, which is then served as a plain label.
  return {kRoleLabel, "label"};
}

RoleInfo role_of(const AccessibleWindow& w) {
  switch (w.kind) {
    case AccessibleWindow::Kind::Panel: return {kRolePanel, "panel"};
    case AccessibleWindow::Kind::Dialog: return {kRoleDialog, "dialog"};
    case AccessibleWindow::Kind::Popup: return {kRolePopupMenu, "popup menu"};
    case AccessibleWindow::Kind::Frame: break;
  }
  // A frame leaves the switch by break and shares this line with a value outside the enumerators.
  return {kRoleFrame, "frame"};
}

// The state an item's `on` stands for, by kind (none for kinds without one).
int on_state(AccessibleKind k) {
  switch (k) {
    case AccessibleKind::Checkbox:
    case AccessibleKind::Radio:
    case AccessibleKind::Toggle: return kStateChecked;
    case AccessibleKind::Selectable:
    case AccessibleKind::PageTab:
    case AccessibleKind::MenuItem: return kStateSelected;
    case AccessibleKind::Combo:
    case AccessibleKind::Menu:
    case AccessibleKind::MenuButton: return kStateExpanded;
    default: return -1;
  }
}
// The detail string of a StateChanged event for the states on_state() can give. A state added
// there needs its name here, or the event would go out with an empty detail.
const char* state_name(int state) {
  switch (state) {
    case kStateChecked: return "checked";
    case kStateSelected: return "selected";
    case kStateExpanded: return "expanded";
    default: return "";
  }
}

// Number of characters of UTF-8 text, and the byte offset of a character offset.
int char_count(std::string_view s) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter
  // followed by an ASCII one is three bytes but two characters. AT-SPI offsets are in characters,
  // while the strings here are bytes.
  int n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}
// Out-of-range offsets are clamped: zero or less gives the start, past the last character gives
// the size. For the bytes D1 8F 62 and offset 1, the lead byte at 0 raises n to 1, the
// continuation byte is skipped and the answer is 2. The result falls on a character start or the
// end, so cutting there does not split a sequence.
std::size_t byte_offset(std::string_view s, int chars) {
  if (chars <= 0) return 0;
  int n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == chars) return i;
      ++n;
    }
  }
  return s.size();
}
std::string chars_between(std::string_view s, int from, int to) {
  std::size_t b = byte_offset(s, from), e = byte_offset(s, to);
  // The range is half open, and a reversed or empty one yields an empty string instead of a
  // wrapped length in substr.
  return e > b ? std::string(s.substr(b, e - b)) : std::string();
}
// The code point at a character offset (0 past the end).
std::int32_t code_point_at(std::string_view s, int at) {
  std::size_t b = byte_offset(s, at);
  if (b >= s.size()) return 0;
  auto c = static_cast<unsigned char>(s[b]);
  // The lead byte tells how many continuation bytes follow, and the mask below keeps its payload
  // bits: 0x1F, 0x0F or 0x07 for one, two or three. For D1 8F, extra is 1, 0xD1 & 0x1F is 0x11,
  // and shifting by 6 and adding 0x0F gives 0x44F.
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  std::int32_t cp = extra == 0 ? c : c & (0x3F >> extra);
  // The size test ends the loop early on a sequence cut off at the end of the text, so nothing
  // past it is read.
  for (int i = 1; i <= extra && b + static_cast<std::size_t>(i) < s.size(); ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[b + static_cast<std::size_t>(i)]) & 0x3F);
  }
  return cp;
}

// The text as code points, for boundaries.
std::vector<std::int32_t> code_points(std::string_view s) {
  // Index i of the result is character offset i, which lets span_at() and the text comparison in
  // announce_changes() use the offsets of the bus without converting them.
  std::vector<std::int32_t> out;
  int n = char_count(s);
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(code_point_at(s, i));
  return out;
}

// The span around `at` of one unit: 0 character, 1 word, 2 sentence, 3 line (or paragraph). Words
// and lines end after the spaces and the line break that follow them, as readers expect.
std::pair<int, int> span_at(const std::vector<std::int32_t>& cps, int at, std::uint32_t unit) {
  const int n = static_cast<int>(cps.size());
  at = std::clamp(at, 0, n);
  // At the end of the text there is no character, so the span is empty there instead of reaching
  // one past the last.
  if (unit == 0) return at >= n ? std::pair(n, n) : std::pair(at, at + 1);
  auto is_break = [&](int i) {
    std::int32_t c = cps[static_cast<std::size_t>(i)];
    if (unit == 1) return c == ' ' || c == '\n' || c == '\t';
    if (unit == 2) return c == '.' || c == '!' || c == '?' || c == '\n';
    return c == '\n';
  };
  // The start moves back until a separator stands before it and none stands at it, so an offset on
  // a separator belongs to the unit before. By words in "ab cd", offset 2 (the space) gives 0..3
  // and offset 3 gives 3..5. The test against n comes first because no character can be read at
  // the very end.
  int start = at;
  while (start > 0 && !(is_break(start - 1) && (start >= n || !is_break(start)))) --start;
  // The end first runs over the unit itself, then over the whole run of separators after it.
  // Consecutive spans therefore meet without a gap, which the before and after requests of
  // text_method() depend on.
  int end = at;
  while (end < n && !is_break(end)) ++end;
  while (end < n && is_break(end)) ++end;
  return {start, end};
}

// 32-bit FNV-1a, whose multiplication is meant to wrap in unsigned arithmetic. The result depends
// on the bytes alone, so an unchanged window key or item description gives the same path in a
// later frame.
std::uint32_t fnv(std::string_view s) {
  std::uint32_t h = 2166136261U;
  for (unsigned char c : s) h = (h ^ c) * 16777619U;
  return h;
}

// The served shape of one tree: the application, one object per toolkit window, the items in
// them. Paths are made from what an object is (its toolkit id, or its window, kind and name), not
// from its place, so a reference a reader keeps names the same object in later frames.
struct Served {
  // The constructor may append windows to this copy, so it can hold more of them than the tree it
  // was given. Nodes are neither added nor moved, which keeps labelled_by valid as an index.
  AccessibleTree tree;
  std::vector<long> roots;                 // the windows of their own, as objects (-2-k)
  std::vector<std::vector<long>> children;  // per window: its items and areas, in drawing order
  std::vector<long> window_parent;          // per window: the object it sits in (-1 the application)
  std::vector<std::size_t> window_of;       // per node
  std::vector<int> label_for;               // per node: the node it names, or -1
  std::vector<std::string> window_paths, node_paths;
  // One signed number names an object throughout: window 3 is -5, and -2 - (-5) gives 3 back. The
  // transparent comparison lets handle() look up a path from a message without building a string.
  std::map<std::string, long, std::less<>> by_path;  // -1 root, -2-k window k, else node index

  explicit Served(AccessibleTree t) : tree(std::move(t)) {
    // Counted over the whole tree before paths are made, because an id serves as a path only when
    // exactly one item bears it. Zero means no id and is left out.
    std::map<std::uint32_t, int> seen_ids;
    for (const auto& n : tree.nodes) {
      if (n.id != 0) ++seen_ids[n.id];
    }
    by_path[kRootPath] = -1;
    std::map<std::string, std::size_t, std::less<>> window_index;
    // emplace keeps the first of two windows with the same key, so items and areas that name the
    // key go to that first one.
    for (std::size_t k = 0; k < tree.windows.size(); ++k) window_index.emplace(tree.windows[k].key, k);
    // Creates a bare window for a key that an item names but the tree does not describe. After the
    // loop below, each item's window is in the index, and the later find() for it can be
    // dereferenced unchecked.
    auto add_window = [&](const std::string& key) {
      auto [it, added] = window_index.emplace(key, tree.windows.size());
      if (added) {
        AccessibleWindow w;
        w.key = key;
        tree.windows.push_back(std::move(w));
      }
      return it->second;
    };
    for (const auto& n : tree.nodes) add_window(n.window);
    // Taken after the missing windows were added. The per-window arrays are sized by it, so no
    // window may be appended from here on.
    const std::size_t windows = tree.windows.size();
    window_parent.assign(windows, -1);
    for (std::size_t k = 0; k < windows; ++k) {
      auto p = window_index.find(tree.windows[k].parent);
      // An empty parent, an unknown one or the window itself leaves -1, and the window then sits
      // directly under the application.
      if (!tree.windows[k].parent.empty() && p != window_index.end() && p->second != k) {
        window_parent[k] = -2 - static_cast<long>(p->second);
      }
    }
    // An area joins its window where its first item is drawn.
    children.resize(windows);
    std::vector<bool> linked(windows, false);
    // Puts a window into its parent's children, or into roots, at most once. The mark is set
    // before the recursion, so parents that refer to each other in a ring still end it. The parent
    // is linked first, which gives nested areas their places from the outside in.
    std::function<void(std::size_t)> link = [&](std::size_t k) {
      if (linked[k]) return;
      linked[k] = true;
      if (window_parent[k] == -1) {
        roots.push_back(-2 - static_cast<long>(k));
        return;
      }
      auto p = static_cast<std::size_t>(-2 - window_parent[k]);
      link(p);
      children[p].push_back(-2 - static_cast<long>(k));
    };
    std::map<std::string, int> seen_paths;
    label_for.assign(tree.nodes.size(), -1);
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
      const auto& n = tree.nodes[i];
      const std::size_t k = window_index.find(n.window)->second;
      window_of.push_back(k);
      // Linking comes before the item is added, so a new area takes its place among the parent's
      // children now, ahead of whatever the parent draws later.
      link(k);
      children[k].push_back(static_cast<long>(i));
      std::string path;
      // The serial makes a repeated announcement a new object even when its words are the same.
      // announce_changes() relies on this: a notification whose path it already knows is not
      // spoken again.
      if (n.kind == AccessibleKind::Notification) {
        path = fmt::format("{}/a{}", kPrefix, n.serial);
      } else if (n.id != 0 && seen_ids[n.id] == 1) {
        path = fmt::format("{}/i{:x}", kPrefix, n.id);
      } else {
        // A status line is one object whatever it says.
        std::string what = fmt::format("{}|{}|{}", n.window, static_cast<int>(n.kind),
                                       n.kind == AccessibleKind::StatusBar ? std::string() : n.name);
        path = fmt::format("{}/t{:x}", kPrefix, fnv(what));
      }
      // The second of two alike items is told apart by its turn.
      int turn = seen_paths[path]++;
      if (turn > 0) path += fmt::format("_{}", turn);
      by_path[path] = static_cast<long>(i);
      node_paths.push_back(std::move(path));
      if (n.labelled_by >= 0 && static_cast<std::size_t>(n.labelled_by) < tree.nodes.size()) {
        // The reverse of labelled_by, so that the label can also point at its field. Where two
        // items name the same label, the later one is kept.
        label_for[static_cast<std::size_t>(n.labelled_by)] = static_cast<int>(i);
      }
    }
    // Windows that no item led to are linked here, behind those already placed. For the others
    // link() returns at once, and the loop just gives them their paths.
    for (std::size_t k = 0; k < windows; ++k) {
      link(k);
      window_paths.push_back(fmt::format("{}/w{:x}", kPrefix, fnv(tree.windows[k].key)));
      by_path[window_paths.back()] = -2 - static_cast<long>(k);
    }
  }

  std::string path_of(long obj) const {
    if (obj == -1) return kRootPath;
    if (obj <= -2) return window_paths[static_cast<std::size_t>(-2 - obj)];
    return node_paths[static_cast<std::size_t>(obj)];
  }
  // The reference points into this object, or to a shared empty list for items, which have no
  // children. It must not be kept after the served tree is replaced.
  const std::vector<long>& kids(long obj) const {
    static const std::vector<long> none;
    if (obj == -1) return roots;
    if (obj <= -2) return children[static_cast<std::size_t>(-2 - obj)];
    return none;
  }
  // Not for the application: -1 would be taken for an item index. Callers handle the root before
  // they ask.
  long parent_of(long obj) const {
    if (obj <= -2) return window_parent[static_cast<std::size_t>(-2 - obj)];
    return -2 - static_cast<long>(window_of[static_cast<std::size_t>(obj)]);
  }
  // Null for the application and for windows, which is how the handlers tell an item from a
  // container.
  const AccessibleNode* node(long obj) const {
    return obj >= 0 && static_cast<std::size_t>(obj) < tree.nodes.size() ? &tree.nodes[static_cast<std::size_t>(obj)]
                                                                        : nullptr;
  }
  // Only the window with the keys is active, and only while the program has them.
  bool window_active(std::size_t k) const {
    if (!tree.has_keyboard || window_parent[k] != -1) return false;
    const bool known = std::any_of(roots.begin(), roots.end(), [&](long r) {
      return tree.windows[static_cast<std::size_t>(-2 - r)].key == tree.active_window;
    });
    // If the keys are in a window that is not among the roots, or in none, the first root stands
    // in for it, so a program that has the keyboard still shows an active window.
    if (!known) return !roots.empty() && roots.front() == -2 - static_cast<long>(k);
    return tree.windows[k].key == tree.active_window;
  }
  // A window without a title of its own is the program's: it bears the program window's title.
  std::string window_name(std::size_t k) const {
    const auto& w = tree.windows[k];
    if (w.name.empty() && w.kind == AccessibleWindow::Kind::Frame) return tree.title;
    return w.name;
  }
  // The text an object offers through the Text interface.
  std::string text_of(const AccessibleNode& n) const {
    // A secret field offers an empty text, so its character count is 0 and every reply cut from
    // the text is empty too.
    if (n.kind == AccessibleKind::TextField) return n.secret ? std::string() : n.text;
    return n.name;
  }
};

}  // namespace

// Two threads meet here. The frame side calls publish() and take_actions(); the bus thread runs
// run() and, from inside it, the message handlers. They share the two fields under the mutex, the
// atomics and wake_fd. The connection and the served tree belong to the bus thread and are used
// without a lock.
struct AccessibilityBridge::Impl {
  // Called on the bus thread, when a connection is made and when an action is queued, so it has to
  // tolerate being called from there.
  std::function<void()> wake;
  // An eventfd that the bus thread polls beside the bus. A write to it ends the wait when a new
  // tree has arrived or the thread has to stop.
  int wake_fd = -1;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> is_registered{false};
  // Set once the attempt to connect is over, whether it worked or not, and it stays set.
  // is_registered tells the outcome and falls back to false when the bus loop ends.
  std::atomic<bool> is_settled{false};

  std::mutex mutex;
  // Holds one tree, not a queue. A tree published before the last one was taken replaces it, and
  // the events then cover the whole step from the served tree to the newest.
  std::shared_ptr<const AccessibleTree> incoming;  // guarded by mutex
  std::deque<AccessAction> actions;                // guarded by mutex

  // The bus thread's own.
  sd_bus* bus = nullptr;
  std::string unique_name;
  // What the root names as its parent until the reply to Embed brings the registry's own
  // reference.
  std::string registry_name = "org.a11y.atspi.Registry";
  std::string parent_path = kRootPath;
  // Starts as an empty tree, not null, so handlers can answer before the first frame arrives and
  // the first comparison has something to compare with.
  std::unique_ptr<Served> served = std::make_unique<Served>(AccessibleTree{});
  int app_id = 0;

  void run();
  bool connect();
  int handle(sd_bus_message* m);
  bool queue(AccessAction a) {
    {
      std::lock_guard lock(mutex);
      // A refusal reaches the reader as false, because callers put the result of queue() into
      // their reply.
      if (actions.size() >= kMaxActions) return false;
      actions.push_back(std::move(a));
    }
    // Called after the lock is released, so a callback that goes straight to take_actions() does
    // not block on the same mutex.
    if (wake) wake();
    return true;
  }

  // A reference on this bus is a connection name with a path. This one always carries the
  // program's own name, so the parent of the root, which belongs to the registry, is written
  // separately in property().
  int append_ref(sd_bus_message* r, const std::string& path) {
    return sd_bus_message_append(r, "(so)", unique_name.c_str(), path.c_str());
  }
  // An AT-SPI event: `any` is appended by the caller's function as the variant's content.
  void emit(const std::string& path, const char* iface, const char* member, const char* detail, int d1, int d2,
            const std::function<void(sd_bus_message*)>& any);
  // The first number carries the new value, 1 or 0. The zero in the variant merely fills the place
  // that the event layout has for a value.
  void emit_state(const std::string& path, const char* state, bool on) {
    emit(path, "org.a11y.atspi.Event.Object", "StateChanged", state, on ? 1 : 0, 0,
         [](sd_bus_message* s) { sd_bus_message_append(s, "v", "i", 0); });
  }
  void emit_text(const std::string& path, const char* member, const char* detail, int d1, int d2,
                 const std::string& text) {
    emit(path, "org.a11y.atspi.Event.Object", member, detail, d1, d2,
         [&](sd_bus_message* s) { sd_bus_message_append(s, "v", "s", text.c_str()); });
  }
  void announce_changes(const Served& before);

  int accessible_method(sd_bus_message* m, long obj, const char* member);
  int text_method(sd_bus_message* m, const AccessibleNode& n, std::string_view member);
  int property(sd_bus_message* r, long obj, std::string_view iface, std::string_view name);
  std::vector<std::string> interfaces(long obj) const;
  std::vector<std::string> props(long obj, std::string_view iface) const;
};

namespace {

// The pointer is the Impl that connect() passed along with the handler. A result of 0 leaves the
// message to sd-bus, while a positive one says it was dealt with.
int on_message(sd_bus_message* m, void* userdata, sd_bus_error* /*err*/) {
  return static_cast<AccessibilityBridge::Impl*>(userdata)->handle(m);
}

int on_cache(sd_bus_message* m, void* /*userdata*/, sd_bus_error* /*err*/) {
  const char* member = sd_bus_message_get_member(m);
  if (member == nullptr || std::string_view(member) != "GetItems") return 0;
  sd_bus_message* r = nullptr;
  if (sd_bus_message_new_method_return(m, &r) < 0) return 0;
  // The signature has to be spelled out even though the array stays empty, since the caller checks
  // the type of the reply.
  sd_bus_message_open_container(r, 'a', "((so)(so)(so)iiassusau)");
  sd_bus_message_close_container(r);
  // With a null bus, sd_bus_send uses the connection the message belongs to, so this handler needs
  // no user data.
  int sent = sd_bus_send(nullptr, r, nullptr);
  sd_bus_message_unref(r);
  return sent < 0 ? sent : 1;
}

// A call on the session bus that starts no service: where the accessibility bus launcher is not
// running, asking it anything must not bring it (and a bus and a registry) up.
sd_bus_message* call_no_start(sd_bus* session, const char* iface, const char* member, const char* prop) {
  // Gives the reply, which the caller must unref, or null on failure. A property name adds the two
  // strings that Properties.Get expects; GetAddress takes no arguments, so null is passed for it.
  sd_bus_message* call = nullptr;
  if (sd_bus_message_new_method_call(session, &call, "org.a11y.Bus", "/org/a11y/bus", iface, member) < 0) return nullptr;
  sd_bus_message_set_auto_start(call, 0);
  if (prop != nullptr) sd_bus_message_append(call, "ss", "org.a11y.Status", prop);
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  sd_bus_message* reply = nullptr;
  // Waits at most 5,000,000 microseconds, that is five seconds. This blocks the bus thread, not
  // the drawing of frames.
  int r = sd_bus_call(session, call, 5'000'000, &error, &reply);
  sd_bus_message_unref(call);
  // No owner for the name is the ordinary case on a desktop without accessibility, so it stays
  // silent. Other errors are reported.
  if (r < 0 && !sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.ServiceUnknown") &&
      !sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.NameHasNoOwner")) {
    fmt::print(stderr, "[доступность] шина доступности не ответила: {}\n",
               error.message != nullptr ? error.message : "");
  }
  sd_bus_error_free(&error);
  return r < 0 ? nullptr : reply;
}

// A missing or unreadable reply counts as off. sd_bus_message_unref accepts null, so the failed
// case needs no branch of its own.
bool status_on(sd_bus* session, const char* prop) {
  sd_bus_message* reply = call_no_start(session, "org.freedesktop.DBus.Properties", "Get", prop);
  int on = 0;
  if (reply != nullptr && sd_bus_message_read(reply, "v", "b", &on) < 0) on = 0;
  sd_bus_message_unref(reply);
  return on != 0;
}

// The accessibility bus's address where accessibility is enabled; empty otherwise.
std::string accessibility_address() {
  // A non-empty variable wins outright: the session bus is then not opened and the enabled flags
  // are not asked for.
  if (const char* given = std::getenv("AT_SPI_BUS_ADDRESS"); given != nullptr && *given != '\0') return given;
  sd_bus* session = nullptr;
  if (sd_bus_open_user(&session) < 0) return {};
  std::string address;
  if (status_on(session, "IsEnabled") || status_on(session, "ScreenReaderEnabled")) {
    sd_bus_message* reply = call_no_start(session, "org.a11y.Bus", "GetAddress", nullptr);
    const char* a = nullptr;
    // The string read from the message lives inside it, so it is copied before the message is
    // released.
    if (reply != nullptr && sd_bus_message_read(reply, "s", &a) >= 0 && a != nullptr) address = a;
    sd_bus_message_unref(reply);
  }
  sd_bus_flush_close_unref(session);
  return address;
}

}  // namespace

// Runs on the bus thread. It may return false with bus already created, and run() closes it in
// that case. The steps depend on their order: the unique name goes into the references, and the
// handlers must be in place before the registry learns of the root object.
bool AccessibilityBridge::Impl::connect() {
  std::string address = accessibility_address();
  if (address.empty()) return false;

  if (sd_bus_new(&bus) < 0) return false;
  sd_bus_set_address(bus, address.c_str());
  // Makes sd_bus_start greet the bus daemon, which assigns the unique name read below. Without the
  // greeting there would be no name to put into references.
  sd_bus_set_bus_client(bus, 1);
  if (sd_bus_start(bus) < 0) {
    fmt::print(stderr, "[доступность] не подключиться к шине доступности {}\n", common::escape_for_log(address));
    return false;
  }
  const char* name = nullptr;
  sd_bus_get_unique_name(bus, &name);
  unique_name = name != nullptr ? name : "";
  if (sd_bus_add_fallback(bus, nullptr, kPrefix, on_message, this) < 0) return false;
  // Readers ask for a cache of the whole tree first; there is none to give, every object answers
  // for itself.
  sd_bus_add_object(bus, nullptr, kCachePath, on_cache, nullptr);

  // Embed hands the registry the root object of this program and returns the object the root
  // should name as its parent.
  sd_bus_message* call = nullptr;
  sd_bus_message_new_method_call(bus, &call, "org.a11y.atspi.Registry", kRootPath, "org.a11y.atspi.Socket", "Embed");
  append_ref(call, kRootPath);
  sd_bus_error error{};
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call(bus, call, 5'000'000, &error, &reply);
  sd_bus_message_unref(call);
  if (r < 0) {
    fmt::print(stderr, "[доступность] реестр не принял приложение: {}\n", error.message != nullptr ? error.message : "");
    sd_bus_error_free(&error);
    return false;
  }
  const char* pname = nullptr;
  const char* ppath = nullptr;
  // If the reply cannot be read, the defaults for the parent remain and the registration still
  // counts.
  if (sd_bus_message_read(reply, "(so)", &pname, &ppath) >= 0 && pname != nullptr && ppath != nullptr) {
    registry_name = pname;
    parent_path = ppath;
  }
  sd_bus_message_unref(reply);
  is_registered = true;
  return true;
}

void AccessibilityBridge::Impl::emit(const std::string& path, const char* iface, const char* member,
                                     const char* detail, int d1, int d2,
                                     const std::function<void(sd_bus_message*)>& any) {
  // The body of an event is a detail string, two numbers, one variant and a dictionary, here sent
  // empty. The function passed in must append exactly one variant, or the dictionary would land in
  // the wrong place. An event whose message cannot be created is dropped.
  sd_bus_message* sig = nullptr;
  if (sd_bus_message_new_signal(bus, &sig, path.c_str(), iface, member) < 0) return;
  sd_bus_message_append(sig, "sii", detail, d1, d2);
  any(sig);
  sd_bus_message_open_container(sig, 'a', "{sv}");
  sd_bus_message_close_container(sig);
  sd_bus_send(bus, sig, nullptr);
  sd_bus_message_unref(sig);
}

// What a reader follows by events between the tree it had and the one just taken: the focus, on
// states, names, a focused field's text and caret, the window with the keys, windows' items and
// announcements.
void AccessibilityBridge::Impl::announce_changes(const Served& before) {
  // Objects of the two trees are matched by path. Their numbers are positions within one tree, so
  // the same number may mean another item in the next.
  const Served& now = *served;
  for (std::size_t k = 0; k < now.tree.windows.size(); ++k) {
    auto old = before.by_path.find(now.window_paths[k]);
    // A window that was not there before counts as inactive, so one that opens with the keys gets
    // its Activate event.
    bool was_active = old != before.by_path.end() && before.window_active(static_cast<std::size_t>(-2 - old->second));
    bool active = now.window_active(k);
    std::vector<std::string> kids, old_kids;
    for (auto c : now.children[k]) kids.push_back(now.path_of(c));
    if (old != before.by_path.end()) {
      for (auto c : before.kids(old->second)) old_kids.push_back(before.path_of(c));
    }
    // Whole lists of paths are compared, so an item that joins, leaves or changes place is
    // noticed. One event covers whatever changed in the window.
    if (kids != old_kids) {
      // Readers that keep the children of a window drop them on this.
      emit(now.window_paths[k], "org.a11y.atspi.Event.Object", "ChildrenChanged", "add", 0, 0,
           [&](sd_bus_message* s) {
             sd_bus_message_open_container(s, 'v', "(so)");
             append_ref(s, kids.empty() ? std::string(kNullPath) : kids.front());
             sd_bus_message_close_container(s);
           });
    }
    if (active != was_active) {
      std::string title = now.window_name(k);
      emit(now.window_paths[k], "org.a11y.atspi.Event.Window", active ? "Activate" : "Deactivate", "", 0, 0,
           [&](sd_bus_message* s) { sd_bus_message_append(s, "v", "s", title.c_str()); });
      emit_state(now.window_paths[k], "active", active);
    }
  }
  // The focus first, lost then gained: a reader takes the object that gains it as the one it
  // speaks, and the other changes of that object after it as changes of what it already said.
  auto old_of = [&](std::size_t i) -> const AccessibleNode* {
    auto old = before.by_path.find(now.node_paths[i]);
    return old != before.by_path.end() ? before.node(old->second) : nullptr;
  };
  // Walks the old tree, because an item that has disappeared is not in the new one. Its loss of
  // focus is then sent from the path it used to have.
  for (std::size_t i = 0; i < before.tree.nodes.size(); ++i) {
    if (!before.tree.nodes[i].focused) continue;
    auto still = now.by_path.find(before.node_paths[i]);
    const AccessibleNode* n = still != now.by_path.end() ? now.node(still->second) : nullptr;
    if (n == nullptr || !n->focused) emit_state(before.node_paths[i], "focused", false);
  }
  for (std::size_t i = 0; i < now.tree.nodes.size(); ++i) {
    const AccessibleNode* o = old_of(i);
    if (now.tree.nodes[i].focused && (o == nullptr || !o->focused)) emit_state(now.node_paths[i], "focused", true);
  }
  for (std::size_t i = 0; i < now.tree.nodes.size(); ++i) {
    const auto& n = now.tree.nodes[i];
    const std::string& path = now.node_paths[i];
    const AccessibleNode* o = old_of(i);
    if (n.kind == AccessibleKind::Notification) {
      // A known path means the same serial, so this announcement was already spoken while it
      // stayed in the tree.
      if (o != nullptr) continue;
      emit_state(path, "showing", true);
      emit(path, "org.a11y.atspi.Event.Object", "Announcement", "", 1, 0,
           [&](sd_bus_message* s) { sd_bus_message_append(s, "v", "s", n.name.c_str()); });
      continue;
    }
    // Other new items are silent: the change in their window's children already covers them. A
    // status line that appears with text is spoken, since there is no earlier name to compare
    // with.
    if (o == nullptr) {
      if (n.kind == AccessibleKind::StatusBar && !n.name.empty()) {
        emit(path, "org.a11y.atspi.Event.Object", "Announcement", "", 1, 0,
             [&](sd_bus_message* s) { sd_bus_message_append(s, "v", "s", n.name.c_str()); });
      }
      continue;
    }
    if (o->name != n.name) {
      emit_text(path, "PropertyChange", "accessible-name", 0, 0, n.name);
      // A status text is news for someone who cannot see it change.
      if (n.kind == AccessibleKind::StatusBar && !n.name.empty()) {
        emit(path, "org.a11y.atspi.Event.Object", "Announcement", "", 1, 0,
             [&](sd_bus_message* s) { sd_bus_message_append(s, "v", "s", n.name.c_str()); });
      }
    }
    if (o->description != n.description) {
      emit_text(path, "PropertyChange", "accessible-description", 0, 0, n.description);
    }
    // An absent value counts as off, so going from none to false is no change. Kinds for which
    // on_state() gives -1 are skipped.
    if (int st = on_state(n.kind); st >= 0 && o->on.value_or(false) != n.on.value_or(false)) {
      emit_state(path, state_name(st), n.on.value_or(false));
    }
    if (o->enabled != n.enabled) emit_state(path, "sensitive", n.enabled);
    if (n.kind == AccessibleKind::TextField && !n.secret && o->text != n.text) {
      // The changed middle, as a deletion and an insertion.
      auto a = code_points(o->text), b = code_points(n.text);
      // Cutting off what both texts share at the start and at the end leaves the changed middle.
      // From "cat" to "cart", head is 2 and tail is 1, so removed is 3-2-1 = 0 and added is 4-2-1
      // = 1: one insertion at offset 2.
      std::size_t head = 0;
      while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
      std::size_t tail = 0;
      // The bounds leave out the common head, so the two shared parts cannot overlap. From "aa" to
      // "aaa" head is 2 and tail stays 0, giving one insertion at 2; without the bound the counts
      // would go negative.
      while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
        ++tail;
      }
      int from = static_cast<int>(head);
      int removed = static_cast<int>(a.size() - head - tail), added = static_cast<int>(b.size() - head - tail);
      // The deletion goes first and speaks of the old text; the insertion then uses the same
      // offset, which is right for the text with the middle already removed.
      if (removed > 0) {
        emit_text(path, "TextChanged", "delete", from, removed, chars_between(o->text, from, from + removed));
      }
      if (added > 0) emit_text(path, "TextChanged", "insert", from, added, chars_between(n.text, from, from + added));
    }
    // Sent only when the item held the focus in both trees. Gaining the focus was announced above
    // and does not also count as a caret move.
    if (n.focused && o->focused && has_text(n.kind) && o->caret != n.caret) {
      emit(path, "org.a11y.atspi.Event.Object", "TextCaretMoved", "", n.caret, 0,
           [](sd_bus_message* s) { sd_bus_message_append(s, "v", "i", 0); });
    }
  }
}

void AccessibilityBridge::Impl::run() {
  if (!connect()) {
    // connect() can fail after the bus object was created, so it is released here. The call
    // returns null, which clears the pointer.
    if (bus != nullptr) bus = sd_bus_flush_close_unref(bus);
    is_settled = true;
    return;
  }
  is_settled = true;
  // The frames drawn before this served nothing: the next one gives the reader its first tree.
  if (wake) wake();
  while (!stop) {
    // Works off what sd-bus has already read before the thread sleeps. Those messages no longer
    // make the descriptor readable, so polling too early could leave a request unanswered until
    // something else arrives.
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wake_fd, POLLIN, 0}};
    std::uint64_t usec = 0;
    // Without a deadline from sd-bus the thread sleeps until the bus or wake_fd has something.
    // When there is a deadline, it looks again every 100 ms instead of computing the exact time
    // left.
    int timeout = -1;
    if (sd_bus_get_timeout(bus, &usec) >= 0 && usec != UINT64_MAX) timeout = 100;
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    // Reading resets the counter; otherwise poll() would return at once from then on. Several
    // writes made in the meantime are taken by this one read.
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t n = 0;
      (void)!read(wake_fd, &n, sizeof n);
    }
    // A lost connection ends the thread. No new one is attempted, and is_registered turns false
    // below.
    if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) break;
    std::shared_ptr<const AccessibleTree> next;
    {
      std::lock_guard lock(mutex);
      // Just the pointer is taken under the lock. Building the served tree and sending events
      // happen outside it, so publish() does not wait for them.
      next = std::move(incoming);
    }
    if (next) {
      // The new tree is put in place before the events go out, because announce_changes() reads it
      // as the present state. Requests are handled on this same thread, so a question prompted by
      // an event is answered from the new tree.
      auto before = std::move(served);
      served = std::make_unique<Served>(*next);
      announce_changes(*before);
    }
  }
  is_registered = false;
  bus = sd_bus_flush_close_unref(bus);
}

// What is listed here must match what handle() accepts: it repeats the same tests on the kind and
// on read_only, and a reader will call what it was promised.
std::vector<std::string> AccessibilityBridge::Impl::interfaces(long obj) const {
  std::vector<std::string> out{"org.a11y.atspi.Accessible"};
  if (obj == -1) {
    out.push_back("org.a11y.atspi.Application");
    return out;
  }
  out.push_back("org.a11y.atspi.Component");
  if (const auto* n = served->node(obj)) {
    if (pressable(n->kind)) out.push_back("org.a11y.atspi.Action");
    if (has_text(n->kind)) out.push_back("org.a11y.atspi.Text");
    if (n->kind == AccessibleKind::TextField && !n->read_only) out.push_back("org.a11y.atspi.EditableText");
  }
  return out;
}

// GetAll walks these names and asks property() for each value. A property added there has to be
// named here as well to appear in GetAll.
std::vector<std::string> AccessibilityBridge::Impl::props(long obj, std::string_view iface) const {
  if (iface == "org.a11y.atspi.Accessible") return {"Name", "Description", "Parent", "ChildCount", "Locale"};
  if (iface == "org.a11y.atspi.Application" && obj == -1) return {"ToolkitName", "Version", "AtspiVersion", "Id"};
  if (iface == "org.a11y.atspi.Action") return {"NActions"};
  if (iface == "org.a11y.atspi.Text") return {"CharacterCount", "CaretOffset"};
  return {};
}

// Appends the value as a variant to the reply. It returns 0 with nothing appended for an unknown
// name or an interface the object lacks, and Get turns that into an UnknownProperty error.
int AccessibilityBridge::Impl::property(sd_bus_message* r, long obj, std::string_view iface, std::string_view name) {
  const AccessibleNode* n = served->node(obj);
  if (iface == "org.a11y.atspi.Accessible") {
    if (name == "Name") {
      // The root is tested first, since it has no node either and would otherwise be taken for a
      // window index.
      std::string v = obj == -1 ? "Ravik" : n != nullptr ? n->name : served->window_name(static_cast<std::size_t>(-2 - obj));
      return sd_bus_message_append(r, "v", "s", v.c_str());
    }
    if (name == "Description") return sd_bus_message_append(r, "v", "s", n != nullptr ? n->description.c_str() : "");
    if (name == "Locale") return sd_bus_message_append(r, "v", "s", served->tree.language.c_str());
    if (name == "ChildCount") {
      return sd_bus_message_append(r, "v", "i", static_cast<int>(served->kids(obj).size()));
    }
    if (name == "Parent") {
      std::string pname = unique_name, ppath;
      // The parent of the root lives on another connection, so the connection name has to change
      // along with the path.
      if (obj == -1) {
        pname = registry_name;
        ppath = parent_path;
      } else {
        ppath = served->path_of(served->parent_of(obj));
      }
      return sd_bus_message_append(r, "v", "(so)", pname.c_str(), ppath.c_str());
    }
  }
  if (iface == "org.a11y.atspi.Application" && obj == -1) {
    if (name == "ToolkitName") return sd_bus_message_append(r, "v", "s", "Ravik");
    if (name == "Version") return sd_bus_message_append(r, "v", "s", RAVIK_VERSION);
    if (name == "AtspiVersion") return sd_bus_message_append(r, "v", "s", "2.1");
    if (name == "Id") return sd_bus_message_append(r, "v", "i", app_id);
  }
  if (iface == "org.a11y.atspi.Action" && n != nullptr && pressable(n->kind)) {
    if (name == "NActions") return sd_bus_message_append(r, "v", "i", 1);
  }
  if (iface == "org.a11y.atspi.Text" && n != nullptr && has_text(n->kind)) {
    if (name == "CharacterCount") return sd_bus_message_append(r, "v", "i", char_count(served->text_of(*n)));
    if (name == "CaretOffset") return sd_bus_message_append(r, "v", "i", n->caret);
  }
  return 0;
}

// The Text interface as readers read it: the text, its characters, words and lines around an
// offset, the caret, the selection and (plain) attributes.
int AccessibilityBridge::Impl::text_method(sd_bus_message* m, const AccessibleNode& n, std::string_view member) {
  // Offsets in this method are characters of this text. For items other than fields that is the
  // name, and for a secret field it is empty.
  const std::string text = served->text_of(n);
  const int count = char_count(text);
  auto reply_span = [&](int from, int to) {
    std::string part = chars_between(text, from, to);
    return sd_bus_reply_method_return(m, "sii", part.c_str(), from, to);
  };
  // An empty array of `contents`, followed by the span it covers when one is given: no attributes
  // and no ranges are kept.
  auto reply_empty_array = [&](const char* contents, std::optional<std::pair<int, int>> span) {
    sd_bus_message* r = nullptr;
    sd_bus_message_new_method_return(m, &r);
    sd_bus_message_open_container(r, 'a', contents);
    sd_bus_message_close_container(r);
    if (span) sd_bus_message_append(r, "ii", span->first, span->second);
    int sent = sd_bus_send(bus, r, nullptr);
    sd_bus_message_unref(r);
    return sent < 0 ? sent : 1;
  };
  auto reply_attributes = [&](int from, int to) { return reply_empty_array("{ss}", std::pair{from, to}); };
  if (member == "GetText") {
    int start = 0, end = -1;
    sd_bus_message_read(m, "ii", &start, &end);
    // A negative end means up to the end of the text, so 2 and -1 give everything from the third
    // character on.
    std::string part = chars_between(text, start, end < 0 ? count : end);
    return sd_bus_reply_method_return(m, "s", part.c_str());
  }
  if (member == "GetCharacterCount") return sd_bus_reply_method_return(m, "i", count);
  if (member == "GetCaretOffset") return sd_bus_reply_method_return(m, "i", n.caret);
  if (member == "GetCharacterAtOffset") {
    int at = 0;
    sd_bus_message_read(m, "i", &at);
    return sd_bus_reply_method_return(m, "i", code_point_at(text, at));
  }
  if (member == "GetStringAtOffset") {
    int at = 0;
    std::uint32_t granularity = 0;
    sd_bus_message_read(m, "iu", &at, &granularity);
    auto [from, to] = span_at(code_points(text), at, std::min<std::uint32_t>(granularity, 3));
    return reply_span(from, to);
  }
  if (member == "GetTextAtOffset" || member == "GetTextBeforeOffset" || member == "GetTextAfterOffset") {
    int at = 0;
    std::uint32_t boundary = 0;
    sd_bus_message_read(m, "iu", &at, &boundary);
    // Boundaries: character; word, sentence and line by their start or end.
    std::uint32_t unit = boundary == 0 ? 0 : boundary <= 2 ? 1 : boundary <= 4 ? 2 : 3;
    auto cps = code_points(text);
    auto span = span_at(cps, at, unit);
    // The neighbour is found through the character just outside the span. By words in "ab cd",
    // offset 4 lies in 3..5, so the unit before is the one around 2, which is 0..3. At either end
    // of the text the result is an empty span.
    if (member == "GetTextBeforeOffset") span = span.first > 0 ? span_at(cps, span.first - 1, unit) : std::pair(0, 0);
    if (member == "GetTextAfterOffset") span = span.second < count ? span_at(cps, span.second, unit) : std::pair(count, count);
    return reply_span(span.first, span.second);
  }
  if (member == "GetNSelections") {
    return sd_bus_reply_method_return(m, "i", n.selection_start != n.selection_end ? 1 : 0);
  }
  if (member == "GetSelection") {
    int index = 0;
    sd_bus_message_read(m, "i", &index);
    // There is at most one selection, with index 0, and a range with equal ends is none.
    bool has = index == 0 && n.selection_start != n.selection_end;
    return sd_bus_reply_method_return(m, "ii", has ? n.selection_start : 0, has ? n.selection_end : 0);
  }
  if (member == "AddSelection" || member == "RemoveSelection" || member == "SetSelection" ||
      member == "SetCaretOffset") {
    // Answered with false instead of an error: the methods exist in the interface, but the caret
    // and the selection are not moved from here.
    return sd_bus_reply_method_return(m, "b", 0);
  }
  if (member == "GetAttributes" || member == "GetAttributeRun") return reply_attributes(0, count);
  if (member == "GetDefaultAttributes" || member == "GetDefaultAttributeSet") {
    return reply_empty_array("{ss}", std::nullopt);
  }
  if (member == "GetAttributeValue") return sd_bus_reply_method_return(m, "s", "");
  if (member == "GetCharacterExtents" || member == "GetRangeExtents") {
    int a = 0, b = 0;
    std::uint32_t coord = 0;
    if (member == "GetCharacterExtents") {
      sd_bus_message_read(m, "iu", &a, &coord);
    } else {
      sd_bus_message_read(m, "iiu", &a, &b, &coord);
    }
    // No geometry is kept for single characters, so the box of the whole item is given for a
    // character or a range. The offsets are read because they stand before the coordinate type in
    // the message.
    float x = n.x, y = n.y;
    // Item positions are relative to the native window. Type 0 asks for screen coordinates, so the
    // window's origin is added.
    if (coord == 0) x += static_cast<float>(served->tree.origin_x), y += static_cast<float>(served->tree.origin_y);
    return sd_bus_reply_method_return(m, "iiii", static_cast<int>(x), static_cast<int>(y), static_cast<int>(n.w),
                                      static_cast<int>(n.h));
  }
  if (member == "GetOffsetAtPoint") return sd_bus_reply_method_return(m, "i", -1);
  if (member == "GetBoundedRanges") return reply_empty_array("(iisv)", std::nullopt);
  return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownMethod", "Text.%.*s",
                                    static_cast<int>(member.size()), member.data());
}

int AccessibilityBridge::Impl::handle(sd_bus_message* m) {
  std::uint8_t type = 0;
  if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
  const char* path = sd_bus_message_get_path(m);
  const char* iface_c = sd_bus_message_get_interface(m);
  const char* member_c = sd_bus_message_get_member(m);
  if (path == nullptr || member_c == nullptr) return 0;
  std::string_view iface = iface_c != nullptr ? iface_c : "";
  std::string_view member = member_c;
  // A reader may still hold a path from an earlier frame. If the object is gone, it gets an error
  // it can recognise.
  auto found = served->by_path.find(std::string_view(path));
  if (found == served->by_path.end()) {
    return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownObject", "gone");
  }
  long obj = found->second;
  const AccessibleNode* n = served->node(obj);

  if (iface == "org.freedesktop.DBus.Properties") {
    const char* pi = nullptr;
    sd_bus_message* r = nullptr;
    if (member == "Get") {
      const char* pn = nullptr;
      if (sd_bus_message_read(m, "ss", &pi, &pn) < 0) return 0;
      sd_bus_message_new_method_return(m, &r);
      int ok = property(r, obj, pi, pn);
      // Nothing has been sent yet, so the half-made reply is dropped and an error goes out in its
      // place.
      if (ok <= 0) {
        sd_bus_message_unref(r);
        return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownProperty", "%s", pn);
      }
    } else if (member == "GetAll") {
      if (sd_bus_message_read(m, "s", &pi) < 0) return 0;
      sd_bus_message_new_method_return(m, &r);
      sd_bus_message_open_container(r, 'a', "{sv}");
      for (const auto& p : props(obj, pi)) {
        sd_bus_message_open_container(r, 'e', "sv");
        sd_bus_message_append(r, "s", p.c_str());
        property(r, obj, pi, p);
        sd_bus_message_close_container(r);
      }
      sd_bus_message_close_container(r);
    } else if (member == "Set") {
      const char* pn = nullptr;
      if (sd_bus_message_read(m, "ss", &pi, &pn) < 0) return 0;
      // The registry numbers the applications it knows.
      if (obj == -1 && std::string_view(pn) == "Id") {
        int id = 0;
        if (sd_bus_message_read(m, "v", "i", &id) >= 0) app_id = id;
        return sd_bus_reply_method_return(m, "");
      }
      return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.PropertyReadOnly", "%s", pn);
    } else {
      return 0;
    }
    int sent = sd_bus_send(bus, r, nullptr);
    sd_bus_message_unref(r);
    return sent < 0 ? sent : 1;
  }

  if (iface == "org.a11y.atspi.Accessible") return accessible_method(m, obj, member_c);

  if (iface == "org.a11y.atspi.Application" && obj == -1) {
    if (member == "GetLocale") return sd_bus_reply_method_return(m, "s", served->tree.language.c_str());
    if (member == "GetApplicationBusAddress") return sd_bus_reply_method_return(m, "s", "");
  }

  if (iface == "org.a11y.atspi.Component" && obj != -1) {
    // The toolkit draws every window inside the one native window.
    float x = 0, y = 0, w = 0, h = 0;
    if (n != nullptr) {
      x = n->x, y = n->y, w = n->w, h = n->h;
    } else {
      // The root was excluded by the condition above and n is null, so the number can only be a
      // window's.
      const auto& win = served->tree.windows[static_cast<std::size_t>(-2 - obj)];
      x = win.x, y = win.y, w = win.w, h = win.h;
    }
    auto screen = [&](std::uint32_t coord, float& px, float& py) {
      if (coord == 0) px += static_cast<float>(served->tree.origin_x), py += static_cast<float>(served->tree.origin_y);
    };
    if (member == "GetExtents" || member == "GetPosition") {
      std::uint32_t coord = 0;
      sd_bus_message_read(m, "u", &coord);
      screen(coord, x, y);
      if (member == "GetPosition") return sd_bus_reply_method_return(m, "ii", static_cast<int>(x), static_cast<int>(y));
      return sd_bus_reply_method_return(m, "(iiii)", static_cast<int>(x), static_cast<int>(y), static_cast<int>(w),
                                        static_cast<int>(h));
    }
    if (member == "GetSize") return sd_bus_reply_method_return(m, "ii", static_cast<int>(w), static_cast<int>(h));
    if (member == "Contains") {
      int px = 0, py = 0;
      std::uint32_t coord = 0;
      sd_bus_message_read(m, "iiu", &px, &py, &coord);
      // The rectangle is moved into the coordinates of the point. The right and bottom edges do
      // not belong to it, so two items side by side do not both claim the point between them.
      screen(coord, x, y);
      bool in = static_cast<float>(px) >= x && static_cast<float>(py) >= y && static_cast<float>(px) < x + w &&
                static_cast<float>(py) < y + h;
      return sd_bus_reply_method_return(m, "b", in ? 1 : 0);
    }
    if (member == "GetLayer") return sd_bus_reply_method_return(m, "u", n != nullptr ? 3U : 7U);
    if (member == "GetMDIZOrder") return sd_bus_reply_method_return(m, "n", static_cast<std::int16_t>(0));
    if (member == "GetAlpha") return sd_bus_reply_method_return(m, "d", 1.0);
    if (member == "GrabFocus") {
      // Queueing is the last condition, so a refused request leaves nothing behind. True means
      // that the request waits for the next frame, not that the focus has moved. An item without
      // an id could not be found by the toolkit.
      bool ok = n != nullptr && n->id != 0 && n->enabled && n->focusable && n->kind != AccessibleKind::Label &&
                queue({AccessAction::Kind::Focus, n->id, {}});
      return sd_bus_reply_method_return(m, "b", ok ? 1 : 0);
    }
  }

  if (iface == "org.a11y.atspi.Action" && n != nullptr && pressable(n->kind)) {
    if (member == "GetName" || member == "GetLocalizedName") return sd_bus_reply_method_return(m, "s", "click");
    if (member == "GetDescription" || member == "GetKeyBinding") return sd_bus_reply_method_return(m, "s", "");
    if (member == "GetActions") {
      sd_bus_message* r = nullptr;
      sd_bus_message_new_method_return(m, &r);
      sd_bus_message_append(r, "a(sss)", 1, "click", "click", "");
      int sent = sd_bus_send(bus, r, nullptr);
      sd_bus_message_unref(r);
      return sent < 0 ? sent : 1;
    }
    if (member == "DoAction") {
      int index = -1;
      sd_bus_message_read(m, "i", &index);
      // An index that cannot be read stays -1 and is refused, as is anything but the single action
      // 0.
      bool ok = index == 0 && n->id != 0 && n->enabled && queue({AccessAction::Kind::Press, n->id, {}});
      return sd_bus_reply_method_return(m, "b", ok ? 1 : 0);
    }
  }

  if (n != nullptr && has_text(n->kind) && iface == "org.a11y.atspi.Text") return text_method(m, *n, member);
  if (n != nullptr && n->kind == AccessibleKind::TextField && !n->read_only) {
    if (iface == "org.a11y.atspi.EditableText") {
      // Each edit is turned into the complete new text, worked out from the served one, so the
      // frame side has one kind of text action to apply. A secret field takes a full replacement
      // but no insertion or deletion.
      std::string next;
      bool ok = false;
      if (member == "SetTextContents") {
        const char* t = nullptr;
        if (sd_bus_message_read(m, "s", &t) >= 0 && t != nullptr) next = t, ok = true;
      } else if (member == "InsertText") {
        int pos = 0, length = 0;
        const char* t = nullptr;
        if (sd_bus_message_read(m, "isi", &pos, &t, &length) >= 0 && t != nullptr && !n->secret) {
          std::string piece(t);
          // The length counts characters, so it is converted before the bytes are cut. A negative
          // length, or one beyond the piece, inserts the piece whole.
          if (length >= 0 && length < char_count(piece)) piece.resize(byte_offset(piece, length));
          next = n->text;
          // byte_offset() clamps the position, so one past the end appends and a negative one puts
          // the piece in front.
          next.insert(byte_offset(next, pos), piece);
          ok = true;
        }
      } else if (member == "DeleteText") {
        int start = 0, end = 0;
        if (sd_bus_message_read(m, "ii", &start, &end) >= 0 && !n->secret) {
          next = n->text;
          std::size_t b = byte_offset(next, start), e = byte_offset(next, end);
          if (e > b) next.erase(b, e - b);
          ok = true;
        }
      } else {
        return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownMethod", "%s", member_c);
      }
      ok = ok && n->id != 0 && n->enabled && queue({AccessAction::Kind::SetText, n->id, std::move(next)});
      return sd_bus_reply_method_return(m, "b", ok ? 1 : 0);
    }
  }
  return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownMethod", "%s.%s", iface_c != nullptr ? iface_c : "",
                                    member_c);
}

int AccessibilityBridge::Impl::accessible_method(sd_bus_message* m, long obj, const char* member_c) {
  std::string_view member = member_c;
  const AccessibleNode* n = served->node(obj);
  // The paths of this object's children.
  std::vector<std::string> kids;
  for (auto c : served->kids(obj)) kids.push_back(served->path_of(c));
  sd_bus_message* r = nullptr;
  // Uses up the reply: it is sent and this reference released. A branch must have created r before
  // it calls this and must not touch it afterwards.
  auto send = [&]() {
    int sent = sd_bus_send(bus, r, nullptr);
    sd_bus_message_unref(r);
    return sent < 0 ? sent : 1;
  };
  if (member == "GetChildAtIndex") {
    int index = -1;
    sd_bus_message_read(m, "i", &index);
    sd_bus_message_new_method_return(m, &r);
    if (index >= 0 && static_cast<std::size_t>(index) < kids.size()) {
      append_ref(r, kids[static_cast<std::size_t>(index)]);
    } else {
      // An index without a child gets the null reference, not an error.
      append_ref(r, kNullPath);
    }
    return send();
  }
  if (member == "GetChildren") {
    sd_bus_message_new_method_return(m, &r);
    sd_bus_message_open_container(r, 'a', "(so)");
    for (const auto& k : kids) append_ref(r, k);
    sd_bus_message_close_container(r);
    return send();
  }
  if (member == "GetIndexInParent") {
    // The root has no place within this program and keeps -1.
    int index = -1;
    if (obj != -1) {
      const auto& sib = served->kids(served->parent_of(obj));
      auto at = std::find(sib.begin(), sib.end(), obj);
      if (at != sib.end()) index = static_cast<int>(at - sib.begin());
    }
    return sd_bus_reply_method_return(m, "i", index);
  }
  if (member == "GetRelationSet") {
    sd_bus_message_new_method_return(m, &r);
    sd_bus_message_open_container(r, 'a', "(ua(so))");
    // One entry of the reply: the relation's type and an array with a single target. It is called
    // while the outer array is open, so each call adds an entry to it.
    auto relation = [&](std::uint32_t type, int target) {
      sd_bus_message_open_container(r, 'r', "ua(so)");
      sd_bus_message_append(r, "u", type);
      sd_bus_message_open_container(r, 'a', "(so)");
      append_ref(r, served->node_paths[static_cast<std::size_t>(target)]);
      sd_bus_message_close_container(r);
      sd_bus_message_close_container(r);
    };
    if (n != nullptr) {
      if (n->labelled_by >= 0 && static_cast<std::size_t>(n->labelled_by) < served->tree.nodes.size()) {
        relation(kRelationLabelledBy, n->labelled_by);
      }
      // Within this branch obj is an item index, so it can be used on label_for, which has one
      // entry per item.
      if (int target = served->label_for[static_cast<std::size_t>(obj)]; target >= 0) relation(kRelationLabelFor, target);
    }
    sd_bus_message_close_container(r);
    return send();
  }
  RoleInfo role = obj == -1      ? RoleInfo{kRoleApplication, "application"}
                  : n != nullptr ? role_of(*n)
                                 : role_of(served->tree.windows[static_cast<std::size_t>(-2 - obj)]);
  if (member == "GetRole") return sd_bus_reply_method_return(m, "u", role.role);
  if (member == "GetRoleName" || member == "GetLocalizedRoleName") return sd_bus_reply_method_return(m, "s", role.name);
  if (member == "GetState") {
    std::uint64_t bits = 0;
    auto set = [&](int s) { bits |= std::uint64_t{1} << s; };
    set(kStateVisible);
    set(kStateShowing);
    if (obj <= -2) {
      auto k = static_cast<std::size_t>(-2 - obj);
      if (served->window_active(k)) set(kStateActive);
      if (served->tree.windows[k].kind == AccessibleWindow::Kind::Dialog) set(kStateModal);
    }
    // Containers have no enabled flag and count as enabled.
    if (n == nullptr || n->enabled) {
      set(kStateEnabled);
      set(kStateSensitive);
    }
    if (n != nullptr) {
      // Matches what GrabFocus demands, apart from being enabled, so an item that cannot take the
      // focus does not claim that it could.
      if (n->id != 0 && n->focusable && n->kind != AccessibleKind::Label) set(kStateFocusable);
      if (n->focused) set(kStateFocused);
      if (n->kind == AccessibleKind::TextField) {
        set(n->read_only ? kStateReadOnly : kStateEditable);
        set(n->multi_line ? kStateMultiLine : kStateSingleLine);
      }
      // The kind decides which ability is stated, and the value decides whether the state itself
      // is set. An unticked check box is thus checkable without being checked.
      if (int st = on_state(n->kind); st >= 0) {
        if (st == kStateChecked) set(kStateCheckable);
        if (st == kStateSelected) set(kStateSelectable);
        if (st == kStateExpanded) {
          set(kStateExpandable);
          set(kStateHasPopup);
        }
        if (n->on.value_or(false)) set(st);
      }
    }
    sd_bus_message_new_method_return(m, &r);
    // The low 32 bits go first. State 41, checkable, therefore arrives as bit 9 of the second
    // word.
    sd_bus_message_append(r, "au", 2, static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32));
    return send();
  }
  if (member == "GetAttributes") {
    sd_bus_message_new_method_return(m, &r);
    sd_bus_message_open_container(r, 'a', "{ss}");
    sd_bus_message_append(r, "{ss}", "toolkit", "Ravik");
    if (n != nullptr && n->id != 0) {
      // The same hexadecimal form as in the item's path, but given even when the id is shared and
      // the path had to be made from the name.
      std::string id = fmt::format("{:x}", n->id);
      sd_bus_message_append(r, "{ss}", "id", id.c_str());
    }
    // The status text and announcements change without the focus on them: readers speak them.
    if (n != nullptr && (n->kind == AccessibleKind::StatusBar || n->kind == AccessibleKind::Notification)) {
      sd_bus_message_append(r, "{ss}", "container-live", "polite");
      sd_bus_message_append(r, "{ss}", "live", "polite");
    }
    sd_bus_message_close_container(r);
    return send();
  }
  if (member == "GetApplication") {
    sd_bus_message_new_method_return(m, &r);
    append_ref(r, kRootPath);
    return send();
  }
  if (member == "GetInterfaces") {
    sd_bus_message_new_method_return(m, &r);
    sd_bus_message_open_container(r, 'a', "s");
    for (const auto& i : interfaces(obj)) sd_bus_message_append(r, "s", i.c_str());
    sd_bus_message_close_container(r);
    return send();
  }
  return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownMethod", "%s", member_c);
}

std::unique_ptr<AccessibilityBridge> AccessibilityBridge::start(std::function<void()> wake) {
  std::unique_ptr<AccessibilityBridge> b(new AccessibilityBridge());
  b->impl_ = std::make_shared<Impl>();
  b->impl_->wake = std::move(wake);
  // Non-blocking, so neither a write from the frame side nor the read on the bus thread can stall.
  b->impl_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (b->impl_->wake_fd < 0) return nullptr;
  // The thread gets a plain pointer and starts last, after the fields it reads are set. The
  // destructor joins it before impl_ is released, so the pointer outlives its use.
  b->impl_->thread = std::thread([impl = b->impl_.get()] { impl->run(); });
  return b;
}

AccessibilityBridge::~AccessibilityBridge() {
  // The flag is set before the write. The other way round, the thread could wake, find it unset
  // and go back to sleep, and join() would wait for it.
  impl_->stop = true;
  std::uint64_t one = 1;
  (void)!write(impl_->wake_fd, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
  // Closed after the join, when the thread can no longer poll or read the descriptor.
  close(impl_->wake_fd);
}

void AccessibilityBridge::publish(AccessibleTree tree) {
  // An unchanged tree is not passed on, so the bus thread sleeps through frames in which nothing
  // happened. The copy kept for this comparison is made before the tree is moved away.
  if (has_last_ && tree == last_) return;
  last_ = tree;
  has_last_ = true;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->incoming = std::make_shared<const AccessibleTree>(std::move(tree));
  }
  // Written after the tree is stored, so the thread that wakes finds it.
  std::uint64_t one = 1;
  (void)!write(impl_->wake_fd, &one, sizeof one);
}

std::vector<AccessAction> AccessibilityBridge::take_actions() {
  std::lock_guard lock(impl_->mutex);
  // Hands over the waiting actions oldest first and empties the queue, which makes room under the
  // limit again.
  std::vector<AccessAction> out(std::make_move_iterator(impl_->actions.begin()),
                                std::make_move_iterator(impl_->actions.end()));
  impl_->actions.clear();
  return out;
}

bool AccessibilityBridge::registered() const { return impl_->is_registered; }

bool AccessibilityBridge::settled() const { return impl_->is_settled; }

namespace {
// The tree of the frame being drawn, or null outside one. Like the other variables here it has no
// lock and belongs to the side that draws.
AccessibleTree* g_tree = nullptr;
// Texts waiting for their field to be drawn; a field that is not drawn in the frame drops its text.
std::vector<AccessAction> g_texts;
// Frames still to draw after an action, so its effect reaches the served tree.
int g_follow_frames = 0;
// The names given to pop-ups while they are open: set by the screen, or that of the item that
// opened them.
std::map<std::string, std::string, std::less<>> g_window_names;
// The last announcement; it stays in the tree until the next, so a reader that hears of it late
// can still read it.
AccessibleNode g_announcement;

// The visible part of a toolkit window name. A child area is named "parent/name_XXXXXXXX" by the
// toolkit: its own name without the id is what a reader says.
std::string window_title(const std::string& name) {
  std::string t = name.substr(0, name.find("##"));
  auto slash = t.rfind('/');
  if (slash == std::string::npos) return from_toolkit(t);
  // The part after "##" was cut off before this, so a child known only by such an id ends in the
  // slash and leaves an empty name.
  t = t.substr(slash + 1);
  auto under = t.rfind('_');
  // Nine is the underscore and eight digits. "Main/list_0A1B2C3D" becomes "list_0A1B2C3D", whose
  // underscore is 9 from the end, and so "list". Other underscores in a name are left alone.
  if (under != std::string::npos && t.size() - under == 9) t.resize(under);
  // A child area named only by an id says nothing.
  if (t.find("##") != std::string::npos || t.empty()) return {};
  return from_toolkit(t);
}

// The windows of the tree, with their kind, name, place and the window an area sits in, in
// first-drawn order; a window that holds only areas is there for them.
void describe_windows(AccessibleTree& tree) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  std::map<std::string, std::string, std::less<>> open_names;
  std::function<void(ImGuiWindow*, const std::string&)> add = [&](ImGuiWindow* win, const std::string& key) {
    // Keeps a key from being entered twice, as a window can be reached both through its items and
    // as the parent of an area.
    if (std::any_of(tree.windows.begin(), tree.windows.end(), [&](const AccessibleWindow& w) { return w.key == key; })) {
      return;
    }
    AccessibleWindow w;
    w.key = key;
    const int flags = win != nullptr ? win->Flags : 0;
    // The order matters because the toolkit combines these flags: a modal window is a pop-up too,
    // and a submenu can also be a child window. The most specific kind is tested first.
    if ((flags & ImGuiWindowFlags_Modal) != 0) {
      w.kind = AccessibleWindow::Kind::Dialog;
    } else if ((flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_ChildMenu)) != 0) {
      w.kind = AccessibleWindow::Kind::Popup;
    } else if ((flags & ImGuiWindowFlags_ChildWindow) != 0) {
      w.kind = AccessibleWindow::Kind::Panel;
      if (win->ParentWindow != nullptr) {
        w.parent = win->ParentWindow->Name;
        // The parent is entered before its area is, even if it draws no item itself.
        add(win->ParentWindow, w.parent);
      }
    }
    if (win != nullptr) w.x = win->Pos.x, w.y = win->Pos.y, w.w = win->Size.x, w.h = win->Size.y;
    // A window that shows no title bar has no title a sighted user reads.
    // An area's name is the program's own, never shown: it has none for a reader.
    if ((flags & ImGuiWindowFlags_NoTitleBar) == 0 && w.kind != AccessibleWindow::Kind::Panel) w.name = window_title(key);
    // A remembered name beats the title. This is how a pop-up keeps the name of its opener after
    // the toolkit's last active item has become something else.
    if (auto given = g_window_names.find(key); given != g_window_names.end()) {
      w.name = given->second;
    } else if (w.name.empty() && w.kind != AccessibleWindow::Kind::Panel && w.kind != AccessibleWindow::Kind::Frame) {
      // A pop-up is named by the control that opened it.
      for (const auto& opener : tree.nodes) {
        if (opener.id != 0 && opener.id == g.LastActiveId && opener.window != key) w.name = opener.name;
      }
    }
    // Collects the names of the windows met in this frame. The map is replaced by this one at the
    // end, so the name of a pop-up that has closed is forgotten.
    if (w.kind != AccessibleWindow::Kind::Frame) open_names[w.key] = w.name;
    tree.windows.push_back(std::move(w));
  };
  for (const auto& n : tree.nodes) {
    // Items of one window usually follow each other, and this spares them the search.
    if (!tree.windows.empty() && tree.windows.back().key == n.window) continue;
    add(ImGui::FindWindowByName(n.window.c_str()), n.window);
  }
  g_window_names = std::move(open_names);
}

// The close button of a window's title bar, which the toolkit draws without a description: a
// reader presses it as any button.
void add_close_buttons(AccessibleTree& tree) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  std::vector<ImGuiWindow*> done;
  // Fixed before the loop, because buttons are appended to the same list. Items are reached by
  // index for that reason too, since appending can move them in memory.
  const std::size_t count = tree.nodes.size();
  for (std::size_t i = 0; i < count; ++i) {
    ImGuiWindow* win = ImGui::FindWindowByName(tree.nodes[i].window.c_str());
    ImGuiWindow* root = win != nullptr ? win->RootWindow : nullptr;
    // Areas share the root of their window, so the list of finished roots gives a window one
    // button however many items it holds.
    if (root == nullptr || std::find(done.begin(), done.end(), root) != done.end()) continue;
    done.push_back(root);
    if (!root->HasCloseButton || (root->Flags & ImGuiWindowFlags_NoTitleBar) != 0) continue;
    AccessibleNode n;
    n.window = root->Name;
    n.name = std::string(i18n::tr("gui-window-close"));
    // The id the toolkit gives it: "#CLOSE" under the window's own id.
    n.id = ImHashStr("#CLOSE", 0, root->ID);
    n.kind = AccessibleKind::Button;
    n.focusable = false;
    // A square as high as a line with its padding, placed at the top right. With a font of 16 and
    // padding of 4 by 3 the side is 22, and in a window at x 100 of width 400 it starts at
    // 100+400-22-4 = 474.
    const float side = g.FontSize + g.Style.FramePadding.y * 2;
    n.x = root->Pos.x + root->Size.x - side - g.Style.FramePadding.x;
    n.y = root->Pos.y;
    n.w = side;
    n.h = side;
    tree.nodes.push_back(std::move(n));
  }
}

}  // namespace

// Lives as long as one frame is drawn. The constructor delivers what readers asked for and makes
// tree_ current before the first item; the destructor completes the tree and publishes it. It must
// therefore be created after the toolkit's context exists and end before the context does.
AccessibilityFrame::AccessibilityFrame(AccessibilityBridge& bridge, std::string title, int origin_x, int origin_y,
                                       bool has_keyboard, const std::function<void()>& repaint)
    : bridge_(bridge), previous_(g_tree) {
  tree_.title = std::move(title);
  tree_.origin_x = origin_x;
  tree_.origin_y = origin_y;
  tree_.has_keyboard = has_keyboard;
  g_texts.clear();
  auto actions = bridge_.take_actions();
  for (auto& a : actions) {
    if (a.kind == AccessAction::Kind::SetText) {
      // Kept until the field with this id is drawn and fetches it through
      // take_accessibility_text().
      g_texts.push_back(std::move(a));
    } else if (a.kind == AccessAction::Kind::Focus) {
      // Only the focus moves: nothing is pressed.
      request_keyboard_focus(a.id);
    } else {
      // The toolkit presses the item when it meets it again.
      ImGui::ActivateItem(a.id);
    }
  }
  // The activation lands in the next frame, and the change it makes shows in the one after.
  if (!actions.empty()) g_follow_frames = 3;
  // The count starts at 3 and falls by one per frame, so this frame and the next two each ask for
  // another: 3, 2, 1, then quiet. Later actions set it back to 3.
  if (g_follow_frames > 0 && repaint) {
    --g_follow_frames;
    repaint();
  }
  g_tree = &tree_;
}

AccessibilityFrame::~AccessibilityFrame() {
  // Restored instead of cleared, so a frame opened inside another hands back the outer tree.
  g_tree = previous_;
  g_texts.clear();
  ImGuiContext& g = *ImGui::GetCurrentContext();
  // The root's name is taken because window_active() compares with windows directly under the
  // application. An area's own name would match none of them.
  if (g.NavWindow != nullptr) tree_.active_window = g.NavWindow->RootWindow->Name;
  tree_.language = std::string(i18n::current_language());
  // A serial of 0 means that nothing has been announced yet. The item needs a window to sit in and
  // borrows that of the first item drawn.
  if (g_announcement.serial != 0) {
    g_announcement.window = tree_.nodes.empty() ? std::string() : tree_.nodes.front().window;
    tree_.nodes.push_back(g_announcement);
  }
  // Before describe_windows(), which goes through the windows of the items and should meet these
  // too. Publishing comes last, as it moves the tree away.
  add_close_buttons(tree_);
  describe_windows(tree_);
  bridge_.publish(std::move(tree_));
}

AccessibleTree* accessibility_tree() { return g_tree; }

// Called by a field while it is drawn, with its own id. The text is handed out once and removed;
// no value means that nothing waits for this field.
std::optional<std::string> take_accessibility_text(std::uint32_t id) {
  for (auto it = g_texts.begin(); it != g_texts.end(); ++it) {
    if (it->id != id) continue;
    std::string t = std::move(it->text);
    g_texts.erase(it);
    return t;
  }
  return std::nullopt;
}

// Works on the item added last, so it must follow that item's drawing directly. Outside a frame,
// or before the first item, it does nothing. An absent value leaves the state as it was.
void serve_last_item_as(AccessibleKind kind, std::optional<bool> on) {
  if (g_tree == nullptr || g_tree->nodes.empty()) return;
  auto& n = g_tree->nodes.back();
  // A row in a menu stays the menu's entry.
  if (!(kind == AccessibleKind::Selectable && n.kind == AccessibleKind::MenuItem)) n.kind = kind;
  if (on) n.on = on;
}

void name_last_item(std::string_view name, std::string_view description) {
  if (g_tree == nullptr || g_tree->nodes.empty()) return;
  auto& n = g_tree->nodes.back();
  // An empty argument keeps what the item already has, so either part can be set alone.
  if (!name.empty()) n.name = std::string(name);
  if (!description.empty()) n.description = std::string(description);
}

void label_last_item(std::string_view fallback) {
  if (g_tree == nullptr || g_tree->nodes.empty()) return;
  auto& n = g_tree->nodes.back();
  // Only the item drawn just before is considered as the label, so anything drawn between the two
  // breaks the link.
  if (g_tree->nodes.size() >= 2) {
    const auto& l = g_tree->nodes[g_tree->nodes.size() - 2];
    // Nearness is measured in line heights, with one pixel of tolerance. With a line of 26, a
    // label at y 10 and height 17 ends at 27; a field at 30 leaves a gap of 3 and counts as below
    // it, if their left edges are less than 104 apart.
    const float line = ImGui::GetFrameHeightWithSpacing();
    const bool beside = std::abs(l.y - n.y) < line && l.x + l.w <= n.x + 1;
    const bool above = l.y + l.h <= n.y + 1 && n.y - (l.y + l.h) < line && std::abs(l.x - n.x) < line * 4;
    if (l.kind == AccessibleKind::Label && l.window == n.window && !l.name.empty() && (beside || above)) {
      n.name = l.name;
      // The name is copied for readers that ask for nothing else, and the index gives the relation
      // that Served turns into references both ways.
      n.labelled_by = static_cast<int>(g_tree->nodes.size() - 2);
      return;
    }
  }
  if (!fallback.empty()) n.name = std::string(fallback);
}

void name_current_window(std::string_view name) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  // The name goes to the window being drawn at the moment of the call, so it has to be called
  // between that window's begin and end.
  if (g_tree == nullptr || g.CurrentWindow == nullptr) return;
  g_window_names[g.CurrentWindow->Name] = std::string(name);
}

void announce(std::string_view text) {
  if (text.empty()) return;
  g_announcement.kind = AccessibleKind::Notification;
  g_announcement.name = std::string(text);
  // The new serial gives the announcement a new path, so the same words said twice are spoken
  // twice. No frame needs to be open: the text enters the tree when the next one ends.
  ++g_announcement.serial;
}

}  // namespace ravik::gui
