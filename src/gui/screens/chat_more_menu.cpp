/*
 * Draws the body of the chat header's More menu for one conversation and carries out its choices.
 * The state is read afresh in every frame, so a switch or level shows a change only once the state
 * holds it. Most choices send a command; the export runs here to its end and leaves a status
 * message, and turning call encryption off only opens a question.
 */
#include "gui/screens/chat_more_menu.h"

#include <imgui.h>

#include "gui/widgets/widgets.h"
#include "gui/screens/chat_export.h"
#include "gui/state/file_dialogs.h"
#include "gui/widgets/emoji_text.h"
#include "gui/widgets/paint.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace {

namespace cmd = backend::command;

// A hover text that shows also over a disabled widget.
void hover_text_even_disabled(std::string_view text) {
  // ImGui reports a disabled item as not hovered unless this flag is given, and the disabled
  // checkbox is the one that must say why.
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  tooltip(text);
}

}  // namespace

std::string notification_level(const ChatState& s, const Uuid& conversation) {
  // Muting wins when a conversation is in both sets.
  if (s.muted_conversations.contains(conversation)) return "none";
  if (s.mention_only_conversations.contains(conversation)) return "mentions";
  return "all";
}

void render_chat_more_menu(ChatState& s, const Sender<backend::BackendCommand>& commands, const Uuid& conversation,
                           const std::optional<std::string>& display_title, const std::string& name) {
  std::optional<Uuid> server;
  if (auto it = s.channel_server.find(conversation); it != s.channel_server.end()) server = it->second;

  if (emoji_selectable(s, tr("gui-app-render-chat-16"), false)) {
    // Outside a server the members panel opens with empty lists; a channel opens its server's
    // settings instead. Either way the list is requested at the same time and fills in later.
    if (!server) {
      s.members_panel = MembersPanel{conversation, {}, {}, {}};
      (void)commands.send(cmd::FetchConversationMembers{conversation});
    } else {
      ServerSettingsPanel panel;
      panel.server_id = *server;
      panel.open = true;
      s.server_settings = std::move(panel);
      (void)commands.send(cmd::FetchServerMembers{*server});
    }
  }

  // Encryption is the default: the set holds only the exceptions.
  bool encrypted = !s.voice_unencrypted.contains(conversation);
  // Outside a server the switch is free. In one it needs an entry that says true, so a right not
  // yet known counts as no.
  bool enabled = true;
  if (server) {
    auto may = s.may_manage_channels.find(*server);
    enabled = may != s.may_manage_channels.end() && may->second;
  }
  // The checkbox writes to this copy; `encrypted` keeps the old state for the hover text below.
  bool ticked = encrypted;
  ImGui::BeginDisabled(!enabled);
  bool changed = checkbox(tr("gui-voice-mode-toggle"), ticked);
  ImGui::EndDisabled();
  hover_text_even_disabled(!enabled ? tr("gui-voice-mode-admin")
                           : encrypted ? tr("gui-voice-mode-on")
                                       : tr("gui-voice-mode-off"));
  if (changed) {
    if (ticked) {
      (void)commands.send(cmd::SetCallEncryption{true, conversation});
    } else {
      // Switching on is sent at once, but switching off only records the question for this
      // conversation: no command leaves from here.
      s.voice_confirm_off = VoiceConfirmOffState{true, conversation};
    }
    ImGui::CloseCurrentPopup();
  }

  if (emoji_selectable(s, tr("gui-app-render-chat-17"), false)) {
    static const std::vector<ChatMessage> kNone;
    auto list = s.chat_messages.find(conversation);
    // `messages` refers into this snapshot, so it must be held until the export has returned.
    MessageStore::Snapshot held = list != s.chat_messages.end() ? list->second.snapshot() : nullptr;
    const auto& messages = held ? *held : kNone;
    auto result = save_chat_export(s.file_dialogs.get(), display_title.value_or(name), name, messages);
    if (result.kind == ExportResult::Kind::Written) {
      set_status(s, {"gui-app-render-chat-19", {}}, false);
    } else if (result.kind == ExportResult::Kind::Failed) {
      set_status(s, {"gui-app-render-chat-20", {{"e", result.error}}}, true);
    } else if (no_dialog_could_run(s.file_dialogs.get())) {
      // A cancelled dialog passes in silence, but the same result is an error when no dialog could
      // be shown at all.
      set_status(s, {"gui-file-dialog-none", {}}, true);
    }
  }
  hover_text(tr("gui-app-render-chat-18"));

  ImGui::Separator();
  weak_label(tr("gui-app-render-chat-21"));
  std::string current = notification_level(s, conversation);
  static constexpr std::pair<std::string_view, std::string_view> kLevels[] = {
      {"gui-app-render-chat-22", "all"}, {"gui-app-render-chat-23", "mentions"}, {"gui-app-render-chat-24", "none"}};
  for (const auto& [text, level] : kLevels) {
    // The level already set stays clickable, but a click on it sends nothing.
    if (emoji_selectable(s, tr(text), current == level) && current != level) {
      (void)commands.send(cmd::SetNotificationLevel{std::string(level), conversation});
    }
  }
}

}  // namespace ravik::gui
