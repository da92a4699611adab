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
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/core.h>
#include <imgui.h>
#include <imgui_internal.h>

namespace ravik::gui {

namespace {

constexpr const char* kPrefix = "/org/a11y/atspi/accessible";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
// Past this many waiting actions a screen reader's further requests are refused, never queued.
constexpr std::size_t kMaxActions = 64;

// AT-SPI role and state numbers (AtspiRole, AtspiStateType).
constexpr std::uint32_t kRoleCheckBox = 7, kRoleComboBox = 11, kRoleFrame = 23, kRoleLabel = 29,
                        kRoleListItem = 32, kRolePasswordText = 40, kRolePushButton = 43, kRoleApplication = 75,
                        kRoleEntry = 79;
constexpr int kStateActive = 1, kStateChecked = 4, kStateEditable = 7, kStateEnabled = 8, kStateFocusable = 11,
              kStateFocused = 12, kStateSensitive = 24, kStateShowing = 25, kStateSingleLine = 26,
              kStateVisible = 30;

bool pressable(AccessibleKind k) {
  return k == AccessibleKind::Button || k == AccessibleKind::Checkbox || k == AccessibleKind::Selectable ||
         k == AccessibleKind::Combo;
}

struct RoleInfo {
  std::uint32_t role;
  const char* name;
};

RoleInfo role_of(const AccessibleNode& n) {
  switch (n.kind) {
    case AccessibleKind::Button: return {kRolePushButton, "push button"};
    case AccessibleKind::TextField:
      return n.secret ? RoleInfo{kRolePasswordText, "password text"} : RoleInfo{kRoleEntry, "entry"};
    case AccessibleKind::Label: return {kRoleLabel, "label"};
    case AccessibleKind::Checkbox: return {kRoleCheckBox, "check box"};
    case AccessibleKind::Selectable: return {kRoleListItem, "list item"};
    case AccessibleKind::Combo: return {kRoleComboBox, "combo box"};
  }
  return {kRoleLabel, "label"};
}

constexpr std::uint32_t kRolePanel = 39;

// The visible part of a toolkit window name. A child area is named "parent/name_XXXXXXXX" by the
// toolkit: its own name without the id is what a reader says.
std::string window_title(const std::string& name) {
  std::string t = name.substr(0, name.find("##"));
  auto slash = t.rfind('/');
  if (slash == std::string::npos) return t;
  t = t.substr(slash + 1);
  auto under = t.rfind('_');
  if (under != std::string::npos && t.size() - under == 9) t.resize(under);
  return t;
}
bool is_child_area(const std::string& name) { return name.find('/') != std::string::npos; }

// Number of characters of UTF-8 text, and the byte offset of a character offset.
int char_count(std::string_view s) {
  int n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}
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

// The served shape of one tree: the application, one frame per toolkit window, the items in them.
struct Served {
  AccessibleTree tree;
  std::vector<std::string> windows;                // toolkit window names, in first-drawn order
  std::vector<std::vector<std::size_t>> children;  // per window: node indices
  std::vector<std::size_t> window_of;              // per node
  std::vector<std::string> node_paths;
  std::map<std::string, long, std::less<>> by_path;  // -1 root, -2-k window k, else node index

  explicit Served(AccessibleTree t) : tree(std::move(t)) {
    std::map<std::string, int> seen_ids;
    for (const auto& n : tree.nodes) {
      if (n.id != 0) ++seen_ids[std::to_string(n.id)];
    }
    by_path[kRootPath] = -1;
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
      const auto& n = tree.nodes[i];
      auto w = std::find(windows.begin(), windows.end(), n.window);
      if (w == windows.end()) {
        windows.push_back(n.window);
        children.emplace_back();
        w = windows.end() - 1;
        by_path[fmt::format("{}/w{}", kPrefix, windows.size() - 1)] = -2 - static_cast<long>(windows.size() - 1);
      }
      auto k = static_cast<std::size_t>(w - windows.begin());
      children[k].push_back(i);
      window_of.push_back(k);
      // An id that is unique in the frame keeps its path from frame to frame.
      std::string path = n.id != 0 && seen_ids[std::to_string(n.id)] == 1 ? fmt::format("{}/i{:x}", kPrefix, n.id)
                                                                          : fmt::format("{}/n{}", kPrefix, i);
      by_path[path] = static_cast<long>(i);
      node_paths.push_back(std::move(path));
    }
  }
};

}  // namespace

struct AccessibilityBridge::Impl {
  std::function<void()> wake;
  int wake_fd = -1;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> is_registered{false};

