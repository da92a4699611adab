#pragma once
// Small rows that the message bubbles embed: Save and Cancel under a message being edited, and
// "Not downloaded" with Retry after a failed download. Each writes the row's action slot; the
// message list carries the action out.
#include <optional>
#include <string>
#include <utility>

#include "core/wire/file_ref.h"
#include "gui/state/palette.h"
#include "gui/backend/commands.h"

namespace ravik::gui {

// The buttons themselves; true when clicked in this frame.
bool inline_edit_save_button();
bool inline_edit_cancel_button();
bool file_status_retry_row(Rgba status_colour);

// `Save` is built from a copy of the buffer (an empty text too: no check is made here).
template <class Action, class Save, class Cancel>
void render_inline_edit_buttons(std::optional<Action>& slot, const std::string& edit_buffer) {
  if (inline_edit_save_button()) slot.emplace(Save{edit_buffer});
  if (inline_edit_cancel_button()) slot.emplace(Cancel{});
}

// `SendCommand` holds the download of a complete copy of the file record.
template <class Action, class SendCommand>
void render_file_status_retry(Rgba status_colour, std::optional<Action>& slot, const wire::FileRef& file) {
  if (file_status_retry_row(status_colour)) {
    slot.emplace(SendCommand{backend::BackendCommand{backend::command::DownloadFile{file}}});
  }
}

}  // namespace ravik::gui
