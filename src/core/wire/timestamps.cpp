/*
 * Formats a moment as UTC text with whole seconds, such as 1970-01-01T00:00:00Z. The overloads all
 * end in the one taking Unix seconds, which splits them into days and a time of day.
 */
#include "core/wire/timestamps.h"

#include <fmt/format.h>

namespace ravik::wire {
namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 (not negative here) to the proleptic Gregorian date, counted in eras
// of 400 years so that leap centuries fall out of the arithmetic.
CivilDate civil_from_days(std::int64_t z) {
  // Moves day 0 to 0000-03-01. Years then start in March, which puts the leap day last.
  z += 719468;
  const std::int64_t era = z / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next civil year. Input 0 gives yoe 369, era 4 and month 1,
  // hence 1970.
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::string utc_timestamp(std::int64_t unix_seconds) {
  // Earlier times become the epoch, which keeps civil_from_days within its range.
  if (unix_seconds < 0) unix_seconds = 0;
  const std::int64_t days = unix_seconds / 86400;
  const std::int64_t secs = unix_seconds % 86400;
  const CivilDate d = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", d.year, d.month, d.day, secs / 3600,
                     secs / 60 % 60, secs % 60);
}

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  return utc_timestamp(static_cast<std::int64_t>(secs));
}

std::string utc_timestamp_now() { return utc_timestamp(std::chrono::system_clock::now()); }

}  // namespace ravik::wire
