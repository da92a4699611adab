#include "support/ui_driver.h"

#include <imgui.h>

#include <optional>

#include <gtest/gtest.h>

#include "gui/state/fonts.h"
#include "gui/state/palette.h"
#include "gui/state/toolkit_text.h"
#include "gui/widgets/palette_style.h"

namespace ravik::gui::testing {

void InputScript::click(const RecordedItem& item) {
  float cx = (item.min_x + item.max_x) / 2, cy = (item.min_y + item.max_y) / 2;
  // Hover first so the toolkit sees the pointer over the item before the press.
  steps_.push_back({std::pair{cx, cy}, false, {}, {}});
  steps_.push_back({std::pair{cx, cy}, true, {}, {}});
  steps_.push_back({std::pair{cx, cy}, false, {}, {}});
}

void InputScript::wheel(const RecordedItem& over, float lines) {
  float cx = (over.min_x + over.max_x) / 2, cy = (over.min_y + over.max_y) / 2;
  steps_.push_back({std::pair{cx, cy}, false, {}, {}});
  Step turn{std::pair{cx, cy}, false, {}, {}};
  turn.wheel = lines;
  steps_.push_back(std::move(turn));
}

void InputScript::secondary_click(const RecordedItem& item) {
  float cx = (item.min_x + item.max_x) / 2, cy = (item.min_y + item.max_y) / 2;
  steps_.push_back({std::pair{cx, cy}, false, {}, {}, false});
  steps_.push_back({std::pair{cx, cy}, false, {}, {}, true});
  steps_.push_back({std::pair{cx, cy}, false, {}, {}, false});
}

void InputScript::type(std::string text) { steps_.push_back({std::nullopt, std::nullopt, std::move(text), {}}); }

void InputScript::press_key(int key_index) { steps_.push_back({std::nullopt, std::nullopt, {}, key_index}); }

void InputScript::press_key_with(int key_index, bool ctrl, bool shift) {
  Step s{std::nullopt, std::nullopt, {}, key_index};
  s.ctrl = ctrl;
  s.shift = shift;
  steps_.push_back(std::move(s));
}

void InputScript::apply(ImGuiIO& io) {
  if (held_key_) {
    io.KeysDown[*held_key_] = false;
    held_key_.reset();
  }
  if (!steps_.empty()) {
    Step s = std::move(steps_.front());
    steps_.erase(steps_.begin());
    if (s.pos) {
      x_ = s.pos->first;
      y_ = s.pos->second;
    }
    if (s.down) down_ = *s.down;
    if (s.secondary_down) secondary_down_ = *s.secondary_down;
    if (!s.chars.empty()) add_toolkit_input(io, s.chars);
    if (s.wheel != 0.0F) io.MouseWheel = s.wheel;
    if (s.key) {
      io.KeysDown[*s.key] = true;
      held_key_ = s.key;
      if (s.ctrl || s.shift) {
        ctrl_ = s.ctrl;
        shift_ = s.shift;
        mods_frames_ = 2;
      }
    }
  }
  if (mods_frames_ > 0) {
    io.KeyCtrl = ctrl_;
    io.KeyShift = shift_;
    clear_mods_ = --mods_frames_ == 0;
  } else if (clear_mods_) {
    io.KeyCtrl = false;
    io.KeyShift = false;
    clear_mods_ = false;
  }
  io.MousePos = ImVec2(x_, y_);
  io.MouseDown[0] = down_;
  io.MouseDown[1] = secondary_down_;
}

UiDriver::UiDriver() { set_widget_recorder(&recorder_); }
UiDriver::~UiDriver() { set_widget_recorder(nullptr); }

void UiDriver::run_frames(int n, const std::function<void()>& frame) {
  for (int i = 0; i < n; ++i) {
    set_widget_recorder(&recorder_);
    begin_frame();
    recorder_.begin_frame();
    frame();
    end_frame();
  }
}

const RecordedItem* UiDriver::find_or_fail(std::string_view label, std::optional<WidgetRole> role) const {
  const RecordedItem* item = recorder_.find(label, role);
  EXPECT_NE(item, nullptr) << "no item labelled \"" << label << "\" in the last frame";
  return item;
}

bool UiDriver::click(std::string_view label, std::optional<WidgetRole> role) {
  const RecordedItem* item = find_or_fail(label, role);
  if (item == nullptr) return false;
  input_.click(*item);
  return true;
}

bool UiDriver::secondary_click(std::string_view label, std::optional<WidgetRole> role) {
  const RecordedItem* item = find_or_fail(label, role);
  if (item == nullptr) return false;
  input_.secondary_click(*item);
  return true;
}

// Building the font atlas was most of what a logic window cost. Its faces never change, so one
// atlas, built by the first driver, serves every driver of the process (the toolkit lets contexts
// share one); it lives as long as the process.
namespace ui_driver {

struct SharedFontAtlas {
  ImFontAtlas* atlas = new ImFontAtlas();
  std::optional<Fonts> faces;
};

SharedFontAtlas& shared_font_atlas() {
  static SharedFontAtlas shared;
  return shared;
}

}  // namespace ui_driver

LogicDriver::LogicDriver(float width, float height) : width_(width), height_(height) {
  ui_driver::SharedFontAtlas& shared = ui_driver::shared_font_atlas();
  context_ = ImGui::CreateContext(shared.atlas);
  ImGui::SetCurrentContext(context_);  // a second context would not become current by itself
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigInputTextCursorBlink = false;
  // The key map a back end would set, so tests can press keys by the toolkit's key index.
  for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
  if (shared.faces) {
    // A window of another tier may have pointed the faces at its own atlas since.
    use_fonts(*shared.faces);
  } else {
    install_fonts(io);
    shared.faces = fonts();
  }
  apply_theme_palette(ImGui::GetStyle(), "classic");
  // The desktop's clipboard, as the window's back end would give it.
  io.ClipboardUserData = this;
  io.GetClipboardTextFn = [](void* d) { return static_cast<LogicDriver*>(d)->system_clipboard_.c_str(); };
  io.SetClipboardTextFn = [](void* d, const char* text) { static_cast<LogicDriver*>(d)->system_clipboard_ = text; };
  map_toolkit_clipboard(io);
}

LogicDriver::~LogicDriver() { ImGui::DestroyContext(context_); }

void LogicDriver::begin_frame() {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(width_, height_);
  io.DeltaTime = 1.0F / 60.0F;
  (void)sync_font_atlas(*io.Fonts);
  input_.apply(io);
  ImGui::NewFrame();
}

void LogicDriver::end_frame() { ImGui::Render(); }

}  // namespace ravik::gui::testing
