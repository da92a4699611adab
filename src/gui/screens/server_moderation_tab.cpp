// The invites, moderation and server pages of the server settings window.
#include <memory>
#include <string>

#include <imgui.h>

#include "gui/state/file_dialogs.h"
#include "gui/state/fonts.h"
#include "gui/state/platform.h"
#include "gui/widgets/choice_list.h"
#include "gui/widgets/widgets.h"
#include "gui/screens/avatars.h"
#include "gui/screens/member_utils.h"
#include "gui/widgets/paint.h"
#include "gui/screens/server_settings.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace {

namespace cmd = backend::command;

// Shared by danger_label and danger_button, so the heading of the risky section and its buttons
// stay in one colour.
constexpr Rgba kDangerColour{230, 110, 110, 255};
constexpr float kServerAvatarSize = 56.0F;
constexpr float kServerNameSize = 16.0F;
// How many characters from the end of an invite id appear in its row; the whole id appears on
// hover.
constexpr std::size_t kShortIdLength = 6;
constexpr float kTransferChoiceWidth = 200.0F;

// One waiting request with two answers: the first button adds the user by name, the second
// declines by request id. The row is not taken out here; it stays until panel.join_requests itself
// changes.
void render_join_request(const backend::JoinRequestEntry& request, const Uuid& server_id,
                         const ServerCommands& commands) {
  // Every row has buttons with the same texts, and ImGui tells widgets apart by id, so each row
  // needs its own id scope. The PopID at the end has to match it.
  ImGui::PushID(static_cast<int>(request.id));
  label(request.username);
  ImGui::SameLine();
  if (page_small_button(tr("gui-app-render-members-panel-11"))) {
    (void)commands.send(cmd::AddServerMember{request.username, server_id});
  }
  ImGui::SameLine();
  if (page_small_button(tr("gui-app-render-node-admin-26"))) {
    (void)commands.send(cmd::DeclineServerJoinRequest{server_id, request.id});
  }
  ImGui::PopID();
}

// One invite with its revoke button. As with join requests, a click only sends a command and
// leaves the panel's list as it is.
void render_invite(const wire::ServerInviteInfo& invite, const Uuid& server_id, const ServerCommands& commands) {
  std::string id = invite.invite_id.to_string();
  ImGui::PushID(id.c_str());
  label(invite_row_text(invite));
  // The hover test is about the last item drawn, which is still the label here. Once the button is
  // drawn the same test would be about the button.
  if (ImGui::IsItemHovered()) {
    hover_text(screen_text("gui-app-render-server-members-panel-15",
                           {{"id", id}, {"short_date_time", format_short_datetime(invite.created_at)}}));
  }
  ImGui::SameLine();
  if (page_small_button(tr("gui-app-render-server-members-panel-16"))) {
    (void)commands.send(cmd::RevokeServerInvite{server_id, invite.invite_id});
  }
  ImGui::PopID();
}

// One report with two ways to close it. Both send ResolveReport with the report's id; they differ
// in the outcome word and in whether a message is named as the target.
void render_report(const wire::Report& report, const Uuid& server_id, const ServerCommands& commands) {
  ImGui::PushID(static_cast<int>(report.id));
  page_small_label(report_heading_text(report));
  // A wrap position of 0 breaks long text at the right edge of the window's content, so a long
  // reported message grows downwards instead of running out of view.
  ImGui::PushTextWrapPos(0);
  label(report.text);
  ImGui::PopTextWrapPos();
  // "deleted" travels with the conversation and message ids, so the command says which message is
  // meant. The "dismissed" answer below passes no target, only the report to close.
  if (page_small_button(tr("gui-app-render-server-members-panel-26"))) {
    (void)commands.send(cmd::ResolveReport{backend::command::ReportTarget{report.conversation_id, report.message_id},
                                           "deleted", server_id, report.id});
  }
  ImGui::SameLine();
  if (page_small_button(tr("gui-app-render-node-admin-26"))) {
    (void)commands.send(cmd::ResolveReport{std::nullopt, "dismissed", server_id, report.id});
  }
  ImGui::Separator();
  ImGui::PopID();
}

