// The groups that act on the account: its devices and history transfer, and the security group
// with the privacy switches, password change, problem report, account deletion and blocks.
#include <ctime>

#include <fmt/core.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "gui/state/palette.h"
#include "gui/state/platform.h"
#include "gui/widgets/widgets.h"
#include "gui/widgets/paint.h"
#include "gui/widgets/palette_style.h"
#include "gui/screens/settings_parts.h"
#include "gui/screens/settings_window.h"
#include "gui/screens/status_line.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace settings_account_parts {

using namespace settings_parts;
namespace cmd = backend::command;

// An opaque amber, 230, 170, 60 in decimal, used for the warning under a device row.
constexpr Rgba kWarning{0xe6, 0xaa, 0x3c, 0xff};
constexpr Rgba kSectionError{230, 110, 110, 255};
constexpr float kFieldWidth = 320.0F;
// Goes into the first line of the problem report.
constexpr std::string_view kVersion = "1.4.2";

// Appends an id part that ImGui does not show, which keeps buttons with equal texts apart.
std::string fixed_id(std::string_view text, std::string_view salt) { return std::string(text) + "##" + std::string(salt); }

// A masked field without a visible label; `name` is what it announces itself as.
void masked_field(std::string_view salt, std::string_view hint, std::string& value, std::string_view name) {
  // The width holds for the next item only, so it has to be set right before the field.
  ImGui::SetNextItemWidth(kFieldWidth);
  std::string id = "##" + std::string(salt);
  (void)named_text_field(id, name, value, hint, ImGuiInputTextFlags_Password);
}

// One device with its state and, for others that are not revoked, a disconnect button in two
// steps. The first click stores the id in `confirm`; from the next frame that row shows the button
// that sends the command. Since `confirm` holds a single id, one row at most is waiting for the
// second click.
void render_devices_section_rows(const wire::MyDevice& d, const std::optional<Uuid>& this_device,
                                 std::optional<Uuid>& confirm, const Sender<backend::BackendCommand>& commands) {
  const std::string name = d.name.empty() ? std::string(tr("gui-app-render-devices-section-4")) : d.name;
  // With this_device empty the result is false, and the row counts as another device.
  const bool own = this_device && *this_device == d.id;
  ImGui::PushID(d.id.to_string().c_str());
  ImGui::AlignTextToFramePadding();
  label(own ? screen_text("gui-app-render-devices-section-5", {{"name", name}}) : name);
  ImGui::SameLine();
  std::string status;
  // Revoked wins over stale, and the time last seen is shown only when neither holds.
  if (d.revoked) {
    status = tr("gui-app-render-devices-section-6");
  } else if (d.stale) {
    status = tr("gui-app-render-devices-section-7");
  } else {
    status = screen_text("gui-app-render-devices-section-8", {{"seen", short_seen_time(d.last_seen_at)}});
  }
  weak_label(status);
  if (!own && !d.revoked) {
    ImGui::SameLine();
    if (confirm == d.id) {
      if (button(tr("gui-app-render-devices-section-10"))) (void)commands.send(cmd::DisconnectDevice{d.id});
    } else if (button(tr("gui-app-render-node-admin-20"))) {
      // Storing this id replaces the one of any other row, which goes back to its first button.
      confirm = d.id;
    }
    // The warning is long: it goes under the row, where the column has room for it.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // Worked out here from last_seen_at and the clock, apart from d.stale, which only chose the
    // status text above.
    if (device_is_stale(d.last_seen_at, now)) {
      ImGui::Indent();
      coloured_label(screen_text("gui-app-render-devices-section-9", {{"STALE_DEVICE_DAYS", kStaleDeviceDays}}),
                     kWarning);
      ImGui::Unindent();
    }
  }
  ImGui::PopID();
}

// A request from another device, with the code shown so it can be compared before the history is
// sent.
void render_devices_section_history_request(const backend::HistoryRequestEntry& r,
                                            const Sender<backend::BackendCommand>& commands,
                                            std::optional<std::string>& status) {
  ImGui::PushID(r.request_id.to_string().c_str());
  ImGui::AlignTextToFramePadding();
  label(screen_text("gui-app-render-devices-section-11", {{"name", r.device_name}, {"code", r.code}}));
  ImGui::SameLine();
  if (button(tr("gui-app-render-history-banners-2"))) {
    (void)commands.send(cmd::SendHistory{r.request_id});
    // The status is set at the click, so it tells that sending was asked for, not that it has
    // finished.
    status = tr("gui-app-render-devices-section-13");
  }
  hover_text(tr("gui-app-render-devices-section-12"));
  ImGui::PopID();
}

