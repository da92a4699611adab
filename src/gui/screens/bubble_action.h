#pragma once
// What a message bubble, or anything drawn inside it, asks the message list to do after the
// bubble was drawn: at most one request per bubble and frame, a later one replacing an earlier.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "gui/backend/commands.h"

namespace ravik::gui {

namespace bubble_action {
struct OpenForward {};
struct SendCommand {
  backend::command::DownloadFile download;
};
struct TogglePin {};
struct ToggleReaction {
  std::string emoji;
};
struct StartEdit {};
struct SaveEdit {
  std::string text;
};
struct CancelEdit {};
struct DeleteOwn {};
struct DeleteAsModerator {};
struct OpenReport {};
struct StartReply {};
struct JumpToMessage {
  std::int64_t message_id = 0;
};
struct ToggleVoicePlayback {};
struct OpenImage {};
}  // namespace bubble_action

using BubbleAction =
    std::variant<bubble_action::OpenForward, bubble_action::SendCommand, bubble_action::TogglePin,
                 bubble_action::ToggleReaction, bubble_action::StartEdit, bubble_action::SaveEdit,
                 bubble_action::CancelEdit, bubble_action::DeleteOwn, bubble_action::DeleteAsModerator,
                 bubble_action::OpenReport, bubble_action::StartReply, bubble_action::JumpToMessage,
                 bubble_action::ToggleVoicePlayback, bubble_action::OpenImage>;

// The row's slot: empty when the row starts.
using ActionSlot = std::optional<BubbleAction>;

}  // namespace ravik::gui
