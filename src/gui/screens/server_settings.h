#pragma once
// The server settings window: a column of tabs (members, roles, invites, moderation, the server
// itself) beside the page of the tab chosen. What the window offers follows the viewer's own
// entry in the member list; the node checks every request again.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "gui/state/chat_state.h"
#include "gui/state/window.h"
#include "gui/backend/commands.h"
#include "gui/screens/signed_in.h"

namespace ravik::gui {

using ServerCommands = Sender<backend::BackendCommand>;

// Asks for the lists the viewer's rights allow, each once per opening, then draws the window
// while it is open.
void render_server_settings_window(WindowShell& window, ChatState& state, const ServerCommands& commands);
// The requests and the tab correction of one frame, before the window is drawn.
void update_server_settings_requests(ServerSettingsPanel& panel, const ServerRights& rights,
                                     const ServerCommands& commands);
// The tabs the viewer sees, in column order.
std::vector<ServerSettingsTab> visible_server_tabs(const ServerRights& rights);

// The pages; each draws one tab inside the window's scroll area.
void render_server_members_tab(ChatState& state, const ServerRights& rights, const ServerCommands& commands);
void render_server_roles_tab(ServerSettingsPanel& panel, const ServerRights& rights, const ServerCommands& commands);
void render_server_invites_tab(WindowShell& window, ServerSettingsPanel& panel, const ServerCommands& commands);
void render_server_moderation_tab(ServerSettingsPanel& panel, const ServerRights& rights,
                                  const ServerCommands& commands);
void render_server_overview_tab(ChatState& state, std::string_view server_name, const ServerRights& rights,
                                const ServerCommands& commands);

// The texts of one row, as the tabs show them; the transfer list's shown name.
std::string transfer_choice_text(const ServerSettingsPanel& panel, const Uuid& own_user_id);
std::string invite_row_text(const wire::ServerInviteInfo& invite);
std::string report_heading_text(const wire::Report& report);
std::string ban_row_text(const wire::ServerBan& ban);

// Text styles the pages share.
void page_small_label(std::string_view text);
void page_strong_label(std::string_view text);
bool page_small_button(std::string_view label);
// A button that draws `text` without the pictures the atlas lacks and is described by the whole
// text; `id` keeps its identity apart from others of the same text.
bool page_button(std::string_view text, std::string_view id, bool small);
// Small buttons whose text is one picture the atlas lacks: the picture is painted instead.
enum class PageIcon : std::uint8_t { Padlock, Bin };
bool page_icon_button(PageIcon icon, std::string_view description, std::string_view id);

}  // namespace ravik::gui
