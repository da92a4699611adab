#include "gui/widgets/modal.h"

#include <imgui.h>
#include <imgui_internal.h>

namespace ravik::gui {

ModalOutcome show_modal(const char* id_salt, std::optional<Rgba> backdrop, bool escape_and_backdrop_close,
                        const std::function<void(bool& close)>& content) {
  ModalOutcome out;
  if (!ImGui::IsPopupOpen(id_salt)) ImGui::OpenPopup(id_salt);
  if (backdrop) {
    ImGui::PushStyleColor(ImGuiCol_ModalWindowDimBg,
                          ImVec4(backdrop->r / 255.0F, backdrop->g / 255.0F, backdrop->b / 255.0F, backdrop->a / 255.0F));
  }
  ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5F, io.DisplaySize.y * 0.5F), ImGuiCond_Always, ImVec2(0.5F, 0.5F));
  constexpr ImGuiWindowFlags kFlags =
      ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings;
  if (ImGui::BeginPopupModal(id_salt, nullptr, kFlags)) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiWindow* self = g.CurrentWindow;
    out.topmost = ImGui::GetTopMostPopupModal() == self;
    // Nothing opened inside this modal (a menu, a combo's list) stands above it.
    bool nothing_above = g.OpenPopupStack.Size > 0 && g.OpenPopupStack.back().Window == self;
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
    if (out.should_close) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  if (backdrop) ImGui::PopStyleColor();
  return out;
}

}  // namespace ravik::gui
