#pragma once
// Small pieces the member rows and the server settings share: the block button, the safety-number
// request, moderation-log lines, ban and slow-mode choices, short dates, permission names and the
// invite-link block with its QR code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "gui/state/chat_state.h"
#include "gui/backend/commands.h"

namespace ravik::gui {

struct BanDuration {
  std::optional<std::uint64_t> seconds;  // none: forever
  std::string label;
};
struct SlowModeChoice {
  std::uint32_t seconds = 0;
  std::string label;
};

// The 🚫 button of a member row; asks for the blocked list at its first draw. True when clicked.
bool block_button(const Sender<backend::BackendCommand>& commands, const std::vector<wire::BlockedUser>& blocked,
                  bool& blocked_requested, const Uuid& user_id, std::string_view username);
void request_safety_number(SafetyNumberView& view, const Sender<backend::BackendCommand>& commands,
                           std::string_view username);
// The "🔒" that opens the key comparison with the user (its hover text the message `hint_id`
// with the user name) and the block button, on the current row.
void verify_and_block_buttons(ChatState& state, const Sender<backend::BackendCommand>& commands, const Uuid& user_id,
                              std::string_view username, std::string_view hint_id);
std::string mod_log_line(const wire::ModLogEntry& entry);
std::vector<BanDuration> ban_duration_choices();
std::vector<SlowModeChoice> slow_mode_choices();
std::string slow_mode_label(std::int64_t seconds);
// "%d.%m %H:%M" in local time, or the text unchanged when it is no RFC 3339 date-time.
std::string format_short_datetime(std::string_view text);
std::string format_server_permissions(std::uint32_t permissions);
// A server role's name as shown: the node's words for the built-in roles in the current
// language, a name someone gave a role as it is.
std::string server_role_label(std::string_view role_name);

// The greyscale QR code of the text (error correction M, 6 x 6 pixels a module, quiet zone), as
// RGBA; none when the text is too long for a code.
std::optional<backend::RgbaImage> invite_qr_image(std::string_view text);

// The link with a copy button, the hint, and the code, made once per link.
void render_invite_link(WindowShell& window, std::string_view link, InviteQrCache& cache);

}  // namespace ravik::gui
