/*
 * Wraps the toolkit's widgets so that callers pass the user's own text, which is mapped for
 * drawing and, in text fields, mapped back after editing. After drawing, a widget reports itself
 * to the keyboard focus code, the screen reader's tree and the recorder. Those reports read the
 * toolkit's "last item", so no other item may be drawn between a widget and its description. The
 * recorder and the emoji state are plain global pointers without a lock. The rest places windows
 * and rows and orders conversations by their last message.
 */
#include "gui/widgets/widgets.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "gui/state/accessibility.h"
#include "gui/state/keyboard_focus.h"
#include "gui/state/toolkit_text.h"
#include "gui/widgets/palette_style.h"

namespace ravik::gui {

namespace {

// Borrowed, not owned: whoever sets it must set it back to null before the recorder goes away.
// Null turns recording off.
WidgetRecorder* g_recorder = nullptr;

// Whether a text has words in it (Latin or Cyrillic letters) rather than only pictures and marks.
bool has_letters(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The cast matters because isalpha is undefined for negative values, which bytes above 0x7F
    // can be in a plain char.
    auto c = static_cast<unsigned char>(s[i]);
    // 0xD0 to 0xD3 are the UTF-8 lead bytes of U+0400 to U+04FF, the Cyrillic block.
    if (std::isalpha(c) != 0 || (c >= 0xD0 && c <= 0xD3)) return true;
  }
  return false;
}

// The visible text, or for a widget that shows none the id after "##".
std::string visible_part(std::string_view label) {
  // "Save##x" gives "Save" and "##x" gives "x". Without the mark the position is npos and the
  // whole label is returned.
  auto pos = label.find("##");
  if (pos == 0) return std::string(label.substr(2));
  return std::string(label.substr(0, pos));
}

}  // namespace

const RecordedItem* WidgetRecorder::find(std::string_view label, std::optional<WidgetRole> role) const {
  // The first match in recording order wins when labels repeat. The pointer leads into items_, so
  // it holds only until that list changes.
  for (const auto& item : items_) {
    if (item.label == label && (!role || item.role == *role)) return &item;
  }
  return nullptr;
}

void set_widget_recorder(WidgetRecorder* recorder) { g_recorder = recorder; }

namespace widgets_emoji {
ChatState* g_state = nullptr;
}  // namespace widgets_emoji

// Remembers the state in force before, which the destructor puts back, so these objects can nest
// and must be destroyed in reverse order.
EmojiWidgets::EmojiWidgets(ChatState& s) : previous_(widgets_emoji::g_state) { widgets_emoji::g_state = &s; }
EmojiWidgets::~EmojiWidgets() { widgets_emoji::g_state = previous_; }
ChatState* emoji_widgets_state() { return widgets_emoji::g_state; }
WidgetRecorder* widget_recorder() { return g_recorder; }

