#include "gui/state/keyboard_focus.h"

#include <algorithm>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

namespace ravik::gui {

namespace {

struct Stop {
  ImGuiID id = 0;
  ImGuiWindow* root = nullptr;
  bool text_field = false;
};

// The focusable items of the frame being drawn and of the one before, in drawing order.
std::vector<Stop> g_stops, g_previous;
int g_tab = 0;
ImGuiID g_wanted = 0;
// Frames a wanted focus waits for its item to be drawn before it is dropped.
int g_wanted_frames = 0;
// Whether the focus was last moved by the keyboard or a reader: Space and Enter press the focused
// control only then, so a mouse click leaves those keys to whatever else uses them.
bool g_keyboard = false;

const Stop* stop_of(ImGuiID id) {
  auto it = std::find_if(g_previous.begin(), g_previous.end(), [&](const Stop& s) { return s.id == id; });
  return it != g_previous.end() ? &*it : nullptr;
}

// The window whose controls Tab walks: the pop-up on top, else the window with the keys.
ImGuiWindow* tab_scope(const Stop* current) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  if (g.OpenPopupStack.Size > 0 && g.OpenPopupStack.back().Window != nullptr) {
    return g.OpenPopupStack.back().Window->RootWindow;
  }
  if (current != nullptr) return current->root;
  if (g.NavWindow != nullptr) return g.NavWindow->RootWindow;
  return g_previous.empty() ? nullptr : g_previous.front().root;
}

ImGuiID next_stop(int dir) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  ImGuiID current = g.ActiveId != 0 && stop_of(g.ActiveId) != nullptr ? g.ActiveId : g.NavId;
  const Stop* at = stop_of(current);
  ImGuiWindow* scope = tab_scope(at);
  std::vector<ImGuiID> ring;
  for (const auto& s : g_previous) {
    if (s.root == scope) ring.push_back(s.id);
  }
  if (ring.empty()) return 0;
  auto it = std::find(ring.begin(), ring.end(), current);
  if (it == ring.end()) return dir > 0 ? ring.front() : ring.back();
  auto i = static_cast<long>(it - ring.begin());
  auto n = static_cast<long>(ring.size());
  return ring[static_cast<std::size_t>(((i + dir) % n + n) % n)];
}

bool pressed(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false); }

void consume(ImGuiKey key) {
  ImGuiIO& io = ImGui::GetIO();
  int k = ImGui::GetKeyIndex(key);
  if (k < 0 || k >= IM_ARRAYSIZE(io.KeysDown)) return;
  io.KeysDown[k] = false;
  io.KeysDownDuration[k] = -1.0F;
}

}  // namespace

void keyboard_focus_tab(int dir) { g_tab += dir > 0 ? 1 : -1; }
void keyboard_focus_pointer() { g_keyboard = false; }

void request_keyboard_focus(std::uint32_t id) {
  g_wanted = id;
  g_wanted_frames = 3;
  g_keyboard = true;
}

bool keyboard_focus_begin_frame() {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  g_previous.swap(g_stops);
  g_stops.clear();
  bool again = false;
  if (g_wanted != 0 && --g_wanted_frames < 0) g_wanted = 0;
  if (g_tab != 0) {
    int dir = g_tab > 0 ? 1 : -1;
    g_tab = 0;
    if (ImGuiID next = next_stop(dir); next != 0) {
      request_keyboard_focus(next);
      again = true;
    }
  }
  if (g_keyboard && g.ActiveId == 0 && g.NavId != 0 && g_wanted == 0) {
    const Stop* focused = stop_of(g.NavId);
    if (focused != nullptr && !focused->text_field &&
        (pressed(ImGuiKey_Space) || pressed(ImGuiKey_Enter) || pressed(ImGuiKey_KeyPadEnter))) {
      ImGui::ActivateItem(g.NavId);
      consume(ImGuiKey_Space);
      consume(ImGuiKey_Enter);
      consume(ImGuiKey_KeyPadEnter);
      again = true;
    }
  }
  // A modal pop-up decides itself what Escape does; a menu or a list closes.
  if (g.ActiveId == 0 && g.OpenPopupStack.Size > 0 && pressed(ImGuiKey_Escape)) {
    ImGuiWindow* top = g.OpenPopupStack.back().Window;
    if (top != nullptr && (top->Flags & ImGuiWindowFlags_Modal) == 0) {
      ImGui::ClosePopupToLevel(g.OpenPopupStack.Size - 1, true);
      consume(ImGuiKey_Escape);
      again = true;
    }
  }
  // A window of its own with a close button closes on Escape too, as its button does.
  if (g.ActiveId == 0 && g.OpenPopupStack.Size == 0 && g.NavWindow != nullptr && pressed(ImGuiKey_Escape)) {
    ImGuiWindow* root = g.NavWindow->RootWindow;
    if (root != nullptr && root->HasCloseButton && (root->Flags & ImGuiWindowFlags_NoTitleBar) == 0) {
      ImGui::ActivateItem(ImHashStr("#CLOSE", 0, root->ID));
      consume(ImGuiKey_Escape);
      again = true;
    }
  }
  return again || g_wanted != 0;
}

bool keyboard_focus_before_text_field(std::uint32_t id) {
  if (g_wanted == 0 || g_wanted != id) return false;
  g_wanted = 0;
  ImGuiContext& g = *ImGui::GetCurrentContext();
  if (g.ActiveId != 0 && g.ActiveId != id) ImGui::ClearActiveID();
  ImGui::FocusWindow(g.CurrentWindow);
  ImGui::SetKeyboardFocusHere();
  return true;
}

void keyboard_focus_after_item(std::uint32_t id, bool text_field) {
  if (id == 0) return;
  ImGuiContext& g = *ImGui::GetCurrentContext();
  ImGuiWindow* window = g.CurrentWindow;
  if (window == nullptr || (g.CurrentItemFlags & ImGuiItemFlags_Disabled) != 0) return;
  g_stops.push_back({id, window->RootWindow, text_field});
  if (g_wanted != id || text_field) return;
  g_wanted = 0;
  if (g.ActiveId != 0 && g.ActiveId != id) ImGui::ClearActiveID();
  ImGui::FocusWindow(window);
  ImGui::SetFocusID(id, window);
  // Shown as the keyboard's place, as after a Tab.
  g.NavDisableHighlight = false;
}

}  // namespace ravik::gui
