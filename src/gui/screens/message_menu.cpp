/*
 * Draws a message's context menu and applies most of what is picked in it. The host opens the
 * popup over the last drawn item and calls the menu body while it is open; the body returns at
 * most one action per frame, and the caller passes that to the carry-out step, which changes the
 * shared chat state and sends backend commands. Drawing and applying are separate, so reactions,
 * pins and deletions do not change state halfway through the menu.
 */
#include "gui/screens/message_menu.h"

#include <imgui.h>
#include <imgui_internal.h>

#include "core/wire/file_ref.h"
#include "gui/backend/attachments.h"
#include "gui/widgets/widgets.h"
#include "gui/screens/bubble_parts.h"
#include "gui/widgets/emoji_images.h"
#include "gui/widgets/emoji_text.h"
#include "gui/widgets/paint.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace {

namespace cmd = backend::command;
using Kind = MessageAction::Kind;

// Looks up with find at both levels, so drawing a menu never adds empty entries to the state. Null
// means that nothing is stored for the message.
const std::map<std::string, UuidSet>* reactions_of(const ChatState& s, const Uuid& conversation, std::int64_t id) {
  auto c = s.reactions.find(conversation);
  if (c == s.reactions.end()) return nullptr;
  auto m = c->second.find(id);
  return m == c->second.end() ? nullptr : &m->second;
}

bool red_item(ChatState& s, std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(Rgba{224, 97, 106, 255}));
  bool clicked = emoji_selectable(s, text, false);
  ImGui::PopStyleColor();
  return clicked;
}

}  // namespace

std::optional<MessageAction> render_message_context_menu(ChatState& s, const MenuMessage& m) {
  std::optional<MessageAction> chosen;
  // Closing works on the popup being drawn, so this body must run between a successful begin and
  // its end.
  auto pick = [&](MessageAction a) {
    chosen = std::move(a);
    ImGui::CloseCurrentPopup();
  };
  const auto* reactions = reactions_of(s, m.conversation_id, m.message_id);
  for (std::size_t i = 0; i < kQuickReactions.size(); ++i) {
    std::string emoji(kQuickReactions[i]);
    bool mine = false;
    if (reactions != nullptr) {
      auto it = reactions->find(emoji);
      // An emoji can be present without the user's id in its set, so both are checked before it is
      // shown as the user's own.
      mine = it != reactions->end() && it->second.contains(s.own_user_id);
    }
    if (i > 0) ImGui::SameLine(0, 4);
    if (emoji_image(s, emoji, std::nullopt, mine, "quick")) pick({Kind::ToggleReaction, emoji});
  }
  ImGui::Separator();
  if (emoji_selectable(s, tr("gui-app-render-message-bubble-3"), false)) pick({Kind::StartReply, {}});
  if (emoji_selectable(s, tr("gui-app-render-message-bubble-4"), false)) pick({Kind::OpenForward, {}});
  auto file = wire::parse_file_ref(m.text);
  bool plain = !file;
  // Three cases: a non-image file offers saving, plain text offers copying and, for own messages,
  // editing, and an image reference offers none of these.
  if (file && !wire::is_image(*file)) {
    if (emoji_selectable(s, tr("gui-app-render-message-bubble-5"), false)) {
      // The menu reports nothing of the save; the row's own Save button shows failures.
      (void)save_attachment_as(s, file->name, *file);
      ImGui::CloseCurrentPopup();
    }
  } else if (plain) {
    if (emoji_selectable(s, tr("gui-app-render-message-bubble-6"), false)) {
      copy_to_clipboard(std::string(m.text));
      ImGui::CloseCurrentPopup();
    }
    if (m.own && emoji_selectable(s, tr("gui-app-render-message-bubble-7"), false)) pick({Kind::StartEdit, {}});
  }
  std::string_view pin = m.pinned ? tr("gui-app-render-message-bubble-8") : tr("gui-app-render-message-bubble-9");
  if (emoji_selectable(s, pin, false)) pick({Kind::TogglePin, {}});
  if (m.own) {
    if (red_item(s, tr("gui-app-render-message-bubble-10"))) pick({Kind::DeleteOwn, {}});
  } else {
    if (m.moderator && red_item(s, tr("gui-app-render-message-bubble-11"))) pick({Kind::DeleteAsModerator, {}});
    // Id 0 passes the host's check for negative ids but gets no report item; id 1 gets both the
    // menu and the item.
    if (m.message_id > 0 && emoji_selectable(s, tr("gui-app-render-message-bubble-12"), false)) pick({Kind::OpenReport, {}});
  }
  return chosen;
}

