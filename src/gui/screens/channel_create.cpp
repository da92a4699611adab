/*
 * Draws the sidebar's block for creating a channel and the slow-mode choices of a channel's menu,
 * and turns clicks into backend commands. The name and the two option flags belong to the caller
 * and are edited in place, so what the option checkboxes set is what the Create button reads and
 * then resets. No call waits for an answer: a command is queued and the result of the send is
 * dropped.
 */
#include "gui/screens/channel_create.h"

#include <algorithm>
#include <string>
#include <utility>

#include <imgui.h>

#include "common/text.h"
#include "gui/widgets/widgets.h"
#include "gui/screens/member_utils.h"
#include "i18n/i18n.h"

namespace ravik::gui {

void render_server_sidebar_create_channel(float width, std::string& name, bool& is_private, bool& unencrypted,
                                          const wire::ServerSummary& server,
                                          const Sender<backend::BackendCommand>& commands) {
  // The field gets what the 80 px button and the gap leave: a width of 240 with a gap of 8 gives
  // 152. Under a width of 128 it stays at 40 and the row runs past `width`.
  ImGui::SetNextItemWidth(std::max(width - 80.0F - ImGui::GetStyle().ItemSpacing.x, 40.0F));
  text_field("##new_channel_name", name, tr("gui-app-render-server-sidebar-2"));
  ImGui::SameLine();
  std::string create = std::string(tr("gui-app-render-new-conversation-form-6")) + "##create_channel";
  bool clicked = with_hot_text(to_toolkit(create), [&] { return ImGui::Button(to_toolkit(create).c_str(), ImVec2(80.0F, 24.0F)); });
  describe_last_item(WidgetRole::Button, tr("gui-app-render-new-conversation-form-6"));
  hover_text(tr("gui-app-render-server-sidebar-3"));
  if (!clicked) return;
  std::string trimmed(common::trim_unicode_space(name));
  if (trimmed.empty()) return;
  // `trimmed` owns its characters, so the caller's buffer can be emptied before the send.
  name.clear();
  bool taken_private = std::exchange(is_private, false);
  // The box says "unencrypted" while the server default and the command say "encrypted", hence
  // both negations: a default of true leaves the box unticked.
  bool taken_unencrypted = std::exchange(unencrypted, !server.voice_encrypted_default);
  (void)commands.send(
      backend::command::CreateChannel{std::move(trimmed), server.id, taken_private, !taken_unencrypted});
}

void render_server_sidebar_channel_options(bool& is_private, bool& unencrypted) {
  checkbox(tr("gui-app-render-server-sidebar-4"), is_private);
  hover_text(tr("gui-app-render-server-sidebar-5"));
  const std::string unencrypted_label =
      std::string(tr("gui-app-render-new-conversation-form-7")) + "##new_channel_unencrypted";
  // Measured with the whole label, so the second box drops to a line of its own in a narrow
  // sidebar.
  same_line_if_fits(checkbox_width(unencrypted_label));
  checkbox(unencrypted_label, unencrypted);
  hover_text(tr("gui-app-render-server-sidebar-6"));
}

void render_server_sidebar_slow_mode_menu(std::int32_t slow_mode_secs, const Sender<backend::BackendCommand>& commands,
                                          const Uuid& server_id, const Uuid& channel_id) {
  label(tr("gui-app-render-server-sidebar-11"));
  for (const auto& choice : slow_mode_choices()) {
    auto seconds = static_cast<std::int32_t>(choice.seconds);
    bool clicked = with_hot_text(to_toolkit(choice.label), [&] { return ImGui::RadioButton(to_toolkit(choice.label).c_str(), seconds == slow_mode_secs); });
    describe_last_item(WidgetRole::Selectable, choice.label);
    if (!clicked) continue;
    (void)commands.send(backend::command::SetSlowMode{server_id, channel_id, seconds});
    ImGui::CloseCurrentPopup();
  }
}

}  // namespace ravik::gui
