/*
 * Checks the rules for user names and display names. A user name is normalized, validated to at
 * most one error, and turned into a hint for the person typing; each error also has a code and a
 * translated message. Display names follow looser rules and give back a cleaned text, an error or
 * no name at all.
 */
#include "common/username.h"

#include <gtest/gtest.h>

#include <string>

#include "i18n/i18n.h"

namespace ravik::common {
namespace username_test {

using E = UsernameError;

// Only one error is reported, so the order of the checks shows. A bad character comes before
// either length error, and a bad edge comes before a forbidden name, as "deleted-" shows.
TEST(Username, Validate) {
  struct Case {
    std::string text;
    std::optional<UsernameError> want;
  };
  // Lengths from 3 to 32 are allowed. Reserved words are matched whole, so "admins" passes, but
  // anything starting with "deleted-" is refused too, while "deleted_bob" is not.
  const Case cases[] = {
      {"", E::TooShort},
      {"ab", E::TooShort},
      {"Ab", E::BadChar},  // the capital is found before the length test
      {"abc", std::nullopt},
      {std::string(32, 'a'), std::nullopt},
      {std::string(33, 'a'), E::TooLong},
      {std::string(40, 'a') + "!", E::BadChar},
      {"_abc", E::BadEdge},
      {"abc.", E::BadEdge},
      {"-ab", E::BadEdge},
      {"a..b", E::DoubleSeparator},
      {"a._b", E::DoubleSeparator},
      {"a-_-b", E::DoubleSeparator},
      {"a.b_c-d", std::nullopt},
      {"admin", E::Forbidden},
      {"deleted", E::Forbidden},
      {"ravik", E::Forbidden},
      {"administrator", E::Forbidden},
      {"deleted-bob", E::Forbidden},
      {"deleted-", E::BadEdge},
      {"admins", std::nullopt},
      {"deleted_bob", std::nullopt},
      {"bob smith", E::BadChar},
      {"жанна", E::BadChar},
      {"007", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_username(c.text), c.want) << c.text;
}

// Trimming knows Unicode spaces, but folding does not go beyond ASCII. The "Ä" is left for
// validation to refuse.
TEST(Username, Normalize) {
  EXPECT_EQ(normalize_username("  Bob.SMITH \t"), "bob.smith");
  EXPECT_EQ(normalize_username("\u00a0Ärger\u3000"), "Ärger");  // only ASCII capitals fold
  EXPECT_EQ(normalize_username(""), "");
}

// Ties each code to its error in both directions and to its message. Codes are compared exactly,
// so another case or a trailing space finds nothing.
TEST(Username, ErrorCodesAndMessages) {
  struct Case {
    std::string_view code;
    UsernameError error;
    std::string_view id;
  };
  const Case cases[] = {
      {"username_too_short", E::TooShort, "common-username-message-1"},
      {"username_too_long", E::TooLong, "common-username-message-2"},
      {"username_bad_char", E::BadChar, "common-username-message-3"},
      {"username_bad_edge", E::BadEdge, "common-username-message-4"},
      {"username_double_separator", E::DoubleSeparator, "common-username-message-5"},
      {"username_forbidden", E::Forbidden, "common-username-message-6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(username_error_from_code(c.code), c.error) << c.code;
    EXPECT_EQ(username_error_code(c.error), c.code);
    EXPECT_EQ(message(c.error), tr(c.id));
  }
  EXPECT_EQ(username_error_from_code("USERNAME_TOO_LONG"), std::nullopt);
  EXPECT_EQ(username_error_from_code("username_too_long "), std::nullopt);
  EXPECT_EQ(username_error_from_code(""), std::nullopt);
}

// An error in the normalized name takes precedence over the note about its changed form: "ADMIN"
// reports the forbidden name, not the folding. Blank input and a name that is already fine give no
// hint.
TEST(Username, Hint) {
  const MessageArg bob[] = {{"normalized", std::string("bob")}};
  const std::string capitals = format_message(i18n::current_language(), "common-username-hint-1", bob);
  // Makes sure that the name really got into the text; otherwise two equally incomplete strings
  // could compare equal below.
  EXPECT_NE(capitals.find("bob"), std::string::npos);
  EXPECT_EQ(hint("  Bob  "), capitals);
  EXPECT_EQ(hint("bob"), std::nullopt);
  EXPECT_EQ(hint(" \t "), std::nullopt);
  EXPECT_EQ(hint(""), std::nullopt);
  EXPECT_EQ(hint("ADMIN"), message(E::Forbidden));
  EXPECT_EQ(hint("ab"), message(E::TooShort));
  EXPECT_EQ(hint("Bob Smith"), message(E::BadChar));
}

// Tabs, line breaks and Unicode spaces count as whitespace and are squeezed, while other control
// characters and invisible ones such as U+200B are refused. A blank name is not an error but
// NoDisplayName.
TEST(DisplayName, CleansAndChecks) {
  // The error carries its text, so comparing with these two values also tells which rule refused
  // the name.
  const DisplayNameError control{std::string(tr("common-username-display-name-1"))};
  const DisplayNameError too_long{std::string(tr("common-username-display-name-2"))};
  struct Case {
    std::string text;
    DisplayNameResult want;
  };
  const Case cases[] = {
      {"  Anna   Maria  ", std::string("Anna Maria")},
      {"\tAnna\nMaria\u00a0\u3000Lee\r\n", std::string("Anna Maria Lee")},
      {"   ", NoDisplayName{}},
      {"", NoDisplayName{}},
      {"An\u200bna", control},
      {"An\u202ena", control},
      {"An\u2067na", control},
      {"\ufeffAnna", control},
      {"An\x01na", control},
      {"An\u0080na", control},
      {std::string(32, 'a'), std::string(32, 'a')},
      {std::string(33, 'a'), too_long},
      {std::string(40, 'a') + "\x7f", control},  // the control character is reported first
      {"Жанна Д'Арк", std::string("Жанна Д'Арк")},
      {std::string(16, 'a') + " " + std::string(15, 'b'), std::string(16, 'a') + " " + std::string(15, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(display_name(c.text), c.want) << c.text;
  // 32 Cyrillic letters are 64 bytes but 32 characters.
  std::string cyr;
  for (int i = 0; i < 32; ++i) cyr += "я";
  EXPECT_EQ(display_name(cyr), DisplayNameResult(cyr));
  EXPECT_EQ(display_name(cyr + "я"), DisplayNameResult(too_long));
  // An invalid byte is no error here: it is replaced by U+FFFD, the three bytes in the expected
  // text.
  EXPECT_EQ(display_name("a\xff"), DisplayNameResult(std::string("a\xef\xbf\xbd")));
}

}  // namespace username_test
}  // namespace ravik::common