namespace {

AccessibleKind kind_of(WidgetRole role) {
  // No default case, so a compiler can warn when a role is added; the return after the switch
  // serves values outside the enum.
  switch (role) {
    case WidgetRole::Button: return AccessibleKind::Button;
    case WidgetRole::TextField: return AccessibleKind::TextField;
    case WidgetRole::Label: return AccessibleKind::Label;
    case WidgetRole::Checkbox: return AccessibleKind::Checkbox;
    case WidgetRole::Selectable: return AccessibleKind::Selectable;
    case WidgetRole::Combo: return AccessibleKind::Combo;
  }
  return AccessibleKind::Label;
}

// Adds the item just drawn to the screen reader's tree of this frame, when one is served.
void serve_last_item(WidgetRole role, std::string_view text, const std::string* value, bool secret) {
  // Without a tree there is no reader to serve, and the node is not built at all.
  AccessibleTree* tree = accessibility_tree();
  if (tree == nullptr) return;
  ImGuiContext& g = *ImGui::GetCurrentContext();
  ImVec2 min = ImGui::GetItemRectMin();
  ImVec2 max = ImGui::GetItemRectMax();
  AccessibleNode node;
  node.window = g.CurrentWindow != nullptr ? g.CurrentWindow->Name : "";
  node.name = std::string(text);
  node.id = ImGui::GetItemID();
  node.kind = kind_of(role);
  // The rows of a menu or a drop-down list are its entries.
  const ImGuiWindowFlags flags = g.CurrentWindow != nullptr ? g.CurrentWindow->Flags : 0;
  // A modal dialog carries the popup flag as well, so it is excluded by its own flag; otherwise
  // its rows would count as menu entries.
  if (role == WidgetRole::Selectable && (flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_ChildMenu)) != 0 &&
      (flags & ImGuiWindowFlags_Modal) == 0) {
    node.kind = AccessibleKind::MenuItem;
  }
  node.enabled = (g.CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
  // Plain text is added with id 0, which is no widget that could hold the focus.
  node.focused = node.id != 0 && (ImGui::IsItemActive() || ImGui::IsItemFocused());
  node.secret = secret;
  // A secret field's value is left out of the node, which carries just the flag.
  if (value != nullptr && !secret) node.text = *value;
  node.x = min.x;
  node.y = min.y;
  node.w = max.x - min.x;
  node.h = max.y - min.y;
  tree->nodes.push_back(std::move(node));
}

void record_last_item(WidgetRole role, std::string_view text);

// A text a screen reader asked to write into the field about to be drawn with that label.
bool take_served_text(const std::string& label, std::string& value) {
  if (accessibility_tree() == nullptr) return false;
  // The id depends on the toolkit's id stack, so this must run in the same window and id scope as
  // the field itself.
  ImGuiID id = ImGui::GetID(label.c_str());
  auto text = take_accessibility_text(id);
  if (!text) return false;
  // While the field is being edited the toolkit keeps its own copy and would write it back.
  if (ImGui::GetActiveID() == id) ImGui::ClearActiveID();
  value = std::move(*text);
  return true;
}

}  // namespace

// Tells whether a recorder or a reader takes descriptions. describe_last_item must be called even
// when this is false, because it also does the keyboard focus step.
bool items_described() { return g_recorder != nullptr || accessibility_tree() != nullptr; }

void describe_last_item(WidgetRole role, std::string_view text) {
  // Labels are plain text without an item id, so the keyboard has nothing to land on.
  if (role != WidgetRole::Label) keyboard_focus_after_item(ImGui::GetItemID(), false);
  serve_last_item(role, text, nullptr, false);
  record_last_item(role, text);
}

namespace {
void record_last_item(WidgetRole role, std::string_view text) {
  if (g_recorder == nullptr) return;
  ImGuiContext& g = *ImGui::GetCurrentContext();
  ImVec2 min = ImGui::GetItemRectMin();
  ImVec2 max = ImGui::GetItemRectMax();
  RecordedItem item;
  // A window's name holds its title as the toolkit has it.
  item.window = g.CurrentWindow != nullptr ? from_toolkit(g.CurrentWindow->Name) : "";
  item.label = std::string(text);
  item.id = ImGui::GetItemID();
  item.role = role;
  item.enabled = (g.CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
  // Screen coordinates, kept as two corners, where the reader's node keeps a corner and a size.
  item.min_x = min.x;
  item.min_y = min.y;
  item.max_x = max.x;
  item.max_y = max.y;
  g_recorder->add(std::move(item));
}
}  // namespace

// Pushes the hot text colour before the widget is drawn. Hover for this frame is not known yet, so
// the previous frame's is used and the colour follows the pointer one frame late. The label must
// be the very string given to the widget, or the ids differ and nothing lights up.
HotText::HotText(const std::string& toolkit_label) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  const ImGuiID id = ImGui::GetID(toolkit_label.c_str());
  if (id != 0 && (g.HoveredIdPreviousFrame == id || g.ActiveId == id)) {
    ImGui::PushStyleColor(ImGuiCol_Text, hot_text_colour());
    pushed_ = true;
  }
}

HotText::~HotText() {
  // Pops only what the constructor pushed; an extra pop would upset the toolkit's colour stack.
  if (pushed_) ImGui::PopStyleColor();
}

