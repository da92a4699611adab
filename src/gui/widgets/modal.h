#pragma once
// The frame of the modal dialogs: the toolkit's popup, centred above a backdrop that dims the
// window, and the one rule by which such a dialog closes.
#include <functional>
#include <optional>

#include "gui/state/palette.h"

namespace ravik::gui {

struct ModalOutcome {
  bool backdrop_clicked = false;
  bool close_requested = false;  // a button inside asked
  bool topmost = false;
  bool escape = false;           // Escape in this frame, this modal topmost, no popup above it
  bool should_close = false;     // by the dialog's rule; the popup is closed already
};

// Draws the modal with that identity while called every frame; `content` gets a flag that asks
// to close. Escape and a click on the backdrop close it only when `escape_and_backdrop_close`;
// the Escape press is then consumed.
ModalOutcome show_modal(const char* id_salt, std::optional<Rgba> backdrop, bool escape_and_backdrop_close,
                        const std::function<void(bool& close)>& content);

}  // namespace ravik::gui
