#pragma once
// The settings window of the signed-in screen: the group list on the left, the chosen group's
// content on the right, and the pure helpers of its groups (times, the problem report).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "core/voice/audio_stream.h"
#include "gui/state/chat_state.h"
#include "gui/backend/commands.h"

namespace ravik::gui {

using SysSeconds = std::chrono::sys_seconds;

// The whole window for one frame; drawn only while `settings_open` is set. After the window a
// changed device choice goes to the call module and into audio-devices.json.
void render_settings_window(ChatState& state, const Sender<backend::BackendCommand>& commands);

// The right column for the chosen group; `devices` are this frame's microphone and speaker choices.
void render_settings_window_body(ChatState& state, const Sender<backend::BackendCommand>& commands,
                                 voice::PreferredDevices& devices);

// --- the groups, drawn by the body ---------------------------------------------------------
void render_appearance_group(ChatState& state);
void render_audio_video_group(ChatState& state, voice::PreferredDevices& devices);
void render_notifications_group(ChatState& state, const Sender<backend::BackendCommand>& commands);
void render_devices_group(ChatState& state, const Sender<backend::BackendCommand>& commands);
void render_security_group(ChatState& state, const Sender<backend::BackendCommand>& commands);

// --- do-not-disturb ------------------------------------------------------------------------
// How a local wall time maps to instants in the local zone.
struct LocalResolution {
  enum class Kind : std::uint8_t { Unique, Skipped, Repeated };
  Kind kind = Kind::Unique;
  SysSeconds instant{};  // for Unique
};
// 08:00:00 of the local date of `now`, resolved in the process's local zone (TZ).
LocalResolution local_morning_of(SysSeconds now);
// The end of "until 8 am": the next local 08:00, twelve hours from now when 08:00 of today is
// skipped or repeated.
SysSeconds morning_end(SysSeconds now);
// YYYY-MM-DDTHH:MM:SSZ.
std::string utc_text(SysSeconds instant);
// "%d.%m %H:%M" in the local zone.
std::string local_day_month_time(SysSeconds instant);

// --- devices -------------------------------------------------------------------------------
inline constexpr int kStaleDeviceDays = 14;
// The first 16 characters of the last sign-in text (whole when shorter or when the cut falls
// inside a character), capital T replaced by a space.
std::string short_seen_time(std::string_view last_seen);
// More than fourteen days between the last sign-in and `now`; false when the text does not parse.
bool device_is_stale(std::string_view last_seen, SysSeconds now);

// --- problem report ------------------------------------------------------------------------
// The report in the current language, given the local time of its writing.
std::string problem_report_text(const ChatState& state, const DateTime& now);
// "%Y-%m-%d %H:%M:%S +hh:mm" of the local reading.
std::string report_time_text(const DateTime& local);

}  // namespace ravik::gui
