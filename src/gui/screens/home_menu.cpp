/*
 * Draws the menu from the top down, each row either changing ChatState directly or sending a
 * backend command. The avatar takes a longer path: the file dialog's callback puts the chosen path
 * into a shared, mutex-guarded mailbox, and a separate per-frame call takes it out and sends it.
 * The display-name field edits its own buffer in the state, which is compared with the confirmed
 * name to decide whether saving is enabled.
 */
#include "gui/screens/home_menu.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "common/text.h"
#include "gui/state/platform.h"
#include "gui/widgets/widgets.h"
#include "gui/screens/avatars.h"
#include "gui/screens/text_labels.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace home_menu_rows {

namespace cmd = backend::command;

void render_home_menu_names(const ChatState& s) {
  ImGui::BeginGroup();
  label_strong(s.own_display_name.empty() ? s.username : s.own_display_name);
  label_small("@" + s.username);
  ImGui::EndGroup();
}

void render_home_menu_header(ChatState& s, const Sender<backend::BackendCommand>& commands) {
  paint_user_avatar(s, commands, s.own_user_id, 32.0F);
  ImGui::SameLine();
  render_home_menu_names(s);
}

void render_home_menu_display_name(ChatState& s, const Sender<backend::BackendCommand>& commands) {
  // The edit buffer is created empty on first use and lives in the state, so typed text lasts from
  // frame to frame.
  std::string& edit = s.display_name_edit ? *s.display_name_edit : s.display_name_edit.emplace();
  ImGui::SetNextItemWidth(150.0F);
  (void)named_text_field("##display_name", tr("gui-app-render-home-menu-2"), edit, tr("gui-app-render-home-menu-1"));
  ImGui::SameLine();
  ImGui::BeginDisabled(!display_name_savable(s));
  // Sent as typed: the backend trims and checks it.
  if (button(tr("gui-app-render-home-menu-3"))) (void)commands.send(cmd::SetDisplayName{edit});
  ImGui::EndDisabled();
  // ImGui reports a disabled item as not hovered unless this flag is given, and the hint should
  // also show while saving is disabled.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    tooltip(std::string(tr("gui-app-render-home-menu-4")));
  }
}

void pick_avatar(ChatState& s) {
  if (!s.file_dialogs) return;
  // The callback holds only a weak reference, so a dialog answered after the mailbox is gone does
  // nothing. A cancelled dialog brings no path and leaves the mailbox as it was.
  std::weak_ptr<PickedPath> mailbox = s.picked_avatar;
  s.file_dialogs->open_file({FileFilter{std::string(tr("gui-app-render-chat-43")), {"png", "jpg", "jpeg"}}},
                            [mailbox](std::optional<std::string> path) {
                              auto box = mailbox.lock();
                              if (!box || !path) return;
                              std::lock_guard lock(box->mu);
                              box->path = std::move(path);
                            });
}

}  // namespace home_menu_rows

// Compares the trimmed text, so with "Ann" confirmed, "Ann " cannot be saved but an empty field
// can. With no confirmed name, blank text is refused.
bool display_name_savable(const ChatState& s) {
  std::string_view typed = s.display_name_edit ? std::string_view(*s.display_name_edit) : std::string_view();
  std::string_view t = common::trim_unicode_space(typed);
  if (s.own_display_name.empty()) return !t.empty();
  return t != s.own_display_name;
}

void send_picked_avatar(ChatState& s, const Sender<backend::BackendCommand>& commands) {
  std::optional<std::string> path;
  {
    std::lock_guard lock(s.picked_avatar->mu);
    // Taking the path out while locked means one choice is sent once. The lock ends with this
    // block, so the callback is not kept waiting during the send.
    path = std::exchange(s.picked_avatar->path, std::nullopt);
  }
  if (path) (void)commands.send(backend::command::SetAvatar{std::move(*path)});
}

void render_home_menu(ChatState& s, const Sender<backend::BackendCommand>& commands) {
  home_menu_rows::render_home_menu_header(s, commands);
  home_menu_rows::render_home_menu_display_name(s, commands);

  if (selectable(tr("gui-app-render-home-menu-5"), false)) copy_to_clipboard(s.username);
  hover_text(tr("gui-app-render-home-menu-6"));
  if (selectable(tr("gui-app-render-home-menu-7"), false)) home_menu_rows::pick_avatar(s);
  // The row is drawn only when an avatar for the own account is held, as the left side is tested
  // first.
  if (s.user_avatars.contains(s.own_user_id) && selectable(tr("gui-app-render-home-menu-8"), false)) {
    (void)commands.send(backend::command::RemoveAvatar{});
  }
  ImGui::Separator();

  // The condition is evaluated before the row can clear the map, and the matching EndDisabled runs
  // either way, so the pair stays balanced.
  ImGui::BeginDisabled(s.unread_counts.empty());
  if (selectable(tr("gui-app-render-home-menu-9"), false)) s.unread_counts.clear();
  ImGui::EndDisabled();
  if (selectable(tr("gui-app-render-home-menu-10"), false)) {
    (void)commands.send(backend::command::RefreshKeyPackages{});
  }
  hover_text(tr("gui-app-render-home-menu-11"));
  if (selectable(tr("gui-app-render-home-menu-12"), false)) {
    (void)commands.send(backend::command::AcceptPendingInvites{});
  }
  hover_text(tr("gui-app-render-home-menu-13"));
  ImGui::Separator();

  if (selectable(tr("gui-app-render-home-menu-14"), false)) {
    s.settings_open = true;
    (void)commands.send(backend::command::FetchDevices{});
  }
  if (selectable(tr("gui-app-render-home-menu-15"), false)) s.help_open = !s.help_open;
}

}  // namespace ravik::gui
