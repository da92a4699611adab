#pragma once
// The application's own widget helpers on top of the toolkit: every item they add can be found
// again by its window, label and id through a recorder that a test installs, and carries an
// accessible description (role, enabled, label) that goes into the frame's accessibility tree
// while a screen reader is served.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/state/chat_state.h"
#include "gui/state/time_text.h"
#include "gui/state/toolkit_text.h"

struct ImVec2;

namespace ravik::gui {

enum class WidgetRole : std::uint8_t { Button, TextField, Label, Checkbox, Selectable, Combo };

struct RecordedItem {
  std::string window;
  std::string label;
  std::uint32_t id = 0;
  WidgetRole role = WidgetRole::Label;
  bool enabled = true;
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};

// Collects the items of each frame; installed by tests (and by nothing in the product).
class WidgetRecorder {
 public:
  void begin_frame() { items_.clear(); }
  void add(RecordedItem item) { items_.push_back(std::move(item)); }
  const std::vector<RecordedItem>& items() const { return items_; }
  // The first item with that label (and role, when given).
  const RecordedItem* find(std::string_view label, std::optional<WidgetRole> role = std::nullopt) const;

 private:
  std::vector<RecordedItem> items_;
};

void set_widget_recorder(WidgetRecorder* recorder);
WidgetRecorder* widget_recorder();

// Attaches the accessible description to the item just added: for the recorder, and for the
// screen reader's tree of the frame when one is served.
void describe_last_item(WidgetRole role, std::string_view label);
// Whether descriptions go anywhere this frame (a recorder or a served screen reader).
bool items_described();

// The chat state of a signed-in frame, for widgets that draw pictures through its textures. Set
// for the length of such a frame.
class EmojiWidgets {
 public:
  explicit EmojiWidgets(ChatState& s);
  ~EmojiWidgets();
  EmojiWidgets(const EmojiWidgets&) = delete;
  EmojiWidgets& operator=(const EmojiWidgets&) = delete;

 private:
  ChatState* previous_;
};

// The chat state of the frame being drawn, for widgets that draw emoji pictures; null outside one.
ChatState* emoji_widgets_state();

// Around a widget about to be added under this toolkit label (as passed to the toolkit): while
// the pointer is on it or it is held, its text takes the theme's strong colour. The toolkit
// settles hovering while it adds the item, after it took the text colour, so the item's state
// of the previous frame decides; the frames after any input settle it.
class HotText {
 public:
  explicit HotText(const std::string& toolkit_label);
  ~HotText();
  HotText(const HotText&) = delete;
  HotText& operator=(const HotText&) = delete;

 private:
  bool pushed_ = false;
};

// `draw` adds one toolkit widget under that label, its text coloured as HotText says.
template <class Draw>
auto with_hot_text(const std::string& toolkit_label, Draw&& draw) {
  HotText hot(toolkit_label);
  return draw();
}

// The pop-up opened next appears under the button that spans min..max: from its left edge, or
// with `from_right` ending at its right edge (a button at the window's right end).
void place_popup_under(const ImVec2& min, const ImVec2& max, bool from_right = false);

// The colour for what is painted over the item just added (an icon, a count): the strong
// colour while the pointer is on it or it is held, else the text colour.
unsigned int last_item_text_colour();

// Toolkit widgets that describe themselves. `label` may carry a "##salt" for the identity; the
// part before it is the visible and described text. Every text passes through to_toolkit
// (toolkit_text.h), so emoji are drawn as pictures and a text field hands back the very bytes it
// was given and typed into.
bool button(std::string_view label);
// The toolkit's small button: the line's height, no vertical padding.
bool small_button(std::string_view label);
bool selectable(std::string_view label, bool selected);
bool checkbox(std::string_view label, bool& value);
// The same for a text that is not ours (a name, a message, a title a user chose): it is shown and
// described whole, "#" and all, and `id` tells the widget apart from its neighbours.
bool button(std::string_view text, std::string_view id);
bool selectable(std::string_view text, std::string_view id, bool selected);
bool checkbox(std::string_view text, std::string_view id, bool& value);

// The toolkit label (for a toolkit widget drawn directly) that shows `text` whole and is told apart
// by `id` within the current id scope.
std::string toolkit_label(std::string_view text, std::string_view id = {});
// A window title or other label whose identity is `id` alone, so that its text may change.
std::string toolkit_title(std::string_view text, std::string_view id);
// `flags` are the toolkit's text field flags.
bool text_field(std::string_view label, std::string& text, std::string_view hint = {}, int flags = 0);
// A text field described as `name` rather than by its label (its visible label is elsewhere).
bool named_text_field(std::string_view id, std::string_view name, std::string& text, std::string_view hint = {},
                      int flags = 0, WidgetRole role = WidgetRole::TextField);
bool password_field(std::string_view label, std::string& text, std::string_view hint = {});
// A text field of several lines, `width` x `height`.
bool text_box(std::string_view label, std::string& text, float width, float height, int flags = 0);
void label(std::string_view text);
void weak_label(std::string_view text);
void hover_text(std::string_view text);
// The toolkit's tooltip with this text (hover_text without the hover test).
void tooltip(std::string_view text);
// The width of the text as a label in the current face.
float label_width(std::string_view text);
// The width a checkbox with this label takes: its box, the gap and the visible text.
float checkbox_width(std::string_view label);
// Puts the next widget beside the last one when `width` fits in the rest of the row, else below:
// a longer translation wraps instead of running past the window's edge.
void same_line_if_fits(float width);

// Places the next floating window of that width each time it opens: at the right edge, over
// the message list and clear of the conversation list on a common screen. `over_another` moves
// it down, so that the window it opens over keeps its title bar in sight.
void place_floating_window(float width, bool over_another);
// Inside a floating window just begun: moves it back within the screen when it reaches past an
// edge (a small window, or a window grown after it was placed).
void keep_window_on_screen();

// The key by which conversations are ordered: the recorded time of the last message.
std::optional<DateTime> last_message_time(const ChatState& state, const Uuid& conversation);
// The conversations, newest last message first; those without a key after, in their own order.
std::vector<const ConversationEntry*> order_by_last_message(const ChatState& state,
                                                            std::vector<const ConversationEntry*> rows);

// A text block that ends at the right edge of `content_width` when it fits.
void right_aligned_row(std::string_view text, float content_width);
float right_aligned_space(float content_width, float text_width);

}  // namespace ravik::gui
