#include "gui/widgets/modal.h"

#include <imgui.h>
#include <imgui_internal.h>

namespace ravik::gui {

ModalLayer::ModalLayer() : base_level_(ImGui::GetCurrentContext()->BeginPopupStack.Size) {}

ModalLayer::~ModalLayer() {
  for (; !pushed_backdrop_.empty(); pushed_backdrop_.pop_back()) {
    ImGui::EndPopup();
    if (pushed_backdrop_.back()) ImGui::PopStyleColor();
  }
  // A modal above the ones shown here that nobody submitted in this frame is a leftover; the
  // toolkit would go on treating it as the topmost modal and keep every click from the window.
  ImGuiContext& g = *ImGui::GetCurrentContext();
  for (int level = base_level_; level < g.OpenPopupStack.Size; ++level) {
    const ImGuiWindow* w = g.OpenPopupStack[level].Window;
    if (w != nullptr && (w->Flags & ImGuiWindowFlags_Modal) != 0 && !w->Active) {
      ImGui::ClosePopupToLevel(level, true);
      break;
    }
  }
}

ModalOutcome ModalLayer::show(const char* id_salt, std::optional<Rgba> backdrop, bool escape_and_backdrop_close,
                              const std::function<void(bool& close)>& content) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  ModalOutcome out;
  // The identity does not depend on the modals it is opened inside, so that one closing below
  // it leaves it the same popup.
  const ImGuiID id = ImHashStr(id_salt);
  if (!ImGui::IsPopupOpen(id, ImGuiPopupFlags_None)) ImGui::OpenPopupEx(id, ImGuiPopupFlags_None);
  if (backdrop) {
    ImGui::PushStyleColor(ImGuiCol_ModalWindowDimBg,
                          ImVec4(backdrop->r / 255.0F, backdrop->g / 255.0F, backdrop->b / 255.0F, backdrop->a / 255.0F));
  }
  ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5F, io.DisplaySize.y * 0.5F), ImGuiCond_Always, ImVec2(0.5F, 0.5F));
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_Modal | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoTitleBar |
                                      ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoSavedSettings;
  const bool shown = ImGui::BeginPopupEx(id, kFlags);
  if (!shown) {
    if (backdrop) ImGui::PopStyleColor();
    return out;
  }
  ImGuiWindow* self = g.CurrentWindow;
  out.topmost = ImGui::GetTopMostPopupModal() == self;
  // Nothing opened inside this modal (a menu, a combo's list) stands above it.
  const bool nothing_above = g.OpenPopupStack.Size > 0 && g.OpenPopupStack.back().Window == self;
  content(out.close_requested);
  if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && nothing_above) {
    ImVec2 m = io.MousePos;
    ImRect r = self->Rect();
    out.backdrop_clicked = !r.Contains(m);
  }
  int esc = ImGui::GetKeyIndex(ImGuiKey_Escape);
  out.escape = out.topmost && nothing_above && ImGui::IsKeyPressed(esc, false);
  out.should_close = out.close_requested || (escape_and_backdrop_close && (out.backdrop_clicked || out.escape));
  if (out.escape && escape_and_backdrop_close) {
    // Consumed: nothing else reacts to the same press in this frame.
    io.KeysDown[esc] = false;
    io.KeysDownDuration[esc] = -1.0F;
  }
  if (out.should_close) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    if (backdrop) ImGui::PopStyleColor();
    return out;
  }
  // Left begun (and its colour pushed, as the toolkit wants it at the end): the next modal of
  // this layer opens inside it and stands above it.
  pushed_backdrop_.push_back(backdrop.has_value());
  return out;
}

ModalOutcome show_modal(const char* id_salt, std::optional<Rgba> backdrop, bool escape_and_backdrop_close,
                        const std::function<void(bool& close)>& content) {
  ModalLayer layer;
  return layer.show(id_salt, backdrop, escape_and_backdrop_close, content);
}

}  // namespace ravik::gui