  std::mutex mutex;
  std::shared_ptr<const AccessibleTree> incoming;  // guarded by mutex
  std::deque<AccessAction> actions;                // guarded by mutex

  // The bus thread's own.
  sd_bus* bus = nullptr;
  std::string unique_name;
  std::string registry_name = "org.a11y.atspi.Registry";
  std::string parent_path = kRootPath;
  std::unique_ptr<Served> served = std::make_unique<Served>(AccessibleTree{});
  int app_id = 0;

  void run();
  bool connect();
  int handle(sd_bus_message* m);
  bool queue(AccessAction a) {
    {
      std::lock_guard lock(mutex);
      if (actions.size() >= kMaxActions) return false;
      actions.push_back(std::move(a));
    }
    if (wake) wake();
    return true;
  }

  // Replies.
  int append_ref(sd_bus_message* r, const std::string& path) {
    return sd_bus_message_append(r, "(so)", unique_name.c_str(), path.c_str());
  }
  std::string path_of_window(std::size_t k) const { return fmt::format("{}/w{}", kPrefix, k); }
  int accessible_method(sd_bus_message* m, long obj, const char* member);
  int property(sd_bus_message* r, long obj, std::string_view iface, std::string_view name);
  std::vector<std::string> interfaces(long obj) const;
  std::vector<std::string> props(long obj, std::string_view iface) const;
};

namespace {

int on_message(sd_bus_message* m, void* userdata, sd_bus_error* /*err*/) {
  return static_cast<AccessibilityBridge::Impl*>(userdata)->handle(m);
}

}  // namespace

bool AccessibilityBridge::Impl::connect() {
  sd_bus* session = nullptr;
  if (sd_bus_open_user(&session) < 0) return false;
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", &error, &reply,
                             "");
  std::string address;
  if (r >= 0) {
    const char* a = nullptr;
    if (sd_bus_message_read(reply, "s", &a) >= 0 && a != nullptr) address = a;
  } else if (!sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.ServiceUnknown") &&
             !sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.NameHasNoOwner")) {
    fmt::print(stderr, "[доступность] шина доступности не ответила: {}\n",
               error.message != nullptr ? error.message : "");
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(session);
  if (address.empty()) return false;

  if (sd_bus_new(&bus) < 0) return false;
  sd_bus_set_address(bus, address.c_str());
  sd_bus_set_bus_client(bus, 1);
  if (sd_bus_start(bus) < 0) {
    fmt::print(stderr, "[доступность] не подключиться к шине доступности {}\n", address);
    return false;
  }
  const char* name = nullptr;
  sd_bus_get_unique_name(bus, &name);
  unique_name = name != nullptr ? name : "";
  if (sd_bus_add_fallback(bus, nullptr, kPrefix, on_message, this) < 0) return false;

  sd_bus_message* call = nullptr;
  sd_bus_message_new_method_call(bus, &call, "org.a11y.atspi.Registry", kRootPath, "org.a11y.atspi.Socket", "Embed");
  append_ref(call, kRootPath);
  error = {};
  reply = nullptr;
  r = sd_bus_call(bus, call, 5'000'000, &error, &reply);
  sd_bus_message_unref(call);
  if (r < 0) {
    fmt::print(stderr, "[доступность] реестр не принял приложение: {}\n", error.message != nullptr ? error.message : "");
    sd_bus_error_free(&error);
    return false;
  }
  const char* pname = nullptr;
  const char* ppath = nullptr;
  if (sd_bus_message_read(reply, "(so)", &pname, &ppath) >= 0 && pname != nullptr && ppath != nullptr) {
    registry_name = pname;
    parent_path = ppath;
  }
  sd_bus_message_unref(reply);
  is_registered = true;
  return true;
}