// The rows share two pieces of state: the device awaiting confirmation and the history status. The
// status line is drawn last, so a click in a request row shows its text in the same frame.
void render_devices_section(ChatState& s, const Sender<backend::BackendCommand>& commands) {
  strong_label(tr("gui-app-render-devices-section-1"));
  small_label(tr("gui-app-render-devices-section-2"));
  small_label(tr("gui-app-render-devices-section-3"));
  ImGui::Dummy(ImVec2(0, 4));
  for (const auto& d : s.devices) render_devices_section_rows(d, s.own_device_id, s.device_pending_disconnect, commands);
  for (const auto& r : s.history_requests) render_devices_section_history_request(r, commands, s.history_status);
  if (button(tr("gui-app-render-devices-section-14"))) (void)commands.send(cmd::RequestHistoryTransfer{});
  if (s.history_status) small_label(*s.history_status);
}

// The same text serves as hint, announced name and hover text. A hint disappears once something is
// typed, and the hover text still says what the field is for.
void render_password_section_field(std::string_view salt, std::string_view text, std::string& value) {
  masked_field(salt, text, value, text);
  hover_text(text);
}

// A form that opens and closes, held in ChatState. password_change_in_progress is raised here on
// sending and disables both buttons while it is set; it is not lowered here.
void render_password_section(ChatState& s, const Sender<backend::BackendCommand>& commands) {
  strong_label(tr("gui-app-render-login-13"));
  // While a change is running the form can be neither closed nor opened.
  ImGui::BeginDisabled(s.password_change_in_progress);
  if (button(fixed_id(tr("gui-app-render-password-section-1"), "password_toggle"))) {
    s.password_form_open = !s.password_form_open;
    // An old message belongs to the earlier attempt, so toggling the form drops it.
    s.password_message.reset();
  }
  ImGui::EndDisabled();
  if (s.password_form_open) {
    small_label(tr("gui-app-render-password-section-2"));
    render_password_section_field("password_current", tr("gui-app-render-password-section-3"), s.password_current);
    render_password_section_field("password_new", tr("gui-app-render-password-section-4"), s.password_new);
    render_password_section_field("password_repeat", tr("gui-app-render-password-section-5"), s.password_repeat);
    ImGui::BeginDisabled(s.password_change_in_progress);
    std::string_view text =
        tr(s.password_change_in_progress ? "gui-app-render-password-section-6" : "gui-app-render-password-section-7");
    if (button(fixed_id(text, "password_change"))) {
      // The repeated password is compared here and is not part of the command; a mismatch sends
      // nothing and leaves the form ready for another try.
      if (s.password_new != s.password_repeat) {
        s.password_message = tr("gui-app-render-password-section-8");
        s.password_message_is_error = true;
      } else {
        // Takes effect on the buttons in the next frame. EndDisabled below runs regardless of the
        // flag, so changing it in between does no harm to the pairing.
        s.password_change_in_progress = true;
        s.password_message.reset();
        (void)commands.send(cmd::ChangePassword{s.password_current, s.password_new});
      }
    }
    ImGui::EndDisabled();
  }
  // Outside the form's block, so a message is seen even when the form is closed.
  if (s.password_message) {
    if (s.password_message_is_error) {
      coloured_label(*s.password_message, kSectionError);
    } else {
      ImGui::PushTextWrapPos(0);
      label(*s.password_message);
      ImGui::PopTextWrapPos();
    }
  }
}

// Copies the report text and then shows a note. Nothing here resets report_copied, so the note
// stays on later frames.
void report_text(ChatState& s) {
  ImGui::Separator();
  strong_label(tr("gui-report-title"));
  small_label(tr("gui-report-hint"));
  if (button(tr("gui-report-copy"))) {
    copy_to_clipboard(problem_report_text(s, local_now()));
    s.report_copied = true;
  }
  if (s.report_copied) small_label(tr("gui-report-copied"));
}

// Draws text that behaves like a link: coloured, with a hand cursor, and with the address on hover
// so the target can be read before clicking.
void web_link(std::string_view text, const std::string& address) {
  ImGui::PushStyleColor(ImGuiCol_Text, hyperlink_colour());
  std::string shown = to_toolkit(text);
  // Drawn as a plain range of characters, so a percent sign in the text is not read as a format.
  ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
  ImGui::PopStyleColor();
  describe_last_item(WidgetRole::Button, text);
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  hover_text(address);
  // The address comes from the node: only a web address goes to the browser.
  if (ImGui::IsItemClicked() && is_web_link(address)) (void)open_with_desktop(address);
}

