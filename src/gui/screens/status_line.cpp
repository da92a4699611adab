#include "gui/screens/status_line.h"

#include <imgui.h>

#include "common/text.h"
#include "gui/state/platform.h"
#include "gui/widgets/widgets.h"
#include "gui/screens/avatars.h"
#include "gui/widgets/paint.h"
#include "gui/widgets/palette_style.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace {

namespace cmd = backend::command;

void coloured_label(Rgba colour, std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(colour));
  ImGui::PushTextWrapPos(0);
  label(text);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

void wrapping_label(std::string_view text) {
  ImGui::PushTextWrapPos(0);
  label(text);
  ImGui::PopTextWrapPos();
}

}  // namespace

bool is_web_link(std::string_view link) {
  return common::ascii_istarts_with(link, "https://") || common::ascii_istarts_with(link, "http://");
}

void expire_status_notice(ChatState& s) {
  const auto now = s.clock();
  if (s.status_text != s.status_shown) {
    s.status_shown = s.status_text;
    s.status_shown_since = now;
    return;
  }
  if (s.status_text.empty() || s.status_is_error) return;
  if (now - s.status_shown_since >= kStatusNoticeLifetime) {
    s.status_text.clear();
    s.status_shown.clear();
  }
}

void render_status_line(ChatState& s) {
  expire_status_notice(s);
  if (s.status_is_error) {
    coloured_label(kErrorText, s.status_text);
  } else {
    weak_label(s.status_text);
  }
  if (s.update_offer) {
    const auto& [version, link] = *s.update_offer;
    std::string offer =
        format_message(i18n::current_language(), "gui-app-render-chat-5", {{"version", version}});
    ImGui::SameLine();
    float right = ImGui::GetContentRegionAvail().x - ImGui::CalcTextSize(to_toolkit(offer).c_str()).x -
                  ImGui::GetStyle().FramePadding.x * 2;
    if (right > 0) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + right);
    ImGui::PushStyleColor(ImGuiCol_Text, hyperlink_colour());
    if (ImGui::SmallButton(to_toolkit(offer).c_str()) && is_web_link(link)) (void)open_with_desktop(link);
    ImGui::PopStyleColor();
    describe_last_item(WidgetRole::Button, offer);
  }
}

void render_chat_new_device_banner(ChatState& s, const Sender<backend::BackendCommand>& commands) {
  coloured_label(kWarningText, tr("gui-app-render-chat-6"));
  if (button(tr("gui-app-render-chat-7"))) {
    s.new_own_device = false;
    load_audio_devices_once(commands, s);
  }
  ImGui::SameLine();
  if (button(std::string(tr("gui-app-render-chat-8")) + "##new_device")) s.new_own_device = false;
}

void render_history_banners_offer(ChatState& s, const Sender<backend::BackendCommand>& commands) {
  std::optional<bool> state = s.history_offer;  // the buttons change it for the next frame
  if (state == true && s.history_status) {
    wrapping_label(*s.history_status);
  } else {
    wrapping_label(tr("gui-app-render-history-banners-1"));
  }
  if (state == false) {
    if (button(tr("gui-app-render-history-banners-2"))) {
      s.history_offer = true;
      s.history_status.reset();
      (void)commands.send(cmd::RequestHistoryTransfer{});
    }
    ImGui::SameLine();
    if (button(tr("gui-app-render-history-banners-3"))) {
      s.history_offer.reset();
      (void)commands.send(cmd::DismissHistoryBanner{});
    }
  } else if (state == true && s.history_status && s.history_finished) {
    if (button(tr("gui-app-render-history-banners-4"))) s.history_offer.reset();
  }
}

void render_history_banners_request(ChatState& s, const Sender<backend::BackendCommand>& commands) {
  wrapping_label(tr("gui-app-render-history-banners-5"));
  if (button(std::string(tr("gui-app-render-chat-7")) + "##history_requests")) load_audio_devices_once(commands, s);
  ImGui::SameLine();
  if (button(std::string(tr("gui-app-render-chat-8")) + "##history_requests")) s.history_requests_dismissed = true;
}

}  // namespace ravik::gui
