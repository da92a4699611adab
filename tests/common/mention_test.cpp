/*
 * Checks which "@" words in a message count as a mention of everyone or of a given keyword, and
 * the plain test for an "@".
 */
#include "common/mention.h"

#include <gtest/gtest.h>

namespace ravik::common {
namespace mention_test {

// The whole word after "@" must match, in any case and also in Cyrillic. A "." or "-" belongs to
// the word only when a word character follows: "@here.now" is another name, "@here. now" is a
// mention.
TEST(Mention, Everyone) {
  struct Case {
    std::string_view text;
    bool want;
  };
  const Case cases[] = {
      {"hi @everyone", true},
      {"@EVERYONE, look", true},
      {"@Все сюда", true},
      {"@ВСЕ", true},
      {"meet @here.", true},
      {"meet @here-", true},
      {"@here-team", false},
      {"@here.now", false},
      {"@here.й", false},
      {"@here. now", true},
      {"@heretic", false},
      {"@here_", false},
      {"@here2", false},
      {"@here٣", false},  // an Arabic-Indic digit is a word character
      {"@hereé", false},
      {"x@here", true},
      {"@everyone-team and @here", true},
      {"@here-team @here-x", false},
      {"@ here", false},
      {"@here!", true},
      {"@here\u00a0x", true},
      {"", false},
      {"@", false},
      {"@всем", false},
      {"everyone", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mentions_everyone(c.text), c.want) << c.text;
}

// A longer name does not end the search, so "@bob.smith @bob" still matches "bob". An empty
// keyword matches nothing.
TEST(Mention, Keyword) {
  struct Case {
    std::string_view text, keyword;
    bool want;
  };
  const Case cases[] = {
      {"@Anna: hi", "anna", true},  {"@Anna: hi", "ann", false}, {"@Anna: hi", "", false},
      {"@anna", "ANNA", true},      {"hi @bob.", "bob", true},   {"@bob.smith", "bob", false},
      {"@bob.smith @bob", "bob", true}, {"@ÅSA", "åsa", true},
  };
  for (const auto& c : cases) EXPECT_EQ(mentions_keyword(c.text, c.keyword), c.want) << c.text << " / " << c.keyword;
}

TEST(Mention, ContainsAt) {
  EXPECT_FALSE(contains_at(""));
  EXPECT_FALSE(contains_at("no mention"));
  EXPECT_TRUE(contains_at("a@b"));
}

}  // namespace mention_test
}  // namespace ravik::common