void render_ban(const wire::ServerBan& ban, const Uuid& server_id, const ServerCommands& commands) {
  // The temporary string lives until the end of this statement, which is enough because ImGui
  // hashes the text into an id and does not keep the pointer.
  ImGui::PushID(ban.user_id.to_string().c_str());
  label(ban_row_text(ban));
  ImGui::SameLine();
  if (page_small_button(tr("gui-app-render-server-members-panel-21"))) {
    (void)commands.send(cmd::UnbanServerMember{server_id, ban.user_id});
  }
  ImGui::PopID();
}

void danger_label(std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(kDangerColour));
  page_strong_label(text);
  ImGui::PopStyleColor();
}

// Draws the button in the danger colour, greyed out while `enabled` is false. The two pushes are
// undone in reverse order, so the colour ends inside the disabled block.
bool danger_button(std::string_view text, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(kDangerColour));
  bool clicked = button(text);
  ImGui::PopStyleColor();
  ImGui::EndDisabled();
  // The result depends on `enabled` as well, so a caller gets false for a disabled button whatever
  // the widget reports.
  return clicked && enabled;
}

// Opens a file picker and returns without waiting for the choice. The callback may run after this
// frame is over, so it holds its own copies of the command sender and the server id and does not
// touch ChatState.
void choose_server_avatar(ChatState& s, const Uuid& server_id, const ServerCommands& commands) {
  // The dialogs object is made on first use and kept in the state, so later calls find it there.
  if (!s.file_dialogs) s.file_dialogs = desktop_file_dialogs();
  std::vector<FileFilter> filters{{std::string(tr("gui-app-render-chat-43")), {"png", "jpg", "jpeg"}}};
  // The answer comes on the dialog's own thread; the command channel takes it from there.
  s.file_dialogs->open_file(std::move(filters), [commands, server_id](std::optional<std::string> path) {
    // No path means that no file was chosen; then nothing is sent.
    if (path) (void)commands.send(cmd::SetServerAvatar{std::move(*path), server_id});
  });
}

// The picture, name and picture buttons at the top of the page. It reads s.server_settings without
// a test, so the caller has to make sure the panel exists.
void render_overview_header(ChatState& s, std::string_view name, const ServerRights& rights,
                            const ServerCommands& commands) {
  const Uuid server_id = s.server_settings->server_id;
  paint_server_avatar(s, commands, server_id, kServerAvatarSize);
  ImGui::SameLine();
  // The group makes the name, the line below it and the buttons one block beside the picture.
  // Without it, everything after the name would start again at the window's left edge.
  ImGui::BeginGroup();
  // The bold font may be missing. The current font then takes its place, so the push, the scale
  // and the pop below work the same either way.
  ImFont* bold = fonts().bold != nullptr ? fonts().bold : ImGui::GetFont();
  ImGui::PushFont(bold);
  // The factor brings the font to the wanted size: a font of size 20 gets 16 / 20 = 0.8. The scale
  // belongs to the window, not to the font, so it has to be set back to 1 before other text is
  // drawn.
  ImGui::SetWindowFontScale(kServerNameSize / bold->FontSize);
  label(name);
  ImGui::SetWindowFontScale(1.0F);
  ImGui::PopFont();
  weak_label(tr("gui-app-render-server-members-panel-2"));
  // Changing and removing the picture both hang on the channels right; without it the header is
  // just picture and text.
  if (rights.channels) {
    if (page_button(tr("gui-app-render-server-members-panel-3"), "upload-server-avatar", true)) {
      choose_server_avatar(s, server_id, commands);
    }
    // Removal is offered only while the state holds an entry for this server's picture.
    if (s.server_avatars.contains(server_id)) {
      ImGui::SameLine();
      if (page_icon_button(PageIcon::Bin, "🗑", "remove-server-avatar")) {
        (void)commands.send(cmd::RemoveServerAvatar{server_id});
      }
    }
  }
  ImGui::EndGroup();
}