void render_delete_account_section_links(const std::string& rules, const std::string& privacy) {
  web_link(tr("gui-app-render-delete-account-section-1"), rules);
  ImGui::SameLine();
  label("·");
  ImGui::SameLine();
  web_link(tr("gui-app-render-delete-account-section-2"), privacy);
}

// Deletion needs three separate acts: opening the form, entering the password and ticking the box.
// The document links above the form appear only when node_doc_links is set, the rules address
// first and the privacy one second.
void render_delete_account_section(ChatState& s, const Sender<backend::BackendCommand>& commands) {
  ImGui::Dummy(ImVec2(0, 10));
  if (s.node_doc_links) {
    render_delete_account_section_links(s.node_doc_links->first, s.node_doc_links->second);
    ImGui::Dummy(ImVec2(0, 4));
  }
  ImGui::PushStyleColor(ImGuiCol_Text, im_vec4(kSectionError));
  bool toggle = button(fixed_id(tr("gui-app-render-delete-account-section-3"), "delete_toggle"));
  // Popped straight after the button, so that the form below keeps the normal text colour.
  ImGui::PopStyleColor();
  if (toggle) {
    s.deletion_form_open = !s.deletion_form_open;
    s.deletion_message.reset();
  }
  if (s.deletion_form_open) {
    small_label(tr("gui-app-render-delete-account-section-4"));
    masked_field("delete_password", tr("gui-app-render-delete-account-section-5"), s.deletion_password,
                 tr("gui-app-render-delete-account-section-6"));
    checkbox(tr("gui-app-render-delete-account-section-7"), s.deletion_confirmed);
    // All three conditions must hold: a ticked box with an empty password still leaves the button
    // disabled, and so does a deletion already running.
    const bool ready = !s.deletion_in_progress && s.deletion_confirmed && !s.deletion_password.empty();
    ImGui::BeginDisabled(!ready);
    std::string_view text = tr(s.deletion_in_progress ? "gui-app-render-delete-account-section-8"
                                                      : "gui-app-render-delete-account-section-9");
    // `ready` is tested again, so the command depends on the conditions themselves and not just on
    // the disabled look.
    if (button(fixed_id(text, "delete_forever")) && ready) {
      s.deletion_in_progress = true;
      s.deletion_message.reset();
      (void)commands.send(cmd::DeleteAccount{s.deletion_password});
    }
    ImGui::EndDisabled();
  }
  // Always in the error colour, unlike the password message, and shown whether or not the form is
  // open.
  if (s.deletion_message) coloured_label(*s.deletion_message, kSectionError);
}

void render_blocked_section_row(const wire::BlockedUser& user, const Sender<backend::BackendCommand>& commands) {
  ImGui::PushID(user.user_id.to_string().c_str());
  ImGui::AlignTextToFramePadding();
  label(user.username);
  ImGui::SameLine();
  if (button(tr("gui-app-render-blocked-section-2"))) (void)commands.send(cmd::UnblockUser{user.user_id});
  ImGui::PopID();
}

// Asks for the list the first time the section is drawn and shows nothing at all while it is
// empty. The request has to stand before that early return, or an empty list would never be
// fetched.
void render_blocked_section(ChatState& s, const Sender<backend::BackendCommand>& commands) {
  if (!s.blocked_users_requested) {
    s.blocked_users_requested = true;
    (void)commands.send(cmd::FetchBlockedUsers{});
  }
  if (s.blocked_users.empty()) return;
  ImGui::Separator();
  strong_label(tr("gui-app-render-blocked-section-1"));
  for (const auto& u : s.blocked_users) render_blocked_section_row(u, commands);
}

// Two digits each, so five past nine and three seconds reads 09:05:03.
std::string clock_text(const std::tm& tm) { return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec); }

// Breaks the instant down in the system's time zone; offset_seconds plays no part. localtime_r
// writes into the local struct, not into a buffer shared between threads.
std::tm tm_of(const DateTime& t) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t.instant));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

}  // namespace settings_account_parts