void AccessibilityBridge::Impl::run() {
  if (!connect()) {
    if (bus != nullptr) bus = sd_bus_flush_close_unref(bus);
    return;
  }
  while (!stop) {
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wake_fd, POLLIN, 0}};
    std::uint64_t usec = 0;
    int timeout = -1;
    if (sd_bus_get_timeout(bus, &usec) >= 0 && usec != UINT64_MAX) timeout = 100;
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t n = 0;
      (void)!read(wake_fd, &n, sizeof n);
    }
    if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) break;
    std::shared_ptr<const AccessibleTree> next;
    {
      std::lock_guard lock(mutex);
      next = std::move(incoming);
    }
    if (next) {
      std::string before_focus;
      for (std::size_t i = 0; i < served->tree.nodes.size(); ++i) {
        if (served->tree.nodes[i].focused) before_focus = served->node_paths[i];
      }
      served = std::make_unique<Served>(*next);
      // A screen reader follows the focus by its events.
      for (std::size_t i = 0; i < served->tree.nodes.size(); ++i) {
        if (!served->tree.nodes[i].focused || served->node_paths[i] == before_focus) continue;
        sd_bus_message* sig = nullptr;
        if (sd_bus_message_new_signal(bus, &sig, served->node_paths[i].c_str(), "org.a11y.atspi.Event.Object",
                                      "StateChanged") >= 0) {
          sd_bus_message_append(sig, "siiv", "focused", 1, 0, "i", 0);
          sd_bus_message_open_container(sig, 'a', "{sv}");
          sd_bus_message_close_container(sig);
          sd_bus_send(bus, sig, nullptr);
          sd_bus_message_unref(sig);
        }
      }
    }
  }
  is_registered = false;
  bus = sd_bus_flush_close_unref(bus);
}

std::vector<std::string> AccessibilityBridge::Impl::interfaces(long obj) const {
  std::vector<std::string> out{"org.a11y.atspi.Accessible"};
  if (obj == -1) {
    out.push_back("org.a11y.atspi.Application");
    return out;
  }
  out.push_back("org.a11y.atspi.Component");
  if (obj >= 0) {
    const auto& n = served->tree.nodes[static_cast<std::size_t>(obj)];
    if (pressable(n.kind)) out.push_back("org.a11y.atspi.Action");
    if (n.kind == AccessibleKind::TextField) {
      out.push_back("org.a11y.atspi.Text");
      out.push_back("org.a11y.atspi.EditableText");
    }
  }
  return out;
}

std::vector<std::string> AccessibilityBridge::Impl::props(long obj, std::string_view iface) const {
  if (iface == "org.a11y.atspi.Accessible") return {"Name", "Description", "Parent", "ChildCount", "Locale"};
  if (iface == "org.a11y.atspi.Application" && obj == -1) return {"ToolkitName", "Version", "AtspiVersion", "Id"};
  if (iface == "org.a11y.atspi.Action") return {"NActions"};
  if (iface == "org.a11y.atspi.Text") return {"CharacterCount", "CaretOffset"};
  return {};
}

