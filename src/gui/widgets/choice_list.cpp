#include "gui/widgets/choice_list.h"

#include <imgui.h>

#include "gui/state/accessibility.h"
#include "gui/widgets/widgets.h"

namespace ravik::gui {

bool choice_list(std::string_view salt, std::optional<common::Uuid> id, std::optional<float> width,
                 std::string_view closed_text, const std::function<bool()>& options) {
  std::string ident(salt);
  if (id) ident += id->to_string();
  ImGui::PushID(ident.c_str());
  if (width) ImGui::SetNextItemWidth(*width);
  std::string closed = to_toolkit_label(closed_text);
  bool changed = false;
  bool open = with_hot_text("##choice", [&] { return ImGui::BeginCombo("##choice", closed.c_str(), ImGuiComboFlags_HeightRegular); });
  describe_last_item(WidgetRole::Combo, salt);
  // Read as its label with the choice it shows.
  label_last_item(closed_text);
  name_last_item({}, closed_text);
  serve_last_item_as(AccessibleKind::Combo, open);
  if (open) {
    changed = options();
    ImGui::EndCombo();
  }
  ImGui::PopID();
  return changed;
}

// The text names the option whole, so two options told apart by a "##" in them stay apart.
bool choice_option_clicked(std::string_view text, bool selected) { return selectable(text, {}, selected); }

bool render_monitor_options(const std::vector<std::pair<std::uint64_t, std::string>>& screens, std::uint64_t& chosen) {
  bool changed = false;
  for (const auto& [id, name] : screens) {
    ImGui::PushID(static_cast<int>(id));
    changed = choice_option(name, id, chosen) || changed;
    ImGui::PopID();
  }
  return changed;
}

}  // namespace ravik::gui
