/*
 * Turns the messages in memory into "author: content" lines and writes them to a file chosen in a
 * save dialog. The lines are built first, then the path is asked for, and only a chosen path leads
 * to any file access. The outcome goes back as a result value with the system's error text, and
 * showing it is left to the caller.
 */
#include "gui/screens/chat_export.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/wire/file_ref.h"
#include "gui/state/file_dialogs.h"
#include "gui/backend/events.h"
#include "gui/widgets/paint.h"

namespace ravik::gui {

std::vector<std::string> export_chat_to_file(const std::vector<ChatMessage>& messages, std::string_view other_side) {
  std::vector<std::string> lines;
  lines.reserve(messages.size());
  std::string you = screen_text("gui-app-render-chat-27");
  for (const auto& m : messages) {
    std::string_view text = m.text;
    std::string_view author = other_side;
    // The author is told from a prefix in the text itself. It comes off before the file reference
    // is parsed and so stays out of the export.
    if (text.size() >= backend::kOwnMessagePrefix.size() && text.starts_with(backend::kOwnMessagePrefix)) {
      text.remove_prefix(backend::kOwnMessagePrefix.size());
      author = you;
    }
    std::string content;
    if (auto file = wire::parse_file_ref(text)) {
      content = wire::is_image(*file) ? screen_text("gui-app-export-chat-to-file-1")
                                      : screen_text("gui-app-export-chat-to-file-2", {{"name", file->name}});
    } else {
      content = std::string(text);
    }
    lines.push_back(std::string(author) + ": " + content);
  }
  return lines;
}

ExportResult save_chat_export(FileDialogs* dialogs, std::string_view title, std::string_view other_side,
                              const std::vector<ChatMessage>& messages) {
  auto lines = export_chat_to_file(messages, other_side);
  auto path = ask_save_path(dialogs, "ravik-" + std::string(title) + ".txt");
  if (!path) return {ExportResult::Kind::Cancelled, {}};
  std::string body;
  // Line feeds go between lines only: the last line has none after it, and no messages give an
  // empty file.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) body.push_back('\n');
    body += lines[i];
  }
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  if (!out) return {ExportResult::Kind::Failed, std::strerror(errno)};
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  // Closing flushes what the stream still buffers, so a full disk may show only here; hence the
  // second check.
  out.close();
  if (!out) return {ExportResult::Kind::Failed, std::strerror(errno)};
  return {ExportResult::Kind::Written, {}};
}

}  // namespace ravik::gui
