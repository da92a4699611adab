/*
 * Draws the panel with which an administrator watches and manages a node, from a snapshot of JSON
 * documents held in ChatState. render_node_admin keeps the snapshot alive and hands it to the
 * body, which draws the figures, health, registration, invites, users and reports in turn. The
 * helpers read every member with a fallback, so an unexpected shape shows up as a default instead
 * of stopping the drawing. Buttons change nothing locally: they send a request through the command
 * channel, and the panel looks the same until ChatState holds new data.
 */
#include "gui/screens/node_admin_panel.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/core.h>
#include <imgui.h>
#include <imgui_stdlib.h>
#include <nlohmann/json.hpp>

#include "core/net/node_api.h"
#include "gui/backend/admin_panel.h"
#include "gui/widgets/widgets.h"
#include "gui/widgets/paint.h"
#include "gui/screens/settings_parts.h"
#include "i18n/i18n.h"

namespace ravik::gui {

// Without a body none is sent, which differs from a JSON null: that would go out as the text
// "null". The path is passed on as it stands, so variable parts have to be filled in beforehand
// with admin_path.
void send_admin_request(const Sender<backend::BackendCommand>& commands, std::string_view method, std::string path,
                        const std::optional<nlohmann::json>& body) {
  std::optional<std::string> body_text;
  if (body) body_text = body->dump();
  (void)commands.send(backend::command::AdminAction{std::string(method), std::move(path), std::move(body_text)});
}

namespace node_admin_panel_parts {

using nlohmann::json;
using namespace settings_parts;
namespace cmd = backend::command;

constexpr Rgba kWarningColour{230, 110, 110, 255};
constexpr float kGap = 4.0F;
constexpr float kLinkFieldWidth = 220.0F;
constexpr float kUsersMaxHeight = 160.0F;
// An author whose account is gone has no name the node could send; the word is not translated.
constexpr std::string_view kDeletedAuthor = "удалённый аккаунт";

// The documents come from the node as they are: any of them may be of another shape, so every
// member is read through here, a missing one (or one of a non-object) being null.
const json& member(const json& object, const char* key) {
  // One null value that lives as long as the program, so a reference to it can be returned. Any
  // other result refers into `object` and is valid only while that document is.
  static const json kNone;
  if (!object.is_object()) return kNone;
  auto it = object.find(key);
  return it == object.end() ? kNone : *it;
}

// Gives the JSON notation: a missing member reads "null" and a string keeps its quotes. Invalid
// UTF-8 is replaced, where the default handling would throw in the middle of a frame.
std::string as_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string as_string(const json& value, std::string_view fallback) {
  return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

// Only a real JSON true counts; 1 or "true" is taken as false.
bool is_true(const json& value) { return value.is_boolean() && value.get<bool>(); }

double as_number(const json& value) {
  // nlohmann's is_number_integer is also true for unsigned values, so these are asked first;
  // numbers beyond the signed range would otherwise come out negative.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return 0.0;
}

// The byte count divided by 1024 `times` times, with one decimal.
std::string in_units(const json& value, int times) {
  // 1572864 bytes divided twice give "1.5". A value that is no number counts as 0 and shows "0.0".
  double x = as_number(value);
  for (int i = 0; i < times; ++i) x /= 1024.0;
  return fmt::format("{:.1f}", x);
}
std::string megabytes(const json& value) { return in_units(value, 2); }
std::string gigabytes(const json& value) { return in_units(value, 3); }

// Report numbers the node cannot have meant (text, fractions, beyond the signed range) are 0.
std::int64_t report_id(const json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // The largest signed value still passes; one more gives 0 instead of wrapping to a negative
    // number.
    return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return 0;
}

// Names come from the node's reply: each one stays a single segment of the request's path.
std::string admin_path(std::string_view pattern, std::initializer_list<std::string_view> values) {
  // The "{}" marks are filled in order: "/admin/reports/{}/resolve" with "17" becomes
  // "/admin/reports/17/resolve".
  return net::fill_path(pattern, values);
}

// Counts are shown in the notation the node sent, so one that is absent appears as "null" and not
// as a zero that could be believed; the sizes are converted to units of 1024 × 1024 bytes.
void render_stats(const json& stats) {
  label(screen_text("gui-app-render-node-admin-2", {{"s", as_text(member(stats, "users"))},
                                                    {"s2", as_text(member(stats, "active_users_7d"))},
                                                    {"s3", as_text(member(stats, "servers"))},
                                                    {"s4", as_text(member(stats, "conversations"))},
                                                    {"s5", as_text(member(stats, "messages"))},
                                                    {"mb", megabytes(member(stats, "database_bytes"))},
                                                    {"s6", as_text(member(stats, "blobs"))},
                                                    {"mb2", megabytes(member(stats, "blob_bytes"))},
                                                    {"mb3", megabytes(member(stats, "media_bytes"))}}));
}

void render_health(const json& health) {
  // A node that sent no health document gets no line at all, not one full of nulls.
  if (health.is_null()) return;
  std::string line = screen_text("gui-app-render-node-admin-3", {{"h", as_text(member(health, "database_ms"))}});
  const json& free = member(health, "disk_free_bytes");
  const json& total = member(health, "disk_total_bytes");
  // Both numbers are needed: with one missing, the line would claim a disk of 0.0.
  if (free.is_number() && total.is_number()) {
    line += screen_text("gui-app-render-node-admin-4", {{"free", gigabytes(free)}, {"total", gigabytes(total)}});
  }
  const json& turn = member(health, "turn");
  // The text for any other state, a missing one included; the two known words replace it below.
  std::string_view turn_text = "gui-app-render-node-admin-7";
  if (turn.is_string() && turn.get<std::string>() == "ok") turn_text = "gui-app-render-node-admin-5";
  if (turn.is_string() && turn.get<std::string>() == "unreachable") turn_text = "gui-app-render-node-admin-6";
  line += tr(turn_text);
  label(line);
  const json& warnings = member(health, "warnings");
  if (!warnings.is_array()) return;
  for (const auto& warning : warnings) {
    // Entries that are not strings are passed over, and the others are still shown.
    if (warning.is_string()) coloured_label("⚠ " + warning.get<std::string>(), kWarningColour);
  }
}

// A button drawn in the pressed colour while its choice is the current one.
bool choice_button(std::string_view text, std::string_view id, bool current) {
  // Two colours are pushed, so that hovering does not undo the pressed look. The same flag decides
  // about the pop, and a click cannot change it in between, so ImGui's colour stack stays
  // balanced.
  if (current) {
    const ImVec4 pressed = ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive);
    ImGui::PushStyleColor(ImGuiCol_Button, pressed);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, pressed);
  }
  const bool clicked = button(std::string(text) + "##" + std::string(id));
  if (current) ImGui::PopStyleColor(2);
  return clicked;
}

void render_node_admin_registration(const json& settings, const Sender<backend::BackendCommand>& commands) {
  struct Mode {
    std::string_view value, text;
  };
  // `value` is the word exchanged with the node and the id of the button, `text` the key of its
  // translation.
  static constexpr std::array<Mode, 3> kModes = {Mode{"open", "gui-app-render-node-admin-9"},
                                                 Mode{"invite", "gui-app-render-node-admin-10"},
                                                 Mode{"closed", "gui-app-render-node-admin-11"}};
  // A missing mode is shown as "open"; a word outside the table marks none of the three, and each
  // of them can then be chosen.
  const std::string current = as_string(member(settings, "registration_mode"), "open");
  ImGui::AlignTextToFramePadding();
  label(tr("gui-app-render-node-admin-8"));
  for (const auto& mode : kModes) {
    ImGui::SameLine();
    const bool selected = mode.value == current;
    // The button comes first in the condition because it must be drawn in either case; a click on
    // the mode already set sends nothing. The highlight follows the settings passed in, so it
    // moves when they change and not with the click.
    if (choice_button(tr(mode.text), mode.value, selected) && !selected) {
      send_admin_request(commands, "PUT", "/admin/settings", json{{"registration_mode", std::string(mode.value)}});
    }
  }
}

// Each invite asked for here works once, for seven days, and gives no administrator rights. The
// link is not an answer within this call: it arrives through the chat state, and until then only
// the button is drawn.
void render_node_admin_invite(const std::optional<std::string>& link, const Sender<backend::BackendCommand>& commands) {
  if (button(tr("gui-app-render-node-admin-12"))) {
    send_admin_request(commands, "POST", "/admin/invites",
                       json{{"max_uses", 1}, {"valid_days", 7}, {"grants_admin", false}});
  }
  hover_text(tr("gui-app-render-node-admin-13"));
  if (!link) return;
  ImGui::SameLine();
  // Selectable for copying by hand; what is typed there is not the link.
  std::string shown = *link;
  // `shown` is a copy made anew in every frame, since the field wants a string it may write to;
  // the copy button below uses the link itself.
  ImGui::SetNextItemWidth(kLinkFieldWidth);
  (void)named_text_field("##node_invite_link", *link, shown, {}, ImGuiInputTextFlags_ReadOnly);
  ImGui::SameLine();
  if (button(tr("gui-app-render-node-admin-14"))) ImGui::SetClipboardText(link->c_str());
}

void render_node_admin_user_row(const json& user, const Sender<backend::BackendCommand>& commands) {
  const std::string name = as_string(member(user, "username"), "?");
  const bool admin = is_true(member(user, "is_admin"));
  // Any value in `disabled_at` means disabled; a missing member reads as null and so as enabled.
  const bool disabled = !member(user, "disabled_at").is_null();
  std::string text = name;
  if (admin) text += tr("gui-app-render-node-admin-17");
  if (disabled) text += tr("gui-app-render-node-admin-18");
  ImGui::AlignTextToFramePadding();
  label(text);
  // Administrators get no button, so this panel cannot disable one from the user list.
  if (admin) return;
  ImGui::SameLine();
  if (button(tr(disabled ? "gui-app-render-node-admin-19" : "gui-app-render-node-admin-20"))) {
    // The action is the opposite of the present state: for an enabled "anna" the path is
    // "/admin/users/anna/disable".
    send_admin_request(commands, "POST", admin_path("/admin/users/{}/{}", {name, disabled ? "enable" : "disable"}),
                       std::nullopt);
  }
}

void render_node_admin_users(const json& users, const Sender<backend::BackendCommand>& commands) {
  // A document that is no array counts as no rows, so the loop below does not index into it.
  const std::size_t rows = users.is_array() ? users.size() : 0;
  // The list grows with its rows up to the limit and scrolls beyond it: at 24 per row, 3 rows take
  // 72 and 10 rows take 160.
  const float height = std::min(kUsersMaxHeight, static_cast<float>(rows) * ImGui::GetFrameHeightWithSpacing());
  // The height is at least 1 because ImGui takes 0 to mean all the space left, which would make an
  // empty list fill the panel.
  ImGui::BeginChild("node_admin_users", ImVec2(0, std::max(height, 1.0F)), false);
  for (std::size_t i = 0; i < rows; ++i) {
    // The buttons carry the same text in every row; the index keeps their ids apart.
    ImGui::PushID(static_cast<int>(i));
    render_node_admin_user_row(users[i], commands);
    ImGui::PopID();
  }
  // ImGui wants EndChild after every BeginChild, whatever that returned.
  ImGui::EndChild();
}

// The actions on one report; `author` is none when the author's account is gone.
void render_node_admin_reports(std::int64_t id, const std::optional<std::string>& author,
                               const Sender<backend::BackendCommand>& commands) {
  // Both buttons end in this request and differ in the resolution they name.
  const std::string resolve = admin_path("/admin/reports/{}/resolve", {std::to_string(id)});
  if (author) {
    if (button(tr("gui-app-render-node-admin-25"))) {
      // Disabling goes out first and closing the report second, as two separate requests; the
      // second does not wait for the outcome of the first.
      send_admin_request(commands, "POST", admin_path("/admin/users/{}/disable", {*author}), std::nullopt);
      send_admin_request(commands, "POST", resolve, json{{"resolution", "actioned"}});
    }
    ImGui::SameLine();
  }
  if (button(tr("gui-app-render-node-admin-26"))) {
    send_admin_request(commands, "POST", resolve, json{{"resolution", "dismissed"}});
  }
}

void render_node_admin_report_list(const json& reports, const Sender<backend::BackendCommand>& commands) {
  // A reply of another shape is shown like an empty list.
  if (!reports.is_array() || reports.empty()) {
    label(tr("gui-app-render-node-admin-22"));
    return;
  }
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const json& report = reports[i];
    const std::int64_t id = report_id(member(report, "id"));
    const json& author_value = member(report, "author_username");
    std::optional<std::string> author;
    // Anything but a string leaves the author unset: the line then shows the word for a deleted
    // account and the button that disables the author is left out.
    if (author_value.is_string()) author = author_value.get<std::string>();
    const json& reason = member(report, "reason");
    // The reason is put in parentheses with a blank before them, or left out whole, so a report
    // without one shows no empty pair.
    std::string reason_text = reason.is_string() ? " (" + reason.get<std::string>() + ")" : std::string();
    ImGui::PushID(static_cast<int>(i));
    label(screen_text("gui-app-render-node-admin-23",
                      {{"id", std::to_string(id)},
                       {"r", as_string(member(report, "reporter_username"), "?")},
                       {"author", author ? *author : std::string(kDeletedAuthor)},
                       {"r2", as_string(member(report, "text"), "")},
                       {"r3", std::move(reason_text)}}));
    render_node_admin_reports(id, author, commands);
    ImGui::PopID();
  }
}

}  // namespace node_admin_panel_parts

