#include "gui/screens/signed_out.h"

#include <imgui.h>

#include "gui/app/app.h"
#include "gui/app/fonts.h"
#include "gui/dialogs/choice_list.h"
#include "gui/dialogs/widgets.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace {

// The central area of the window, without decoration, as the screens fill it.
bool begin_central(const char* id) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->WorkPos);
  ImGui::SetNextWindowSize(vp->WorkSize);
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
  return ImGui::Begin(id, nullptr, kFlags);
}

void heading(std::string_view text) {
  if (fonts().heading != nullptr) ImGui::PushFont(fonts().heading);
  label(text);
  if (fonts().heading != nullptr) ImGui::PopFont();
}

}  // namespace

void language_picker() {
  std::string current = i18n::format_plain(i18n::current_language(), "language-name");
  std::string chosen(i18n::current_language());
  choice_list("language_picker", std::nullopt, std::nullopt, current, [&] {
    bool changed = false;
    for (auto code : i18n::languages()) {
      std::string name = i18n::format_plain(code, "language-name");
      ImGui::PushID(code.data(), code.data() + code.size());
      // A click on the current language applies it again.
      if (choice_option_clicked(name, chosen == code)) {
        chosen = std::string(code);
        changed = true;
      }
      ImGui::PopID();
    }
    return changed;
  });
  if (chosen != i18n::current_language()) i18n::set_language(chosen);
}

void render_login_panel(LoginForm& form, const Sender<backend::BackendCommand>&) {
  if (begin_central("login")) {
    heading("Ravik");
    weak_label(tr("gui-app-render-login-1"));
    ImGui::Spacing();
    label(tr("gui-app-render-login-6"));
    text_field("##server_address", form.server_address);
    label(tr("gui-app-render-login-12"));
    text_field("##username", form.username);
    language_picker();
    if (form.status) label(*form.status);
  }
  ImGui::End();
}

void render_recovery_phrase_panel(const std::string& phrase, bool& phrase_saved, bool& continue_requested) {
  if (begin_central("recovery_phrase")) {
    heading(tr("gui-app-render-recovery-phrase-1"));
    ImGui::PushTextWrapPos(0.0F);
    weak_label(tr("gui-app-render-recovery-phrase-2"));
    ImGui::PopTextWrapPos();
    if (fonts().mono != nullptr) ImGui::PushFont(fonts().mono);
    label(phrase);
    if (fonts().mono != nullptr) ImGui::PopFont();
    checkbox(std::string(tr("gui-app-render-recovery-phrase-4")), phrase_saved);
    ImGui::BeginDisabled(!phrase_saved);
    if (button(tr("gui-app-render-recovery-phrase-5")) && phrase_saved) continue_requested = true;
    ImGui::EndDisabled();
  }
  ImGui::End();
}

}  // namespace ravik::gui
