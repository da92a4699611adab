#include "gui/screens/safety_number.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "gui/state/fonts.h"
#include "gui/widgets/widgets.h"
#include "gui/widgets/paint.h"
#include "i18n/i18n.h"

namespace ravik::gui {

// Helpers in a namespace of this file alone: units of the library are compiled together.
namespace safety_number_parts {

constexpr std::size_t kGroup = 5;
constexpr float kNumberSize = 16.0F;
constexpr Rgba kMissingColour{255, 128, 128, 255};

// A quarter-turn arc going round, one text line high, while the answer is awaited.
void spinner(ChatState& s) {
  const float size = ImGui::GetTextLineHeight();
  ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  ImVec2 centre(at.x + size * 0.5F, at.y + size * 0.5F);
  auto start = static_cast<float>(std::fmod(ImGui::GetTime() * 6.0, 2.0 * std::numbers::pi));
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->PathArcTo(centre, size * 0.4F, start, start + std::numbers::pi_v<float> * 1.5F, 16);
  painter->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0F);
  s.repaint_soon = true;
}

}  // namespace safety_number_parts

std::string grouped_safety_number(std::string_view number) {
  using namespace safety_number_parts;
  std::string out;
  out.reserve(number.size() + number.size() / kGroup);
  for (std::size_t i = 0; i < number.size(); i += kGroup) {
    if (i > 0) out += ' ';
    out.append(number.substr(i, kGroup));
  }
  return out;
}

void selectable_mono_label(std::string_view text, std::string_view id, float size, float max_width) {
  ImFont* mono = fonts().mono;
  if (mono != nullptr) ImGui::PushFont(mono);
  const float own = ImGui::GetFontSize();
  if (size > 0 && own > 0) ImGui::SetWindowFontScale(size / own);
  // A read-only field without a frame: it looks like a label and lets the pointer select.
  std::string shown(text);
  const ImVec2 padding = ImGui::GetStyle().FramePadding;
  float width = ImGui::CalcTextSize(to_toolkit(shown).c_str()).x + 2 * padding.x + 2;
  if (max_width > 0) width = std::min(width, max_width);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
  ImGui::SetNextItemWidth(width);
  std::string field_id = "##" + std::string(id);
  (void)named_text_field(field_id, text, shown, {}, ImGuiInputTextFlags_ReadOnly, WidgetRole::Label);
  ImGui::PopStyleColor();
  if (size > 0 && own > 0) ImGui::SetWindowFontScale(1.0F);
  if (mono != nullptr) ImGui::PopFont();
}

void render_safety_number_popup_body(ChatState& state) {
  using namespace safety_number_parts;
  const SafetyNumberView& view = state.safety_number;
  if (view.requested) {
    spinner(state);
    return;
  }
  if (!view.number) {
    ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(kMissingColour));
    label(tr("gui-app-render-safety-number-popup-3"));
    ImGui::PopStyleColor();
    return;
  }
  const float left = ImGui::GetCursorPosX();
  selectable_mono_label(grouped_safety_number(*view.number), "safety_number", kNumberSize);
  // The advice wraps at the number's width, so the window keeps the number's size.
  const float right = std::max(ImGui::GetItemRectSize().x, 300.0F) + left;
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::PushTextWrapPos(right);
  label(tr("gui-app-render-safety-number-popup-2"));
  ImGui::PopTextWrapPos();
}

void render_invite_link_copy(std::string_view link) {
  // The button stays in sight: a long link scrolls within the space left beside it.
  const ImGuiStyle& style = ImGui::GetStyle();
  const float button_width = ImGui::CalcTextSize("📋").x + 2 * style.FramePadding.x;
  const float room = ImGui::GetContentRegionAvail().x - button_width - style.ItemSpacing.x;
  selectable_mono_label(link, "invite_link", 0, std::max(room, 80.0F));
  ImGui::SameLine();
  std::string l(link);
  if (button("📋##copy_invite")) copy_to_clipboard(l);
  hover_text(tr("gui-app-render-invite-link-1"));
}

}  // namespace ravik::gui
