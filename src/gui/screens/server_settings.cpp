/*
 * Draws the server settings window afresh each frame and holds the small text and button helpers
 * its pages share. A frame first works out the viewer's rights, then sends the requests still due
 * and corrects the chosen tab, and only then draws the tab column and the page beside it. The
 * state that lasts between frames is the ServerSettingsPanel in ChatState: the chosen tab, the
 * lists, and a flag for each request already sent. Pages change nothing on the server directly;
 * they send commands and show whatever the panel holds.
 */
#include "gui/screens/server_settings.h"

#include <algorithm>
#include <string>

#include <imgui.h>

#include "common/text.h"
#include "gui/state/fonts.h"
#include "gui/widgets/widgets.h"
#include "gui/widgets/paint.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace {

namespace cmd = backend::command;

constexpr float kTabColumnWidth = 170.0F;
// Least width of the page's content; the scroll area in render_server_settings_window uses the
// same number, so the two should change together.
constexpr float kPageMinWidth = 420.0F;

// The member count is always shown, while the invites and moderation tabs show a number only when
// something waits. Two join requests give the "-n" text with count 2; none give the plain text.
std::string tab_text(ServerSettingsTab tab, const ServerSettingsPanel& panel) {
  // The text arguments take a signed 64-bit number, so sizes are converted here.
  auto count = [](std::size_t n) { return static_cast<std::int64_t>(n); };
  switch (tab) {
    case ServerSettingsTab::Members:
      return screen_text("gui-server-settings-tab-members", {{"count", count(panel.members.size())}});
    case ServerSettingsTab::Roles:
      return screen_text("gui-server-settings-tab-roles");
    case ServerSettingsTab::Invites:
      if (panel.join_requests.empty()) return screen_text("gui-server-settings-tab-invites");
      return screen_text("gui-server-settings-tab-invites-n", {{"count", count(panel.join_requests.size())}});
    case ServerSettingsTab::Moderation:
      if (panel.reports.empty()) return screen_text("gui-server-settings-tab-moderation");
      return screen_text("gui-server-settings-tab-moderation-n", {{"count", count(panel.reports.size())}});
    case ServerSettingsTab::Overview:
      return screen_text("gui-server-settings-tab-overview");
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return {};
}

// Draws the tabs the rights allow and stores a click in panel.tab. The column is drawn before the
// page, so the new page shows in the same frame.
void render_tab_column(ServerSettingsPanel& panel, const ServerRights& rights) {
  for (ServerSettingsTab tab : visible_server_tabs(rights)) {
    std::string full = tab_text(tab, panel);
    // ImGui shows only what stands before "##" but makes the id from the whole string, so two tabs
    // with equal texts would still be separate widgets.
    std::string l = std::string(full) + "##server-tab" + std::to_string(static_cast<int>(tab));
    bool clicked = with_hot_text(to_toolkit(l), [&] { return ImGui::Selectable(to_toolkit(l).c_str(), panel.tab == tab); });
    // Describes the item just drawn, so it has to come straight after it. It gets the plain text
    // without the id part.
    describe_last_item(WidgetRole::Selectable, full);
    if (clicked) panel.tab = tab;
  }
}

// Paints a filled body and an open shackle around the centre `c`, all measured in parts of `size`.
// At size 20 the body reaches 6.4 to each side and from 1 above the centre to 8.4 below it, and
// the shackle has radius 4.
void paint_padlock(ImDrawList* painter, ImVec2 c, float size, ImU32 colour) {
  constexpr float kPi = 3.14159265F;
  float w = size * 0.32F;
  painter->AddRectFilled(ImVec2(c.x - w, c.y - size * 0.05F), ImVec2(c.x + w, c.y + size * 0.42F), colour, size * 0.06F);
  // The y axis points down, so the angles from pi to two pi trace the upper half of the circle,
  // from left to right.
  painter->PathArcTo(ImVec2(c.x, c.y - size * 0.08F), size * 0.2F, kPi, 2 * kPi, 12);
  // Flag 0 leaves the path open; a closed one would draw a line across the foot of the shackle.
  painter->PathStroke(colour, 0, size * 0.1F);
  // The arc ends 0.08 of the size above the centre and the body begins 0.05 above it. These two
  // short legs reach down to the centre and so close the gap.
  painter->AddLine(ImVec2(c.x - size * 0.2F, c.y - size * 0.08F), ImVec2(c.x - size * 0.2F, c.y), colour, size * 0.1F);
  painter->AddLine(ImVec2(c.x + size * 0.2F, c.y - size * 0.08F), ImVec2(c.x + size * 0.2F, c.y), colour, size * 0.1F);
}

// Paints lid, handle, outline and one rib, scaled like the padlock. At size 20 the half width is
// 5.6, the lid lies 4.4 above the centre and the bottom 8.4 below it.
void paint_bin(ImDrawList* painter, ImVec2 c, float size, ImU32 colour) {
  float w = size * 0.28F, top = c.y - size * 0.22F, bottom = c.y + size * 0.42F;
  painter->AddLine(ImVec2(c.x - w * 1.3F, top), ImVec2(c.x + w * 1.3F, top), colour, size * 0.09F);
  painter->AddLine(ImVec2(c.x - w * 0.4F, top - size * 0.1F), ImVec2(c.x + w * 0.4F, top - size * 0.1F), colour,
                   size * 0.09F);
  // The corners go round in order, top left to bottom left. The lower two are drawn in to 0.8 of
  // the half width, which gives the tapering sides.
  painter->AddQuad(ImVec2(c.x - w, top + size * 0.08F), ImVec2(c.x + w, top + size * 0.08F),
                   ImVec2(c.x + w * 0.8F, bottom), ImVec2(c.x - w * 0.8F, bottom), colour, size * 0.08F);
  painter->AddLine(ImVec2(c.x, top + size * 0.2F), ImVec2(c.x, bottom - size * 0.1F), colour, size * 0.07F);
}

// Hands the frame to the page of the chosen tab. The panel must exist; the window function tests
// that before it gets here.
void render_page(WindowShell& window, ChatState& s, std::string_view name, const ServerRights& rights,
                 const ServerCommands& commands) {
  auto& panel = *s.server_settings;
  // An item without height claims the least width before any page draws, so a page with short
  // lines does not make the content narrower.
  ImGui::Dummy(ImVec2(kPageMinWidth, 0));
  switch (panel.tab) {
    case ServerSettingsTab::Members:
      render_server_members_tab(s, rights, commands);
      break;
    case ServerSettingsTab::Roles:
      render_server_roles_tab(panel, rights, commands);
      break;
    case ServerSettingsTab::Invites:
      render_server_invites_tab(window, panel, commands);
      break;
    case ServerSettingsTab::Moderation:
      render_server_moderation_tab(panel, rights, commands);
      break;
    case ServerSettingsTab::Overview:
      render_server_overview_tab(s, name, rights, commands);
      break;
  }
}

}  // namespace

