/*
 * Draws the composer of the open conversation and turns what the user does there into backend
 * commands. render_composer picks the emoji set and calls render_chat_input, which on each frame
 * first sends the files chosen in dialogs, then stacks the pending uploads, the reply frame, the
 * emoji picker and either the recording bar or the row with the text field. State that outlives a
 * frame sits in ChatState or in ImGui's own storage. A file dialog answers through a channel in
 * the composer state, which a later frame drains.
 */
#include "gui/screens/composer.h"

#include <algorithm>
#include <utility>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "common/text.h"
#include "gui/state/file_dialogs.h"
#include "gui/state/markup.h"
#include "gui/screens/text_labels.h"
#include "gui/widgets/widgets.h"
#include "gui/screens/emoji_picker.h"
#include "gui/widgets/paint.h"
#include "gui/screens/recording.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace {

namespace cmd = backend::command;

// The microphone and Send are drawn 30 high too, so the row lines up.
constexpr float kFieldHeight = 30.0F;

// Makes the desktop dialogs on first use; an object already in the composer state is kept and used
// instead.
FileDialogs& dialogs(ChatState& s) {
  if (!s.composer.dialogs) s.composer.dialogs = desktop_file_dialogs();
  return *s.composer.dialogs;
}

// The callback carries the conversation by value, so the file goes to the one that was open at the
// click, even if another is selected by the time the dialog answers.
void choose_file(ChatState& s, const Uuid& conversation, bool photo) {
  std::vector<FileFilter> filters;
  if (photo) filters.push_back({std::string(tr("gui-app-render-chat-43")), {"png", "jpg", "jpeg"}});
  auto chosen = s.composer.chosen;
  // This call must come before the weak pointer is taken, since it may be what fills
  // s.composer.dialogs. The callback is handed to the dialogs object itself, so a shared pointer
  // in it could keep that object alive through its own callback.
  FileDialogs& shown = dialogs(s);
  std::weak_ptr<FileDialogs> asked = s.composer.dialogs;
  shown.open_file(std::move(filters), [chosen, asked, conversation, photo](std::optional<std::string> path) {
    if (path) {
      (void)chosen->first.send(ChosenFile{std::move(*path), conversation, photo});
      return;
    }
    // An empty path tells the interface thread that no dialog could be shown at all.
    auto d = asked.lock();
    // A plain cancel also gives no path but sends nothing; the dialogs object is asked which of
    // the two it was.
    if (d && d->none_available()) (void)chosen->first.send(ChosenFile{{}, conversation, photo});
  });
}

// Needs s.reply_target to be set. The cancel button inside may reset it, so it must not be read
// again after the preview is drawn; author and preview are copies made before that.
void reply_frame(ChatState& s, const Uuid& conversation, std::string_view title) {
  auto [author, preview] = reply_author_and_preview(s, conversation, s.reply_target->second, title);
  Rgba accent = s.palette.color(12);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  ImVec2 top = ImGui::GetCursorScreenPos();
  ImGui::BeginGroup();
  ImGui::Indent(12.0F);
  // ImGui adds the item spacing below each item, so it is taken off the wanted gap: with a spacing
  // of 1, a dummy 1 high gives 2 in all.
  ImGui::Dummy(ImVec2(0, 2.0F - ImGui::GetStyle().ItemSpacing.y));
  render_chat_reply_preview(accent, author, preview, s.reply_target);
  ImGui::Dummy(ImVec2(0, 2.0F - ImGui::GetStyle().ItemSpacing.y));
  ImGui::Unindent(12.0F);
  ImGui::EndGroup();
  // The accent bar is drawn last because its height follows from the finished group. For h = 40 it
  // runs from 3 to 37 below the top; the lower bound of 3 keeps a very low group from turning it
  // upside down.
  float h = ImGui::GetItemRectMax().y - top.y;
  painter->AddRectFilled(ImVec2(top.x + 4, top.y + 3), ImVec2(top.x + 6.5F, top.y + std::max(3.0F, h - 3)),
                         im_colour(accent), 1.0F);
}

