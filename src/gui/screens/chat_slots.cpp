/*
 * Connects the places in the chat view and its bubbles to the widgets that fill them, mostly by
 * repacking arguments and passing the call on. Inside a bubble a click becomes an action in the
 * caller's slot, which stays untouched when nothing was clicked. The context menu first tries to
 * carry its choice out itself. Around the message list, two functions do more: one looks up the
 * conversation's names, the other places the call controls by the width remembered from the frame
 * before.
 */
#include "gui/screens/chat_slots.h"

#include <algorithm>
#include <chrono>

#include <fmt/core.h>
#include <imgui.h>

#include "gui/widgets/widgets.h"
#include "gui/screens/bubble_attachment.h"
#include "gui/screens/bubble_parts.h"
#include "gui/screens/call_video.h"
#include "gui/screens/chat_more_menu.h"
#include "gui/screens/chat_search.h"
#include "gui/screens/composer.h"
#include "gui/screens/members_panel.h"
#include "gui/screens/message_controls.h"
#include "gui/screens/message_menu.h"
#include "gui/widgets/paint.h"
#include "gui/screens/room_controls.h"
#include "gui/screens/safety_number.h"
#include "i18n/i18n.h"

namespace ravik::gui {

void bubble_reply_quote(const BubbleRow& row, const ReplyQuote& quote, ActionSlot& slot) {
  // A row may come without a palette; the classic one then stands in.
  const ThemePalette& palette = row.palette != nullptr ? *row.palette : palette_named("classic");
  if (render_reply_quote(quote.author, quote.text, row.own, palette)) {
    slot = bubble_action::JumpToMessage{quote.message_id};
  }
}

std::optional<BubbleAction> bubble_attachment(const BubbleRow& row, std::string_view body, BubbleContext& ctx) {
  return render_bubble_attachment(ctx.state, ctx.commands,
                                  {row.conversation_id, row.message_id, body, row.own, row.text_colour, row.max_width});
}

void bubble_link_preview(const BubbleRow& row, const common::Preview& preview, BubbleContext& ctx) {
  render_link_preview(ctx.state, row.conversation_id, row.message_id, preview, row.text_colour, row.max_width);
}

void bubble_reactions(const BubbleRow& row, BubbleContext& ctx, ActionSlot& slot) {
  // Conversation and message id together make the salt, so the reaction rows of two bubbles do not
  // share widget ids.
  std::string salt = fmt::format("reactions{}{}", row.conversation_id.to_string(), row.message_id);
  if (auto emoji = render_reaction_row(ctx.state, row.reactions, row.own, salt)) {
    slot = bubble_action::ToggleReaction{std::move(*emoji)};
  }
}

void bubble_context_menu(const BubbleRow& row, BubbleContext& ctx, ActionSlot& slot) {
  MenuMessage m{row.conversation_id, row.message_id, row.text, row.own, row.pinned, row.may_moderate};
  auto chosen = message_context_menu_host(ctx.state, m, row.deleted);
  // No menu open or nothing chosen yet: the usual case in a frame.
  if (!chosen) return;
  // True means the choice is dealt with. Reply and edit are then the two kinds handed back, since
  // they change what the caller shows rather than the message.
  if (carry_out_message_action(ctx.state, ctx.commands, m, *chosen)) return;
  if (chosen->kind == MessageAction::Kind::StartReply) slot = bubble_action::StartReply{};
  if (chosen->kind == MessageAction::Kind::StartEdit) slot = bubble_action::StartEdit{};
}

void bubble_inline_edit_buttons(std::string& buffer, ActionSlot& slot) {
  // Both calls draw their button as well as report its click, so neither may be skipped: an else
  // here would make Cancel vanish in the frame in which Save is clicked.
  if (inline_edit_save_button()) slot = bubble_action::SaveEdit{buffer};
  if (inline_edit_cancel_button()) slot = bubble_action::CancelEdit{};
}

void bubble_voice_toggle(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conversation,
                         std::int64_t message) {
  toggle_voice_playback(s, commands, conversation, message);
}

void chat_composer(ChatState& s, const Sender<backend::BackendCommand>& commands, std::string_view title) {
  render_composer(s, commands, title);
}

void chat_more_menu(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conversation) {
  // The list holds the peer's username as the name; a display name, if known for it, goes along as
  // the title. For a conversation not in the list the name stays empty and there is no title.
  std::optional<std::string> display_title;
  std::string name;
  for (const auto& c : s.conversation_list) {
    if (c.conversation_id != conversation) continue;
    name = c.peer_name;
    if (auto n = s.display_names_by_username.find(c.peer_name); n != s.display_names_by_username.end()) {
      display_title = n->second;
    }
  }
  render_chat_more_menu(s, commands, conversation, display_title, name);
}

void chat_search_row(ChatState& s, const Uuid& conversation, std::string_view title) {
  render_chat_search(s, conversation, title);
}

void chat_room_controls(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conversation) {
  // The header lays its actions out leftwards from the cursor: the row ends there, at the width
  // it needed in the last frame.
  ImGuiStorage* memory = ImGui::GetStateStorage();
  // The header reads the same key to decide whether the controls fit beside the title. The id
  // depends on the window and its id stack, so both places must be reached with the same ones.
  const ImGuiID key = ImGui::GetID("room_controls_width");
  const float width = memory->GetFloat(key, 0.0F);
  const ImVec2 at = ImGui::GetCursorPos();
  // The cursor marks the row's right end: at x = 500 with a remembered width of 120 the row starts
  // at 380. In the first frame the width is 0 and the row starts at the cursor itself.
  ImGui::SetCursorPos(ImVec2(std::max(0.0F, at.x - width), at.y));
  ImGui::BeginGroup();
  render_room_controls(commands, s.room, conversation, s.repaint_from_any_thread);
  ImGui::EndGroup();
  const float used = ImGui::GetItemRectSize().x;
  // A new width is only of use to the next frame, so one is asked for; once the width holds still,
  // no more repaints come from here.
  if (used != width) {
    memory->SetFloat(key, used);
    s.repaint_soon = true;
  }
}

void chat_room_strip(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conversation,
                     std::string_view) {
  render_room_strip_of(s, commands, conversation);
}

void chat_video_area(ChatState& s, WindowShell& window, const Uuid& conversation) {
  render_call_video_area(s, window, conversation);
}
void members_window_body(ChatState& s, WindowShell& window, const Sender<backend::BackendCommand>& commands,
                         bool moderates) {
  // Whether the user moderates is worked out by the caller and only passed through.
  render_members_panel_body(s, window, commands, moderates);
}
void key_verification_body(ChatState& s) { render_safety_number_popup_body(s); }

}  // namespace ravik::gui
