/*
 * Finds "@" plus a keyword in a message by lower-casing both sides and then judging each hit by
 * the character that follows it. The test for everybody runs the same search once per fixed word.
 */
#include "common/mention.h"

#include <string>

#include "common/text.h"

namespace ravik::common {

namespace {

bool is_word_char(char32_t c) { return c == U'_' || is_alphabetic(c) || is_numeric(c); }

}  // namespace

bool contains_at(std::string_view text) { return text.find('@') != std::string_view::npos; }

bool mentions_keyword(std::string_view text, std::string_view keyword) {
  if (keyword.empty()) return false;
  const std::string haystack = unicode_lower(text);
  std::string needle = "@";
  needle += unicode_lower(keyword);
  std::size_t from = 0;
  while (true) {
    const auto at = haystack.find(needle, from);
    if (at == std::string::npos) return false;
    const std::size_t end = at + needle.size();
    from = end;
    if (end >= haystack.size()) return true;
    const auto next = decode_utf8(haystack, end);
    if (next.code == U'-' || next.code == U'.') {
      // One more character is looked at here: "@bob." at the end of a sentence still names bob,
      // while "@bob.smith" does not, because the "s" makes it a longer name.
      const std::size_t after = end + next.length;
      if (after >= haystack.size() || !is_word_char(decode_utf8(haystack, after).code)) return true;
      continue;
    }
    if (!is_word_char(next.code)) return true;
  }
}

bool mentions_everyone(std::string_view text) {
  return mentions_keyword(text, "everyone") || mentions_keyword(text, "here") ||
         mentions_keyword(text, "все");
}

}  // namespace ravik::common
