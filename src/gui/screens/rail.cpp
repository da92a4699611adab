/*
 * Draws the column that switches between direct messages and servers, and applies a click straight
 * to the shared chat state. render_rail_panel draws the direct-messages item and then a child
 * region, in which render_rail_actions lists the servers and the two server actions. Pictures and
 * the server list are asked for by command, with the result of the send ignored; what is drawn
 * comes from the chat state alone. The badge numbers are summed anew on each draw, so no stored
 * total has to be kept in step.
 */
#include "gui/screens/rail.h"

#include <imgui.h>

#include "gui/widgets/widgets.h"
#include "gui/screens/avatars.h"
#include "gui/widgets/paint.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace {

namespace cmd = backend::command;

// With 72 free and an item of 48 the cursor moves 12 to the right. An item wider than the column
// would give a negative shift, which the maximum turns into 0.
void centre_next(float item_width) {
  float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0F, (avail - item_width) * 0.5F));
}

// A server opened from the rail takes the main area too: a conversation of elsewhere (a direct
// one, another server's channel) gives way to the server's first channel, or to nothing.
void open_server_in_main_area(ChatState& s, const Uuid& server_id) {
  s.open_server = server_id;
  // A click on the server whose channel is already open keeps that channel instead of jumping to
  // the first one.
  if (s.selected_conversation) {
    auto at = s.channel_server.find(*s.selected_conversation);
    if (at != s.channel_server.end() && at->second == server_id) return;
  }
  s.selected_conversation.reset();
  if (auto channels = s.server_channels.find(server_id); channels != s.server_channels.end() && !channels->second.empty()) {
    s.selected_conversation = channels->second.front().id;
  }
}

void render_rail_actions(ChatState& s, const Sender<backend::BackendCommand>& commands, float column_left) {
  std::vector<wire::ServerSummary> servers = s.servers;
  for (const auto& server : servers) {
    // insert reports true just for an id not yet in the set, so the picture is requested once per
    // server and not in every frame.
    if (s.server_avatars_requested.insert(server.id).second) {
      (void)commands.send(cmd::FetchServerAvatar{server.id});
    }
    TextureId texture = 0;
    if (auto it = s.server_avatars.find(server.id); it != s.server_avatars.end()) texture = it->second;
    bool selected = s.open_server == server.id;
    ImGui::PushID(server.id.to_string().c_str());
    centre_next(48);
    if (rail_item(server.name, selected, texture, avatar_initials_or_mark(server.name), avatar_colors(server.id),
                  server_unread_total(s, server.id), column_left)) {
      open_server_in_main_area(s, server.id);
    }
    hover_text(server.name);
    ImGui::PopID();
    ImGui::Dummy(ImVec2(0, 4));
  }
  centre_next(48);
  if (rail_item(tr("gui-app-render-rail-2"), false, 0, "+", style_rgba(ImGuiCol_FrameBg), 0, column_left)) {
    s.server_add_open = true;
  }
  hover_text(tr("gui-app-render-rail-3"));
  ImGui::Dummy(ImVec2(0, 4));
  // "🔄" lies beyond the glyphs of the atlas: the button is drawn.
  constexpr float kRefresh = 22.0F;
  centre_next(kRefresh);
  // Taken before the button, which moves the cursor on; the background and the icon are both
  // placed from this corner.
  ImVec2 at = ImGui::GetCursorScreenPos();
  bool refresh = ImGui::InvisibleButton("##refresh_servers", ImVec2(kRefresh, kRefresh));
  describe_last_item(WidgetRole::Button, tr("gui-app-render-rail-4"));
  ImU32 ink = ImGui::GetColorU32(ImGui::IsItemHovered() ? ImGuiCol_Text : ImGuiCol_TextDisabled);
  if (ImGui::IsItemHovered()) {
    ImGui::GetWindowDrawList()->AddRectFilled(at, ImVec2(at.x + kRefresh, at.y + kRefresh),
                                              ImGui::GetColorU32(ImGuiCol_ButtonHovered), 6.0F);
  }
  paint_refresh_icon(ImGui::GetWindowDrawList(), ImVec2(at.x + kRefresh * 0.5F, at.y + kRefresh * 0.5F), 16.0F, ink);
  if (refresh) (void)commands.send(cmd::RefreshServers{});
  hover_text(tr("gui-app-render-rail-4"));
}

}  // namespace

std::uint64_t direct_unread_total(const ChatState& s) {
  std::uint64_t n = 0;
  for (const auto& c : s.conversation_list) {
    if (!s.channel_server.contains(c.conversation_id)) n += unread_count(s, c.conversation_id);
  }
  return n;
}

std::uint64_t server_unread_total(const ChatState& s, const Uuid& server_id) {
  auto channels = s.server_channels.find(server_id);
  if (channels == s.server_channels.end()) return 0;
  std::uint64_t n = 0;
  for (const auto& c : channels->second) n += unread_count(s, c.id);
  return n;
}

void render_rail_panel(ChatState& s, const Sender<backend::BackendCommand>& commands) {
  // Read before BeginChild: inside the child, GetWindowPos would return the child's position and
  // not that of the rail.
  float column_left = ImGui::GetWindowPos().x;
  ImGui::Dummy(ImVec2(0, 8));
  centre_next(48);
  if (rail_item(tr("gui-app-render-rail-1"), !s.open_server.has_value(), 0, "💬", style_rgba(ImGuiCol_TextSelectedBg),
                direct_unread_total(s), column_left)) {
    // Closes the server but leaves the selected conversation as it is.
    s.open_server.reset();
  }
  hover_text(tr("gui-app-render-rail-1"));
  ImGui::Dummy(ImVec2(0, 2));
  ImGui::Separator();
  // Size 0 takes the space that is left, so a long server list scrolls under the fixed item above.
  // Without the scrollbar the mouse wheel still scrolls it.
  ImGui::BeginChild("rail_servers", ImVec2(0, 0), false, ImGuiWindowFlags_NoScrollbar);
  render_rail_actions(s, commands, column_left);
  ImGui::EndChild();
}

}  // namespace ravik::gui
