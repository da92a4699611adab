#include "gui/screens/text_labels.h"

#include <imgui.h>

#include "gui/state/fonts.h"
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

void label_wrapped(std::string_view text) {
  ImGui::PushTextWrapPos(0.0F);
  label(text);
  ImGui::PopTextWrapPos();
}

}  // namespace ravik::gui
