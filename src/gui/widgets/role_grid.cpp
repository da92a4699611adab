/*
 * Draws the name and rank rows of the new-role editor and keeps the rank within what the viewer
 * may give. The grid calls the rank widget, which passes its value through limited_role_rank, and
 * that takes its bound from role_rank_limit.
 */
#include "gui/widgets/role_grid.h"

#include <algorithm>
#include <limits>

#include <imgui.h>

#include "gui/widgets/widgets.h"
#include "i18n/i18n.h"

namespace ravik::gui {

std::int32_t role_rank_limit(bool is_owner, std::int32_t my_rank) {
  if (is_owner) return kOwnerRankLimit;
  // A viewer of rank 5 may give 4. The lowest integer is returned as it is, since subtracting from
  // it would overflow.
  return my_rank == std::numeric_limits<std::int32_t>::min() ? my_rank : my_rank - 1;
}

std::int32_t limited_role_rank(std::int32_t rank, bool is_owner, std::int32_t my_rank) {
  std::int32_t limit = role_rank_limit(is_owner, my_rank);
  // std::clamp needs its lower end not above its upper one; a viewer of rank 0 has limit -1 and
  // gets -1.
  if (limit < 0) return limit;
  return std::clamp(rank, 0, limit);
}

void render_role_editor_rank(std::int32_t& rank, bool is_owner, std::int32_t my_rank) {
  std::int32_t limit = role_rank_limit(is_owner, my_rank);
  int value = rank;
  // The toolkit leaves a drag unbounded when both ends are equal, and a typed value unbounded
  // without the clamp flag: the bound is applied again after the widget either way.
  ImGui::SetNextItemWidth(80);
  ImGui::DragInt("##new-role-rank", &value, 0.25F, 0, limit, "%d", ImGuiSliderFlags_AlwaysClamp);
  describe_last_item(WidgetRole::TextField, tr("gui-server-settings-role-rank"));
  // Runs on each draw, edited or not: a rank of 10 falls to 4 once my_rank is 5.
  rank = limited_role_rank(value, is_owner, my_rank);
  ImGui::SameLine();
  weak_label(tr("gui-server-settings-role-rank-hint"));
}

void render_role_editor_grid(std::string& name, std::int32_t& rank, bool is_owner, std::int32_t my_rank) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  label(tr("gui-server-settings-role-name"));
  ImGui::TableNextColumn();
  ImGui::SetNextItemWidth(220);
  text_field("##new-role-name", name, tr("gui-app-render-server-members-panel-37"));
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  label(tr("gui-server-settings-role-rank"));
  ImGui::TableNextColumn();
  render_role_editor_rank(rank, is_owner, my_rank);
}

}  // namespace ravik::gui
