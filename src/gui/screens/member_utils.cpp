/*
 * Gathers helpers for member, moderation and invite screens: buttons that turn clicks into backend
 * commands, formatters that turn stored values into translated text, and the QR picture of an
 * invite link. The block button fetches the blocked list on first use and picks its action from
 * it. The QR path encodes the link into pixels, uploads them as a texture and keeps that in a
 * caller-owned cache, so encoding is repeated only when the cache does not match the link.
 */
#include "gui/screens/member_utils.h"

#include <ctime>

#include <fmt/core.h>
#include <imgui.h>
#include <qrencode.h>

#include "gui/widgets/widgets.h"
#include "gui/widgets/paint.h"
#include "gui/screens/safety_number.h"
#include "gui/screens/server_settings.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace {

namespace cmd = backend::command;

// Side of one QR module in the picture, in pixels.
constexpr int kModulePixels = 6;

}  // namespace

bool block_button(const Sender<backend::BackendCommand>& commands, const std::vector<wire::BlockedUser>& blocked,
                  bool& blocked_requested, const Uuid& user_id, std::string_view username) {
  // The flag is set along with the request, so drawing many rows on many frames asks once. Until
  // the list is filled, users count as not blocked.
  if (!blocked_requested) {
    blocked_requested = true;
    (void)commands.send(cmd::FetchBlockedUsers{});
  }
  // Worked out once, so the colour push and pop match and a click performs the action the hint
  // announced.
  bool is_blocked = std::any_of(blocked.begin(), blocked.end(), [&](const auto& b) { return b.user_id == user_id; });
  std::string name(username);
  if (is_blocked) ImGui::PushStyleColor(ImGuiCol_Button, im_vec4(Rgba{120, 40, 40, 255}));
  // ImGui does not show what follows "##" but uses it for the widget's identity, which keeps the
  // buttons of different users apart.
  std::string l = "🚫##block" + user_id.to_string();
  bool clicked = with_hot_text(to_toolkit(l), [&] { return ImGui::SmallButton(to_toolkit(l).c_str()); });
  if (is_blocked) ImGui::PopStyleColor();
  std::string hint = is_blocked ? screen_text("gui-app-block-button-1", {{"username", name}})
                                : screen_text("gui-app-block-button-2", {{"username", name}});
  describe_last_item(WidgetRole::Button, hint);
  hover_text(hint);
  if (clicked) {
    // Unblocking goes by user id, blocking by username.
    if (is_blocked) {
      (void)commands.send(cmd::UnblockUser{user_id});
    } else {
      (void)commands.send(cmd::BlockUser{name});
    }
  }
  return clicked;
}

void request_safety_number(SafetyNumberView& view, const Sender<backend::BackendCommand>& commands,
                           std::string_view username) {
  (void)commands.send(cmd::RequestSafetyNumber{std::string(username)});
  view.username = std::string(username);
  // Dropped so that the previous user's number is not shown under the new name while the answer is
  // pending.
  view.number.reset();
  view.requested = true;
  view.open = true;
}

void verify_and_block_buttons(ChatState& state, const Sender<backend::BackendCommand>& commands, const Uuid& user_id,
                              std::string_view username, std::string_view hint_id) {
  if (page_icon_button(PageIcon::Padlock, "🔒", "verify" + user_id.to_string())) {
    request_safety_number(state.safety_number, commands, username);
  }
  hover_text(screen_text(hint_id, {{"username", std::string(username)}}));
  ImGui::SameLine();
  block_button(commands, state.blocked_users, state.blocked_users_requested, user_id, username);
}

// Builds "actor action target (detail)", leaving out the parts that are absent. A role change has
// its detail appended without brackets, and an action with no known message is shown as its raw
// name.
std::string mod_log_line(const wire::ModLogEntry& e) {
  std::string action = e.action;
  if (auto id = wire::mod_log_action_message(e.action)) action = screen_text(*id);
  std::string out = e.actor_username + " " + action;
  if (e.target_username) out += " " + *e.target_username;
  if (e.detail) out += e.action == "role_change" ? " " + *e.detail : " (" + *e.detail + ")";
  return out;
}

// Durations are in seconds; an empty one means a ban without end.
std::vector<BanDuration> ban_duration_choices() {
  return {{3600, screen_text("gui-ban-1h")},
          {86400, screen_text("gui-ban-1d")},
          {604800, screen_text("gui-ban-7d")},
          {std::nullopt, screen_text("gui-ban-forever")}};
}

std::vector<SlowModeChoice> slow_mode_choices() {
  return {{0, screen_text("gui-slow-mode-0")},     {10, screen_text("gui-slow-mode-10")},
          {30, screen_text("gui-slow-mode-30")},   {60, screen_text("gui-slow-mode-60")},
          {300, screen_text("gui-slow-mode-300")}, {900, screen_text("gui-slow-mode-900")},
          {3600, screen_text("gui-slow-mode-3600")}};
}

