#include "gui/widgets/widgets.h"

#include <algorithm>
#include <cmath>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "gui/state/accessibility.h"
#include "gui/state/emoji_font.h"
#include "gui/widgets/emoji_text.h"

namespace ravik::gui {

namespace {

WidgetRecorder* g_recorder = nullptr;

// The visible text, or for a widget that shows none the id after "##".
std::string visible_part(std::string_view label) {
  auto pos = label.find("##");
  if (pos == 0) return std::string(label.substr(2));
  return std::string(label.substr(0, pos));
}

}  // namespace

const RecordedItem* WidgetRecorder::find(std::string_view label, std::optional<WidgetRole> role) const {
  for (const auto& item : items_) {
    if (item.label == label && (!role || item.role == *role)) return &item;
  }
  return nullptr;
}

void set_widget_recorder(WidgetRecorder* recorder) { g_recorder = recorder; }

namespace widgets_emoji {
ChatState* g_state = nullptr;

// Only the shown text counts: a label that is all "##id" shows nothing.
bool has_astral_emoji(std::string_view text) { return has_emoji_runs(text.substr(0, text.find("##"))); }
}  // namespace widgets_emoji

EmojiWidgets::EmojiWidgets(ChatState& s) : previous_(widgets_emoji::g_state) { widgets_emoji::g_state = &s; }
EmojiWidgets::~EmojiWidgets() { widgets_emoji::g_state = previous_; }
ChatState* emoji_widgets_state() { return widgets_emoji::g_state; }
WidgetRecorder* widget_recorder() { return g_recorder; }

namespace {

AccessibleKind kind_of(WidgetRole role) {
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
  node.enabled = (g.CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
  node.focused = node.id != 0 && (ImGui::IsItemActive() || ImGui::IsItemFocused());
  node.secret = secret;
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
  ImGuiID id = ImGui::GetID(label.c_str());
  auto text = take_accessibility_text(id);
  if (!text) return false;
  // While the field is being edited the toolkit keeps its own copy and would write it back.
  if (ImGui::GetActiveID() == id) ImGui::ClearActiveID();
  value = std::move(*text);
  return true;
}

}  // namespace

void describe_last_item(WidgetRole role, std::string_view text) {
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
  item.window = g.CurrentWindow != nullptr ? g.CurrentWindow->Name : "";
  item.label = std::string(text);
  item.id = ImGui::GetItemID();
  item.role = role;
  item.enabled = (g.CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
  item.min_x = min.x;
  item.min_y = min.y;
  item.max_x = max.x;
  item.max_y = max.y;
  g_recorder->add(std::move(item));
}
}  // namespace

bool button(std::string_view text) {
  using namespace widgets_emoji;
  if (g_state != nullptr && has_astral_emoji(text)) return emoji_button(*g_state, text);
  std::string l(text);
  bool clicked = ImGui::Button(l.c_str());
  describe_last_item(WidgetRole::Button, visible_part(text));
  return clicked;
}

bool selectable(std::string_view text, bool selected) {
  using namespace widgets_emoji;
  if (g_state != nullptr && has_astral_emoji(text)) return emoji_selectable(*g_state, text, selected);
  std::string l(text);
  bool clicked = ImGui::Selectable(l.c_str(), selected);
  describe_last_item(WidgetRole::Selectable, visible_part(text));
  return clicked;
}

bool checkbox(std::string_view text, bool& value) {
  std::string l(text);
  bool changed = ImGui::Checkbox(l.c_str(), &value);
  describe_last_item(WidgetRole::Checkbox, visible_part(text));
  return changed;
}

bool text_field(std::string_view text, std::string& value, std::string_view hint) {
  std::string l(text);
  std::string h(hint);
  bool served = take_served_text(l, value);
  bool changed = ImGui::InputTextWithHint(l.c_str(), h.c_str(), &value) || served;
  record_last_item(WidgetRole::TextField, visible_part(text));
  serve_last_item(WidgetRole::TextField, visible_part(text), &value, false);
  return changed;
}

bool password_field(std::string_view text, std::string& value, std::string_view hint) {
  std::string l(text);
  std::string h(hint);
  bool served = take_served_text(l, value);
  bool changed = ImGui::InputTextWithHint(l.c_str(), h.c_str(), &value, ImGuiInputTextFlags_Password) || served;
  record_last_item(WidgetRole::TextField, visible_part(text));
  serve_last_item(WidgetRole::TextField, visible_part(text), nullptr, true);
  return changed;
}

void label(std::string_view text) {
  using namespace widgets_emoji;
  if (g_state != nullptr && has_astral_emoji(text)) {
    emoji_label(*g_state, text);
    return;
  }
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  describe_last_item(WidgetRole::Label, text);
}

void weak_label(std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  describe_last_item(WidgetRole::Label, text);
}

void hover_text(std::string_view text) {
  if (!ImGui::IsItemHovered()) return;
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 35.0F);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

std::optional<DateTime> last_message_time(const ChatState& state, const Uuid& conversation) {
  auto messages = state.chat_messages.find(conversation);
  if (messages == state.chat_messages.end() || messages->second.empty()) return std::nullopt;
  auto times = state.chat_message_times.find(conversation);
  if (times == state.chat_message_times.end()) return std::nullopt;
  auto t = times->second.find(messages->second.back().id);
  if (t == times->second.end()) return std::nullopt;
  return t->second;
}

std::vector<const ConversationEntry*> order_by_last_message(const ChatState& state,
                                                            std::vector<const ConversationEntry*> rows) {
  std::stable_sort(rows.begin(), rows.end(), [&](const ConversationEntry* a, const ConversationEntry* b) {
    auto ka = last_message_time(state, a->conversation_id);
    auto kb = last_message_time(state, b->conversation_id);
    if (ka && kb) return ka->instant > kb->instant;
    return ka.has_value() && !kb.has_value();
  });
  return rows;
}

float right_aligned_space(float content_width, float text_width) {
  float space = std::max(0.0F, content_width - text_width);
  return std::round(space * 32.0F) / 32.0F;
}

void right_aligned_row(std::string_view text, float content_width) {
  ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  float space = right_aligned_space(content_width, size.x);
  if (space > 0) {
    ImGui::Dummy(ImVec2(space, 0));
    ImGui::SameLine(0, 0);
  }
  label(text);
}

}  // namespace ravik::gui