// A child window needs its height before its content is laid out, so the height measured on the
// last frame is used, and 120 the first time.
void picker_frame(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conversation,
                  const std::vector<backend::NamedId>& custom_emoji) {
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImGui::GetStyleColorVec4(ImGuiCol_FrameBg));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6, 6));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 6.0F);
  float h = ImGui::GetStateStorage()->GetFloat(ImGui::GetID("picker_height"), 120.0F);
  // Without the padding flag ImGui ignores WindowPadding for a child that has no border.
  ImGui::BeginChild("emoji_picker", ImVec2(0, h), false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
  // The buttons stand out from the frame's fill.
  ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_WindowBg));
  render_chat_emoji_picker(s, commands, conversation, custom_emoji);
  ImGui::PopStyleColor();
  // The cursor stands one item spacing below the last row; that is replaced by the bottom padding
  // of 6. At cursor 150 with a spacing of 4, the height is 152.
  float used = ImGui::GetCursorPosY() + 6.0F - ImGui::GetStyle().ItemSpacing.y;
  ImGui::EndChild();
  // Stored after EndChild so that the ID is made in the same window as the one read above; inside
  // the child it would be a different ID.
  ImGui::GetStateStorage()->SetFloat(ImGui::GetID("picker_height"), used);
  if (used != h) s.repaint_soon = true;  // the next frame lays the picker out at its height
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  ImGui::Dummy(ImVec2(0, 4.0F - ImGui::GetStyle().ItemSpacing.y));
}

void compose_row(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conversation) {
  // In a narrow chat room the field and Send keep a row of their own and the icon buttons,
  // the microphone with them, stand on the row above.
  constexpr float kIcon = 32.0F, kMic = 34.0F, kSend = 80.0F, kFieldLeast = 120.0F;
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  // The sum is the width of everything on one row. With a gap of 8 it is 120 + 120 + 8 + 34 + 8 +
  // 80 = 370, so a narrower panel gets two rows.
  const bool apart = ImGui::GetContentRegionAvail().x < 3 * (kIcon + gap) + kFieldLeast + gap + kMic + gap + kSend;
  if (render_icon_button("📎", tr("gui-app-render-chat-42"))) choose_file(s, conversation, true);
  ImGui::SameLine();
  if (render_icon_button("📄", tr("gui-app-render-chat-44"))) choose_file(s, conversation, false);
  ImGui::SameLine();
  if (render_icon_button("😀", tr("gui-app-render-chat-45"))) s.picker_open = !s.picker_open;
  bool record = false;
  // No SameLine follows the microphone here, and that is what moves the field to the next row.
  if (apart) {
    ImGui::SameLine();
    record = emoji_button("🎤", 16.0F, kMic, 30.0F);
    hover_text(tr("gui-app-render-chat-47"));
  } else {
    ImGui::SameLine();
  }

  ImGuiID refocus = ImGui::GetID("composer_refocus");
  // Enter takes the focus from the field, so a send leaves this flag for the next frame.
  // SetKeyboardFocusHere acts on the next widget, so no other may come between it and the field.
  if (ImGui::GetStateStorage()->GetBool(refocus) || std::exchange(s.focus_composer, false)) {
    ImGui::GetStateStorage()->SetBool(refocus, false);
    ImGui::SetKeyboardFocusHere();
  }
  // The field is as tall as the buttons: its padding makes the height.
  float pad = std::max(0.0F, (kFieldHeight - ImGui::GetFontSize()) * 0.5F);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, pad));
  // Room kept to the right of the field: with a gap of 8, 130 on a shared row and 88 when the
  // microphone stands above.
  const float after_field = (apart ? 0.0F : kMic + gap) + kSend + gap;
  ImGui::SetNextItemWidth(std::max(60.0F, ImGui::GetContentRegionAvail().x - after_field));
  bool changed = text_field("##composer", s.composer_text, tr("gui-app-render-chat-46"));
  ImGui::PopStyleVar();
  // Asked straight after the field, as ImGui answers for the last item. Clicking elsewhere also
  // deactivates the field, hence the key test.
  bool entered = ImGui::IsItemDeactivated() &&
                 (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
                  ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter)));
  if (changed) note_typing(s, commands, conversation);
  ImGui::SameLine();

  if (!apart) {
    record = emoji_button("🎤", 16.0F, kMic, 30.0F);
    hover_text(tr("gui-app-render-chat-47"));
    ImGui::SameLine();
  }
  std::string send_label = std::string(tr("gui-app-render-chat-41")) + "##composer_send";
  bool send = with_hot_text(to_toolkit(send_label), [&] { return ImGui::Button(to_toolkit(send_label).c_str(), ImVec2(kSend, 30)); });
  describe_last_item(WidgetRole::Button, tr("gui-app-render-chat-41"));

  // Recording and sending wait until the whole row has been drawn.
  if (record) start_recording(s, conversation);
  // Blank text sends nothing and so does not ask for the focus back.
  if ((entered || send) && send_composer_text(s, commands, conversation)) {
    ImGui::GetStateStorage()->SetBool(refocus, true);
  }
}

}  // namespace

