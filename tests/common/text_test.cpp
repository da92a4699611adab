#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace ravik::common {
namespace text_test {

TEST(EscapeForLog, OnlyWhatCouldForgeOrHideALineChanges) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"bob@node1", "bob@node1"},
      {"Мария 😀 e\xCC\x81", "Мария 😀 e\xCC\x81"},           // other scripts, emoji and marks stay
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                            // a real U+FFFD stays
      {"bob\n[devices] ok", "bob\\x0a[devices] ok"},             // no forged second line
      {"a\rb\tc\x1b[2Jd", "a\\x0db\\x09c\\x1b[2Jd"},             // no carriage return, tab or terminal escape
      {std::string("n\0ul", 4), "n\\x00ul"},
      {"del\x7f", "del\\x7f"},
      {"c1\xC2\x85\xC2\x9B", "c1\\u0085\\u009b"},                // C1 controls, NEL among them
      {"ab\xE2\x80\xAE" "cba", "ab\\u202ecba"},                  // right-to-left override
      {"\xE2\x81\xA6x\xE2\x81\xA9", "\\u2066x\\u2069"},          // isolates
      {"l\xE2\x80\xA8s", "l\\u2028s"},                           // line separator
      {"bad\xFF\xC3", "bad\\xff\\xc3"},                          // not UTF-8: each byte shown
      {"\xE2\x82", "\\xe2\\x82"},                                // a cut sequence
      {"back\\slash\\x41", "back\\\\slash\\\\x41"},              // unambiguous: an escape is never forged
  };
  for (const auto& c : cases) EXPECT_EQ(escape_for_log(c.in), c.out) << c.in;
}

}  // namespace text_test
}  // namespace ravik::common
