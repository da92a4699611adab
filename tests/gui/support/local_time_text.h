#pragma once
// Message times as the node writes them, for a local wall-clock reading relative to today, so
// that day chips and clock times come out the same in any time zone.
#include <chrono>
#include <string>

#include <fmt/chrono.h>
#include <fmt/core.h>

#include "gui/state/time_text.h"

namespace ravik::gui::testing {

inline std::string node_time_at_local(int days_from_today, int hour, int minute) {
  using namespace std::chrono;
  DateTime now = local_now();
  auto reading = floor<days>(now.instant + seconds(now.offset_seconds)) + days(days_from_today) + hours(hour) +
                 minutes(minute);
  auto instant = reading - seconds(to_local(reading - seconds(now.offset_seconds)).offset_seconds);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", floor<seconds>(instant));
}

}  // namespace ravik::gui::testing
