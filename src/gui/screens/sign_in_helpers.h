#pragma once
// What the sign-in screen asks of the shell: the welcome block, reading a pasted invite link,
// the language row, and whether this copy runs from a temporary folder and should offer to
// install itself.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "gui/state/profiles.h"

namespace ravik::gui {

struct LoginForm;

// The product name, the tagline and the three feature rows.
void render_login();
// A link that names a node sets the server address; an invite link sets the invite code.
void apply_invite_link(LoginForm& form);
// The interface language as a labelled choice list; a choice takes effect on the next frame and
// is kept in the language file.
void language_picker();

// The program file lies inside the folder named by TEMP or TMP (compared the Windows way).
bool running_from_temp_dir(const EnvLookup& env, const std::optional<std::filesystem::path>& program);
bool running_from_temp_dir();
// Lower case, "\" for "/", no trailing "\".
std::string to_backslash_path(const std::filesystem::path& path);

}  // namespace ravik::gui