std::string slow_mode_label(std::int64_t seconds) {
  // The list is a temporary kept alive by the loop, so the matching label can be moved out of it.
  // A value outside the list, such as 45, falls through to the generic text with its number.
  for (auto& c : slow_mode_choices()) {
    if (c.seconds == seconds) return std::move(c.label);
  }
  return screen_text("gui-app-slow-mode-label-1", {{"seconds", std::to_string(seconds)}});
}

// Text that does not parse is returned unchanged. Otherwise the instant is shown in the machine's
// local time as day.month hour:minute, for example "07.03 09:05"; the month gets 1 added because
// tm counts from zero.
std::string format_short_datetime(std::string_view text) {
  auto t = parse_rfc3339(text);
  if (!t) return std::string(text);
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t->instant));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return fmt::format("{:02}.{:02} {:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_hour, tm.tm_min);
}

// Tests each known bit in table order: 5 is 4 + 1 and gives the first and third names joined by a
// comma. Unknown bits are ignored, and if no known bit is set the seventh text is returned.
std::string format_server_permissions(std::uint32_t permissions) {
  static constexpr std::pair<std::uint32_t, std::string_view> kNames[] = {
      {1, "gui-app-format-server-permissions-1"},  {2, "gui-app-format-server-permissions-2"},
      {4, "gui-app-format-server-permissions-3"},  {8, "gui-app-format-server-permissions-4"},
      {16, "gui-app-format-server-permissions-5"}, {32, "gui-app-format-server-permissions-6"}};
  std::string out;
  for (auto [bit, id] : kNames) {
    if ((permissions & bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += screen_text(id);
  }
  return out.empty() ? screen_text("gui-app-format-server-permissions-7") : out;
}

std::optional<backend::RgbaImage> invite_qr_image(std::string_view text) {
  std::string data(text);
  // Version 0 lets libqrencode choose the smallest symbol that fits. It returns null when it
  // cannot encode the data, for instance when the text is too long.
  QRcode* code = QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.data()),
                                   0, QR_ECLEVEL_M);
  if (code == nullptr) return std::nullopt;
  // Light margin in modules on each side, which scanners need to find the code. A 21-module symbol
  // becomes 29 modules, or 174 pixels at 6 each.
  constexpr int kQuiet = 4;
  const int modules = code->width + 2 * kQuiet;
  const int side = modules * kModulePixels;
  backend::RgbaImage img;
  img.width = static_cast<std::uint32_t>(side);
  img.height = static_cast<std::uint32_t>(side);
  // Everything starts as opaque white, so the loop only has to blacken the dark modules; their
  // alpha byte stays 255.
  img.pixels.assign(static_cast<std::size_t>(side) * side * 4, 255);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // Only the lowest bit of a libqrencode module byte tells dark from light; the others
      // describe the module's role.
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      for (int py = 0; py < kModulePixels; ++py) {
        for (int px = 0; px < kModulePixels; ++px) {
          // Byte offset of one RGBA pixel, row first: module (0, 0) starts at pixel row 24 and
          // column 24, just inside the margin.
          std::size_t at = (static_cast<std::size_t>((y + kQuiet) * kModulePixels + py) * side +
                            static_cast<std::size_t>((x + kQuiet) * kModulePixels + px)) * 4;
          img.pixels[at] = img.pixels[at + 1] = img.pixels[at + 2] = 0;
        }
      }
    }
  }
  // The symbol belongs to the caller, and its data is no longer needed once the pixels are
  // written.
  QRcode_free(code);
  return img;
}

void render_invite_link(WindowShell& window, std::string_view link, InviteQrCache& cache) {
  std::string l(link);
  render_invite_link_copy(l);
  ImGui::PushTextWrapPos(0);
  label(tr("gui-app-render-invite-link-2"));
  ImGui::PopTextWrapPos();
  if (cache.texture == 0 || cache.link != link) {
    if (auto img = invite_qr_image(link)) {
      // The old texture is released only once a new picture exists, just before its handle is
      // overwritten.
      if (cache.texture != 0) window.release_texture(cache.texture);
      cache.texture = window.load_rgba_texture(fmt::format("invite-qr-{}", l), *img);
      cache.link = l;
      cache.width = img->width;
      cache.height = img->height;
    }
  }
  // The link is compared again because a failed encoding leaves the previous link's picture in the
  // cache, and that must not appear under this link.
  if (cache.texture != 0 && cache.link == link) {
    ImGui::Image(im_texture(cache.texture), ImVec2(static_cast<float>(cache.width), static_cast<float>(cache.height)));
  }
}

// A role name outside these three is shown as received, untranslated.
std::string server_role_label(std::string_view role_name) {
  if (role_name == "owner") return std::string(tr("gui-app-role-label-1"));
  if (role_name == "moderator") return std::string(tr("gui-app-role-label-2"));
  if (role_name == "member") return std::string(tr("gui-app-role-label-3"));
  return std::string(role_name);
}

}  // namespace ravik::gui
