/*
 * Draws the small buttons that go with a message bubble and reports each click as a plain bool,
 * which the header's templates turn into an action.
 */
#include "gui/screens/message_controls.h"

#include <imgui.h>

#include "gui/widgets/widgets.h"
#include "gui/widgets/paint.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace {

bool small_button(std::string_view text, const char* salt) {
  std::string l = std::string(text) + salt;
  HotText hot(to_toolkit(l));
  bool clicked = ImGui::SmallButton(to_toolkit(l).c_str());
  // Has to follow the button directly, since it speaks of the last item drawn; it gets the text
  // without the salt.
  describe_last_item(WidgetRole::Button, text);
  return clicked;
}

}  // namespace

bool inline_edit_save_button() { return small_button(tr("gui-app-render-home-menu-3"), "##edit_save"); }

bool inline_edit_cancel_button() {
  ImGui::SameLine();
  return small_button(tr("gui-app-render-chat-33"), "##edit_cancel");
}

bool file_status_retry_row(Rgba status_colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(status_colour));
  label(tr("gui-app-render-file-status-3"));
  ImGui::PopStyleColor();
  ImGui::SameLine();
  return small_button(tr("gui-app-render-file-status-4"), "##file_retry");
}

}  // namespace ravik::gui
