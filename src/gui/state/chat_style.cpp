/*
 * Turns instants into the clock times, day separators and list labels of the chat screens, and
 * names into avatar initials. Message instants are first shifted to local wall-clock time, and
 * calendar days are cut from that reading, so a day changes at local midnight. Words for days and
 * months come from the message catalogue, while digits and their order are fixed here. The
 * functions keep no state between calls.
 */
#include "gui/state/chat_style.h"

#include <array>
#include <chrono>

#include <fmt/core.h>

#include "common/text.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace {

using namespace std::chrono;

// The date and the time of day that a local-zone reading of the instant shows.
local_time<nanoseconds> local_reading(const DateTime& t) {
  // The offset is the one to_local gives for this very instant; the offset carried in `t` is not
  // used. With 3600 seconds, 23:30 UTC reads as 00:30 of the next day.
  DateTime local = to_local(t.instant);
  return local_time<nanoseconds>((t.instant + seconds(local.offset_seconds)).time_since_epoch());
}

// Unlike local_reading, this trusts the offset `now` carries, so the caller must pass a time
// already in the local zone.
local_time<nanoseconds> reading_of(const DateTime& now) {
  return local_time<nanoseconds>((now.instant + seconds(now.offset_seconds)).time_since_epoch());
}

// May has no short id of its own: the full name stands in.
constexpr std::array<std::string_view, 12> kShortMonths = {
    "gui-chat-style-top-13", "gui-chat-style-top-14", "gui-chat-style-top-15", "gui-chat-style-top-16",
    "gui-chat-style-top-5",  "gui-chat-style-top-17", "gui-chat-style-top-18", "gui-chat-style-top-19",
    "gui-chat-style-top-20", "gui-chat-style-top-21", "gui-chat-style-top-22", "gui-chat-style-top-23"};
constexpr std::array<std::string_view, 12> kMonths = {
    "gui-chat-style-top-1", "gui-chat-style-top-2", "gui-chat-style-top-3",  "gui-chat-style-top-4",
    "gui-chat-style-top-5", "gui-chat-style-top-6", "gui-chat-style-top-7",  "gui-chat-style-top-8",
    "gui-chat-style-top-9", "gui-chat-style-top-10", "gui-chat-style-top-11", "gui-chat-style-top-12"};
constexpr std::array<std::string_view, 7> kWeekdays = {  // Monday first
    "gui-chat-style-top-24", "gui-chat-style-top-25", "gui-chat-style-top-26", "gui-chat-style-top-27",
    "gui-chat-style-top-28", "gui-chat-style-top-29", "gui-chat-style-top-30"};

// The language is read on each call, so a label built after a language switch is in the new
// language.
std::string catalogue_text(std::string_view id) { return format_message(i18n::current_language(), id); }

// The first character (a whole UTF-8 sequence) of the text, and the rest.
std::string_view first_char(std::string_view text) {
  if (text.empty()) return text;
  auto d = common::decode_utf8(text, 0);
  // At least one byte is taken, even if the decoder reports length zero.
  return text.substr(0, std::max<std::size_t>(1, d.length));
}

}  // namespace

std::string format_time_hm(const DateTime& t) {
  auto local = local_reading(t);
  // Seconds are cut off, not rounded: 14:05:59 gives 14:05.
  hh_mm_ss hms{floor<seconds>(local - floor<days>(local))};
  return fmt::format("{:02}:{:02}", hms.hours().count(), hms.minutes().count());
}

year_month_day local_date(const DateTime& t) { return year_month_day{floor<days>(local_reading(t))}; }

std::string date_chip(year_month_day day, year_month_day today) {
  if (day == today) return catalogue_text("gui-chat-style-date-chip-1");
  // Compared as day counts, so yesterday is found across a month or year end: 29 February for 1
  // March 2024.
  if (local_days(day) == local_days(today) - days(1)) return catalogue_text("gui-chat-style-date-chip-2");
  std::string month = catalogue_text(kMonths[static_cast<unsigned>(day.month()) - 1]);
  if (day.year() == today.year()) return fmt::format("{} {}", static_cast<unsigned>(day.day()), month);
  return fmt::format("{} {} {}", static_cast<unsigned>(day.day()), month, static_cast<int>(day.year()));
}

std::string list_time_label(const DateTime& t, const DateTime& now) {
  auto local = local_reading(t);
  local_days d = floor<days>(local);
  local_days today = floor<days>(reading_of(now));
  if (d == today) return format_time_hm(t);
  // Six days back at most: on Wednesday the 15th, Thursday the 9th still gets its weekday, while
  // the 8th, also a Wednesday, gets a date.
  if (d > today - days(7)) {
    unsigned iso = weekday(d).iso_encoding();  // Monday 1 .. Sunday 7
    return catalogue_text(kWeekdays[iso - 1]);
  }
  year_month_day ymd{d};
  year_month_day now_ymd{today};
  if (ymd.year() != now_ymd.year()) {
    return fmt::format("{:02}.{:02}.{:02}", static_cast<unsigned>(ymd.day()), static_cast<unsigned>(ymd.month()),
                       static_cast<int>(ymd.year()) % 100);
  }
  return fmt::format("{} {}", static_cast<unsigned>(ymd.day()),
                     catalogue_text(kShortMonths[static_cast<unsigned>(ymd.month()) - 1]));
}

std::string initials(std::string_view name) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // `<=` lets an empty name, or one ending in a separator, make a last pass with an empty piece,
  // which is dropped below.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of(" ,", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view piece = common::trim_unicode_space(name.substr(start, end - start));
    while (!piece.empty() && (piece.front() == '@' || piece.front() == '#')) piece.remove_prefix(1);
    if (!piece.empty()) pieces.push_back(piece);
    start = end + 1;
  }
  if (pieces.empty()) return "?";
  std::string out;
  if (pieces.size() == 1) {
    std::string_view a = first_char(pieces[0]);
    out = std::string(a);
    // One word gives its first two characters, "anna" becoming "AN"; a one-character word adds
    // nothing here.
    out += first_char(pieces[0].substr(a.size()));
  } else {
    out = std::string(first_char(pieces[0]));
    // Words after the second are ignored: "anna b, cole" gives "AB".
    out += first_char(pieces[1]);
  }
  return common::unicode_upper(out);
}

}  // namespace ravik::gui
