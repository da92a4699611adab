/*
 * Draws the form that starts a conversation, checks the typed names against the backend and sends
 * the resulting commands. All state lives in ChatState: the name row stores the text and the time
 * of its last edit, check_user_exists asks once the typing has paused, the answers are read from
 * `user_exists`, and name_status sums them up for the mark and the button. The row is drawn before
 * the check runs, so an edit counts in the same frame. The frame variant draws the same body and
 * paints a background beneath it afterwards.
 */
#include "gui/screens/new_conversation_form.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "common/text.h"
#include "common/username.h"
#include "gui/widgets/widgets.h"
#include "gui/widgets/paint.h"
#include "gui/screens/text_labels.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace conversation_form_rows {

namespace cmd = backend::command;

// The same width is kept for a blank, the spinner and the mark, so the button beside them does not
// shift when the status changes.
constexpr float kMarkSlot = 22.0F;
constexpr Rgba kExistsColour{110, 200, 120, 255};
constexpr Rgba kMissingColour{230, 120, 120, 255};

// ImGui hides everything from "##" on but uses it for the id. The description gets only the part
// before it; without a "##" the search gives npos and the whole text is taken.
bool sized_button(std::string_view text, ImVec2 size) {
  std::string l(text);
  bool clicked = with_hot_text(to_toolkit(l), [&] { return ImGui::Button(to_toolkit(l).c_str(), size); });
  describe_last_item(WidgetRole::Button, text.substr(0, text.find("##")));
  return clicked;
}

// A button no wider than `width`: a longer text is cut with "…" and shown whole on hover; its
// name stays whole.
bool button_within(std::string_view text, float width) {
  const float padding = 2 * ImGui::GetStyle().FramePadding.x;
  if (label_width(text) + padding <= width) return button(text);
  // After "###" ImGui builds the id from that last part alone, so the button keeps its identity
  // when another width cuts the visible text differently.
  std::string shown = elide(text, ImGui::GetFontSize(), width - padding) + "###" + std::string(text);
  bool clicked = ImGui::Button(to_toolkit(shown).c_str(), ImVec2(width, 0));
  describe_last_item(WidgetRole::Button, text);
  hover_text(text);
  return clicked;
}

// A quarter-turn arc going round while the answer is awaited.
void spinner(ChatState& s, float height) {
  ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(kMarkSlot, height));
  float r = std::min(kMarkSlot, height) * 0.35F;
  ImVec2 c(at.x + kMarkSlot * 0.5F, at.y + height * 0.5F);
  // Six radians a second, so one turn takes a little over a second. The remainder is taken in
  // double before narrowing to float, so the motion stays smooth however long the program has run.
  auto start = static_cast<float>(std::fmod(ImGui::GetTime() * 6.0, 2.0 * std::numbers::pi));
  ImDrawList* painter = ImGui::GetWindowDrawList();
  // The stroke spans 1.5π, three quarters of a circle; the open quarter makes the turning visible.
  painter->PathArcTo(c, r, start, start + std::numbers::pi_v<float> * 1.5F, 16);
  painter->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0F);
  // Asks for another frame, as the arc moves without any input from the user.
  s.repaint_soon = true;
}

// The font has no glyph for the two marks: a tick or a cross is drawn, and described by its mark.
void status_mark(bool exists, std::string_view hint, float height) {
  ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(kMarkSlot, height));
  ImVec2 c(at.x + kMarkSlot * 0.5F, at.y + height * 0.5F);
  float r = 6.0F;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  if (exists) {
    ImU32 colour = im_colour(kExistsColour);
    painter->AddLine(ImVec2(c.x - r, c.y), ImVec2(c.x - r * 0.3F, c.y + r * 0.7F), colour, 2.5F);
    painter->AddLine(ImVec2(c.x - r * 0.3F, c.y + r * 0.7F), ImVec2(c.x + r, c.y - r * 0.8F), colour, 2.5F);
  } else {
    ImU32 colour = im_colour(kMissingColour);
    painter->AddLine(ImVec2(c.x - r * 0.8F, c.y - r * 0.8F), ImVec2(c.x + r * 0.8F, c.y + r * 0.8F), colour, 2.5F);
    painter->AddLine(ImVec2(c.x - r * 0.8F, c.y + r * 0.8F), ImVec2(c.x + r * 0.8F, c.y - r * 0.8F), colour, 2.5F);
  }
  describe_last_item(WidgetRole::Label, exists ? "✅" : "❌");
  hover_text(hint);
}

// Besides emptying the field it forgets the edit time, the list last sent and the answers, so the
// next name is checked from scratch. The call mode returns to its default, stored here in inverted
// form.
void reset_after_start(ChatState& s) {
  s.new_conversation_input.clear();
  s.new_conversation_edited_at.reset();
  s.user_check_sent.reset();
  s.user_exists.clear();
  s.calls_unencrypted_default = !calls_encrypted_by_default(s);
  s.new_conversation_open = false;
  s.conversation_start_pending = true;
}