// A list of the other members and a button that hands the server to the one chosen. The choice
// lives in panel.transfer_target between frames, so picking and confirming are two separate
// clicks.
void render_transfer_row(ChatState& s, const ServerCommands& commands) {
  auto& panel = *s.server_settings;
  // These pointers lead into panel.members and are good only while that vector is unchanged. They
  // are used within this call and must not be stored.
  std::vector<const wire::ServerMember*> others;
  for (const auto& m : panel.members) {
    if (m.user_id != s.own_user_id) others.push_back(&m);
  }
  // The shown text is worked out before the list runs, so a new pick appears in it from the next
  // frame on. The callback returns true in the frame an option is picked and false otherwise.
  choice_list("transfer-owner", panel.server_id, kTransferChoiceWidth, transfer_choice_text(panel, s.own_user_id), [&] {
    for (const auto* m : others) {
      ImGui::PushID(m->user_id.to_string().c_str());
      // transfer_target is optional; while it is empty it equals no id, so no option is marked.
      bool picked = choice_option_clicked(m->username, m->user_id == panel.transfer_target);
      ImGui::PopID();
      // PopID has already run at this point, so the early return leaves ImGui's id stack balanced.
      if (picked) {
        panel.transfer_target = m->user_id;
        return true;
      }
    }
    return false;
  });
  ImGui::SameLine();
  ImGui::BeginDisabled(!panel.transfer_target);
  bool transfer = button(tr("gui-app-render-server-members-panel-28"));
  ImGui::EndDisabled();
  if (transfer && panel.transfer_target) {
    // Reads the target and clears it in one step. The button is disabled again in the next frame,
    // and another transfer needs a new choice.
    Uuid target = *std::exchange(panel.transfer_target, std::nullopt);
    (void)commands.send(cmd::TransferServerOwnership{panel.server_id, target});
  }
}

}  // namespace

// Looks the target up in the member list each time instead of storing a name. With no target, or
// with one that is no longer in the list or is the viewer, the prompt text is returned.
std::string transfer_choice_text(const ServerSettingsPanel& panel, const Uuid& own_user_id) {
  for (const auto& m : panel.members) {
    if (m.user_id != own_user_id && m.user_id == panel.transfer_target) return m.username;
  }
  return screen_text("gui-app-render-server-members-panel-27");
}

// Builds the row in two steps: first the text about uses, then the full line that contains it.
std::string invite_row_text(const wire::ServerInviteInfo& invite) {
  std::string id = invite.invite_id.to_string();
  // An invite without max_uses gets a text with the count alone. With use_count 3 and max_uses 10,
  // both numbers go into the other text.
  std::string uses = invite.max_uses ? screen_text("gui-app-render-server-members-panel-12",
                                                   {{"use_count", invite.use_count}, {"max", *invite.max_uses}})
                                     : screen_text("gui-app-render-server-members-panel-13",
                                                   {{"use_count", invite.use_count}});
  // Takes the end of the id: from the usual 36 characters, substr(30) leaves the last six. The id
  // must have at least six characters, or the unsigned subtraction would wrap and substr would
  // throw.
  return screen_text("gui-app-render-server-members-panel-14",
                     {{"id", id.substr(id.size() - kShortIdLength)},
                      {"created_by_username", invite.created_by_username},
                      {"uses", uses}});
}

std::string report_heading_text(const wire::Report& r) {
  std::string author = r.author_username ? *r.author_username : screen_text("gui-app-render-node-admin-24");
  // The separator is part of the reason, so a missing reason leaves no stray dot. The reason
  // "spam" becomes " · «spam»".
  std::string reason = r.reason ? " · «" + *r.reason + "»" : std::string();
  return screen_text("gui-app-render-server-members-panel-25", {{"short_date_time", format_short_datetime(r.created_at)},
                                                                {"r", r.reporter_username.value_or("?")},
                                                                {"r2", author},
                                                                {"r3", r.channel_name.value_or("?")},
                                                                {"r4", reason}});
}

// A ban with an end shows its date and time; one without expires_at gets a text that takes no
// date.
std::string ban_row_text(const wire::ServerBan& ban) {
  std::string until = ban.expires_at ? screen_text("gui-app-render-server-members-panel-19",
                                                   {{"short_date_time", format_short_datetime(*ban.expires_at)}})
                                     : screen_text("gui-app-render-server-members-panel-20");
  return ban.username + " — " + until;
}