// The pivot decides which popup edge meets the item. For an item from 100 to 300 and a popup 250
// wide, from_right spans 50 to 300, otherwise 100 to 350. The position is set only as the popup
// appears.
void place_popup_under(const ImVec2& min, const ImVec2& max, bool from_right) {
  ImGui::SetNextWindowPos(ImVec2(from_right ? max.x : min.x, max.y), ImGuiCond_Appearing,
                          ImVec2(from_right ? 1.0F : 0.0F, 0.0F));
}

unsigned int last_item_text_colour() {
  // Called after the item is drawn, so unlike HotText this sees the hover of the current frame.
  const bool hot = ImGui::IsItemHovered() || ImGui::IsItemActive();
  return hot ? ImGui::GetColorU32(hot_text_colour()) : ImGui::GetColorU32(ImGuiCol_Text);
}

bool button(std::string_view text) {
  std::string l = to_toolkit(text);
  HotText hot(l);
  bool clicked = ImGui::Button(l.c_str());
  // The toolkit gets the whole label for its id, while readers and the recorder get the part
  // without "##".
  describe_last_item(WidgetRole::Button, visible_part(text));
  return clicked;
}

bool small_button(std::string_view text) {
  std::string l = to_toolkit(text);
  HotText hot(l);
  bool clicked = ImGui::SmallButton(l.c_str());
  describe_last_item(WidgetRole::Button, visible_part(text));
  return clicked;
}

bool selectable(std::string_view text, bool selected) {
  std::string l = to_toolkit(text);
  HotText hot(l);
  bool clicked = ImGui::Selectable(l.c_str(), selected);
  describe_last_item(WidgetRole::Selectable, visible_part(text));
  // The description above has no selected state, so it is handed over separately.
  serve_last_item_as(AccessibleKind::Selectable, selected);
  return clicked;
}

bool checkbox(std::string_view text, bool& value) {
  std::string l = to_toolkit(text);
  HotText hot(l);
  bool changed = ImGui::Checkbox(l.c_str(), &value);
  describe_last_item(WidgetRole::Checkbox, visible_part(text));
  // The toolkit has already flipped the value on a click, so the reader gets the new state.
  serve_last_item_as(AccessibleKind::Checkbox, value);
  return changed;
}

// The toolkit hides what follows "##" but counts the whole string in the id, so two "Delete"
// buttons with ids 7 and 8 stay apart. A changed text also changes the id.
std::string toolkit_label(std::string_view text, std::string_view id) {
  std::string l = to_toolkit_label(text);
  if (!id.empty()) {
    l += "##";
    l += to_toolkit(id);
  }
  return l;
}

// With "###" only the part from the mark on makes the id, so a window keeps its place and state
// while its title changes.
std::string toolkit_title(std::string_view text, std::string_view id) {
  return to_toolkit_label(text) + "###" + to_toolkit(id);
}

bool button(std::string_view text, std::string_view id) {
  std::string l = toolkit_label(text, id);
  HotText hot(l);
  bool clicked = ImGui::Button(l.c_str());
  // The text comes without an id here, so it is described as it stands, even if it contains "##".
  describe_last_item(WidgetRole::Button, text);
  return clicked;
}

bool selectable(std::string_view text, std::string_view id, bool selected) {
  std::string l = toolkit_label(text, id);
  HotText hot(l);
  bool clicked = ImGui::Selectable(l.c_str(), selected);
  describe_last_item(WidgetRole::Selectable, text);
  return clicked;
}

bool checkbox(std::string_view text, std::string_view id, bool& value) {
  std::string l = toolkit_label(text, id);
  HotText hot(l);
  bool changed = ImGui::Checkbox(l.c_str(), &value);
  describe_last_item(WidgetRole::Checkbox, text);
  return changed;
}

