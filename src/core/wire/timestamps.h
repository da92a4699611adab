#pragma once
// The creation time stored with each message this client sends: UTC as
// YYYY-MM-DDTHH:MM:SSZ (the year with at least four digits).
#include <chrono>
#include <cstdint>
#include <string>

namespace ravik::wire {

// The text of whole seconds since 1970-01-01T00:00:00Z; an instant before that counts as 0.
std::string utc_timestamp(std::int64_t unix_seconds);
std::string utc_timestamp(std::chrono::system_clock::time_point when);
std::string utc_timestamp_now();

}  // namespace ravik::wire
