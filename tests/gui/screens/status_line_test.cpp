// The status line lets a notice go once it has stood for a while and keeps an error.
#include "gui/screens/status_line.h"

#include <gtest/gtest.h>

namespace ravik::gui {
namespace status_line_test {

using namespace std::chrono_literals;

TEST(StatusLine, ANoticeGoesAfterItsLifetimeAnErrorStaysAndANewTextStartsAfresh) {
  ChatState s;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  s.clock = [&] { return now; };
  struct Case {
    const char* what;
    bool error;
    std::chrono::milliseconds after;
    bool still_shown;
  };
  const Case cases[] = {
      {"a notice just before its time", false, kStatusNoticeLifetime - 1ms, true},
      {"a notice at its time", false, kStatusNoticeLifetime, false},
      {"an error long after", true, kStatusNoticeLifetime * 30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s.status_text = std::string("bob was added to the server — ") + c.what;
    s.status_is_error = c.error;
    expire_status_notice(s);  // the frame that first draws it
    now += c.after;
    expire_status_notice(s);
    EXPECT_EQ(!s.status_text.empty(), c.still_shown);
  }
  // A text that replaces one on the line has its own full time.
  s.status_text = "first";
  s.status_is_error = false;
  expire_status_notice(s);
  now += kStatusNoticeLifetime - 1s;
  s.status_text = "second";
  expire_status_notice(s);
  now += kStatusNoticeLifetime - 1s;
  expire_status_notice(s);
  EXPECT_EQ(s.status_text, "second");
  now += 1s;
  expire_status_notice(s);
  EXPECT_TRUE(s.status_text.empty());
}

}  // namespace status_line_test
}  // namespace ravik::gui
