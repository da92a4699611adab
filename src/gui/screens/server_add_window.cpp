/*
 * Draws two floating windows, one that creates or joins a server and one with help steps, from
 * flags and texts kept in ChatState. Each window function returns at once while its flag is off,
 * and runs its body only when Begin reports the contents visible. In the server window a button
 * press trims the text, clears the fields and sends a command; the body then returns true and the
 * window's flag is cleared. The backend's answer is not awaited.
 */
#include "gui/screens/server_add_window.h"

#include <algorithm>
#include <optional>
#include <string>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "common/text.h"
#include "gui/widgets/widgets.h"
#include "gui/screens/text_labels.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace server_add_rows {

namespace cmd = backend::command;

// The row's fields are 24 points high whatever the font size: the padding makes up the rest.
void sized_field(const char* id, std::string& text, std::string_view hint, float width) {
  constexpr float kHeight = 24.0F;
  ImVec2 padding = ImGui::GetStyle().FramePadding;
  // A 14 point font gets (24 - 14) / 2 = 5 above and below. A font larger than 24 gets no padding,
  // and the field grows with it.
  padding.y = std::max(0.0F, (kHeight - ImGui::GetFontSize()) * 0.5F);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding);
  ImGui::SetNextItemWidth(width);
  text_field(id, text, hint);
  ImGui::PopStyleVar();
}

void render_server_create_row(ServerAddFields& f) {
  sized_field("##new_server_name", f.server_name, tr("gui-app-render-server-add-window-3"), 110.0F);
  ImGui::SameLine();
  // The name the backend gives the first channel when none is sent; not a catalogue text.
  sized_field("##new_server_channel", f.first_channel, "general", 110.0F);
}

bool render_server_join_row(ServerAddFields& f, const Sender<backend::BackendCommand>& commands) {
  sized_field("##server_join_link", f.invite_link, tr("gui-app-render-server-add-window-6"), 260.0F);
  ImGui::SameLine();
  if (!button(std::string(tr("gui-app-render-new-conversation-form-14")) + "##server_join")) return false;
  // The trimmed link gets a string of its own, so it outlives the clearing of the field below. A
  // link of spaces alone sends nothing and leaves the window open.
  std::string link(common::trim_unicode_space(f.invite_link));
  if (link.empty()) return false;
  f.invite_link.clear();
  (void)commands.send(cmd::OpenServerInvite{std::move(link)});
  return true;
}

void centre_next_window() {
  ImVec2 d = ImGui::GetIO().DisplaySize;
  // The pivot (0.5, 0.5) puts the window's middle, not its corner, at the centre. FirstUseEver
  // leaves a window the user has moved where it is.
  ImGui::SetNextWindowPos(ImVec2(d.x * 0.5F, d.y * 0.5F), ImGuiCond_FirstUseEver, ImVec2(0.5F, 0.5F));
}

}  // namespace server_add_rows

bool render_server_add_window_body(ServerAddFields& f, const Sender<backend::BackendCommand>& commands) {
  bool done = false;
  label_strong(tr("gui-app-render-server-add-window-2"));
  server_add_rows::render_server_create_row(f);
  if (button(tr("gui-app-render-server-add-window-4"))) {
    std::string name(common::trim_unicode_space(f.server_name));
    // Without a name nothing is sent, both fields keep their text and the window stays open.
    if (!name.empty()) {
      std::string channel(common::trim_unicode_space(f.first_channel));
      f.server_name.clear();
      f.first_channel.clear();
      // An empty channel name travels as an absent value, not as an empty string.
      std::optional<std::string> first;
      if (!channel.empty()) first = std::move(channel);
      (void)commands.send(backend::command::CreateServer{std::move(name), std::move(first)});
      done = true;
    }
  }
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::Separator();
  label_strong(tr("gui-app-render-server-add-window-5"));
  if (server_add_rows::render_server_join_row(f, commands)) done = true;
  ImGui::PushTextWrapPos(0.0F);
  label_small(tr("gui-app-render-server-add-window-7"));
  ImGui::PopTextWrapPos();
  return done;
}

void render_server_add_window(ChatState& s, const Sender<backend::BackendCommand>& commands) {
  if (!s.server_add_open) return;
  server_add_rows::centre_next_window();
  ImGui::SetNextWindowSize(ImVec2(380, 0), ImGuiCond_FirstUseEver);
  // ImGui takes the window's identity only from "###" onwards, so a title in another language
  // still means the same window and position.
  std::string title = std::string(tr("gui-app-render-server-add-window-1")) + "###server_add_window";
  bool open = true;
  bool close = false;
  if (ImGui::Begin(to_toolkit(title).c_str(), &open)) close = render_server_add_window_body(s.server_add, commands);
  // ImGui needs End even when Begin gave false, as for a collapsed window.
  ImGui::End();
  s.server_add_open = open && !close;
}

void render_help_window_body() {
  label_wrapped(tr("gui-app-render-help-window-2"));
  struct Step {
    float space;
    std::string_view title, body;
  };
  // The table holds catalogue keys, not texts: tr looks them up while drawing, so the static array
  // fixes no language.
  static constexpr Step kSteps[] = {
      {10.0F, "gui-app-render-help-window-3", "gui-app-render-help-window-4"},
      {8.0F, "gui-app-render-help-window-5", "gui-app-render-help-window-6"},
      {8.0F, "gui-app-render-help-window-7", "gui-app-render-help-window-8"},
      {8.0F, "gui-app-render-help-window-9", "gui-app-render-help-window-10"},
  };
  for (const auto& step : kSteps) {
    ImGui::Dummy(ImVec2(0, step.space));
    ImGui::PushTextWrapPos(0.0F);
    label_strong(tr(step.title));
    ImGui::PopTextWrapPos();
    label_wrapped(tr(step.body));
  }
  ImGui::Dummy(ImVec2(0, 12));
  ImGui::PushTextWrapPos(0.0F);
  label_small(tr("gui-app-render-help-window-11"));
  ImGui::PopTextWrapPos();
}

void render_help_window(ChatState& s) {
  if (!s.help_open) return;
  server_add_rows::centre_next_window();
  ImGui::SetNextWindowSize(ImVec2(420, 0), ImGuiCond_FirstUseEver);
  std::string title = std::string(tr("gui-app-render-help-window-1")) + "###help_window";
  // The flag goes straight to Begin, since the body has no other reason to close the window.
  if (ImGui::Begin(to_toolkit(title).c_str(), &s.help_open)) render_help_window_body();
  ImGui::End();
}

}  // namespace ravik::gui