// Shortens a timestamp to the minute: "YYYY-MM-DDTHH:MM:SSZ" keeps its first 16 bytes and becomes
// "YYYY-MM-DD HH:MM". Shorter texts are kept whole.
std::string short_seen_time(std::string_view last_seen) {
  std::string text(last_seen);
  // The 17th byte is a continuation byte when the 16th character is cut in two.
  if (text.size() > 16 && (static_cast<unsigned char>(text[16]) & 0xC0U) != 0x80U) text.resize(16);
  for (char& c : text) c = c == 'T' ? ' ' : c;
  return text;
}

// Text that cannot be parsed counts as not stale, so a device with an odd timestamp gets no
// warning. The comparison is strict: an age of exactly kStaleDeviceDays is not stale yet.
bool device_is_stale(std::string_view last_seen, SysSeconds now) {
  std::string text(last_seen);
  // The byte after a ten-character date may be a space; it is turned into the "T" that parts date
  // and time in RFC 3339 before parsing.
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  auto t = parse_rfc3339(text);
  if (!t) return false;
  return now - t->instant > std::chrono::seconds(std::chrono::days(kStaleDeviceDays));
}

// The clock time comes from the system's zone through tm_of, while the printed offset comes from
// the argument. The argument should therefore carry the offset of the local zone, or the two would
// not match.
std::string report_time_text(const DateTime& local) {
  using namespace settings_account_parts;
  std::tm tm = tm_of(local);
  const std::int32_t offset = local.offset_seconds;
  // The sign is printed on its own, so hours and minutes are taken from the absolute value. An
  // offset of -12600 gives 3 hours and 1800 / 60 = 30 minutes, printed as -03:30.
  const std::int32_t abs = offset < 0 ? -offset : offset;
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  return fmt::format("{:04}-{:02}-{:02} {} {}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, clock_text(tm),
                     offset < 0 ? '-' : '+', abs / 3600, abs % 3600 / 60);
}

// Plain text for the clipboard: version, the account's address, local time and the recent errors.
// Each error has its clock time but no date, and an empty list gets a line saying so.
std::string problem_report_text(const ChatState& s, const DateTime& now) {
  using namespace settings_account_parts;
  std::string out = fmt::format("Ravik {} — {} linux x86_64\n", kVersion, tr("gui-report-app"));
  out += fmt::format("{}: {}\n", tr("gui-report-account"), s.own_address);
  out += fmt::format("{}: {}\n", tr("gui-report-time"), report_time_text(now));
  out += fmt::format("{}:\n", tr("gui-report-errors"));
  if (s.recent_errors.empty()) out += fmt::format("  {}\n", tr("gui-report-no-errors"));
  for (const auto& e : s.recent_errors) out += fmt::format("  {} {}\n", clock_text(tm_of(e.at)), e.text);
  return out;
}

// Until the id of this device is known, only a notice is drawn; the device rows need it to tell
// which one is the viewer's own.
void render_devices_group(ChatState& s, const Sender<backend::BackendCommand>& commands) {
  if (!s.own_device_id) {
    settings_parts::small_label(tr("gui-settings-devices-empty"));
    return;
  }
  settings_account_parts::render_devices_section(s, commands);
}

// Draws the parts in a fixed order. A switch is saved only in the frame its checkbox reports a
// change, so nothing is written while the page is merely shown.
void render_security_group(ChatState& s, const Sender<backend::BackendCommand>& commands) {
  using namespace settings_account_parts;
  strong_label(tr("gui-app-render-settings-window-13"));
  if (checkbox(tr("gui-app-render-settings-window-14"), s.link_preview)) save_bool(s, "link_preview", s.link_preview);
  small_label(tr("gui-app-render-settings-window-15"));
  ImGui::Separator();
  strong_label(tr("gui-voice-default-title"));
  // With no choice of the user's own, the box shows the node's default. The optional stays empty
  // until the box is clicked, so the display keeps following the node up to then.
  bool encrypted = s.voice_encrypted_default.value_or(s.node_voice_default);
  if (checkbox(tr("gui-voice-default-toggle"), encrypted)) {
    s.voice_encrypted_default = encrypted;
    // Holds the opposite of the line above; the two must be changed together.
    s.calls_unencrypted_default = !encrypted;
    save_bool(s, "voice_encrypted_default", encrypted);
  }
  small_label(tr("gui-voice-default-hint"));
  ImGui::Separator();
  render_password_section(s, commands);
  report_text(s);
  render_delete_account_section(s, commands);
  render_blocked_section(s, commands);
}

}  // namespace ravik::gui
