#include "crypto/json_strict.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_bounded.h"

namespace ravik::crypto::detail {
namespace json_strict_test {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += R"({"a":)";
  return out + "1" + std::string(depth, '}');
}

TEST(StrictJson, RefusesALeadingByteOrderMark) {
  EXPECT_TRUE(parse_strict(R"({"kind":"x"})").has_value());
  EXPECT_FALSE(parse_strict("\xEF\xBB\xBF{\"kind\":\"x\"}").has_value());
  // Only at the start: inside a string the same bytes are text.
  EXPECT_TRUE(parse_strict("{\"kind\":\"\xEF\xBB\xBF\"}").has_value());
}

TEST(StrictJson, NestingStopsWhereTheWireLayerStops) {
  const std::size_t deepest = kJsonMaxDepth - 1;
  EXPECT_TRUE(parse_strict(nested_arrays(deepest)).has_value());
  EXPECT_FALSE(parse_strict(nested_arrays(deepest + 1)).has_value());
  EXPECT_TRUE(parse_strict(nested_objects(deepest)).has_value());
  EXPECT_FALSE(parse_strict(nested_objects(deepest + 1)).has_value());
  // Arrays and objects count alike; brackets inside strings do not count.
  std::string mixed = R"({"a":[{"b":)" + nested_arrays(deepest - 3) + "}]}";
  EXPECT_TRUE(parse_strict(mixed).has_value());
  std::string quoted = R"({"a":")" + std::string(4 * kJsonMaxDepth, '[') + R"("})";
  EXPECT_TRUE(parse_strict(quoted).has_value());
}

TEST(StrictJson, ABodyHoldingTooManyValuesForItsSizeIsRefused) {
  std::string empties = "[";
  for (int i = 0; i < 1000000; ++i) empties += i ? ",{}" : "{}";
  empties += "]";
  EXPECT_FALSE(parse_strict(empties).has_value());
  std::string ids = "[";
  for (int i = 0; i < 100000; ++i) ids += i ? ",\"0a1b2c3d-0000-4000-8000-00000000000a\"" : "\"x\"";
  ids += "]";
  EXPECT_TRUE(parse_strict(ids).has_value());
  // The same rule for the plain readers of other bodies.
  EXPECT_TRUE(parse_json_bounded(empties).is_discarded());
  EXPECT_FALSE(parse_json_bounded(ids).is_discarded());
  EXPECT_TRUE(parse_json_bounded("[" + std::string(kJsonMaxDepth, '[')).is_discarded());
  EXPECT_EQ(parse_json_bounded(R"({"a":[1,2]})"), nlohmann::json::parse(R"({"a":[1,2]})"));
}

TEST(StrictJson, AHugeNestedBodyIsRefusedAtTheLimit) {
  // Eight million levels: refused as soon as the limit is passed, not built and then dropped.
  std::string body(8u << 20, '[');
  EXPECT_FALSE(parse_strict(body).has_value());
}

}  // namespace json_strict_test
}  // namespace ravik::crypto::detail
