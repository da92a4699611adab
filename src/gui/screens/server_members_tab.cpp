// The members and roles pages of the server settings window.
#include <string>

#include <imgui.h>

#include "common/text.h"
#include "gui/widgets/choice_list.h"
#include "gui/widgets/role_grid.h"
#include "gui/widgets/widgets.h"
#include "gui/screens/avatars.h"
#include "gui/screens/member_utils.h"
#include "gui/widgets/paint.h"
#include "gui/screens/server_settings.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace {

namespace cmd = backend::command;

constexpr float kMemberAvatarSize = 22.0F;
constexpr float kActionsIndent = 28.0F;
// This width and the next serve both the wrapping test and the list itself; the two uses must
// agree or the row breaks at the wrong place.
constexpr float kBanChoiceWidth = 90.0F;
constexpr float kRoleChoiceWidth = 150.0F;

// The next item of a row that wraps: beside the last one when it fits, else on a new line
// under the row's indentation.
void next_in_wrapping_row(float width) {
  // The content region is relative to the window while item rectangles are in screen coordinates,
  // so the window position is added. With the edge at 500, spacing 8 and the last item ending at
  // 400, a width of 90 fits (498) and 95 wraps (503).
  float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  float spacing = ImGui::GetStyle().ItemSpacing.x;
  if (ImGui::GetItemRectMax().x + spacing + width <= right) {
    ImGui::SameLine();
    return;
  }
  // Without a SameLine before it, this empty item starts a new line, and the next item then
  // follows it.
  ImGui::Dummy(ImVec2(kActionsIndent, 0));
  ImGui::SameLine();
}

