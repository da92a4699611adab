/*
 * Checks hex conversion both ways and the joining of byte strings.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

namespace ravik {
namespace bytes_test {

TEST(Hex, RoundTripsAndRejectsBadText) {
  const Bytes data = {0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(to_hex(data), "007fabff");
  EXPECT_EQ(from_hex("007FabfF"), data);
  EXPECT_EQ(from_hex(""), Bytes{});
  // An odd digit count leaves half a byte, while "zz" has an even length but no hex digits.
  EXPECT_EQ(from_hex("abc"), std::nullopt);
  EXPECT_EQ(from_hex("zz"), std::nullopt);
}

TEST(Bytes, ConcatKeepsOrder) {
  EXPECT_EQ(concat(to_bytes("ab"), to_bytes("c")), to_bytes("abc"));
  Bytes out = to_bytes("x");
  append(out, as_bytes("yz"));
  EXPECT_EQ(as_text(out), "xyz");
}

}  // namespace bytes_test
}  // namespace ravik
