/*
 * Pins the list format: a comma followed by a blank separates pieces, and either one alone belongs
 * to its piece. split_list_map rewrites the pieces and puts the separators back.
 */
#include "core/wire/user_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravik::wire {
namespace user_lists_test {

TEST(UserLists, SplitOnlyAtCommaBlank) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    V want;
  };
  // One separator more means one piece more, so empty text is one empty piece. With two blanks
  // after the comma, the second stays in the piece: " b".
  const Case cases[] = {
      {"a, b,c", V{"a", "b,c"}},
      {"", V{""}},
      {"solo", V{"solo"}},
      {"a, ", V{"a", ""}},
      {", a", V{"", "a"}},
      {"a, , b", V{"a", "", "b"}},
      {"a,  b", V{"a", " b"}},
      {"a ,b", V{"a ,b"}},
      {"анна, борис", V{"анна", "борис"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_list(c.text), c.want) << c.text;
}

TEST(UserLists, MapRewritesEachPiece) {
  const auto same = [](std::string_view p) { return std::string(p); };
  for (const char* text : {"a, b,c", "", "a, ", ", , ", "x"}) EXPECT_EQ(split_list_map(text, same), text);
  const auto tagged = [](std::string_view p) { return "@" + std::string(p); };
  EXPECT_EQ(split_list_map("ann, bob,carl", tagged), "@ann, @bob,carl");
  const auto empty = [](std::string_view) { return std::string(); };
  EXPECT_EQ(split_list_map("a, b, c", empty), ", , ");
}

}  // namespace user_lists_test
}  // namespace ravik::wire