namespace widgets_text {

// Counts code points by skipping continuation bytes, which have the form 10xxxxxx: "a€" is four
// bytes and gives 2.
std::size_t utf8_chars(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The caret and selection of the field just drawn, in characters of the user's text, for the reader.
void serve_field_state(ImGuiID id, const std::string& value, bool read_only, bool multi_line) {
  AccessibleTree* tree = accessibility_tree();
  if (tree == nullptr || tree->nodes.empty()) return;
  // The last node is taken to be the field's own, so this must directly follow serve_last_item.
  AccessibleNode& n = tree->nodes.back();
  n.read_only = read_only;
  n.multi_line = multi_line;
  // A field that is not being edited reports its caret at the end of the text.
  n.caret = static_cast<int>(utf8_chars(value));
  ImGuiInputTextState* state = ImGui::GetActiveID() == id ? ImGui::GetInputTextState(id) : nullptr;
  if (state == nullptr || n.secret) return;
  // The toolkit counts its own characters; the user's text may hold a picture for several.
  auto chars = [&](int at) {
    at = std::clamp(at, 0, state->CurLenW);
    // A character takes at most four UTF-8 bytes, plus one for the terminator: 3 characters
    // reserve 13 bytes.
    std::string prefix(static_cast<std::size_t>(at) * 4 + 1, '\0');
    int len = ImTextStrToUtf8(prefix.data(), static_cast<int>(prefix.size()), state->TextW.Data, state->TextW.Data + at);
    prefix.resize(static_cast<std::size_t>(len));
    // The prefix is turned back into the user's text before counting, so the caret agrees with the
    // value given to the reader.
    return static_cast<int>(utf8_chars(from_toolkit(prefix)));
  };
  n.caret = chars(state->Stb.cursor);
  // A selection made backwards has its start after its end, so the two are put in order.
  n.selection_start = chars(std::min(state->Stb.select_start, state->Stb.select_end));
  n.selection_end = chars(std::max(state->Stb.select_start, state->Stb.select_end));
}

// Characters typed one at a time that make one grapheme (an emoji and then its skin tone, two
// regional indicators) become its one character while the field is edited.
int regroup(ImGuiInputTextCallbackData* data) {
  std::string typed = take_toolkit_input();
  if (!typed.empty()) {
    // Waiting input replaces the selection, as typing does. A selection from 5 back to 2 deletes 3
    // bytes at 2 and inserts there.
    if (data->HasSelection()) {
      int from = std::min(data->SelectionStart, data->SelectionEnd);
      data->DeleteChars(from, std::abs(data->SelectionEnd - data->SelectionStart));
      data->CursorPos = from;
    }
    data->InsertChars(data->CursorPos, typed.data(), typed.data() + typed.size());
  }
  std::string_view now(data->Buf, static_cast<std::size_t>(data->BufTextLen));
  // Going to the user's text and back joins characters that now form one grapheme.
  std::string regrouped = to_toolkit(from_toolkit(now));
  // The callback runs on every frame while the field is active; without this return the rewrite
  // below would clear the user's selection each time.
  if (regrouped == now) return 0;
  auto cursor = static_cast<std::size_t>(std::clamp(data->CursorPos, 0, data->BufTextLen));
  // The caret goes after the regrouped form of what stood before it. The cap covers a caret inside
  // a grapheme, where the prefix alone may map to more bytes than the joined text.
  std::size_t at = std::min(regrouped.size(), to_toolkit(from_toolkit(now.substr(0, cursor))).size());
  data->DeleteChars(0, data->BufTextLen);
  data->InsertChars(0, regrouped.data(), regrouped.data() + regrouped.size());
  data->CursorPos = data->SelectionStart = data->SelectionEnd = static_cast<int>(at);
  return 0;
}

// The field edits the mapped text; the user's bytes come back out of it unchanged.
bool edit(std::string_view text, std::string& value, std::string_view hint, int flags,
          const std::optional<std::pair<float, float>>& box, std::string_view described,
          WidgetRole role = WidgetRole::TextField, bool named = false) {
  std::string l = to_toolkit(text);
  // Must come before the value is mapped for display, so the field already draws the text the
  // reader wrote.
  const bool served = take_served_text(l, value);
  const ImGuiID field_id = ImGui::GetID(l.c_str());
  (void)keyboard_focus_before_text_field(field_id);
  std::string shown = to_toolkit(value);
  bool changed = false;
  // Read-only fields are drawn without the callback, since regroup rewrites the buffer.
  bool editable = (flags & ImGuiInputTextFlags_ReadOnly) == 0;
  if (box) {
    changed = editable ? ImGui::InputTextMultiline(l.c_str(), &shown, ImVec2(box->first, box->second),
                                                   flags | ImGuiInputTextFlags_CallbackAlways, &regroup)
                       : ImGui::InputTextMultiline(l.c_str(), &shown, ImVec2(box->first, box->second), flags);
  } else {
    std::string h = to_toolkit(hint);
    changed = editable ? ImGui::InputTextWithHint(l.c_str(), h.c_str(), &shown, flags | ImGuiInputTextFlags_CallbackAlways,
                                                  &regroup)
                       : ImGui::InputTextWithHint(l.c_str(), h.c_str(), &shown, flags);
  }
  if (changed) {
    std::string back = from_toolkit(shown);
    // The toolkit may report an edit that comes back as the same bytes; that is no change for the
    // caller.
    changed = back != value;
    value = std::move(back);
  }
  // Text written by a screen reader counts as a change although the toolkit saw no typing.
  changed = changed || served;
  // The steps of describe_last_item are done one by one here, because a field also passes its
  // value and a different flag to the focus code.
  record_last_item(role, described);
  keyboard_focus_after_item(field_id, true);
  const bool secret = (flags & ImGuiInputTextFlags_Password) != 0;
  serve_last_item(role, described, secret ? nullptr : &value, secret);
  serve_field_state(field_id, value, !editable, box.has_value());
  // A field without a visible label of its own is named as a sighted user reads it.
  if (!named && text.starts_with("##")) label_last_item(hint);
  return changed;
}

}  // namespace widgets_text

bool text_field(std::string_view text, std::string& value, std::string_view hint, int flags) {
  return widgets_text::edit(text, value, hint, flags, std::nullopt, visible_part(text));
}

// The id is the toolkit's label, while the name is what the recorder and the reader are given.
bool named_text_field(std::string_view id, std::string_view name, std::string& value, std::string_view hint,
                      int flags, WidgetRole role) {
  return widgets_text::edit(id, value, hint, flags, std::nullopt, name, role, true);
}

bool password_field(std::string_view text, std::string& value, std::string_view hint) {
  // Besides masking the characters, the flag makes edit hold the value back from the reader's
  // tree.
  return widgets_text::edit(text, value, hint, ImGuiInputTextFlags_Password, std::nullopt, visible_part(text));
}

bool text_box(std::string_view text, std::string& value, float width, float height, int flags) {
  return widgets_text::edit(text, value, {}, flags, std::pair(width, height), visible_part(text));
}

void label(std::string_view text) {
  std::string shown = to_toolkit(text);
  // Drawn without formatting or "##" handling, so a "%" or "##" in the text appears as written.
  ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
  describe_last_item(WidgetRole::Label, text);
}

void weak_label(std::string_view text) {
  std::string shown = to_toolkit(text);
  // Only the colour is that of disabled text; the item itself is still described as enabled unless
  // the caller disabled it.
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
  ImGui::PopStyleColor();
  describe_last_item(WidgetRole::Label, text);
}

void place_floating_window(float width, bool over_another) {
  constexpr float kEdge = 16.0F, kTop = 40.0F, kStep = 56.0F;
  const ImGuiViewport* screen = ImGui::GetMainViewport();
  // In a work area 1280 wide, a window of 400 starts at 864. One too wide for the screen starts at
  // 0 instead of off the left edge.
  const float left = std::max(0.0F, screen->WorkSize.x - width - kEdge);
  const float top = kTop + (over_another ? kStep : 0.0F);
  // Applied only when the window appears, so it can be dragged afterwards.
  ImGui::SetNextWindowPos(ImVec2(screen->WorkPos.x + left, screen->WorkPos.y + top), ImGuiCond_Appearing);
}

void keep_window_on_screen() {
  const ImGuiViewport* screen = ImGui::GetMainViewport();
  const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
  const ImVec2 least = screen->WorkPos;
  // For a window larger than the work area the upper bound would fall below the lower one, which
  // std::clamp does not allow. The max pins such a window to the top left corner.
  const ImVec2 most(std::max(least.x, screen->WorkPos.x + screen->WorkSize.x - size.x),
                    std::max(least.y, screen->WorkPos.y + screen->WorkSize.y - size.y));
  const ImVec2 kept(std::clamp(pos.x, least.x, most.x), std::clamp(pos.y, least.y, most.y));
  if (kept.x != pos.x || kept.y != pos.y) ImGui::SetWindowPos(kept);
}

void hover_text(std::string_view text) {
  // An icon's hover text is its name for a reader; a worded item's adds to what it says.
  if (AccessibleTree* tree = accessibility_tree(); tree != nullptr && !tree->nodes.empty() &&
                                                  tree->nodes.back().id == ImGui::GetItemID()) {
    // The id match ties the last node to the item just drawn, so hover_text has to follow its item
    // directly.
    const std::string& name = tree->nodes.back().name;
    if (has_letters(name)) {
      if (name != text) name_last_item({}, text);
    } else {
      name_last_item(text);
    }
  }
  // Comes after the naming, so a reader gets the text whether or not the pointer is over the item.
  if (!ImGui::IsItemHovered()) return;
  tooltip(text);
}

void tooltip(std::string_view text) {
  std::string shown = to_toolkit(text);
  ImGui::BeginTooltip();
  // Long text wraps at 35 font sizes, which is 560 pixels for a 16-pixel font.
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 35.0F);
  ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

float label_width(std::string_view text) {
  std::string shown = to_toolkit(text);
  return ImGui::CalcTextSize(shown.data(), shown.data() + shown.size()).x;
}

float checkbox_width(std::string_view label) {
  // The toolkit draws a square as high as a frame, the inner spacing and then the label. The id
  // part is cut first, as label_width would measure it too.
  return ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + label_width(visible_part(label));
}

void same_line_if_fits(float width) {
  // The width is that of the item to come. If the last item ends at 300, spacing is 8 and the
  // width 100, it needs 408; with the edge at 400 it stays on a new line.
  const float right = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + width;
  // The content region is relative to the window, so the window position is added to compare
  // screen coordinates.
  const float edge = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  if (right <= edge) ImGui::SameLine();
}

std::optional<DateTime> last_message_time(const ChatState& state, const Uuid& conversation) {
  auto messages = state.chat_messages.find(conversation);
  // Takes the last message in the list as the latest, without comparing times. An unknown or empty
  // conversation, or a last message without a stored time, gives no value.
  if (messages == state.chat_messages.end() || messages->second.empty()) return std::nullopt;
  auto times = state.chat_message_times.find(conversation);
  if (times == state.chat_message_times.end()) return std::nullopt;
  auto t = times->second.find(messages->second.back().id);
  if (t == times->second.end()) return std::nullopt;
  return t->second;
}

std::vector<const ConversationEntry*> order_by_last_message(const ChatState& state,
                                                            std::vector<const ConversationEntry*> rows) {
  // Newest first, with rows that have no time at the end: none, 10 and 20 become 20, 10, none. The
  // stable sort keeps the caller's order among equal or untimed rows.
  std::stable_sort(rows.begin(), rows.end(), [&](const ConversationEntry* a, const ConversationEntry* b) {
    auto ka = last_message_time(state, a->conversation_id);
    auto kb = last_message_time(state, b->conversation_id);
    if (ka && kb) return ka->instant > kb->instant;
    // Two rows without a time must compare false both ways, or the sort's ordering rule is broken.
    return ka.has_value() && !kb.has_value();
  });
  return rows;
}

float right_aligned_space(float content_width, float text_width) {
  float space = std::max(0.0F, content_width - text_width);
  // Rounds to steps of 1/32: a content width of 100 and a text of 33.34 leave 66.66, which becomes
  // 66.65625.
  return std::round(space * 32.0F) / 32.0F;
}

void right_aligned_row(std::string_view text, float content_width) {
  std::string shown = to_toolkit(text);
  ImVec2 size = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size());
  float space = right_aligned_space(content_width, size.x);
  // Text as wide as the row or wider gets no spacer and starts at the left edge.
  if (space > 0) {
    ImGui::Dummy(ImVec2(space, 0));
    // Zero spacing, since the usual gap between items would push the text past the right edge.
    ImGui::SameLine(0, 0);
  }
  // Drawn last, so the text and not the spacer is the last item for a following hover_text.
  label(text);
}

}  // namespace ravik::gui
