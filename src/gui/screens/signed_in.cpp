#include "gui/screens/signed_in.h"

#include <imgui.h>

#include "gui/app/chat_state.h"
#include "gui/dialogs/widgets.h"

namespace ravik::gui {

void render_signed_in(const Sender<backend::BackendCommand>&, ChatState& state) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->WorkPos);
  ImGui::SetNextWindowSize(vp->WorkSize);
  constexpr ImGuiWindowFlags kFlags =
      ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings;
  if (ImGui::Begin("chat", nullptr, kFlags)) {
    std::vector<const ConversationEntry*> rows;
    for (const auto& c : state.conversation_list) rows.push_back(&c);
    for (const auto* c : order_by_last_message(state, std::move(rows))) {
      ImGui::PushID(c->conversation_id.to_string().c_str());
      if (selectable(c->peer_name, state.selected_conversation == c->conversation_id)) {
        state.selected_conversation = c->conversation_id;
      }
      ImGui::PopID();
    }
    ImGui::Separator();
    if (state.status_is_error) ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0F, 120 / 255.0F, 120 / 255.0F, 1.0F));
    label(state.status_text);
    if (state.status_is_error) ImGui::PopStyleColor();
  }
  ImGui::End();
}

}  // namespace ravik::gui
