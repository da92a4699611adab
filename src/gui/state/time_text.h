#pragma once
// RFC 3339 date-times as the node writes them, read into an instant with its UTC offset.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ravik::gui {

struct DateTime {
  std::chrono::sys_time<std::chrono::nanoseconds> instant;
  std::int32_t offset_seconds = 0;  // of the clock reading the text or the local zone gave
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

std::optional<DateTime> parse_rfc3339(std::string_view text);
// The instant as the local zone reads it.
DateTime to_local(std::chrono::sys_time<std::chrono::nanoseconds> instant);
DateTime local_now();

}  // namespace ravik::gui
