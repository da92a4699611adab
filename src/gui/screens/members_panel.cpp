/*
 * Draws the members window out of the chat state's panel and turns clicks into backend commands,
 * without editing the member or request lists itself. The body function goes from top to bottom in
 * every frame: member rows with their management rows, then, for a manager, the add field, the
 * invite link and the join requests. Labels and management rights both go through the same role
 * rank, so they agree on what an unknown role text means. The lists are copied before they are
 * walked, and widget identities come from user and request ids, not from positions.
 */
#include "gui/screens/members_panel.h"

#include <algorithm>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "common/text.h"
#include "gui/widgets/widgets.h"
#include "gui/screens/avatars.h"
#include "gui/screens/member_utils.h"
#include "gui/widgets/paint.h"
#include "gui/screens/server_settings.h"
#include "gui/screens/text_labels.h"
#include "i18n/i18n.h"

namespace ravik::gui {

// Helpers in a namespace of this file alone: units of the library are compiled together.
namespace members_panel_parts {

namespace cmd = backend::command;

constexpr float kAvatarSize = 22.0F;
// Six pixels more than the avatar's side, so the management buttons start just past the left edge
// of the name.
constexpr float kActionsIndent = 28.0F;

// A small button whose identity carries the id of the thing it acts on.
bool small_button_for(std::string_view text_id, std::string_view salt, const std::string& id) {
  // ImGui hides what follows "##" but counts it into the widget's identity: request 7 gives
  // "##approve7" and "##dismiss7", so two buttons stay apart even where a translation gives them
  // the same word.
  return page_small_button(std::string(tr(text_id)) + "##" + std::string(salt) + id);
}

}  // namespace members_panel_parts

// A role text unknown here ranks as a plain member, so its holder gains no rights and can be
// managed by both higher ranks.
int member_role_rank(std::string_view role) {
  if (role == "owner") return 2;
  if (role == "moderator") return 1;
  return 0;
}

std::string_view member_role_label_id(std::string_view role) {
  switch (member_role_rank(role)) {
    case 2:
      return "gui-app-role-label-1";
    case 1:
      return "gui-app-role-label-2";
    default:
      return "gui-app-role-label-3";
  }
}

std::string own_member_role(const MembersPanel& panel, const Uuid& own_user_id) {
  for (const auto& m : panel.members) {
    if (m.user_id == own_user_id) return m.role;
  }
  // The fallback grants nothing: with "member", manages_member is false for everyone, so no
  // management row is drawn until the user's own entry is there.
  return "member";
}

// The other's rank must be strictly lower: an owner (2) manages ranks 0 and 1, a moderator (1)
// only rank 0. The own row is ruled out first, whatever the role.
bool manages_member(std::string_view own_role, const Uuid& own_user_id, const backend::MemberEntry& member) {
  if (member.user_id == own_user_id) return false;
  const int rank = member_role_rank(member.role);
  if (own_role == "owner") return rank < 2;
  if (own_role == "moderator") return rank == 0;
  return false;
}

void render_member_row(ChatState& state, const MemberCommands& commands, const backend::MemberEntry& member) {
  using namespace members_panel_parts;
  paint_user_avatar(state, commands, member.user_id, kAvatarSize);
  ImGui::SameLine();
  label(member.username);
  ImGui::SameLine();
  weak_label("(" + std::string(tr(member_role_label_id(member.role))) + ")");
  if (member.user_id == state.own_user_id) return;
  ImGui::SameLine();
  verify_and_block_buttons(state, commands, member.user_id, member.username, "gui-app-render-members-panel-2");
}

// Expects that manages_member has already said yes; here the own role only decides about the role
// button. A click leaves `member` as it is, so the button keeps its text until the list is
// replaced.
void render_member_manage_row(std::string_view own_role, const backend::MemberEntry& member,
                              const MemberCommands& commands, const Uuid& conversation) {
  using namespace members_panel_parts;
  const std::string id = member.user_id.to_string();
  // An empty item that makes the indent; each SameLine after it puts the next button on the same
  // line.
  ImGui::Dummy(ImVec2(kActionsIndent, 0));
  if (own_role == "owner") {
    ImGui::SameLine();
    if (member.role == "moderator") {
      if (small_button_for("gui-app-render-members-panel-4", "demote", id)) {
        (void)commands.send(cmd::SetMemberRole{"member", conversation, member.user_id});
      }
    } else if (small_button_for("gui-app-render-members-panel-3", "promote", id)) {
      (void)commands.send(cmd::SetMemberRole{"moderator", conversation, member.user_id});
    }
  }
  ImGui::SameLine();
  if (small_button_for("gui-app-render-members-panel-5", "remove", id)) {
    (void)commands.send(cmd::RemoveMember{conversation, member.user_id});
  }
}

void render_member_add_row(std::string& input, const MemberCommands& commands, const Uuid& conversation) {
  // Keeps 80 pixels for the button: of 400 available the field takes 320, and from 200 downwards
  // it stays at 120.
  ImGui::SetNextItemWidth(std::max(120.0F, ImGui::GetContentRegionAvail().x - 80.0F));
  // The field's visible label is the line above it.
  (void)named_text_field("##add_member", tr("gui-app-render-members-panel-6"), input);
  ImGui::SameLine();
  if (button(std::string(tr("gui-app-render-members-panel-7")) + "##add_member")) {
    std::string name(common::trim_unicode_space(input));
    // Spaces alone trim to nothing; they stay in the field then.
    if (name.empty()) return;
    (void)commands.send(backend::command::AddMember{std::move(name), conversation});
    input.clear();
  }
}

void render_join_request_row(const backend::JoinRequestEntry& request, const MemberCommands& commands,
                             const Uuid& conversation) {
  using namespace members_panel_parts;
  const std::string id = std::to_string(request.id);
  label(request.username);
  ImGui::SameLine();
  // Approving is the same command as adding by name, so it goes by username, while dismissing goes
  // by the request's id.
  if (small_button_for("gui-app-render-members-panel-11", "approve", id)) {
    (void)commands.send(cmd::AddMember{request.username, conversation});
  }
  ImGui::SameLine();
  if (small_button_for("gui-app-render-node-admin-26", "dismiss", id)) {
    (void)commands.send(cmd::DeclineJoinRequest{conversation, request.id});
  }
}

void render_members_panel_body(ChatState& state, WindowShell& window, const MemberCommands& commands,
                               bool can_manage) {
  using namespace members_panel_parts;
  if (!state.members_panel) return;
  MembersPanel& panel = *state.members_panel;
  const Uuid conversation = panel.conversation_id;
  // Only the owner and the moderators may list the requests; anyone else would be refused.
  if (can_manage && !panel.join_requests_requested) {
    // Set with the sending, as the body runs again in the next frame and would ask again. If
    // `can_manage` turns true only later, the request goes out in that frame.
    panel.join_requests_requested = true;
    (void)commands.send(cmd::FetchJoinRequests{conversation});
  }
  const std::string own_role = own_member_role(panel, state.own_user_id);
  // Copies: a row's click may lead to the list being replaced within the frame.
  const auto members = panel.members;
  for (const auto& m : members) {
    // Scopes the row's widgets by user, so equal labels in two rows do not share an identity.
    ImGui::PushID(m.user_id.to_string().c_str());
    render_member_row(state, commands, m);
    if (can_manage && manages_member(own_role, state.own_user_id, m)) {
      render_member_manage_row(own_role, m, commands, conversation);
    }
    ImGui::PopID();
  }
  if (!can_manage) return;
  ImGui::Separator();
  label(tr("gui-app-render-members-panel-6"));
  render_member_add_row(panel.nickname_input, commands, conversation);

  ImGui::Separator();
  if (page_button(tr("gui-app-render-members-panel-8"), "create_invite", false)) {
    (void)commands.send(cmd::CreateConversationInvite{conversation});
  }
  if (!panel.link.empty()) render_invite_link(window, panel.link, panel.invite_qr);

  ImGui::Separator();
  label(tr("gui-app-render-members-panel-9"));
  const auto requests = panel.join_requests;
  // Also the case while the answer to the request is still awaited.
  if (requests.empty()) {
    label_small(tr("gui-app-render-members-panel-10"));
    return;
  }
  for (const auto& r : requests) render_join_request_row(r, commands, conversation);
}

}  // namespace ravik::gui
