// The Notifications group: the two switches of appearance.json and do-not-disturb, whose end
// time the node keeps for all of the account's devices.
#include <array>
#include <ctime>

#include <fmt/core.h>
#include <imgui.h>

#include "gui/widgets/widgets.h"
#include "gui/widgets/paint.h"
#include "gui/screens/settings_parts.h"
#include "gui/screens/settings_window.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace settings_notifications_parts {

using namespace std::chrono_literals;
namespace cmd = backend::command;

// localtime_r fills the struct given here instead of a shared static buffer. It also sets
// tm_isdst, which local_morning_of compares when it reads an instant back.
std::tm local_tm(SysSeconds instant) {
  std::time_t t = std::chrono::system_clock::to_time_t(instant);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

// A click stores the new end in dnd_until and sends the same end to the backend, so the screen
// follows without waiting for a reply. `active` is a copy made by the caller, so a click does not
// change which buttons this frame shows.
void render_settings_dnd_menu(std::optional<SysSeconds> active, std::optional<SysSeconds>& dnd_until,
                              const Sender<backend::BackendCommand>& commands) {
  ImGui::AlignTextToFramePadding();
  label(tr("gui-app-render-settings-window-16"));
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  struct Entry {
    std::string_view label;
    std::optional<SysSeconds> end;
  };
  // The labels are translation keys. At 10:00:00 the first two ends are 11:00:00 and 18:00:00; the
  // entry without an end switches do-not-disturb off.
  const std::array entries = {
      Entry{"gui-app-render-settings-window-17", now + 3600s},
      Entry{"gui-app-render-settings-window-18", now + 28800s},
      Entry{"gui-app-render-settings-window-19", morning_end(now)},
      Entry{"gui-app-render-settings-window-20", std::nullopt},
  };
  for (const auto& e : entries) {
    // Switching off is offered only while a period is running.
    if (!e.end && !active) continue;
    ImGui::SameLine();
    if (!button(std::string(tr(e.label)) + "##dnd")) continue;
    dnd_until = e.end;
    (void)commands.send(cmd::SetDoNotDisturb{e.end ? std::optional(utc_text(*e.end)) : std::nullopt});
  }
}

}  // namespace settings_notifications_parts

LocalResolution local_morning_of(SysSeconds now) {
  using namespace settings_notifications_parts;
  const std::tm today = local_tm(now);
  std::optional<SysSeconds> found;
  bool twice = false;
  // Asking for 08:00 once as standard time and once as summer time: a wall time that exists
  // once reads back from one of them, a repeated one from both, a skipped one from neither.
  for (int dst : {0, 1}) {
    // mktime normalises its argument in place, so each pass starts from a fresh copy of today.
    std::tm want = today;
    want.tm_hour = 8;
    want.tm_min = 0;
    want.tm_sec = 0;
    want.tm_isdst = dst;
    std::time_t t = std::mktime(&want);
    if (t == static_cast<std::time_t>(-1)) continue;
    const SysSeconds instant = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::from_time_t(t));
    const std::tm back = local_tm(instant);
    // mktime may shift a time that does not fit the requested flag, so every field has to read
    // back unchanged. In a zone without summer time the second pass reads back with tm_isdst 0 and
    // is dropped, leaving one match.
    if (back.tm_hour != 8 || back.tm_min != 0 || back.tm_sec != 0 || back.tm_mday != today.tm_mday ||
        back.tm_mon != today.tm_mon || back.tm_year != today.tm_year || back.tm_isdst != dst) {
      continue;
    }
    if (found && *found != instant) twice = true;
    found = instant;
  }
  if (twice) return {LocalResolution::Kind::Repeated, {}};
  if (!found) return {LocalResolution::Kind::Skipped, {}};
  return {LocalResolution::Kind::Unique, *found};
}

SysSeconds morning_end(SysSeconds now) {
  using namespace std::chrono_literals;
  LocalResolution r = local_morning_of(now);
  // Without a single 08:00 to aim for, the end is simply 43200 seconds, twelve hours, away.
  if (r.kind != LocalResolution::Kind::Unique) return now + 43200s;
  // At 07:59:59 today's 08:00 is still ahead and is returned. At 08:00:00 sharp the strict
  // comparison fails and 86400 seconds are added, so the end is never the present moment.
  return r.instant > now ? r.instant : r.instant + 86400s;
}

std::string utc_text(SysSeconds instant) {
  std::time_t t = std::chrono::system_clock::to_time_t(instant);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string local_day_month_time(SysSeconds instant) {
  const std::tm tm = settings_notifications_parts::local_tm(instant);
  return fmt::format("{:02}.{:02} {:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_hour, tm.tm_min);
}

void render_notifications_group(ChatState& s, const Sender<backend::BackendCommand>& commands) {
  using namespace settings_parts;
  using namespace settings_notifications_parts;
  strong_label(tr("gui-app-render-chat-21"));
  if (checkbox(tr("gui-app-render-settings-window-10"), s.notify)) save_bool(s, "notify", s.notify);
  // The checkbox above has already written s.notify, so the second switch greys out in the same
  // frame as the click.
  ImGui::BeginDisabled(!s.notify);
  if (checkbox(tr("gui-app-render-settings-window-11"), s.notify_text)) save_bool(s, "notify_text", s.notify_text);
  ImGui::EndDisabled();
  small_label(tr("gui-app-render-settings-window-12"));
  ImGui::Dummy(ImVec2(0, 6));
  std::optional<SysSeconds> active;
  // An end that has passed counts as none, though dnd_until itself keeps the old value.
  if (s.dnd_until && *s.dnd_until > std::chrono::system_clock::now()) active = s.dnd_until;
  render_settings_dnd_menu(active, s.dnd_until, commands);
  if (active) {
    // `active` was fixed before the menu was drawn, so a new end shows up here from the next frame
    // on.
    small_label(screen_text("gui-app-render-settings-window-21", {{"with_timezone", local_day_month_time(*active)}}));
  }
}

}  // namespace ravik::gui