// The names of the field as the conversation would get them.
std::vector<std::string> typed_names(const ChatState& s) {
  return common::typed_member_names(s.new_conversation_input, s.username);
}

// The hover text of the cross: for a list, which of its names no user has.
std::string missing_names_hint(const ChatState& s, const std::vector<std::string>& names) {
  // With fewer than two names there is nothing to single out, so a fixed text is enough.
  if (names.size() < 2) return std::string(tr("gui-app-render-new-conversation-form-5"));
  std::vector<std::string_view> missing;
  for (const std::string& name : names) {
    auto answer = s.user_exists.find(name);
    // Names still waiting for an answer are not listed; only those answered with "no such user"
    // are.
    if (answer != s.user_exists.end() && !answer->second) missing.emplace_back(name);
  }
  return format_message(i18n::current_language(), "gui-new-conversation-missing-names",
                        {{"names", fmt::format("{}", fmt::join(missing, ", "))}});
}

void render_new_conversation_name_row(ChatState& s, const Sender<backend::BackendCommand>& commands, float width,
                                      SteadyTime now) {
  constexpr float kHeight = 26.0F;
  // The field takes what the mark, the button and the spacing between them leave.
  float spacing = ImGui::GetStyle().ItemSpacing.x;
  // With a width of 300 and a spacing of 8 the field gets 300 - 80 - 22 - 16 = 182; below 40 it
  // does not shrink.
  ImGui::SetNextItemWidth(std::max(width - 80.0F - kMarkSlot - 2 * spacing, 40.0F));
  if (text_field("##new_conversation_input", s.new_conversation_input, tr("gui-app-render-new-conversation-form-3"))) {
    s.new_conversation_edited_at = now;
  }
  // Read after the field is drawn, so names, mark and button match what was typed in this very
  // frame.
  const std::vector<std::string> names = typed_names(s);
  NameStatus status = name_status(s);
  ImGui::SameLine();
  switch (status) {
    case NameStatus::Undecided:
      // The spinner stands for a check under way or about to start. With no names, or a text that
      // has no edit time, none will be sent, so the slot stays blank.
      if (names.empty() || !s.new_conversation_edited_at) {
        ImGui::Dummy(ImVec2(kMarkSlot, kHeight));
      } else {
        spinner(s, kHeight);
      }
      break;
    case NameStatus::Exists:
      status_mark(true, tr("gui-app-render-new-conversation-form-4"), kHeight);
      break;
    case NameStatus::Missing:
      status_mark(false, missing_names_hint(s, names), kHeight);
      break;
  }
  ImGui::SameLine();
  // An undecided name leaves the button enabled: the user need not wait for the check, and only a
  // known missing user blocks the start.
  ImGui::BeginDisabled(names.empty() || status == NameStatus::Missing);
  bool create = sized_button(std::string(tr("gui-app-render-new-conversation-form-6")) + "##new_conversation",
                             ImVec2(80.0F, kHeight));
  ImGui::EndDisabled();
  if (create) {
    // The trimmed text is copied and sent before reset_after_start, which clears the field and
    // sets the call mode back.
    std::string text(common::trim_unicode_space(s.new_conversation_input));
    (void)commands.send(cmd::StartConversation{std::move(text), !s.calls_unencrypted_default});
    reset_after_start(s);
  }
}

// One check per distinct name of the field, once the typing has paused. A name that stays in the
// field while others change is not asked again; one typed back after it left the field is.
void check_user_exists(ChatState& s, const Sender<backend::BackendCommand>& commands, SteadyTime now) {
  const std::vector<std::string> names = typed_names(s);
  const std::string joined = fmt::format("{}", fmt::join(names, ","));
  // Nothing to do without names, when this exact list was already sent, or when the field has no
  // edit time.
  if (names.empty() || s.user_check_sent == joined || !s.new_conversation_edited_at) return;
  if (now - *s.new_conversation_edited_at < kUserCheckPause) {
    s.repaint_soon = true;  // the pause ends without any input
    return;
  }
  // The list sent last time is parsed back into names to tell which were already asked. After
  // "anna" was sent, a field of "anna, boris" leads to a request for "boris" alone.
  const std::vector<std::string> asked =
      s.user_check_sent ? common::typed_member_names(*s.user_check_sent) : std::vector<std::string>{};
  // Answers for names that are no longer in the field are dropped, so they are not taken for
  // current ones if the name comes back and is asked again.
  std::erase_if(s.user_exists,
                [&](const auto& answer) { return std::ranges::find(names, answer.first) == names.end(); });
  for (const std::string& name : names) {
    if (std::ranges::find(asked, name) == asked.end()) (void)commands.send(cmd::CheckUserExists{name});
  }
  // Stored only now, because the comparison above still needed the previous list.
  s.user_check_sent = joined;
}

