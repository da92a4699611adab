/*
 * Checks that two parties get the same 60-digit number whichever of them is passed first.
 * safety_digest turns one identity and its key into 64 bytes, safety_digits turns those into 30
 * digits, and safety_number joins two such halves. Fixed answers pin the format, and comparisons
 * between digests show which inputs count.
 */
#include "crypto/safety_number.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace ravik::crypto {
namespace safety_number_test {

// Counts up from 0x00 to 0x1f, while key_b counts down from 0xff to 0xe0, so the two keys differ
// at each position.
Bytes key_a() {
  Bytes k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}
Bytes key_b() {
  Bytes k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xff - i);
  return k;
}

TEST(SafetyNumber, KnownAnswerAndSymmetry) {
  // Computed independently of this code from the digest and digit rules.
  const std::string want = "399461024107434194491408806978489915997880834392354040135462";
  const std::string ab = safety_number(as_bytes("alice@node.example"), key_a(), as_bytes("bob@node.example"), key_b());
  const std::string ba = safety_number(as_bytes("bob@node.example"), key_b(), as_bytes("alice@node.example"), key_a());
  EXPECT_EQ(ab, want);
  EXPECT_EQ(ba, want);
  // Alice's half is the last 30 digits of both results, so argument order does not decide the
  // layout.
  EXPECT_EQ(safety_digits(safety_digest(as_bytes("alice@node.example"), key_a())), "489915997880834392354040135462");
  EXPECT_EQ(ab.size(), 60u);
  EXPECT_TRUE(std::all_of(ab.begin(), ab.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

TEST(SafetyNumber, DigitsKeepLeadingZeros) {
  Bytes digest(64, 0);
  // Groups: 42, 2^40 - 1, 0, 100000, 99999, 10000.
  const std::uint64_t groups[] = {42, (std::uint64_t{1} << 40) - 1, 0, 100000, 99999, 10000};
  for (std::size_t g = 0; g < 6; ++g) {
    // Big-endian, five bytes a group: 100000 is stored as 00 00 01 86 a0 and leaves 00000 modulo
    // 100000.
    for (std::size_t i = 0; i < 5; ++i) digest[g * 5 + i] = static_cast<std::uint8_t>(groups[g] >> (8 * (4 - i)));
  }
  // 2^40 - 1 is 1099511627775, of which 27775 remains.
  EXPECT_EQ(safety_digits(digest), "00042" "27775" "00000" "00000" "99999" "10000");
}

TEST(SafetyNumber, IdentityStringTakesPart) {
  const Bytes k = key_a();
  const Bytes base = safety_digest(as_bytes("alice@node.example"), k);
  EXPECT_NE(safety_digest(as_bytes("alicf@node.example"), k), base);
  EXPECT_NE(safety_digest(as_bytes("alice@other.example"), k), base);
  EXPECT_NE(safety_digest(as_bytes("alice@node.example"), key_b()), base);
  // Without a repeatable digest, the inequalities above would prove nothing.
  EXPECT_EQ(safety_digest(as_bytes("alice@node.example"), k), base);
  EXPECT_EQ(base.size(), 64u);

  // An identity longer than a hash block is hashed whole: its last byte still counts.
  std::string long_a(300, 'x');
  std::string long_b = long_a;
  long_b.back() = 'y';
  EXPECT_NE(safety_digest(as_bytes(long_a), k), safety_digest(as_bytes(long_b), k));
}

TEST(SafetyNumber, SamePartyTwiceRepeatsTheHalf) {
  const std::string half = safety_digits(safety_digest(as_bytes("alice@node.example"), key_a()));
  EXPECT_EQ(safety_number(as_bytes("alice@node.example"), key_a(), as_bytes("alice@node.example"), key_a()),
            half + half);
}

}  // namespace safety_number_test
}  // namespace ravik::crypto
