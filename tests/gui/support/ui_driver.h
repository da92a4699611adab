#pragma once
// Drives the interface the way a user would, without guessing pixel positions: an item is found
// by its label through the widget recorder of the previous frame, then clicked or typed into.
// The logic tier runs on a toolkit context with its font atlas built and no window; the render
// tier (render_harness.h) runs the same driver on a real SDL window.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/widgets/widgets.h"

struct ImGuiIO;

struct ImGuiContext;

namespace ravik::gui::testing {

// The input of the next frames, applied after the back end read the real devices.
class InputScript {
 public:
  void apply(ImGuiIO& io);
  // The pointer goes to the centre of the item, presses for one frame and releases in the next.
  void click(const RecordedItem& item);
  // The same with the secondary button, which opens context menus.
  void secondary_click(const RecordedItem& item);
  void type(std::string text);
  // The pointer goes over the item and the wheel turns by `lines` (positive: away from the user).
  void wheel(const RecordedItem& over, float lines);
  void press_key(int key_index);
  // The same with Ctrl and/or Shift held over the press and its release.
  void press_key_with(int key_index, bool ctrl, bool shift);
  bool idle() const { return steps_.empty(); }

 private:
  struct Step {
    std::optional<std::pair<float, float>> pos;
    std::optional<bool> down;
    std::string chars;
    std::optional<int> key;
    std::optional<bool> secondary_down = std::nullopt;
    bool ctrl = false, shift = false;
    float wheel = 0.0F;
  };
  std::vector<Step> steps_;
  float x_ = -1, y_ = -1;
  bool down_ = false, secondary_down_ = false;
  std::optional<int> held_key_;
  int mods_frames_ = 0;  // frames left with the modifiers held
  bool ctrl_ = false, shift_ = false, clear_mods_ = false;
};

class UiDriver {
 public:
  virtual ~UiDriver();
  // One frame: `frame` draws between the toolkit's new frame and its render.
  void run_frames(int n, const std::function<void()>& frame);
  // Clicks the item of that label as recorded in the last frame; fails the test when absent.
  bool click(std::string_view label, std::optional<WidgetRole> role = std::nullopt);
  bool secondary_click(std::string_view label, std::optional<WidgetRole> role = std::nullopt);
  // Clicks wherever the item lies (for places that are no widget, such as a dialog's backdrop).
  void click_at(const RecordedItem& where) { input_.click(where); }
  void secondary_click_at(const RecordedItem& where) { input_.secondary_click(where); }
  void type(std::string text) { input_.type(std::move(text)); }
  void wheel(const RecordedItem& over, float lines) { input_.wheel(over, lines); }
  void press_key(int key_index) { input_.press_key(key_index); }
  void press_key_with(int key_index, bool ctrl, bool shift) { input_.press_key_with(key_index, ctrl, shift); }
  const WidgetRecorder& recorder() const { return recorder_; }

 protected:
  UiDriver();
  virtual void begin_frame() = 0;
  virtual void end_frame() = 0;
  InputScript input_;
  WidgetRecorder recorder_;

 private:
  // The item of that label in the last frame; fails the test when absent.
  const RecordedItem* find_or_fail(std::string_view label, std::optional<WidgetRole> role) const;
};

// No window and no renderer: the toolkit gets a fixed display size and a built font atlas.
class LogicDriver final : public UiDriver {
 public:
  explicit LogicDriver(float width = 1200, float height = 800);
  ~LogicDriver() override;
  // What the desktop's clipboard holds (the bytes another program would paste or has copied).
  std::string& system_clipboard() { return system_clipboard_; }

 protected:
  void begin_frame() override;
  void end_frame() override;

 private:
  float width_, height_;
  std::string system_clipboard_;
  // Several drivers may live in one test (two clients): each frame makes its own context current.
  ImGuiContext* context_ = nullptr;
};

}  // namespace ravik::gui::testing