// Members, roles and overview are there for everyone; the other two depend on rights. With invite
// but not moderation the result is Members, Roles, Invites, Overview.
std::vector<ServerSettingsTab> visible_server_tabs(const ServerRights& rights) {
  std::vector<ServerSettingsTab> out{ServerSettingsTab::Members, ServerSettingsTab::Roles};
  if (rights.invite) out.push_back(ServerSettingsTab::Invites);
  if (rights.moderation) out.push_back(ServerSettingsTab::Moderation);
  out.push_back(ServerSettingsTab::Overview);
  return out;
}

// Runs every frame, so each request has a flag that is raised when it is sent, not when the answer
// comes. Without the flags a new request would go out in each frame spent waiting.
void update_server_settings_requests(ServerSettingsPanel& panel, const ServerRights& rights,
                                     const ServerCommands& commands) {
  if (rights.invite && !panel.join_requests_requested) {
    panel.join_requests_requested = true;
    (void)commands.send(cmd::FetchServerJoinRequests{panel.server_id});
  }
  if (!panel.roles_requested) {
    panel.roles_requested = true;
    (void)commands.send(cmd::FetchServerRoles{panel.server_id});
  }
  if (rights.messages && !panel.reports_requested) {
    panel.reports_requested = true;
    (void)commands.send(cmd::FetchReports{panel.server_id});
  }
  // One request covers two kinds of data, so either right is enough to send it, and the two rights
  // go along to say what is wanted. A viewer with invite alone sends false and true.
  if ((rights.kick || rights.invite) && !panel.moderation_requested) {
    panel.moderation_requested = true;
    (void)commands.send(cmd::FetchModeration{rights.kick, rights.invite, panel.server_id});
  }
  // Rights can change while the window is open. A tab that is no longer in the column falls back
  // to Members, which is always there.
  if ((panel.tab == ServerSettingsTab::Invites && !rights.invite) ||
      (panel.tab == ServerSettingsTab::Moderation && !rights.moderation)) {
    panel.tab = ServerSettingsTab::Members;
  }
}

