#pragma once
// The places of the chat view that other parts of the window fill: the in-bubble content that is
// not text (reply quote, link preview card, reactions, attachments and voice rows, the bubble's
// context menu, the inline editor's buttons), the composer row, the header's More menu, search
// row, call controls, room strip and call video area, and the members and key-verification
// windows.
#include <string>
#include <string_view>

#include "base/channel.h"
#include "gui/state/chat_state.h"
#include "gui/backend/commands.h"
#include "gui/screens/bubble.h"
#include "gui/screens/bubble_action.h"

namespace ravik::gui {

// --- inside a bubble --------------------------------------------------------------------
// The quote box of a reply; a click asks for JumpToMessage.
void bubble_reply_quote(const BubbleRow& row, const ReplyQuote& quote, ActionSlot& slot);
// A photo, sticker, voice message or other file; `body` is the body after a forward's wrapping.
std::optional<BubbleAction> bubble_attachment(const BubbleRow& row, std::string_view body, BubbleContext& ctx);
void bubble_link_preview(const BubbleRow& row, const common::Preview& preview, BubbleContext& ctx);
// The chips of the quick reactions; a click asks for ToggleReaction.
void bubble_reactions(const BubbleRow& row, BubbleContext& ctx, ActionSlot& slot);
// Attached to the bubble just drawn (a secondary click opens it). Its choice is carried out at
// once; reply and edit come back in the slot.
void bubble_context_menu(const BubbleRow& row, BubbleContext& ctx, ActionSlot& slot);
// Save and Cancel of the inline editor, under its text field.
void bubble_inline_edit_buttons(std::string& buffer, ActionSlot& slot);
// Starts or stops the voice message of the bubble that asked.
void bubble_voice_toggle(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conversation,
                         std::int64_t message);

// --- around the message list ------------------------------------------------------------
void chat_composer(ChatState& s, const Sender<backend::BackendCommand>& commands, std::string_view title);
void chat_more_menu(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conversation);
void chat_search_row(ChatState& s, const Uuid& conversation, std::string_view title);
void chat_room_controls(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conversation);
void chat_room_strip(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conversation,
                     std::string_view title);
void chat_video_area(ChatState& s, WindowShell& window, const Uuid& conversation);
void members_window_body(ChatState& s, WindowShell& window, const Sender<backend::BackendCommand>& commands,
                         bool moderates);
void key_verification_body(ChatState& s);

}  // namespace ravik::gui