std::pair<std::string, std::string> reply_author_and_preview(const ChatState& s, const Uuid& conversation,
                                                             std::int64_t message, std::string_view title) {
  const ChatMessage* found = nullptr;
  if (auto list = s.chat_messages.find(conversation); list != s.chat_messages.end()) {
    for (const auto& m : list->second) {
      if (m.id == message) found = &m;
    }
  }
  if (found == nullptr) return {"", std::string(tr("gui-app-render-chat-35"))};
  std::string_view text = found->text;
  // Own messages are known by a prefix in the stored text, which must come off before the preview
  // is made.
  if (text.starts_with(backend::kOwnMessagePrefix)) {
    text.remove_prefix(backend::kOwnMessagePrefix.size());
    return {std::string(tr("gui-app-render-chat-34")), message_preview(text)};
  }
  std::string author(title);
  if (auto authors = s.message_authors.find(conversation); authors != s.message_authors.end()) {
    if (auto a = authors->second.find(message); a != authors->second.end()) {
      if (auto n = s.display_names.find(a->second); n != s.display_names.end()) author = n->second;
    }
  }
  return {author, message_preview(text)};
}

// An empty author, as for a message not found, selects the heading without a name.
void render_chat_reply_heading(std::string_view author, Rgba accent, std::string_view quoted) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  ImGui::BeginGroup();
  std::string heading = author.empty() ? std::string(tr("gui-app-render-chat-36"))
                                       : screen_text("gui-app-render-chat-37", {{"who", std::string(author)}});
  ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(accent));
  label_small_strong(heading);
  ImGui::PopStyleColor();
  // One line, cut at its end when it does not fit; the whole text on hover.
  float width = std::max(40.0F, ImGui::GetContentRegionAvail().x - 40.0F);
  std::string line = elide(quoted, ImGui::GetFontSize(), width);
  label(line);
  if (line != quoted) hover_text(quoted);
  ImGui::EndGroup();
  ImGui::PopStyleVar();
}

void render_chat_cancel_reply_button(std::optional<std::pair<Uuid, std::int64_t>>& reply_target) {
  bool clicked = small_button("×##cancel_reply");
  hover_text(tr("gui-app-render-chat-38"));
  if (clicked) reply_target.reset();
}

void render_chat_reply_preview(Rgba accent, std::string_view author, std::string_view preview,
                               std::optional<std::pair<Uuid, std::int64_t>>& reply_target) {
  ImGui::BeginGroup();
  ImVec2 at = ImGui::GetCursorScreenPos();
  // Painting the arrow does not move the layout cursor, so the dummy reserves its place.
  ImGui::Dummy(ImVec2(20, 20));
  paint_text(ImGui::GetWindowDrawList(), at, 18.0F, im_colour(accent), "↩");
  ImGui::SameLine();
  render_chat_reply_heading(author, accent, preview);
  ImGui::SameLine();
  // Puts the button 28 from the right edge, but never back over a heading that reaches further.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - 28.0F));
  render_chat_cancel_reply_button(reply_target);
  ImGui::EndGroup();
}

// Called on each change of the text. last_typing moves only when a notice goes out, so steady
// typing repeats the notice once per interval instead of putting it off.
void note_typing(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conversation) {
  auto now = s.composer.now();
  if (s.last_typing) {
    float since = std::chrono::duration<float>(now - *s.last_typing).count();
    if (since < kTypingNoticeSeconds) return;
  }
  s.last_typing = now;
  (void)commands.send(cmd::SendTyping{conversation});
}

