/*
 * Turns RFC 3339 text into a UTC instant that keeps the offset it was written with, and gives
 * instants the local zone's offset. The parser reads fixed positions up to the seconds, then walks
 * the optional fraction and the zone; anything left over or out of range gives nullopt.
 */
#include "gui/state/time_text.h"

#include <ctime>

namespace ravik::gui {

namespace {

// Takes exactly `n` decimal digits, so a sign or a space fails; on failure `out` may hold a
// partial value.
bool digits(std::string_view text, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > text.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::optional<DateTime> parse_rfc3339(std::string_view t) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The size test stands before the first direct index, so t[4] up to t[19] exist.
  if (!digits(t, 0, 4, y) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' ||
      !digits(t, 8, 2, d) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(t, 11, 2, h) ||
      t[13] != ':' || !digits(t, 14, 2, mi) || t[16] != ':' || !digits(t, 17, 2, s)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (t[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // ".25" gives 2 * 100'000'000 + 5 * 10'000'000 = 250'000'000; from the tenth digit on the
    // scale is 0 and digits add nothing.
    std::int64_t scale = 100'000'000;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      nanos += (t[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= t.size()) return std::nullopt;
  int offset = 0;
  if (t[pos] == 'Z' || t[pos] == 'z') {
    ++pos;
  } else if (t[pos] == '+' || t[pos] == '-') {
    int oh = 0, om = 0;
    if (!digits(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !digits(t, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (t[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262; a text outside that cannot be held.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60 || y < 1678 || y > 2261) return std::nullopt;
  // A leap second, 60, is held as 59, since the instant has no place for it.
  auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(std::min(s, 59)) + nanoseconds(nanos);
  // "12:00:00+02:00" has offset 7200 and becomes 10:00:00 UTC.
  return DateTime{local - seconds(offset), offset};
}

DateTime to_local(std::chrono::sys_time<std::chrono::nanoseconds> instant) {
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(instant));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return DateTime{instant, static_cast<std::int32_t>(tm.tm_gmtoff)};
}

DateTime local_now() {
  return to_local(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

}  // namespace ravik::gui
