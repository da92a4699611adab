/*
 * Pins the text that utc_timestamp gives for second counts and for clock time points. The present
 * time differs on each run, so it is checked only for its shape and a lower bound.
 */
#include "core/wire/timestamps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cctype>
#include <string_view>

namespace ravik::wire {
namespace timestamps_test {

TEST(Timestamps, KnownInstants) {
  struct Case {
    std::int64_t secs;
    const char* want;
  };
  // The rows sit on edges: 2000 has a 29 February, while 86400 seconds after 2100-02-28 is already
  // 1 March. The year may grow to five digits.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1970-01-01T00:00:00Z"},
      {INT64_MIN, "1970-01-01T00:00:00Z"},
      {59, "1970-01-01T00:00:59Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {951868800, "2000-03-01T00:00:00Z"},
      {4107456000, "2100-02-28T00:00:00Z"},
      {4107542400, "2100-03-01T00:00:00Z"},
      {1709251199, "2024-02-29T23:59:59Z"},
      {1234567890, "2009-02-13T23:31:30Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_timestamp(c.secs), c.want) << c.secs;
}

TEST(Timestamps, ClockBefore1970CountsAsTheEpoch) {
  using namespace std::chrono;
  const system_clock::time_point before = system_clock::time_point{} - hours(24 * 400);
  EXPECT_EQ(utc_timestamp(before), "1970-01-01T00:00:00Z");
  // Part seconds are dropped, not rounded: 1999 ms gives second 1.
  EXPECT_EQ(utc_timestamp(system_clock::time_point{} + milliseconds(1999)), "1970-01-01T00:00:01Z");
}

TEST(Timestamps, NowHasTheTemplateShape) {
  const std::string now = utc_timestamp_now();
  EXPECT_EQ(now.size(), 20u);
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  ASSERT_EQ(now.size(), kShape.size());
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(now[i]))) << now;
    } else {
      EXPECT_EQ(now[i], kShape[i]) << now;
    }
  }
  // Comparing as text gives time order because the fields have fixed widths, largest unit first.
  EXPECT_GE(now, std::string("2024-01-01T00:00:00Z"));
}

}  // namespace timestamps_test
}  // namespace ravik::wire
