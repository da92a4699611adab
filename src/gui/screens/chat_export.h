#pragma once
// The conversation's messages held in memory, written to a text file the user picks: one line
// per message, "author: content", attachments named instead of their reference.
#include <string>
#include <string_view>
#include <vector>

#include "gui/state/chat_state.h"

namespace ravik::gui {

// One line per message, in order.
std::vector<std::string> export_chat_to_file(const std::vector<ChatMessage>& messages, std::string_view other_side);

struct ExportResult {
  enum class Kind : std::uint8_t { Cancelled, Written, Failed };
  Kind kind = Kind::Cancelled;
  std::string error;  // Failed only
};
// Asks for the file ("ravik-<title>.txt" proposed) and writes the lines joined by line feeds.
ExportResult save_chat_export(FileDialogs* dialogs, std::string_view title, std::string_view other_side,
                              const std::vector<ChatMessage>& messages);

}  // namespace ravik::gui
