#pragma once
// The call marks drawn from shapes: the call-encryption shield (ticked or struck through) and the
// mark of a conversation whose calls are not encrypted.
#include <imgui.h>

#include "gui/state/palette.h"

namespace ravik::gui {

// The colour of calls without encryption on a dark or light theme.
Rgba voice_off_colour(bool dark);

// The shield on a 24-unit grid scaled onto the rectangle: a tick when encrypted, else a slash.
void paint_voice_icon(ImDrawList* painter, ImVec2 min, ImVec2 max, Rgba colour, bool encrypted);

// A size x size mark with its hover text.
void voice_open_mark(float size, bool dark);
// The same mark painted into a row drawn by hand, with the same hover text over its square.
void paint_voice_open_mark(ImDrawList* painter, ImVec2 min, float size, bool dark);

}  // namespace ravik::gui
