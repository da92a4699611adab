/*
 * Draws the status line, the update offer at its end and the banners straight from ChatState. Each
 * call reads the state, draws, and writes back what a click changed. render_status_line first lets
 * an old notice go, then draws the text and leaves the rest of the line to render_update_offer,
 * whose result says whether frames must keep coming. The history offer moves through the values of
 * `history_offer`: empty for no banner, false for an offer not yet answered, true once accepted.
 */
#include "gui/screens/status_line.h"

#include <imgui.h>

#include <cmath>
#include <numbers>

#include "common/text.h"
#include "gui/state/platform.h"
#include "gui/state/accessibility.h"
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

// A quarter-turn arc going round, one text line high.
void update_spinner() {
  // The cursor is read before Dummy moves it on, so the arc is painted inside the square that
  // Dummy reserves. The angle grows by 6 radians a second, about one turn a second, and fmod keeps
  // it below a full turn, so the float stays precise however long the program runs: at 2 s, 12
  // becomes 5.72.
  const float size = ImGui::GetTextLineHeight();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  const ImVec2 centre(at.x + size * 0.5F, at.y + size * 0.5F);
  const auto start = static_cast<float>(std::fmod(ImGui::GetTime() * 6.0, 2.0 * std::numbers::pi));
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->PathArcTo(centre, size * 0.4F, start, start + std::numbers::pi_v<float> * 1.5F, 16);
  painter->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0F);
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
  // A new text is noticed only by comparison, so setting the same text again while it still shows
  // does not restart its ten seconds.
  if (s.status_text != s.status_shown) {
    s.status_shown = s.status_text;
    s.status_shown_since = now;
  }
  if (s.status_text.empty() || s.status_is_error) return;
  if (now - s.status_shown_since >= kStatusNoticeLifetime) {
    // Both are cleared, so the same text posted later differs from the empty `status_shown` and
    // gets its full time.
    s.status_text.clear();
    s.status_shown.clear();
    return;
  }
  // No frame may come otherwise while the window stands idle.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(s.status_shown_since + kStatusNoticeLifetime - now);
  // The wait only ever shortens, which keeps an earlier repaint already asked for. It was rounded
  // up, so 3.2 ms becomes 4 ms and the frame does not come just before the notice is due.
  if (!s.repaint_later || left < *s.repaint_later) s.repaint_later = left;
}

bool render_update_offer(ChatState& s) {
  if (!s.update_offer) return false;
  // A zero wait polls the task without holding up the frame. get() uses the future up, so the task
  // is dropped right after it and never asked twice.
  if (s.update_task && s.update_task->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    Result<void> done = s.update_task->get();
    s.update_task.reset();
    if (!done) s.update_error = screen_text("gui-app-render-chat-1", {{"e", done.error().text()}});
  }
  const auto& [version, link] = *s.update_offer;
  std::string shown;
  if (s.update_task) {
    shown = tr("gui-app-render-chat-2");
  } else if (s.update_error) {
    shown = *s.update_error;
  } else {
    shown = format_message(i18n::current_language(), "gui-app-render-chat-5", {{"version", version}});
  }
  const float spinner = s.update_task ? ImGui::GetTextLineHeight() + ImGui::GetStyle().ItemSpacing.x : 0.0F;
  ImGui::SameLine();
  // Right-aligns the offer: with 400 px left, a text of 120 px, padding of 4 px and no spinner, it
  // moves 272 px. When the room runs out, the offer simply follows the status text.
  const float right = ImGui::GetContentRegionAvail().x - ImGui::CalcTextSize(to_toolkit(shown).c_str()).x -
                      ImGui::GetStyle().FramePadding.x * 2 - spinner;
  if (right > 0) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + right);
  if (s.update_task) {
    update_spinner();
    ImGui::SameLine();
    label(shown);
    return true;
  }
  if (s.update_error) {
    ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(kErrorText));
    label(shown);
    ImGui::PopStyleColor();
    return false;
  }
  ImGui::PushStyleColor(ImGuiCol_Text, hyperlink_colour());
  if (ImGui::SmallButton(toolkit_label(shown).c_str()) && is_web_link(link)) (void)open_with_desktop(link);
  ImGui::PopStyleColor();
  describe_last_item(WidgetRole::Button, shown);
  return false;
}

bool render_status_line(ChatState& s) {
  expire_status_notice(s);
  if (s.status_is_error) {
    coloured_label(kErrorText, s.status_text);
  } else {
    weak_label(s.status_text);
  }
  // Read as the window's status, and spoken when it changes.
  serve_last_item_as(AccessibleKind::StatusBar);
  // Comes after the status text has been marked for accessibility, since the offer's own items
  // would otherwise be the last item.
  if (s.update_offer) return render_update_offer(s);
  return false;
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
      // Without an old status the closing button below stays hidden until the new transfer
      // reports, even if `history_finished` is still set from an earlier one.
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
