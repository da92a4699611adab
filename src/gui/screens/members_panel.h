#pragma once
// The members window of a direct or group conversation: the members with their roles, and for
// the owner and the moderators the add-by-name row, the invite link and the join requests. The
// rows only send commands; the lists change when the backend's answers arrive.
#include <string>
#include <string_view>

#include "base/channel.h"
#include "gui/state/chat_state.h"
#include "gui/state/window.h"
#include "gui/backend/commands.h"

namespace ravik::gui {

using MemberCommands = Sender<backend::BackendCommand>;

// 2 for "owner", 1 for "moderator", 0 for any other role text (compared exactly).
int member_role_rank(std::string_view role);
// The catalogue id of the role's label.
std::string_view member_role_label_id(std::string_view role);
// The user's own role in the panel's list; "member" when the user is not listed (yet).
std::string own_member_role(const MembersPanel& panel, const Uuid& own_user_id);
// Whether the user, holding `own_role`, gets the management row under `member`.
bool manages_member(std::string_view own_role, const Uuid& own_user_id, const backend::MemberEntry& member);

// Avatar, name, role; for anyone but the user also the key comparison and the block button.
void render_member_row(ChatState& state, const MemberCommands& commands, const backend::MemberEntry& member);
// Make or remove moderator (the owner only) and remove, indented under the member's name.
void render_member_manage_row(std::string_view own_role, const backend::MemberEntry& member,
                              const MemberCommands& commands, const Uuid& conversation);
// A field and its "Add": the trimmed name goes out and the field is emptied; a blank field sends
// nothing.
void render_member_add_row(std::string& input, const MemberCommands& commands, const Uuid& conversation);
void render_join_request_row(const backend::JoinRequestEntry& request, const MemberCommands& commands,
                             const Uuid& conversation);

// The window's body for the panel of `state.members_panel`; `can_manage` when the user's own
// role is owner or moderator. Asks for the join requests once per opening, and only of a panel
// whose user may see them.
void render_members_panel_body(ChatState& state, WindowShell& window, const MemberCommands& commands,
                               bool can_manage);

}  // namespace ravik::gui