// Appends the variant of one property; 0 when there is no such property.
int AccessibilityBridge::Impl::property(sd_bus_message* r, long obj, std::string_view iface, std::string_view name) {
  const AccessibleNode* n = obj >= 0 ? &served->tree.nodes[static_cast<std::size_t>(obj)] : nullptr;
  if (iface == "org.a11y.atspi.Accessible") {
    if (name == "Name") {
      std::string v = obj == -1 ? std::string("Ravik")
                      : n != nullptr ? n->name
                                     : window_title(served->windows[static_cast<std::size_t>(-2 - obj)]);
      if (obj <= -2 && -2 - obj == 0 && !served->tree.title.empty()) v = served->tree.title;
      return sd_bus_message_append(r, "v", "s", v.c_str());
    }
    if (name == "Description" || name == "Locale") return sd_bus_message_append(r, "v", "s", "");
    if (name == "ChildCount") {
      std::size_t c = obj == -1 ? served->windows.size()
                      : obj <= -2 ? served->children[static_cast<std::size_t>(-2 - obj)].size()
                                  : 0;
      return sd_bus_message_append(r, "v", "i", static_cast<int>(c));
    }
    if (name == "Parent") {
      std::string pname = unique_name, ppath;
      if (obj == -1) {
        pname = registry_name;
        ppath = parent_path;
      } else if (obj <= -2) {
        ppath = kRootPath;
      } else {
        ppath = path_of_window(served->window_of[static_cast<std::size_t>(obj)]);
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
  if (iface == "org.a11y.atspi.Text" && n != nullptr && n->kind == AccessibleKind::TextField) {
    if (name == "CharacterCount") return sd_bus_message_append(r, "v", "i", n->secret ? 0 : char_count(n->text));
    if (name == "CaretOffset") return sd_bus_message_append(r, "v", "i", 0);
  }
  return 0;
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
  auto found = served->by_path.find(std::string_view(path));
  if (found == served->by_path.end()) {
    return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownObject", "gone");
  }
  long obj = found->second;
  const AccessibleNode* n = obj >= 0 ? &served->tree.nodes[static_cast<std::size_t>(obj)] : nullptr;

  if (iface == "org.freedesktop.DBus.Properties") {
    const char* pi = nullptr;
    sd_bus_message* r = nullptr;
    if (member == "Get") {
      const char* pn = nullptr;
      if (sd_bus_message_read(m, "ss", &pi, &pn) < 0) return 0;
      sd_bus_message_new_method_return(m, &r);
      int ok = property(r, obj, pi, pn);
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
    if (member == "GetLocale") return sd_bus_reply_method_return(m, "s", "");
    if (member == "GetApplicationBusAddress") return sd_bus_reply_method_return(m, "s", "");
  }

  if (iface == "org.a11y.atspi.Component" && obj != -1) {
    // Windows span the frame: the toolkit draws them all inside the one native window.
    float x = 0, y = 0, w = 0, h = 0;
    if (n != nullptr) {
      x = n->x, y = n->y, w = n->w, h = n->h;
    } else {
      bool first = true;
      for (auto i : served->children[static_cast<std::size_t>(-2 - obj)]) {
        const auto& c = served->tree.nodes[i];
        float x1 = first ? c.x + c.w : std::max(x + w, c.x + c.w), y1 = first ? c.y + c.h : std::max(y + h, c.y + c.h);
        x = first ? c.x : std::min(x, c.x);
        y = first ? c.y : std::min(y, c.y);
        w = x1 - x, h = y1 - y;
        first = false;
      }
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
      screen(coord, x, y);
      bool in = static_cast<float>(px) >= x && static_cast<float>(py) >= y && static_cast<float>(px) < x + w &&
                static_cast<float>(py) < y + h;
      return sd_bus_reply_method_return(m, "b", in ? 1 : 0);
    }
    if (member == "GetLayer") return sd_bus_reply_method_return(m, "u", n != nullptr ? 3U : 7U);
    if (member == "GetMDIZOrder") return sd_bus_reply_method_return(m, "n", static_cast<std::int16_t>(0));
    if (member == "GetAlpha") return sd_bus_reply_method_return(m, "d", 1.0);
    if (member == "GrabFocus") {
      bool ok = n != nullptr && n->id != 0 && n->enabled && queue({AccessAction::Kind::Focus, n->id, {}});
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
      bool ok = index == 0 && n->id != 0 && n->enabled && queue({AccessAction::Kind::Press, n->id, {}});
      return sd_bus_reply_method_return(m, "b", ok ? 1 : 0);
    }
  }

  if (n != nullptr && n->kind == AccessibleKind::TextField) {
    const std::string shown = n->secret ? std::string() : n->text;
    if (iface == "org.a11y.atspi.Text") {
      if (member == "GetText") {
        int start = 0, end = -1;
        sd_bus_message_read(m, "ii", &start, &end);
        std::size_t b = byte_offset(shown, start);
        std::size_t e = end < 0 ? shown.size() : byte_offset(shown, end);
        std::string part = e > b ? shown.substr(b, e - b) : std::string();
        return sd_bus_reply_method_return(m, "s", part.c_str());
      }
      if (member == "GetCharacterCount") return sd_bus_reply_method_return(m, "i", char_count(shown));
      if (member == "GetCaretOffset") return sd_bus_reply_method_return(m, "i", 0);
    }
    if (iface == "org.a11y.atspi.EditableText") {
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
          if (length >= 0 && length < char_count(piece)) piece.resize(byte_offset(piece, length));
          next = n->text;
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
  const AccessibleNode* n = obj >= 0 ? &served->tree.nodes[static_cast<std::size_t>(obj)] : nullptr;
  // The paths of this object's children.
  std::vector<std::string> kids;
  if (obj == -1) {
    for (std::size_t k = 0; k < served->windows.size(); ++k) kids.push_back(path_of_window(k));
  } else if (obj <= -2) {
    for (auto i : served->children[static_cast<std::size_t>(-2 - obj)]) kids.push_back(served->node_paths[i]);
  }
  sd_bus_message* r = nullptr;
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
    int index = -1;
    if (obj <= -2) index = static_cast<int>(-2 - obj);
    if (n != nullptr) {
      const auto& sib = served->children[served->window_of[static_cast<std::size_t>(obj)]];
      index = static_cast<int>(std::find(sib.begin(), sib.end(), static_cast<std::size_t>(obj)) - sib.begin());
    }
    return sd_bus_reply_method_return(m, "i", index);
  }
  if (member == "GetRelationSet") {
    sd_bus_message_new_method_return(m, &r);
    sd_bus_message_open_container(r, 'a', "(ua(so))");
    sd_bus_message_close_container(r);
    return send();
  }
  RoleInfo role = obj == -1   ? RoleInfo{kRoleApplication, "application"}
                  : n != nullptr ? role_of(*n)
                  : is_child_area(served->windows[static_cast<std::size_t>(-2 - obj)]) ? RoleInfo{kRolePanel, "panel"}
                                                                                       : RoleInfo{kRoleFrame, "frame"};
  if (member == "GetRole") return sd_bus_reply_method_return(m, "u", role.role);
  if (member == "GetRoleName" || member == "GetLocalizedRoleName") return sd_bus_reply_method_return(m, "s", role.name);
  if (member == "GetState") {
    std::uint64_t bits = 0;
    auto set = [&](int s) { bits |= std::uint64_t{1} << s; };
    set(kStateVisible);
    set(kStateShowing);
    if (obj <= -2) set(kStateActive);
    if (n == nullptr || n->enabled) {
      set(kStateEnabled);
      set(kStateSensitive);
    }
    if (n != nullptr && n->id != 0) set(kStateFocusable);
    if (n != nullptr && n->focused) set(kStateFocused);
    if (n != nullptr && n->kind == AccessibleKind::TextField) {
      set(kStateEditable);
      set(kStateSingleLine);
    }
    (void)kStateChecked;
    sd_bus_message_new_method_return(m, &r);
    sd_bus_message_append(r, "au", 2, static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32));
    return send();
  }
  if (member == "GetAttributes") {
    sd_bus_message_new_method_return(m, &r);
    sd_bus_message_open_container(r, 'a', "{ss}");
    sd_bus_message_append(r, "{ss}", "toolkit", "Ravik");
    if (n != nullptr && n->id != 0) {
      std::string id = fmt::format("{:x}", n->id);
      sd_bus_message_append(r, "{ss}", "id", id.c_str());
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
  b->impl_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (b->impl_->wake_fd < 0) return nullptr;
  b->impl_->thread = std::thread([impl = b->impl_.get()] { impl->run(); });
  return b;
}

AccessibilityBridge::~AccessibilityBridge() {
  impl_->stop = true;
  std::uint64_t one = 1;
  (void)!write(impl_->wake_fd, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
  close(impl_->wake_fd);
}

void AccessibilityBridge::publish(AccessibleTree tree) {
  if (has_last_ && tree == last_) return;
  last_ = tree;
  has_last_ = true;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->incoming = std::make_shared<const AccessibleTree>(std::move(tree));
  }
  std::uint64_t one = 1;
  (void)!write(impl_->wake_fd, &one, sizeof one);
}

std::vector<AccessAction> AccessibilityBridge::take_actions() {
  std::lock_guard lock(impl_->mutex);
  std::vector<AccessAction> out(std::make_move_iterator(impl_->actions.begin()),
                                std::make_move_iterator(impl_->actions.end()));
  impl_->actions.clear();
  return out;
}

bool AccessibilityBridge::registered() const { return impl_->is_registered; }

namespace {
AccessibleTree* g_tree = nullptr;
// Texts waiting for their field to be drawn; a field that is not drawn in the frame drops its text.
std::vector<AccessAction> g_texts;
// Frames still to draw after an action, so its effect reaches the served tree.
int g_follow_frames = 0;
}  // namespace

AccessibilityFrame::AccessibilityFrame(AccessibilityBridge& bridge, std::string title, int origin_x, int origin_y,
                                       const std::function<void()>& repaint)
    : bridge_(bridge), previous_(g_tree) {
  tree_.title = std::move(title);
  tree_.origin_x = origin_x;
  tree_.origin_y = origin_y;
  g_texts.clear();
  auto actions = bridge_.take_actions();
  for (auto& a : actions) {
    // The toolkit presses (or, for a text field, starts editing) the item when it meets it again.
    if (a.kind == AccessAction::Kind::SetText) {
      g_texts.push_back(std::move(a));
    } else {
      ImGui::ActivateItem(a.id);
    }
  }
  // The activation lands in the next frame, and the change it makes shows in the one after.
  if (!actions.empty()) g_follow_frames = 3;
  if (g_follow_frames > 0 && repaint) {
    --g_follow_frames;
    repaint();
  }
  g_tree = &tree_;
}

AccessibilityFrame::~AccessibilityFrame() {
  g_tree = previous_;
  g_texts.clear();
  bridge_.publish(std::move(tree_));
}

AccessibleTree* accessibility_tree() { return g_tree; }

std::optional<std::string> take_accessibility_text(std::uint32_t id) {
  for (auto it = g_texts.begin(); it != g_texts.end(); ++it) {
    if (it->id != id) continue;
    std::string t = std::move(it->text);
    g_texts.erase(it);
    return t;
  }
  return std::nullopt;
}

}  // namespace ravik::gui
