#pragma once
// Labels in the other faces of the interface: strong (bold) and small. Each falls back to the
// body face when the face is missing, and is recorded like any label.
#include <string_view>

namespace ravik::gui {

void label_strong(std::string_view text);
void label_small(std::string_view text);
// The small size in the strong face (a heading over a quoted or pinned text).
void label_small_strong(std::string_view text);
// A label that wraps at the right edge of the space available.
void label_wrapped(std::string_view text);

}  // namespace ravik::gui