void render_node_admin_body(const backend::AdminPanelData& data, const std::optional<std::string>& invite_link,
                            const Sender<backend::BackendCommand>& commands) {
  using namespace node_admin_panel_parts;
  render_stats(data.stats);
  render_health(data.health);
  ImGui::Dummy(ImVec2(0, kGap));
  render_node_admin_registration(data.settings, commands);
  render_node_admin_invite(invite_link, commands);
  // Only the number of invites is shown, and only if there is at least one.
  if (data.invites.is_array() && !data.invites.empty()) {
    label(screen_text("gui-app-render-node-admin-15", {{"invites", std::to_string(data.invites.size())}}));
  }
  ImGui::Dummy(ImVec2(0, kGap));
  strong_label(tr("gui-app-render-node-admin-16"));
  render_node_admin_users(data.users, commands);
  ImGui::Dummy(ImVec2(0, kGap));
  strong_label(tr("gui-app-render-node-admin-21"));
  render_node_admin_report_list(data.reports, commands);
  // Asks for the whole snapshot again; the one being drawn stays in use for the rest of the frame.
  if (button(tr("gui-app-render-node-admin-27"))) (void)commands.send(backend::command::FetchAdminPanel{});
}

void render_node_admin(const ChatState& state, const Sender<backend::BackendCommand>& commands) {
  // Held for the frame: a new snapshot replaces the chat state's, never the one being drawn.
  std::shared_ptr<const backend::AdminPanelData> snapshot = state.admin_snapshot;
  // Until the first snapshot arrives nothing is drawn, not even the heading.
  if (!snapshot) return;
  // Keeps the ids of this section apart from equal button texts elsewhere in the same window.
  ImGui::PushID("node_admin");
  settings_parts::strong_label(tr("gui-app-render-node-admin-1"));
  render_node_admin_body(*snapshot, state.admin_invite_link, commands);
  ImGui::PopID();
}

}  // namespace ravik::gui
