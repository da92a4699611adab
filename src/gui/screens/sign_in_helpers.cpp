/*
 * Draws the welcome block and the language row of the sign-in screen, fills the form from a pasted
 * link, and tells whether the program runs from a temporary folder. The drawing functions issue
 * ImGui calls on the spot and so need an open window. Link reading writes straight into the
 * caller's form. The temporary folder check compares paths as plain text, once to_backslash_path
 * has put both sides into one form.
 */
#include "gui/screens/sign_in_helpers.h"

#include <fstream>
#include <system_error>

#include <imgui.h>

#include "common/app_link.h"
#include "common/text.h"
#include "gui/state/fonts.h"
#include "gui/widgets/choice_list.h"
#include "gui/widgets/palette_style.h"
#include "gui/widgets/widgets.h"
#include "gui/screens/signed_out.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace fs = std::filesystem;

// Helpers in a namespace of this file alone: units of the library are compiled together.
namespace sign_in_helper_parts {

// The icon is drawn as it stands; title and hint are translation keys that render_login passes
// through tr on each call, so a language change shows without rebuilding the table.
struct Feature {
  std::string_view icon, title, hint;
};
constexpr Feature kFeatures[] = {
    {"🛡", "gui-login-feature-e2e", "gui-login-feature-e2e-hint"},
    {"🖥", "gui-login-feature-node", "gui-login-feature-node-hint"},
    {"📹", "gui-login-feature-calls", "gui-login-feature-calls-hint"},
};

constexpr float kLanguagePickerWidth = 160.0F;

// Follows the Linux link to the running executable. Where it can't be read the result is empty,
// which running_from_temp_dir answers with false.
std::optional<fs::path> own_program_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

void store_language(std::string_view code) {
  std::error_code ec;
  // The folder may not exist before the first choice. An error here is ignored, as the stream
  // below then simply fails to open.
  fs::create_directories(profiles_root(), ec);
  std::ofstream out(language_file_path(), std::ios::binary | std::ios::trunc);
  out << code;  // a failed write leaves the system locale in charge at the next start
}

}  // namespace sign_in_helper_parts

void render_login() {
  using namespace sign_in_helper_parts;
  ImFont* heading = fonts().heading;
  if (heading != nullptr) {
    ImGui::PushFont(heading);
    // The scale brings the font to 34 pixels whatever size it was loaded at: a size of 20 gives
    // 1.7. It belongs to the window, not to the font, so it has to be set back to 1 before the
    // rows below.
    ImGui::SetWindowFontScale(34.0F / heading->FontSize);
  }
  label("Ravik");
  if (heading != nullptr) {
    ImGui::SetWindowFontScale(1.0F);
    ImGui::PopFont();
  }
  weak_label(tr("gui-app-render-login-1"));
  ImGui::Dummy(ImVec2(0, 18));
  const ImVec4 accent = hyperlink_colour();
  for (const auto& f : kFeatures) {
    login_feature_row(f.icon, accent, tr(f.title), tr(f.hint));
    ImGui::Dummy(ImVec2(0, 10));
  }
}

void apply_invite_link(LoginForm& form) {
  // The two readings are independent: one link may set the address, the code, both or neither. A
  // field the link says nothing about keeps what was typed.
  if (auto node = common::link_node_url(form.invite_link)) form.node_address = std::move(*node);
  auto link = common::parse_app_link(form.invite_link);
  if (!link) return;
  if (const auto* invite = std::get_if<common::link_target::Invite>(&link->target)) form.invite_code = invite->code;
}

void language_picker() {
  using namespace sign_in_helper_parts;
  std::string current = i18n::format_plain(i18n::current_language(), "language-name");
  std::string chosen(i18n::current_language());
  ImGui::AlignTextToFramePadding();
  label(tr("gui-language"));
  ImGui::SameLine();
  bool changed = choice_list("language_picker", std::nullopt, kLanguagePickerWidth, current, [&] {
    bool picked = false;
    for (auto code : i18n::languages()) {
      // The name is looked up in the language it names, so users find their own language whatever
      // the interface shows now.
      std::string name = i18n::format_plain(code, "language-name");
      // Both ends are passed because a string_view need not end in a null character.
      ImGui::PushID(code.data(), code.data() + code.size());
      if (choice_option_clicked(name, chosen == code)) {
        chosen = std::string(code);
        picked = true;
      }
      ImGui::PopID();
    }
    return picked;
  });
  if (changed) {
    i18n::set_language(chosen);
    store_language(chosen);
  }
}

std::string to_backslash_path(const fs::path& path) {
  std::string text = common::to_valid_utf8(path.string());
  // For example "/Tmp/Ravik/" becomes "\tmp\ravik". A path made of separators alone ends up empty,
  // which the caller has to rule out.
  for (char& c : text) c = c == '/' ? '\\' : c;
  while (text.ends_with('\\')) text.pop_back();
  return common::unicode_lower(text);
}

bool running_from_temp_dir(const EnvLookup& env, const std::optional<fs::path>& program) {
  if (!program) return false;
  std::string exe = to_backslash_path(*program);
  for (const char* name : {"TEMP", "TMP"}) {
    auto value = env(name);
    if (!value) continue;
    std::string dir = to_backslash_path(*value);
    // The character after the folder must be a separator, so that "c:\temp" holds "c:\temp\a.exe"
    // but not "c:\temporary\a.exe", where index 7 is "o". The size test keeps that index inside
    // the string, and an empty folder never matches.
    if (!dir.empty() && dir.size() < exe.size() && exe.starts_with(dir) && exe[dir.size()] == '\\') return true;
  }
  return false;
}

bool running_from_temp_dir() { return running_from_temp_dir(process_env(), sign_in_helper_parts::own_program_path()); }

}  // namespace ravik::gui
