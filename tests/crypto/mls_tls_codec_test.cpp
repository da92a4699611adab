/*
 * Checks the byte encoding beneath MLS messages, pushing values through a Writer or encode and
 * bytes through a Reader or decode. The expected bytes are spelled out in hex or come from
 * vectors, so matching mistakes in the two directions cannot cancel out. A failed read shows up as
 * an empty result, while a Writer remembers a failure and reports it through failed() and
 * finish().
 */
#include "crypto/mls/tls_codec.h"

#include <gtest/gtest.h>

#include "mls_test_support.h"

namespace ravik::mls {
namespace mls_tls_codec_test {

using testing::hex;

TEST(MlsVarint, DecodesEveryVectorHeaderAndReencodesIt) {
  const auto vectors = testing::load_vectors("deserialization.json");
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    const Bytes header = hex(v["vlbytes_header"]);
    Reader r(header);
    auto value = r.varint();
    ASSERT_TRUE(value) << v.dump();
    EXPECT_EQ(*value, v["length"].get<std::uint64_t>());
    EXPECT_TRUE(r.empty());
    Writer w;
    w.varint(*value);
    // Equality holds only if the writer picks the same, shortest header length that the vector
    // uses.
    EXPECT_EQ(w.bytes(), header);
  }
}

TEST(MlsVarint, RejectsReservedPrefixLongFormsAndTruncation) {
  struct Case {
    const char* hex;
    bool ok;
    std::uint64_t value;
  };
  // The top two bits give the header's length and the rest the value: 7bbd is two bytes, and
  // 0x7bbd without its 01 prefix is 0x3bbd, or 15293. A value must use the shortest form, so 4025
  // (37 in two bytes) and 80003fff (16383 in four) are refused, while 80004000 holds 16384, the
  // first value that needs four.
  const Case cases[] = {
      {"25", true, 37},           {"7bbd", true, 15293},       {"9d7f3e7d", true, 494878333},
      {"4025", false, 0},         {"80000025", false, 0},      {"80003fff", false, 0},
      {"80004000", true, 16384},  {"c0", false, 0},            {"ffffffffffffffff", false, 0},
      {"40", false, 0},           {"9d7f3e", false, 0},        {"", false, 0},
      {"bfffffff", true, kMaxVarint},
  };
  for (const auto& c : cases) {
    const Bytes data = *from_hex(c.hex);
    Reader r(data);
    auto v = r.varint();
    EXPECT_EQ(v.has_value(), c.ok) << c.hex;
    if (v && c.ok) {
      EXPECT_EQ(*v, c.value) << c.hex;
    }
  }
}

TEST(MlsVarint, WriterRefusesValuesAboveThirtyBits) {
  Writer w;
  w.varint(kMaxVarint + 1);
  EXPECT_TRUE(w.failed());
  EXPECT_FALSE(std::move(w).finish());
}

TEST(MlsCodec, IntegersAreBigEndian) {
  Writer w;
  w.u8(0x01);
  w.u16(0x0203);
  w.u32(0x04050607);
  w.u64(0x08090a0b0c0d0e0fULL);
  EXPECT_EQ(to_hex(w.bytes()), "0102030405060708090a0b0c0d0e0f");
  Reader r(w.bytes());
  EXPECT_EQ(*r.u8(), 0x01);
  EXPECT_EQ(*r.u16(), 0x0203);
  EXPECT_EQ(*r.u32(), 0x04050607u);
  EXPECT_EQ(*r.u64(), 0x08090a0b0c0d0e0fULL);
  EXPECT_TRUE(r.finish());
  // Reading past the end gives an empty result, even after finish() has succeeded.
  EXPECT_FALSE(r.u8());
}

TEST(MlsCodec, VectorLengthIsCheckedAgainstWhatRemains) {
  // A header that claims a gigabyte must fail on the check, before anything is allocated.
  const Bytes huge = *from_hex("bfffffff00");
  Reader r1(huge);
  EXPECT_FALSE(r1.opaque());
  Reader r2(huge);
  EXPECT_FALSE(r2.vector());
  std::vector<std::uint32_t> numbers;
  Reader r3(huge);
  EXPECT_FALSE(read(r3, numbers));

  const Bytes exact = *from_hex("03616263");
  Reader r4(exact);
  EXPECT_EQ(*r4.opaque(), to_bytes("abc"));
  EXPECT_TRUE(r4.empty());
}

TEST(MlsCodec, VectorsOfIntegersCountBytesAndRejectPartialElements) {
  const std::vector<std::uint16_t> values = {1, 2, 0xffff};
  const Bytes encoded = *encode(values);
  // The header counts bytes, not elements: three uint16 values give 06.
  EXPECT_EQ(to_hex(encoded), "0600010002ffff");
  EXPECT_EQ(*decode<std::vector<std::uint16_t>>(encoded), values);
  // Five bytes of body cannot hold whole uint16 elements.
  EXPECT_FALSE(decode<std::vector<std::uint16_t>>(*from_hex("050001000200")));
}

TEST(MlsCodec, OptionalNeedsAPresenceOctetOfZeroOrOne) {
  using Opt = std::optional<std::uint32_t>;
  EXPECT_EQ(to_hex(*encode(Opt{})), "00");
  EXPECT_EQ(to_hex(*encode(Opt{7})), "0100000007");
  EXPECT_EQ(*decode<Opt>(*from_hex("00")), Opt{});
  EXPECT_EQ(*decode<Opt>(*from_hex("0100000007")), Opt{7});
  EXPECT_FALSE(decode<Opt>(*from_hex("0200000007")));
  // The presence octet promises a uint32, but three bytes follow.
  EXPECT_FALSE(decode<Opt>(*from_hex("01000000")));
}

TEST(MlsCodec, DecodeRejectsTrailingBytes) {
  EXPECT_TRUE(decode<Bytes>(*from_hex("0161")));
  // The vector 0161 is complete by itself; the extra 00 is what makes decode fail.
  EXPECT_FALSE(decode<Bytes>(*from_hex("016100")));
}

TEST(MlsCodec, FixedArraysHaveNoHeader) {
  const std::array<std::uint8_t, 4> guard = {1, 2, 3, 4};
  EXPECT_EQ(to_hex(*encode(guard)), "01020304");
  EXPECT_EQ((*decode<std::array<std::uint8_t, 4>>(*from_hex("01020304"))), guard);
  // With no header to give a length, the type alone fixes it, so three bytes cannot fill four.
  EXPECT_FALSE((decode<std::array<std::uint8_t, 4>>(*from_hex("010203"))));
}

}  // namespace mls_tls_codec_test
}  // namespace ravik::mls