// Measures only what is seen: for "Kick##kick42" the width is that of "Kick" plus the padding on
// both sides. Without "##", find gives npos and the whole text counts.
float small_button_width(std::string_view text) {
  auto cut = text.find("##");
  std::string visible(text.substr(0, cut));
  return ImGui::CalcTextSize(to_toolkit(visible).c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
}

// One checkbox of the new role editor. The bit is a separate flag in the permissions number, so 5
// means the boxes with bits 1 and 4; both texts are catalogue keys.
struct PermissionBox {
  std::uint32_t bit;
  std::string_view text, description;
};
constexpr PermissionBox kPermissionBoxes[] = {
    {1, "gui-app-format-server-permissions-1", "gui-server-settings-perm-invite"},
    {2, "gui-app-format-server-permissions-2", "gui-server-settings-perm-kick"},
    {4, "gui-app-format-server-permissions-3", "gui-server-settings-perm-channels"},
    {8, "gui-app-format-server-permissions-4", "gui-server-settings-perm-roles"},
    {16, "gui-app-format-server-permissions-5", "gui-server-settings-perm-messages"},
    {32, "gui-app-format-server-permissions-6", "gui-app-render-server-members-panel-39"},
};

void render_member_row(ChatState& s, const wire::ServerMember& m, const ServerCommands& commands) {
  paint_user_avatar(s, commands, m.user_id, kMemberAvatarSize);
  ImGui::SameLine();
  page_strong_label(m.username);
  ImGui::SameLine();
  weak_label(m.is_owner ? std::string(tr("gui-app-role-label-1")) : server_role_label(m.role_name));
  // The user's own row ends here, without the verify and block buttons. The members tab makes the
  // same test before drawing the actions.
  if (m.user_id == s.own_user_id) return;
  ImGui::SameLine();
  verify_and_block_buttons(s, commands, m.user_id, m.username, "gui-app-render-server-members-panel-4");
}

// Looks the role up by id in the panel's list first, and falls back on the name stored with the
// member when the list lacks that id.
std::string current_role_name(const ServerSettingsPanel& panel, const wire::ServerMember& m) {
  for (const auto& r : panel.roles) {
    if (r.id == m.role_id) return server_role_label(r.name);
  }
  return server_role_label(m.role_name);
}

void render_member_actions(ServerSettingsPanel& panel, const wire::ServerMember& m, const ServerRights& rights,
                           const ServerCommands& commands) {
  // Opens the line of actions and gives next_in_wrapping_row a last item to measure from.
  ImGui::Dummy(ImVec2(kActionsIndent, 0));
  if (rights.roles) {
    std::string_view role_label = tr("gui-app-render-server-members-panel-5");
    next_in_wrapping_row(label_width(role_label));
    label(role_label);
    next_in_wrapping_row(kRoleChoiceWidth);
    choice_list("assign-role", m.user_id, kRoleChoiceWidth, current_role_name(panel, m), [&] {
      for (const auto& role : panel.roles) {
        // Anyone but the owner is offered only roles strictly below their own rank: at rank 5, a
        // role of rank 4 is listed and one of rank 5 is not.
        if (!rights.owner && role.rank >= rights.rank) continue;
        // Roles may share a visible name, so the role's id keeps their options apart.
        ImGui::PushID(role.id.to_string().c_str());
        bool picked = choice_option_clicked(server_role_label(role.name), role.id == m.role_id);
        ImGui::PopID();
        if (picked) {
          (void)commands.send(cmd::SetServerMemberRole{panel.server_id, m.user_id, role.id});
          return true;
        }
      }
      return false;
    });
  }
  if (rights.kick) {
    std::string kick = std::string(tr("gui-app-render-server-members-panel-6")) + "##kick" + m.user_id.to_string();
    next_in_wrapping_row(small_button_width(kick));
    if (page_small_button(kick)) {
      (void)commands.send(cmd::KickServerMember{panel.server_id, m.user_id});
    }
    hover_text(tr("gui-app-render-server-members-panel-7"));
    next_in_wrapping_row(kBanChoiceWidth);
    auto choices = ban_duration_choices();
    // Stays empty when the panel's duration matches none of the choices.
    std::string shown;
    for (const auto& c : choices) {
      if (c.seconds == panel.ban_duration) shown = c.label;
    }
    // The duration belongs to the panel, not to the member: a choice made in one row shows in the
    // others and applies to their ban buttons too.
    choice_list("ban-duration", m.user_id, kBanChoiceWidth, shown, [&] {
      bool changed = false;
      // The option is called before `changed` is tested. The other way round, || would skip
      // drawing the remaining options once one had changed.
      for (const auto& c : choices) changed = choice_option(c.label, c.seconds, panel.ban_duration) || changed;
      return changed;
    });
    std::string ban = std::string(tr("gui-app-render-server-members-panel-8")) + "##ban" + m.user_id.to_string();
    next_in_wrapping_row(small_button_width(ban));
    if (page_small_button(ban)) {
      // An unset duration goes into the command as an absent value, not as zero.
      std::optional<std::int64_t> seconds;
      if (panel.ban_duration) seconds = static_cast<std::int64_t>(*panel.ban_duration);
      (void)commands.send(cmd::BanServerMember{seconds, panel.server_id, m.user_id});
    }
    hover_text(tr("gui-app-render-server-members-panel-9"));
  }
}

void render_add_member(ServerSettingsPanel& panel, const ServerCommands& commands) {
  ImGui::Dummy(ImVec2(0, 6));
  label(tr("gui-app-render-members-panel-6"));
  ImGui::SetNextItemWidth(200);
  text_field("##add-member", panel.add_member_input);
  ImGui::SameLine();
  if (button(std::string(tr("gui-app-render-members-panel-7")) + "##add-member-button")) {
    // Blank input sends nothing and stays in the field. Otherwise the field is cleared right after
    // the send, without waiting for the outcome.
    std::string name(common::trim_unicode_space(panel.add_member_input));
    if (!name.empty()) {
      (void)commands.send(cmd::AddServerMember{std::move(name), panel.server_id});
      panel.add_member_input.clear();
    }
  }
}

// Even the owner needs the roles right here, and the default role can't be removed by anyone. For
// others the rank must be strictly lower: rank 5 may remove rank 4 but not another 5.
bool may_remove_role(const wire::ServerRoleInfo& role, const ServerRights& rights) {
  return !role.is_default && rights.roles && (rights.owner || role.rank < rights.rank);
}

// The frame's height is known only once its contents are laid out, so they are drawn first as a
// group and the border is added around the measured result.
void render_role_frame(const wire::ServerRoleInfo& role, const ServerRights& rights, const Uuid& server_id,
                       const ServerCommands& commands) {
  constexpr float kMargin = 6.0F;
  ImGui::PushID(role.id.to_string().c_str());
  ImGuiStyle& style = ImGui::GetStyle();
  ImVec2 top = ImGui::GetCursorScreenPos();
  float width = ImGui::GetContentRegionAvail().x;
  // ImGui adds the item spacing after this item, so it is subtracted here: with a spacing of 4 the
  // item is 2 high and the gap comes to 6.
  ImGui::Dummy(ImVec2(0, kMargin - style.ItemSpacing.y));
  ImGui::Indent(kMargin);
  ImGui::BeginGroup();
  std::string mark = role.is_default ? screen_text("gui-app-render-server-members-panel-34") : std::string();
  page_strong_label(screen_text("gui-app-render-server-members-panel-35",
                                {{"name", server_role_label(role.name)}, {"rank", role.rank}, {"default_mark", mark}}));
  if (may_remove_role(role, rights)) {
    std::string remove(tr("gui-app-render-members-panel-5"));
    float w = ImGui::CalcTextSize(to_toolkit(remove).c_str()).x + style.FramePadding.x * 2;
    ImGui::SameLine(std::max(ImGui::GetCursorPosX(), top.x - ImGui::GetWindowPos().x + width - kMargin - w));
    if (page_small_button(remove + "##remove-role")) (void)commands.send(cmd::DeleteServerRole{server_id, role.id});
  }
  weak_label(format_server_permissions(static_cast<std::uint32_t>(role.permissions)));
  ImGui::EndGroup();
  ImGui::Unindent(kMargin);
  // The group is still the last item, so this is the bottom of all its contents. It must be read
  // before another item is submitted.
  float bottom = ImGui::GetItemRectMax().y + kMargin;
  ImGui::GetWindowDrawList()->AddRect(top, ImVec2(top.x + width, bottom), ImGui::GetColorU32(ImGuiCol_Border),
                                      style.FrameRounding);
  ImGui::SetCursorScreenPos(ImVec2(top.x, bottom + style.ItemSpacing.y));
  // Moving the cursor alone doesn't extend the window's content; submitting an empty item makes
  // the space below the frame count.
  ImGui::Dummy(ImVec2(0, 0));
  ImGui::PopID();
}

void render_new_role_editor(ServerSettingsPanel& panel, const ServerRights& rights, const ServerCommands& commands) {
  ImGui::Dummy(ImVec2(0, 10));
  page_strong_label(tr("gui-app-render-server-members-panel-36"));
  // Pushed before BeginTable so that the table takes up this padding, and popped whether or not
  // the table is shown. EndTable belongs only to a BeginTable that gave true.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(5, 3));
  std::string grid = "new-role" + panel.server_id.to_string();
  if (ImGui::BeginTable(grid.c_str(), 2, ImGuiTableFlags_SizingFixedFit)) {
    render_role_editor_grid(panel.new_role_name, panel.new_role_rank, rights.owner, rights.rank);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  ImGui::Dummy(ImVec2(0, 4));
  label(tr("gui-server-settings-role-permissions"));
  for (const auto& box : kPermissionBoxes) {
    bool on = (panel.new_role_permissions & box.bit) != 0;
    checkbox(std::string(tr(box.text)) + "##perm" + std::to_string(box.bit), on);
    ImGui::SameLine();
    page_small_label(tr(box.description));
    // Changes this box's bit and keeps the others: with 5 stored, ticking bit 2 gives 7 and
    // unticking bit 4 gives 1.
    panel.new_role_permissions = on ? (panel.new_role_permissions | box.bit) : (panel.new_role_permissions & ~box.bit);
  }
  ImGui::Dummy(ImVec2(0, 4));
  std::string name(common::trim_unicode_space(panel.new_role_name));
  // A name of spaces alone counts as empty and greys the button out.
  ImGui::BeginDisabled(name.empty());
  bool create = button(tr("gui-app-render-server-members-panel-40"));
  ImGui::EndDisabled();
  if (create && !name.empty()) {
    (void)commands.send(cmd::CreateServerRole{std::move(name), panel.server_id,
                                              static_cast<std::int32_t>(panel.new_role_permissions),
                                              panel.new_role_rank});
    // The draft lives in the panel between frames, so it is reset once sent; the next role starts
    // without name or permissions, at rank 0.
    panel.new_role_name.clear();
    panel.new_role_permissions = 0;
    panel.new_role_rank = 0;
  }
}

}  // namespace

// Needs server_settings to be set, as it is dereferenced at once.
void render_server_members_tab(ChatState& s, const ServerRights& rights, const ServerCommands& commands) {
  auto& panel = *s.server_settings;
  heading_label(std::string(screen_text("gui-server-settings-tab-members",
                                             {{"count", static_cast<std::int64_t>(panel.members.size())}})));
  ImGui::Dummy(ImVec2(0, 4));
  // The loop walks a copy, so `m` stays valid even if the panel's list changes while a row is
  // drawn.
  const auto members = panel.members;
  for (const auto& m : members) {
    // Rows repeat the same widgets, and the member's id keeps those of one row apart from the
    // next.
    ImGui::PushID(m.user_id.to_string().c_str());
    render_member_row(s, m, commands);
    if (m.user_id != s.own_user_id) render_member_actions(panel, m, rights, commands);
    ImGui::Dummy(ImVec2(0, 2));
    ImGui::Separator();
    ImGui::PopID();
  }
  if (rights.invite) render_add_member(panel, commands);
}

// The roles are listed whatever the user's rights; the roles right adds the editor below and is
// needed for the remove buttons.
void render_server_roles_tab(ServerSettingsPanel& panel, const ServerRights& rights, const ServerCommands& commands) {
  heading_label(std::string(tr("gui-server-settings-tab-roles")));
  ImGui::PushTextWrapPos(0);
  page_small_label(tr("gui-server-settings-roles-hint"));
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 6));
  const auto roles = panel.roles;
  for (const auto& role : roles) render_role_frame(role, rights, panel.server_id, commands);
  if (rights.roles) render_new_role_editor(panel, rights, commands);
}

}  // namespace ravik::gui