const ImVec2 kMenuItemSpacing{8, 6};

std::optional<MessageAction> message_context_menu_host(ChatState& s, const MenuMessage& m, bool deleted) {
  if (deleted || m.message_id < 0) return std::nullopt;
  // Conversation and message id together give each bubble its own popup, so an open menu stays
  // with its message while other bubbles are drawn.
  std::string id = "message-menu-" + m.conversation_id.to_string() + "-" + std::to_string(m.message_id);
  std::optional<MessageAction> chosen;
  // The message list has no window padding of its own: the menu brings its own, so that its
  // items are not pressed against its border.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 8));
  // The composer keeps the toolkit's active item while it has the keyboard, and the toolkit's
  // own context menu would then take no click on the bubble: a secondary click over the bubble
  // opens its menu whatever item holds the keyboard (the menu then takes it).
  const ImGuiID popup = ImGui::GetID(id.c_str());
  // The hover test refers to the last submitted item, so the host must be called straight after
  // the bubble, before anything else is drawn.
  if (ImGui::IsMouseReleased(ImGuiMouseButton_Right) &&
      ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)) {
    ImGui::OpenPopupEx(popup, ImGuiPopupFlags_MouseButtonRight);
  }
  const bool open = ImGui::BeginPopupEx(
      popup, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
  // Popped before the branch, so the style stack stays balanced when the popup is closed; the
  // window has already taken its padding at begin.
  ImGui::PopStyleVar();
  if (open) {
    // Nor its row spacing, which is none between messages: the menu's rows keep the usual one.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, kMenuItemSpacing);
    chosen = render_message_context_menu(s, m);
    ImGui::PopStyleVar();
    ImGui::EndPopup();
  }
  return chosen;
}

bool carry_out_message_action(ChatState& s, const Sender<backend::BackendCommand>& commands, const MenuMessage& m,
                              const MessageAction& action) {
  const Uuid& c = m.conversation_id;
  switch (action.kind) {
    case Kind::ToggleReaction: {
      // Indexing creates whatever levels are missing, so a first reaction needs no setup. With
      // users {A, B} and A as the own user, add is false, the set becomes {B}, and the command
      // carries false.
      auto& users = s.reactions[c][m.message_id][action.emoji];
      bool add = !users.contains(s.own_user_id);
      if (add) {
        users.insert(s.own_user_id);
      } else {
        users.erase(s.own_user_id);
      }
      (void)commands.send(cmd::React{action.emoji, c, m.message_id, add});
      return true;
    }
    case Kind::OpenForward:
      s.forward_dialog.message = std::pair{c, m.message_id};
      s.forward_dialog.chosen.clear();
      return true;
    case Kind::TogglePin:
      // Unpinning names only the conversation, while pinning also needs the message id.
      if (m.pinned) {
        (void)commands.send(cmd::UnpinMessage{c});
      } else {
        (void)commands.send(cmd::PinMessage{c, m.message_id});
      }
      return true;
    case Kind::DeleteOwn:
      // The message is marked deleted locally at once, without waiting for the backend; the
      // moderator's deletion below makes no such local mark.
      s.deleted_messages[c].insert(m.message_id);
      (void)commands.send(cmd::DeleteMessage{c, m.message_id});
      return true;
    case Kind::DeleteAsModerator:
      // The command needs the channel's server; if none is known, nothing is sent, yet the action
      // still counts as handled.
      if (auto server = s.channel_server.find(c); server != s.channel_server.end()) {
        (void)commands.send(cmd::ModeratorDelete{server->second, c, m.message_id});
      }
      return true;
    case Kind::OpenReport:
      s.report_dialog = std::pair{c, m.message_id};
      return true;
    case Kind::StartReply:
    case Kind::StartEdit:
      return false;
  }
  return false;
}

}  // namespace ravik::gui
