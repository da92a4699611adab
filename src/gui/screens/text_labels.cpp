/*
 * Draws text through the common `label` with another face, size or wrapping set around the call,
 * and restores each setting afterwards.
 */
#include "gui/screens/text_labels.h"

#include <imgui.h>
#include <imgui_internal.h>

#include "gui/state/fonts.h"
#include "gui/state/palette.h"
#include "gui/widgets/widgets.h"

namespace ravik::gui {

namespace text_labels_faces {

void in_face(ImFont* face, std::string_view text) {
  if (face != nullptr) ImGui::PushFont(face);
  label(text);
  if (face != nullptr) ImGui::PopFont();
}

}  // namespace text_labels_faces

void label_strong(std::string_view text) { text_labels_faces::in_face(fonts().bold, text); }

void label_small(std::string_view text) { text_labels_faces::in_face(fonts().small, text); }

void label_small_strong(std::string_view text) {
  ImFont* bold = fonts().bold;
  if (bold == nullptr) {
    label_small(text);
    return;
  }
  ImGui::PushFont(bold);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float before = window->FontWindowScale;
  // The window scale multiplies the face's own size, so it is set to the ratio: a small size of 15
  // over a bold face of 20 gives 0.75 of the scale before.
  ImGui::SetWindowFontScale(before * kSmallTextSize / bold->FontSize);
  label(text);
  ImGui::SetWindowFontScale(before);
  ImGui::PopFont();
}

void label_wrapped(std::string_view text) {
  ImGui::PushTextWrapPos(0.0F);
  label(text);
  ImGui::PopTextWrapPos();
}

}  // namespace ravik::gui
