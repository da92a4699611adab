#pragma once
// The screens before the chat: the sign-in form and the one-time recovery phrase.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/channel.h"
#include "base/result.h"
#include "core/wire/node_records.h"
#include "gui/screens/sign_in_helpers.h"
#include "gui/backend/commands.h"

struct ImVec4;

namespace ravik::gui {

// Which secret the user gives: the password, the recovery phrase, or none (the key of this computer).
enum class LoginSecretKind : std::uint8_t { Password = 0, SecretPhrase = 1, NoPassword = 2 };

// The sign-in form; it outlives the frames of the sign-in screen.
struct LoginForm {
  std::string node_address;
  std::string username;
  std::string password;
  std::string phrase;
  std::string probed_address;  // the trimmed address node information was last asked for
  std::string invite_code;
  std::string invite_link;
  std::optional<std::string> error;
  std::optional<wire::NodeInfo> node_info;
  bool busy = false;
  LoginSecretKind secret_kind = LoginSecretKind::Password;
  // The kind of the attempt under way, which picks the text of a refusal: 0 password sign-in,
  // 1 phrase restore, 2 the key of this computer.
  std::uint8_t last_request = 0;
};

// What the form asks of the system besides the backend: whether this copy should offer to install
// itself, the install step, and closing the window once the installed copy runs.
struct LoginSystem {
  std::function<bool()> from_temp_dir;
  std::function<Result<void>()> install;
  std::function<void()> close_window;
};
// The running program's own answers; `close_window` closes nothing until the caller sets it.
LoginSystem process_login_system();

// Whether the address is plain http:// to a host other than this computer's loopback; the
// form then says, beside it, what that connection leaves unencrypted.
bool plain_http_off_this_computer(std::string_view address);

void render_login_panel(LoginForm& form, const Sender<backend::BackendCommand>& commands, const LoginSystem& system);
// The form column of width `w`; `wide` when the introduction column beside it already shows the name.
void render_login_form(LoginForm& form, const Sender<backend::BackendCommand>& commands, bool wide, float w,
                       const LoginSystem& system);
void render_login_secret_kind(LoginSecretKind& kind, std::optional<std::string>& error);
// One feature of the introduction column: an icon in a 26 x 22 cell, a title and a hint.
void login_feature_row(std::string_view icon, const ImVec4& colour, std::string_view title, std::string_view hint);

// The widths of the sign-in panel for an available width: the leading space, and the form
// column (one column when `intro_width` is 0).
struct LoginColumns {
  float leading = 0;
  float intro_width = 0;
  float form_width = 0;
};
LoginColumns login_columns(float available_width);
// The recovery-phrase column for an available width: the leading space and the column width.
std::pair<float, float> recovery_phrase_column(float available_width);

void render_recovery_phrase_panel(const std::string& phrase, bool& phrase_saved, bool& continue_requested);
void render_recovery_phrase_body(float width, const std::string& phrase, bool& phrase_saved, bool& continue_requested);

}  // namespace ravik::gui