void render_server_settings_window(WindowShell& window, ChatState& s, const ServerCommands& commands) {
  // Leaves before anything else, so a closed window sends no requests.
  if (!s.server_settings || !s.server_settings->open) return;
  auto& panel = *s.server_settings;
  std::string name;
  for (const auto& v : s.servers) {
    if (v.id == panel.server_id) {
      name = v.name;
      break;
    }
  }
  ServerRights rights = server_rights(s, panel.server_id);
  // Has to come before the drawing: it may change panel.tab, and the column and the page both read
  // it below.
  update_server_settings_requests(panel, rights, commands);

  ImGuiIO& io = ImGui::GetIO();
  ImVec2 screen = io.DisplaySize;
  // Leaves room at the sides of a narrow screen: 1280 gives the full 720, while 600 gives 576.
  place_floating_window(std::min(720.0F, screen.x - 24), s.settings_open);
  // Applies only when ImGui has no size for this window yet, so a size set by the user is kept.
  ImGui::SetNextWindowSize(ImVec2(720, 520), ImGuiCond_FirstUseEver);
  // The upper limit follows the screen, with a floor of 1 so that a tiny or zero screen size
  // cannot give a negative limit.
  ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(std::max(1.0F, screen.x - 24), std::max(1.0F, screen.y - 24)));
  std::string title = toolkit_title(screen_text("gui-server-settings-title", {{"name", name}}),
                                    "server-settings" + panel.server_id.to_string());
  bool open = true;
  if (ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_NoCollapse)) {
    ImGui::BeginChild("server-settings-tabs", ImVec2(kTabColumnWidth, 0), false);
    render_tab_column(panel, rights);
    ImGui::EndChild();
    ImGui::SameLine();
    // Position and height are read before the line is drawn, since a draw-list line takes no room
    // in the layout. The one-pixel item after it reserves that room.
    ImVec2 top = ImGui::GetCursorScreenPos();
    float height = ImGui::GetContentRegionAvail().y;
    ImGui::GetWindowDrawList()->AddLine(top, ImVec2(top.x, top.y + height), ImGui::GetColorU32(ImGuiCol_Separator));
    ImGui::Dummy(ImVec2(1, 0));
    ImGui::SameLine();
    // Scrolls up and down only: a long line (an invite link) wraps or is cut beside its copy
    // button instead of widening the whole page under a scrollbar of its own.
    ImGui::BeginChild("server-settings-scroll", ImVec2(std::max(420.0F, ImGui::GetContentRegionAvail().x), 0), false);
    render_page(window, s, name, rights, commands);
    ImGui::EndChild();
  }
  // ImGui wants an End for every Begin, even when Begin returns false for a collapsed or hidden
  // window, so this stands outside the if.
  ImGui::End();
  // A page may have closed the state (never today), so look it up again.
  if (!open && s.server_settings) s.server_settings->open = false;
}

bool page_button(std::string_view text, std::string_view id, bool small) {
  std::string l = toolkit_label(text, id);
  HotText hot(l);
  bool clicked = small ? ImGui::SmallButton(l.c_str()) : ImGui::Button(l.c_str());
  describe_last_item(WidgetRole::Button, text);
  return clicked;
}

// Draws a blank small button, then paints the picture over its middle. The click comes from the
// button alone; the painting adds no item of its own.
bool page_icon_button(PageIcon icon, std::string_view description, std::string_view id) {
  // The four spaces give the button its width. What follows "##" is not shown and only forms the
  // id.
  std::string l = "    ##" + std::string(id);
  bool clicked = ImGui::SmallButton(to_toolkit(l).c_str());
  describe_last_item(WidgetRole::Button, description);
  // Read straight after the button, while it is still the last item. Edges at 100 and 130 put the
  // centre at 115.
  ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  ImVec2 centre((min.x + max.x) * 0.5F, (min.y + max.y) * 0.5F);
  float size = ImGui::GetFontSize();
  ImU32 colour = last_item_text_colour();
  if (icon == PageIcon::Padlock) {
    paint_padlock(ImGui::GetWindowDrawList(), centre, size, colour);
  } else {
    // Every icon other than the padlock ends up here, so a new PageIcon value needs a branch of
    // its own.
    paint_bin(ImGui::GetWindowDrawList(), centre, size, colour);
  }
  return clicked;
}

// Without a small font the text is drawn in the current one. Push and pop test the same pointer,
// so the font stack stays balanced as long as label does not change the fonts.
void page_small_label(std::string_view text) {
  if (ImFont* f = fonts().small; f != nullptr) ImGui::PushFont(f);
  label(text);
  if (fonts().small != nullptr) ImGui::PopFont();
}

// The pop depends on what push_bold_font reported, so nothing is popped if nothing was pushed.
void page_strong_label(std::string_view text) {
  bool bold = push_bold_font();
  label(text);
  if (bold) ImGui::PopFont();
}

// The text may carry an id after "##"; the button gets the whole string, the description a part of
// it.
bool page_small_button(std::string_view text) {
  std::string l = to_toolkit(text);
  HotText hot(l);
  bool clicked = ImGui::SmallButton(l.c_str());
  // "Save##a" is described as "Save". "##remove" has nothing in front, so the part after the
  // marks, "remove", is used. Without marks, find gives npos and substr returns the whole text.
  auto cut = text.find("##");
  describe_last_item(WidgetRole::Button, cut == 0 ? text.substr(2) : text.substr(0, cut));
  return clicked;
}

}  // namespace ravik::gui
