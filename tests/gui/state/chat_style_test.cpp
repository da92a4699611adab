#include "gui/state/chat_style.h"

#include <gtest/gtest.h>

#include "i18n/i18n.h"

namespace ravik::gui {
namespace chat_style_test {

using namespace std::chrono;

// A local wall-clock reading turned into the instant the local zone gives it.
DateTime local_at(local_days day, hours h, minutes m) {
  auto guess = sys_days(day.time_since_epoch()) + h + m;
  // Two rounds settle on the offset that the zone has at that instant.
  DateTime t = to_local(guess);
  t = to_local(guess - seconds(t.offset_seconds));
  return to_local(guess - seconds(t.offset_seconds));
}

TEST(ChatStyle, InitialsTakeTwoPiecesOrTwoLetters) {
  struct Case {
    std::string_view name, want;
  };
  const Case cases[] = {
      {"@red, blue", "RB"}, {"#", "?"}, {"écho", "ÉC"}, {"anna maria smith", "AM"},
      {"  ", "?"},          {"x", "X"}, {"@@bob", "BO"}, {"straße", "ST"},
  };
  for (const auto& c : cases) EXPECT_EQ(initials(c.name), c.want) << c.name;
}

TEST(ChatStyle, ListTimeLabelByAgeOfTheDay) {
  i18n::set_language("en");
  DateTime now = local_now();
  local_days today = floor<days>(local_time<nanoseconds>((now.instant + seconds(now.offset_seconds)).time_since_epoch()));
  DateTime this_morning = local_at(today, hours(0), minutes(5));
  EXPECT_EQ(list_time_label(this_morning, now), "00:05");
  // Six days ago is a weekday; seven days ago day and short month, or the numeric date in
  // another year.
  DateTime six = local_at(today - days(6), hours(12), minutes(0));
  unsigned iso = weekday(today - days(6)).iso_encoding();
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  EXPECT_EQ(list_time_label(six, now), kDays[iso - 1]);
  local_days seven_day = today - days(7);
  DateTime seven = local_at(seven_day, hours(12), minutes(0));
  year_month_day ymd{seven_day};
  year_month_day now_ymd{today};
  std::string label = list_time_label(seven, now);
  if (ymd.year() == now_ymd.year()) {
    EXPECT_TRUE(label.starts_with(std::to_string(static_cast<unsigned>(ymd.day())) + " ")) << label;
  } else {
    EXPECT_EQ(label.size(), 8U) << label;
  }
  DateTime may = local_at(local_days(year_month_day(now_ymd.year() - years(1), May, day(5))), hours(9), minutes(0));
  EXPECT_EQ(list_time_label(may, now), "05.05." + std::to_string((static_cast<int>(now_ymd.year()) - 1) % 100));
  EXPECT_EQ(format_time_hm(local_at(today - days(1), hours(23), minutes(59))), "23:59");
}

TEST(ChatStyle, DateChipNamesTodayYesterdayAndDatesWithTheYearOnlyWhenItDiffers) {
  for (std::string_view lang : {"en", "ru"}) {
    i18n::set_language(lang);
    const year_month_day today{2026y, December, 16d};
    const bool en = lang == "en";
    struct Case {
      year_month_day day;
      std::string_view want_en, want_ru;
    };
    const Case cases[] = {
        {today, "Today", "Сегодня"},
        {{2026y, December, 15d}, "Yesterday", "Вчера"},
        {{2026y, January, 5d}, "5 January", "5 января"},
        {{2024y, May, 5d}, "5 May 2024", "5 мая 2024"},
    };
    for (const auto& c : cases) EXPECT_EQ(date_chip(c.day, today), en ? c.want_en : c.want_ru) << lang;
    // The day before the first of a month is still yesterday.
    EXPECT_EQ(date_chip({2026y, November, 30d}, {2026y, December, 1d}), en ? "Yesterday" : "Вчера");
  }
  i18n::set_language("en");
  // A message sent yesterday at 23:59 local time falls on yesterday's chip.
  DateTime now = local_now();
  local_days today = floor<days>(local_time<nanoseconds>((now.instant + seconds(now.offset_seconds)).time_since_epoch()));
  DateTime late = local_at(today - days(1), hours(23), minutes(59));
  EXPECT_EQ(date_chip(local_date(late), local_date(now)), "Yesterday");
}

}  // namespace chat_style_test
}  // namespace ravik::gui