// Top to bottom: make an invite, the link if there is one, waiting join requests, existing
// invites. The button only sends the request; the link block appears once panel.invite_link is
// filled.
void render_server_invites_tab(WindowShell& window, ServerSettingsPanel& panel, const ServerCommands& commands) {
  heading_label(std::string(tr("gui-server-settings-tab-invites")));
  ImGui::Dummy(ImVec2(0, 4));
  if (page_button(tr("gui-app-render-members-panel-8"), "create-invite", false)) {
    (void)commands.send(cmd::CreateServerInvite{panel.server_id});
  }
  if (!panel.invite_link.empty()) render_invite_link(window, std::string(panel.invite_link), panel.invite_qr);
  ImGui::Dummy(ImVec2(0, 8));
  page_strong_label(tr("gui-app-render-members-panel-9"));
  if (panel.join_requests.empty()) page_small_label(tr("gui-app-render-members-panel-10"));
  // The rows are drawn from a copy, so a change to the panel's list during the loop could not
  // upset the iteration. The other lists with buttons on these pages do the same.
  const auto requests = panel.join_requests;
  for (const auto& r : requests) render_join_request(r, panel.server_id, commands);
  ImGui::Dummy(ImVec2(0, 8));
  page_strong_label(tr("gui-app-render-server-members-panel-10"));
  if (panel.invites.empty()) page_small_label(tr("gui-app-render-server-members-panel-11"));
  const auto invites = panel.invites;
  for (const auto& i : invites) render_invite(i, panel.server_id, commands);
}

// Two independent parts: reports need the messages right, while bans and the log need the kick
// right. A viewer with kick alone sees bans and log but no reports.
void render_server_moderation_tab(ServerSettingsPanel& panel, const ServerRights& rights,
                                  const ServerCommands& commands) {
  heading_label(std::string(tr("gui-server-settings-tab-moderation")));
  ImGui::Dummy(ImVec2(0, 4));
  if (rights.messages) {
    page_strong_label(screen_text("gui-app-render-server-members-panel-24",
                             {{"panel", static_cast<std::int64_t>(panel.reports.size())}}));
    if (panel.reports.empty()) page_small_label(tr("gui-app-render-node-admin-22"));
    const auto reports = panel.reports;
    for (const auto& r : reports) render_report(r, panel.server_id, commands);
    ImGui::Dummy(ImVec2(0, 8));
  }
  // Everything below belongs to the kick right, so a new section for other viewers has to go above
  // this line.
  if (!rights.kick) return;
  page_strong_label(screen_text("gui-app-render-server-members-panel-17",
                           {{"panel", static_cast<std::int64_t>(panel.bans.size())}}));
  if (panel.bans.empty()) page_small_label(tr("gui-app-render-server-members-panel-18"));
  const auto bans = panel.bans;
  for (const auto& b : bans) render_ban(b, panel.server_id, commands);
  ImGui::Dummy(ImVec2(0, 8));
  page_strong_label(tr("gui-app-render-server-members-panel-22"));
  if (panel.moderation_log.empty()) page_small_label(tr("gui-app-render-server-members-panel-23"));
  // The log is drawn straight from the panel, without a copy, since its rows are plain text and
  // send nothing.
  for (const auto& e : panel.moderation_log) label(format_short_datetime(e.created_at) + " — " + mod_log_line(e));
}

// The owner gets transfer and deletion, everybody else gets leaving. Both final buttons stay
// disabled until the box above them is ticked.
void render_server_overview_tab(ChatState& s, std::string_view name, const ServerRights& rights,
                                const ServerCommands& commands) {
  heading_label(std::string(tr("gui-server-settings-tab-overview")));
  ImGui::Dummy(ImVec2(0, 4));
  render_overview_header(s, name, rights, commands);
  ImGui::Dummy(ImVec2(0, 16));
  danger_label(tr("gui-server-settings-danger"));
  // Taken after the header is drawn; the panel must exist, as the header already relies on it.
  auto& panel = *s.server_settings;
  if (rights.owner) {
    render_transfer_row(s, commands);
    checkbox(tr("gui-app-render-server-members-panel-29"), panel.danger_confirmed);
    if (danger_button(tr("gui-app-render-server-members-panel-30"), panel.danger_confirmed)) {
      // Clearing the tick disables the button from the next frame, so a second deletion command
      // needs a fresh confirmation.
      panel.danger_confirmed = false;
      (void)commands.send(cmd::DeleteServer{panel.server_id});
    }
    // Ends the page for the owner, who is therefore not offered the button for leaving.
    return;
  }
  // The same flag serves deleting and leaving. A viewer sees one of the two in a frame, depending
  // on rights.owner.
  checkbox(tr("gui-app-render-server-members-panel-31"), panel.danger_confirmed);
  if (danger_button(tr("gui-app-render-server-members-panel-32"), panel.danger_confirmed)) {
    panel.danger_confirmed = false;
    (void)commands.send(cmd::LeaveServer{panel.server_id});
  }
}

}  // namespace ravik::gui
