/*
 * Draws the shield that shows whether calls are encrypted, from lines rather than an image. The
 * two mark functions pass their square to paint_voice_icon with the unencrypted look. They differ
 * in layout: one reserves an ImGui item and hangs its hover text on it, while the other paints
 * over a row already laid out and tests the mouse itself.
 */
#include "gui/screens/room_marks.h"

#include <array>
#include <string>

#include "gui/widgets/widgets.h"
#include "gui/widgets/paint.h"
#include "i18n/i18n.h"

namespace ravik::gui {

Rgba voice_off_colour(bool dark) { return dark ? Rgba{224, 168, 60, 255} : Rgba{156, 108, 20, 255}; }

// The scale comes from the width alone, so the rectangle is taken as square. At width 48 a unit is
// 2 pixels, and the point (12, 3.5) lands 24 right of and 7 below min.
void paint_voice_icon(ImDrawList* painter, ImVec2 min, ImVec2 max, Rgba colour, bool encrypted) {
  const float width = max.x - min.x;
  if (width <= 0) return;
  const float unit = width / 24.0F;
  auto at = [&](float x, float y) { return ImVec2(min.x + x * unit, min.y + y * unit); };
  const ImU32 c = im_colour(colour);
  const float stroke = 1.8F * unit;
  static constexpr std::array<std::array<float, 2>, 10> kShield = {
      {{12, 3.5F}, {19, 6}, {19, 11.5F}, {18.4F, 15}, {16, 18.3F}, {12, 20.5F}, {8, 18.3F}, {5.6F, 15}, {5, 11.5F}, {5, 6}}};
  std::array<ImVec2, kShield.size()> outline{};
  for (std::size_t i = 0; i < kShield.size(); ++i) outline[i] = at(kShield[i][0], kShield[i][1]);
  painter->AddPolyline(outline.data(), static_cast<int>(outline.size()), c, ImDrawFlags_Closed, stroke);
  if (encrypted) {
    const std::array<ImVec2, 3> tick = {at(9, 12), at(11.2F, 14.2F), at(15.2F, 10)};
    painter->AddPolyline(tick.data(), static_cast<int>(tick.size()), c, ImDrawFlags_None, stroke);
  } else {
    painter->AddLine(at(4, 4), at(20, 20), c, stroke);
  }
}

void voice_open_mark(float size, bool dark) {
  ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  paint_voice_icon(ImGui::GetWindowDrawList(), min, ImVec2(min.x + size, min.y + size), voice_off_colour(dark), false);
  describe_last_item(WidgetRole::Label, tr("gui-voice-open-mark"));
  hover_text(tr("gui-voice-open-mark"));
}

void paint_voice_open_mark(ImDrawList* painter, ImVec2 min, float size, bool dark) {
  ImVec2 max(min.x + size, min.y + size);
  paint_voice_icon(painter, min, max, voice_off_colour(dark), false);
  // No item exists here to ask about hovering, so window and rectangle are tested by hand. The
  // flag keeps the text while a pressed item is active.
  if (ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) && ImGui::IsMouseHoveringRect(min, max)) {
    std::string text(tr("gui-voice-open-mark"));
    ImGui::SetTooltip("%s", text.c_str());
  }
}

}  // namespace ravik::gui
