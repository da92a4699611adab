#pragma once
// A popup of the test's own beside the window under test, in which a menu body is drawn the way
// a context menu or a header's menu button draws it.
#include <functional>
#include <utility>

#include <imgui.h>

namespace ravik::gui::testing {

class TestPopup {
 public:
  // Opens the popup with this body in the next frame.
  void show(std::function<void()> body) {
    body_ = std::move(body);
    open_ = true;
  }
  void hide() { body_ = nullptr; }
  // Called once per frame after the window under test.
  void draw() {
    if (!body_) return;
    ImGui::SetNextWindowPos(ImVec2(900, 20));
    ImGui::Begin("menu-host", nullptr, ImGuiWindowFlags_NoSavedSettings);
    if (open_) ImGui::OpenPopup("menu");
    open_ = false;
    if (ImGui::BeginPopup("menu")) {
      body_();
      ImGui::EndPopup();
    }
    ImGui::End();
  }

 private:
  std::function<void()> body_;
  bool open_ = false;
};

}  // namespace ravik::gui::testing
