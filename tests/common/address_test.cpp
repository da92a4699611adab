/*
 * Pins the exact results of the shared helpers for user addresses, versions, signed byte strings,
 * sealed sizes and public IP ranges. The tests are mainly tables of input and expected output, run
 * in one loop that prints the failing input. The rows sit at the edges of each rule, so a changed
 * rule shows up as a named row. The byte layouts are compared in full, because a signature holds
 * only for identical bytes.
 */
#include "common/address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ravik::common {
namespace address_test {

using boost::asio::ip::make_address;

TEST(UserAddress, LowerCasesNodeOnly) {
  const UserAddress a("Bob", "Node1.EXAMPLE");
  EXPECT_EQ(a.user, "Bob");
  EXPECT_EQ(a.node, "node1.example");
  EXPECT_EQ(a.text(), "Bob@node1.example");
}

TEST(UserAddress, StripOwnNode) {
  struct Case {
    std::string_view address, node;
    std::optional<std::string> want;
  };
  // The split is at the last @, so two @ signs leave a@b as the user. Nodes compare without regard
  // to case. Text without an @ is taken whole, which is why empty input gives an empty string and
  // not nullopt, while an empty user or another node gives nullopt.
  const Case cases[] = {
      {"bob@Node1", "node1", "bob"},  {"bob", "node1", "bob"},     {"bob@other", "node1", std::nullopt},
      {"@node1", "node1", std::nullopt}, {"a@b@node1", "node1", "a@b"}, {"bob@NODE1", "Node1", "bob"},
      {"bob@", "node1", std::nullopt}, {"", "node1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_own_node(c.address, c.node), c.want) << c.address;
}

TEST(UserAddress, IsUserAtNode) {
  struct Case {
    Bytes bytes;
    std::string_view user, node;
    bool want;
  };
  // The user must match exactly and the node in any case. Bytes without an @ never match, not even
  // for an empty node. A lone 0xff or 0xc3 is not valid UTF-8 and is refused even though the user
  // has the same bytes.
  const Case cases[] = {
      {to_bytes("bob@NODE1"), "bob", "node1", true},
      {to_bytes("bob@NODE1"), "Bob", "node1", false},
      {to_bytes("bob@node1"), "bob", "node2", false},
      {to_bytes("bob"), "bob", "", false},
      {to_bytes("a@b@node1"), "a@b", "node1", true},
      {Bytes{'b', 'o', 0xff, '@', 'n'}, "bo\xff", "n", false},
      {Bytes{0xc3, '@', 'n'}, "\xc3", "n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_user_at_node(c.bytes, c.user, c.node), c.want) << c.user;
}

TEST(Version, ParsesExactly) {
  struct Case {
    std::string_view text;
    std::optional<Version> want;
  };
  // Outer whitespace is trimmed, and a suffix from the first - or + is dropped before the dots are
  // split, so 1.2+x.y reads as 1.2.0. Absent parts count as 0 and anything after the third is
  // ignored, even a letter. Each of the first three must be all digits and fit 32 bits: 4294967295
  // is read, and one more is refused, not wrapped.
  const Case cases[] = {
      {"1.4.2", Version{1, 4, 2}},
      {"1", Version{1, 0, 0}},
      {"1.2", Version{1, 2, 0}},
      {"1.2.3.4", Version{1, 2, 3}},
      {"1.2.3-beta.1", Version{1, 2, 3}},
      {"1.2.3-beta", Version{1, 2, 3}},
      {"1.2.3+build", Version{1, 2, 3}},
      {"1.2+x.y", Version{1, 2, 0}},
      {"  1.2.3 \n", Version{1, 2, 3}},
      {"007.1", Version{7, 1, 0}},
      {"4294967295.0.0", Version{4294967295u, 0, 0}},
      {"4294967296.0.0", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {".1", std::nullopt},
      {"v1.2", std::nullopt},
      {"1.a", std::nullopt},
      {"1.2.3.x", Version{1, 2, 3}},
      {"-beta", std::nullopt},
      {"", std::nullopt},
      {"1. 2", std::nullopt},
      {"+1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
}

// With the suffix dropped, a beta and its release are equal, so neither is older than the other.
TEST(Version, SuffixDoesNotChangeOrder) {
  EXPECT_EQ(parse_version("1.2.3-beta"), parse_version("1.2.3"));
  EXPECT_FALSE(is_older_version("1.2.3-beta", "1.2.3"));
  EXPECT_FALSE(is_older_version("1.2.3", "1.2.3-beta"));
}

TEST(Version, IsOlder) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // Parts compare as numbers, so 1.10.0 is newer than 1.4.2 although it sorts before it as text.
  // 1.4 reads as 1.4.0, which makes 1.4.2 the newer one. If either side cannot be read, the answer
  // is false.
  const Case cases[] = {
      {"1.4.2", "1.4.3", true},  {"1.4.2", "1.4.2", false}, {"1.4.2", "1.10.0", true},
      {"1.4.2", "2", true},      {"1.4.2", "1.4", false},   {"1.4.2", "0.9.9", false},
      {"1.4.2", "garbage", false}, {"garbage", "1.4.2", false}, {"1.4.2", "1.5.0-rc1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_older_version(c.a, c.b), c.want) << c.a << " vs " << c.b;
  // This has to be changed together with the constant.
  EXPECT_EQ(kClientVersion, "1.4.2");
}

TEST(SigningInput, ExactBytes) {
  EXPECT_EQ(kKeyChangeLabel.size(), 19u);
  EXPECT_EQ(kDeviceCertLabel.size(), 20u);
  // The longer label does not begin with the shorter one, so the two kinds of statement differ
  // within their first 19 bytes.
  EXPECT_NE(kKeyChangeLabel, kDeviceCertLabel.substr(0, 19));

  const Bytes first = to_bytes("bob@node1");
  // The second field holds a zero byte itself, which shows that fields go in raw, without
  // escaping.
  const Bytes second = {0x00, 0x01, 0xfe, 0xff};
  Bytes want = to_bytes(kKeyChangeLabel);
  want.push_back(0);
  append(want, first);
  want.push_back(0);
  append(want, second);
  EXPECT_EQ(key_change_signing_input(first, second), want);
  // 4c is L, 00 a separator, 6162 is ab, 00 the next separator and 63 is c.
  EXPECT_EQ(to_hex(signing_input(to_bytes("L"), to_bytes("ab"), to_bytes("c"))), "4c0061620063");

  // Empty fields keep both separators: 19 + 2 = 21 bytes here and 20 + 2 = 22 below.
  const auto empty_kc = key_change_signing_input({}, {});
  ASSERT_EQ(empty_kc.size(), 21u);
  EXPECT_EQ(empty_kc[19], 0);
  EXPECT_EQ(empty_kc[20], 0);
  const auto empty_dc = device_cert_signing_input({}, {});
  ASSERT_EQ(empty_dc.size(), 22u);
  EXPECT_EQ(Bytes(empty_dc.begin(), empty_dc.begin() + 20), to_bytes(kDeviceCertLabel));
  EXPECT_EQ(empty_dc[20], 0);
  EXPECT_EQ(empty_dc[21], 0);
}

TEST(SigningInput, AccountDeletionStatementIsLabelThenUserId) {
  ASSERT_EQ(kAccountDeletionLabel.size(), 24u);
  EXPECT_EQ(kAccountDeletionLabel.back(), ':');
  const std::string id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  const Bytes statement = account_deletion_statement(id);
  // 24 bytes of label and 36 of id, with no zero byte between them; the colon ends the label.
  ASSERT_EQ(statement.size(), 60u);
  EXPECT_EQ(statement, to_bytes(std::string(kAccountDeletionLabel) + id));
}

TEST(SealedSize, OneTagPerMebibyteChunk) {
  struct Case {
    std::uint64_t n, want;
  };
  // Each started chunk adds 16 bytes, and empty input still counts as one chunk. 1'048'576 bytes
  // fill one chunk exactly and gain 16; one byte more opens a second chunk and gains 32, giving
  // 1'048'609.
  const Case cases[] = {
      {0, 16}, {1, 17}, {1'048'576, 1'048'592}, {1'048'577, 1'048'609}, {3 * 1'048'576, 3 * 1'048'576 + 48},
  };
  for (const auto& c : cases) EXPECT_EQ(sealed_size(c.n), c.want) << c.n;
}

TEST(PublicAddress, Ranges) {
  struct Case {
    std::string_view ip;
    bool want;
  };
  // IPv4 rows sit on both sides of a range's edge: after 172, a second octet of 15 or 32 is
  // public, and 16 or 31 is not. In the IPv6 rows, c0a8:101 and a00:1 are private IPv4 addresses
  // in hex, so they are refused behind 64:ff9b or 2002. Behind 2003 the same digits carry no IPv4
  // address, and the row is public.
  const Case cases[] = {
      {"1.2.3.4", true},          {"8.8.8.8", true},           {"0.0.0.0", false},
      {"0.255.255.255", false},   {"10.1.2.3", false},         {"100.63.255.255", true},
      {"100.64.0.0", false},      {"100.127.0.1", false},      {"100.128.0.1", true},
      {"127.0.0.1", false},       {"127.255.255.254", false},  {"169.254.1.1", false},
      {"169.255.0.1", true},      {"172.15.255.255", true},    {"172.16.0.1", false},
      {"172.31.255.255", false},  {"172.32.0.1", true},        {"192.0.2.1", false},
      {"192.0.3.1", true},        {"192.168.1.1", false},      {"198.51.100.7", false},
      {"198.18.0.1", false},      {"198.19.255.255", false},   {"198.17.255.255", true},
      {"198.20.0.1", true},       {"192.0.0.8", false},        {"192.0.1.1", true},
      {"203.0.113.9", false},     {"224.0.0.1", false},
      {"239.255.255.255", false}, {"240.0.0.1", false},        {"255.255.255.255", false},
      {"::", false},              {"::1", false},              {"ff02::1", false},
      {"fc00::1", false},         {"fd12:3456::1", false},     {"fe80::1", false},
      {"febf::1", false},         {"fec0::1", false},          {"feff:ffff::1", false},
      {"2001:db8::1", true},      {"2a00:1450::1", true},      {"::ffff:10.0.0.1", false},
      {"::ffff:127.0.0.1", false}, {"::ffff:1.2.3.4", true},
      // Addresses that carry an IPv4 address are judged by it.
      {"::2", false},             {"::10.0.0.1", false},       {"::1.2.3.4", true},
      {"64:ff9b::10.0.0.1", false}, {"64:ff9b::127.0.0.1", false}, {"64:ff9b::c0a8:101", false},
      {"64:ff9b::1.2.3.4", true},
      {"2002:a00:1::1", false},   {"2002:7f00:1::", false},    {"2002:c0a8:101:5::1", false},
      {"2002:a9fe:101::1", false}, {"2002:102:304::1", true},  {"2003:a00:1::1", true},
  };
  // make_address throws on malformed text, so a typing error in a row fails the test.
  for (const auto& c : cases) EXPECT_EQ(is_public_address(make_address(c.ip)), c.want) << c.ip;
}

}  // namespace address_test
}  // namespace ravik::common
