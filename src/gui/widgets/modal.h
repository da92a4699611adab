#pragma once
// The frame of the modal dialogs: the toolkit's popup, centred above a backdrop that dims the
// window, and the one rule by which such a dialog closes.
#include <functional>
#include <optional>
#include <vector>

#include "gui/state/palette.h"

namespace ravik::gui {

struct ModalOutcome {
  bool backdrop_clicked = false;
  bool close_requested = false;  // a button inside asked
  bool topmost = false;
  bool escape = false;           // Escape in this frame, this modal topmost, no popup above it
  bool should_close = false;     // by the dialog's rule; the popup is closed already
};

// The modals of one frame, shown in order, each above the ones before it. The toolkit keeps
// one modal per level of its popup stack: two shown side by side would take the same level and
// each would close the other every frame, so each stays begun until the layer ends and the
// next one opens inside it.
class ModalLayer {
 public:
  // Made where the dialogs are drawn, outside any popup.
  ModalLayer();
  // Ends every modal still begun, and closes the modals left open by dialogs that were not
  // shown in this frame (their slot went away without a close), which would otherwise go on
  // blocking the window below.
  ~ModalLayer();
  ModalLayer(const ModalLayer&) = delete;
  ModalLayer& operator=(const ModalLayer&) = delete;

  // Draws the modal with that identity while called every frame; `content` gets a flag that
  // asks to close. Escape and a click on the backdrop close it only when
  // `escape_and_backdrop_close`; the Escape press is then consumed.
  ModalOutcome show(const char* id_salt, std::optional<Rgba> backdrop, bool escape_and_backdrop_close,
                    const std::function<void(bool& close)>& content);

 private:
  int base_level_;  // the popup level of the first modal
  std::vector<bool> pushed_backdrop_;  // per modal still begun: whether it pushed a backdrop colour
};

// One modal in a layer of its own.
ModalOutcome show_modal(const char* id_salt, std::optional<Rgba> backdrop, bool escape_and_backdrop_close,
                        const std::function<void(bool& close)>& content);

}  // namespace ravik::gui
