#pragma once
// Times, list labels and avatar initials as the chat screens write them, in the local time zone
// and the current interface language.
#include <chrono>
#include <string>
#include <string_view>

#include "gui/state/time_text.h"

namespace ravik::gui {

// "%H:%M" of the instant in local time.
std::string format_time_hm(const DateTime& t);
// The separator text before the first message of a local calendar day, given today's local date.
std::string date_chip(std::chrono::year_month_day day, std::chrono::year_month_day today);
// The local calendar date of the instant.
std::chrono::year_month_day local_date(const DateTime& t);
// The conversation list's label of a message time, given the local time now.
std::string list_time_label(const DateTime& t, const DateTime& now);
// Up to two letters for an avatar without a picture; "?" when the name has none.
std::string initials(std::string_view name);

}  // namespace ravik::gui
