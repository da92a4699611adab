#pragma once
// The menu of a message bubble (opened by a secondary click): quick reactions, reply, forward,
// save the file or copy the text, edit, pin, delete and report. Copying and saving it does
// itself; everything else comes back as an action for the message list.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "gui/state/chat_state.h"
#include "gui/backend/commands.h"

namespace ravik::gui {

struct MessageAction {
  enum class Kind : std::uint8_t {
    ToggleReaction,
    StartReply,
    OpenForward,
    StartEdit,
    TogglePin,
    DeleteOwn,
    DeleteAsModerator,
    OpenReport
  };
  Kind kind = Kind::StartReply;
  std::string emoji;  // ToggleReaction only
  friend bool operator==(const MessageAction&, const MessageAction&) = default;
};

// What the menu knows of its message.
struct MenuMessage {
  Uuid conversation_id;
  std::int64_t message_id = 0;
  std::string_view text;  // without the own-message marker
  bool own = false;
  bool pinned = false;
  bool moderator = false;  // the user may delete other people's messages here
};

// The menu's body; the action chosen in this frame. Each item closes the enclosing popup.
std::optional<MessageAction> render_message_context_menu(ChatState& s, const MenuMessage& m);
// The context menu on the last item (the bubble), drawn while open; only for messages that are
// not deleted and whose id is not negative.
std::optional<MessageAction> message_context_menu_host(ChatState& s, const MenuMessage& m, bool deleted);

// Carries out an action as the message list does: reactions, pins and deletions become
// commands, forward and report open their dialogs. Reply and edit belong to the composer and
// the bubble's editor and are left to the caller (false is returned for them).
bool carry_out_message_action(ChatState& s, const Sender<backend::BackendCommand>& commands, const MenuMessage& m,
                              const MessageAction& action);

}  // namespace ravik::gui