// Returns false and leaves text and reply target alone when there is only white space. Trimming
// serves this test only; the text is sent as typed. The reply target is cleared by a send, and
// attached only if it belongs to this conversation.
bool send_composer_text(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conversation) {
  if (common::trim_unicode_space(s.composer_text).empty()) return false;
  std::string text = std::exchange(s.composer_text, {});
  auto target = std::exchange(s.reply_target, std::nullopt);
  std::optional<std::int64_t> reply_to;
  if (target && target->first == conversation) reply_to = target->second;
  (void)commands.send(cmd::SendText{reply_to, std::move(text), conversation, s.link_preview});
  return true;
}

// Empties the channel without waiting. An empty path means no dialog could be shown and becomes a
// status message.
void send_chosen_files(ChatState& s, const Sender<backend::BackendCommand>& commands) {
  while (auto f = s.composer.chosen->second.try_recv()) {
    if (f->path.empty()) {
      set_status(s, {"gui-file-dialog-none", {}}, true);
    } else if (f->photo) {
      (void)commands.send(cmd::SendPhoto{std::move(f->path), f->conversation});
    } else {
      (void)commands.send(cmd::SendFile{std::move(f->path), f->conversation});
    }
  }
}

void render_chat_pending_file(const backend::SentFile& file, const Sender<backend::BackendCommand>& commands) {
  // A total of 0 shows an empty bar instead of dividing by zero; 3 of 4 bytes gives 0.75. The
  // division is done in double because large byte counts would lose precision as float.
  float part = file.total == 0 ? 0.0F : static_cast<float>(static_cast<double>(file.done) / static_cast<double>(file.total));
  ImGui::ProgressBar(std::clamp(part, 0.0F, 1.0F), ImVec2(140, 0), "");
  ImGui::SameLine();
  // An upload that meets an outage keeps trying while it is kept, and says so.
  label(screen_text(file.waiting ? "gui-app-render-chat-58" : "gui-app-render-chat-32", {{"name", file.name}}));
  ImGui::SameLine();
  // Several uploads share the same button label, so the transfer ID keeps their ImGui IDs apart.
  ImGui::PushID(file.transfer_id.to_string().c_str());
  std::string cancel = std::string(tr("gui-app-render-chat-33")) + "##cancel_transfer";
  bool clicked = with_hot_text(to_toolkit(cancel), [&] { return ImGui::SmallButton(to_toolkit(cancel).c_str()); });
  describe_last_item(WidgetRole::Button, tr("gui-app-render-chat-33"));
  ImGui::PopID();
  if (clicked) (void)commands.send(cmd::CancelTransfer{file.transfer_id});
}

void render_chat_input(const Uuid& conversation, const Sender<backend::BackendCommand>& commands, ChatState& s,
                       std::string_view title, const std::vector<backend::NamedId>& custom_emoji) {
  send_chosen_files(s, commands);
  ImGui::Dummy(ImVec2(0, 4.0F - ImGui::GetStyle().ItemSpacing.y));
  for (const auto& file : backend::files_state().files_list_for(conversation)) render_chat_pending_file(file, commands);
  if (s.reply_target && s.reply_target->first == conversation) {
    reply_frame(s, conversation, title);
    ImGui::Dummy(ImVec2(0, 4.0F - ImGui::GetStyle().ItemSpacing.y));
  }
  // The button that toggles the picker is drawn further down, so a click on it shows from the next
  // frame on.
  if (s.picker_open) picker_frame(s, commands, conversation, custom_emoji);
  // A recording that belongs to another conversation leaves the normal row in place here.
  if (s.recording && s.recording->conversation == conversation) {
    render_chat_recording_bar(s, commands);
  } else {
    compose_row(s, commands, conversation);
  }
}

void render_composer(ChatState& s, const Sender<backend::BackendCommand>& commands, std::string_view title) {
  if (!s.selected_conversation) return;
  // Static, so the pointer has an empty list to refer to when the conversation has no server or
  // its server has no emoji entry.
  static const std::vector<backend::NamedId> kNone;
  const std::vector<backend::NamedId>* emoji = &kNone;
  if (auto server = s.channel_server.find(*s.selected_conversation); server != s.channel_server.end()) {
    if (auto e = s.server_emojis.find(server->second); e != s.server_emojis.end()) emoji = &e->second;
  }
  render_chat_input(*s.selected_conversation, commands, s, title, *emoji);
}

}  // namespace ravik::gui