// A click on a blank field sends nothing. Otherwise the text is moved into the command and the
// field is left empty.
void render_open_link_row(ChatState& s, const Sender<backend::BackendCommand>& commands, float width) {
  ImGui::SetNextItemWidth(std::max(width - 80.0F - ImGui::GetStyle().ItemSpacing.x, 40.0F));
  text_field("##open_link_input", s.open_link_input, tr("gui-app-render-new-conversation-form-13"));
  ImGui::SameLine();
  if (!sized_button(std::string(tr("gui-app-render-new-conversation-form-14")) + "##open_link", ImVec2(80.0F, 24.0F))) {
    return;
  }
  if (common::trim_unicode_space(s.open_link_input).empty()) return;
  // Sent as entered: the backend parses links, ids and names itself.
  (void)commands.send(cmd::OpenLink{std::exchange(s.open_link_input, {})});
}

// Draws the parts from top to bottom at the given width; both callers share it. Each command is
// sent in the frame of its click.
void render_form_body(ChatState& s, const Sender<backend::BackendCommand>& commands, SteadyTime now, float width) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  label(tr("gui-app-render-new-conversation-form-1"));
  weak_label(tr("gui-app-render-new-conversation-form-2"));
  ImGui::PopTextWrapPos();
  render_new_conversation_name_row(s, commands, width, now);
  checkbox(tr("gui-app-render-new-conversation-form-7"), s.calls_unencrypted_default);
  hover_text(tr("gui-app-render-new-conversation-form-8"));
  // Opens a conversation with the user's own name and with call encryption on, whatever the
  // checkbox says. Unlike reset_after_start, it leaves the typed names and their answers alone.
  if (button_within(tr("gui-app-render-new-conversation-form-9"), width)) {
    (void)commands.send(cmd::StartConversation{s.username, true});
    s.new_conversation_open = false;
    s.conversation_start_pending = true;
  }
  hover_text(tr("gui-app-render-new-conversation-form-10"));
  // Runs in every frame the form is drawn, as the end of the pause is noticed only here. After a
  // click on the create button the field is empty and the call returns at once.
  check_user_exists(s, commands, now);
  ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, at.y + 2), ImVec2(at.x + width, at.y + 2),
                                      ImGui::GetColorU32(ImGuiCol_Separator));
  // The line above is painted without taking space; this strip of 4 keeps room for it, with the
  // line in the middle.
  ImGui::Dummy(ImVec2(width, 4));
  label(tr("gui-app-render-new-conversation-form-11"));
  hover_text(tr("gui-app-render-new-conversation-form-12"));
  render_open_link_row(s, commands, width);
}

}  // namespace conversation_form_rows

// With "anna" found, "boris" unknown to the node and "carl" not yet answered, the result is
// Missing at once. With only "anna" found and "carl" open it is Undecided; Exists needs a positive
// answer for every name.
NameStatus name_status(const ChatState& s) {
  // A name without an answer leaves the question open; one that no user has decides it.
  bool open = false;
  const std::vector<std::string> names = conversation_form_rows::typed_names(s);
  if (names.empty()) return NameStatus::Undecided;
  for (const std::string& name : names) {
    auto answer = s.user_exists.find(name);
    if (answer == s.user_exists.end()) {
      open = true;
    } else if (!answer->second) {
      return NameStatus::Missing;
    }
  }
  return open ? NameStatus::Undecided : NameStatus::Exists;
}

// A saved choice wins even when it is false; the node's value counts only when nothing was saved.
bool calls_encrypted_by_default(const ChatState& s) { return s.voice_encrypted_default.value_or(s.node_voice_default); }

void render_new_conversation_form(ChatState& s, const Sender<backend::BackendCommand>& commands, SteadyTime now) {
  conversation_form_rows::render_form_body(s, commands, now, ImGui::GetContentRegionAvail().x);
}

void render_new_conversation_frame(ChatState& s, const Sender<backend::BackendCommand>& commands, SteadyTime now) {
  constexpr float kMargin = 8.0F;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  ImVec2 top = ImGui::GetCursorScreenPos();
  float outer = ImGui::GetContentRegionAvail().x;
  // The fill goes under the content, whose height is known only once it is drawn.
  painter->ChannelsSplit(2);
  // Content goes to channel 1 and the fill later to channel 0; merging puts the lower channel
  // underneath, whatever the order of drawing.
  painter->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(top.x + kMargin, top.y + kMargin));
  ImGui::BeginGroup();
  conversation_form_rows::render_form_body(s, commands, now, std::max(outer - 2 * kMargin, 60.0F));
  ImGui::EndGroup();
  // After EndGroup the last item is the whole group, so its lower edge is the bottom of the form.
  float bottom = ImGui::GetItemRectMax().y + kMargin;
  painter->ChannelsSetCurrent(0);
  ImU32 fill = im_colour(style_colors(s.palette.name, true).window);
  painter->AddRectFilled(top, ImVec2(top.x + outer, bottom), fill, 8.0F);
  painter->ChannelsMerge();
  // The cursor goes to the frame's lower left corner and an item of full width and no height
  // follows, so the layout counts the margins as part of the form.
  ImGui::SetCursorScreenPos(ImVec2(top.x, bottom));
  ImGui::Dummy(ImVec2(outer, 0));
}

}  // namespace ravik::gui
