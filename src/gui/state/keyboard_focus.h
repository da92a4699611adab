#pragma once
// Keyboard focus across every control, not only text fields: Tab and Shift+Tab walk the focusable
// items of the window that has the keys in the order they were drawn (reading order), Space or
// Enter presses the focused control, Escape closes an open pop-up. A screen reader's "focus this"
// lands here too: it moves the focus and presses nothing.
#include <cstdint>

namespace ravik::gui {

// Input side (event loop): a Tab (dir +1) or Shift+Tab (dir -1) the toolkit is not given, and a
// pointer press, after which Space and Enter are the toolkit's own again.
void keyboard_focus_tab(int dir);
void keyboard_focus_pointer();
// A move of the focus to the item with that toolkit id, when it is next drawn.
void request_keyboard_focus(std::uint32_t id);

// Right after the toolkit's new frame: turns the waiting Tab into a focus request, presses the
// focused control on Space or Enter and closes the top pop-up on Escape. True when a further frame
// is needed for the result to show.
bool keyboard_focus_begin_frame();

// Widgets: before a text field is drawn (true when it takes the focus in this frame), and after any
// focusable item is drawn (records it in this frame's order and gives it a focus waiting for it).
bool keyboard_focus_before_text_field(std::uint32_t id);
void keyboard_focus_after_item(std::uint32_t id, bool text_field);

}  // namespace ravik::gui
