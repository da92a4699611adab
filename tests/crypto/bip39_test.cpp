/*
 * Checks the translation between entropy and mnemonic phrases in both directions, starting from
 * the word list that both depend on. The vectors give entropy and phrase pairs, and the remaining
 * tests pin which sizes are refused and which error a bad phrase reports.
 */
#include "crypto/bip39.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto_vectors.h"

namespace ravik::crypto::bip39 {
namespace bip39_test {

using crypto::testing::hex;

TEST(Bip39, BuiltInWordListIsTheStandardOne) {
  const std::string want = ravik::testing::read_file(ravik::testing::vectors_dir() / "bip39" / "english.txt.sha256");
  // A SHA-256 in hex is 64 digits, so anything after them in the file is cut off.
  EXPECT_EQ(to_hex(sha256(as_bytes(english_word_list_file()))), want.substr(0, 64));
  ASSERT_EQ(english_words().size(), 2048u);
  EXPECT_EQ(english_words().front(), "abandon");
  EXPECT_EQ(english_words().back(), "zoo");
}

TEST(Bip39, EncodesAndDecodesEveryEnglishVector) {
  const auto file = crypto::testing::load_vector_file("bip39/bip39-english-vectors.json");
  ASSERT_EQ(file["english"].size(), 24u);
  for (const auto& v : file["english"]) {
    const Bytes entropy = hex(v[0]);
    const std::string phrase = v[1].get<std::string>();
    SCOPED_TRACE(phrase);
    auto encoded = encode(entropy);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().text();
    EXPECT_EQ(*encoded, phrase);
    // Decodes the vector's phrase, not the encoder's output, so each direction is checked on its
    // own.
    auto decoded = decode(phrase);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_EQ(decoded->to_bytes(), entropy);
  }
}

TEST(Bip39, RefusesEntropyOfOtherSizes) {
  // 12 and 36 are multiples of four but lie outside the 16 to 32 bytes that 12 to 24 words can
  // carry.
  for (std::size_t n : {0u, 12u, 15u, 17u, 33u, 36u}) EXPECT_FALSE(encode(Bytes(n, 1)).has_value()) << n;
}

TEST(Bip39, DecodeErrorsInOrder) {
  struct Case {
    std::string phrase;
    std::string error;
  };
  // Holds eleven words despite its name; the cases append the twelfth.
  const std::string twelve = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon";
  // The word count is tested first, then the words, then the checksum. Word positions count from
  // 0, so the twelfth is word 11, and a capital letter makes a word unknown.
  const Case cases[] = {
      {"", "mnemonic has an invalid word count: 0. Word count must be 12, 15, 18, 21, or 24"},
      {twelve, "mnemonic has an invalid word count: 11. Word count must be 12, 15, 18, 21, or 24"},
      {twelve + " nosuchword", "mnemonic contains an unknown word (word 11)"},
      {twelve + " abandon", "the mnemonic has an invalid checksum"},
      {"Abandon" + twelve.substr(7) + " about", "mnemonic contains an unknown word (word 0)"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.phrase);
    ASSERT_FALSE(r.has_value()) << c.phrase;
    EXPECT_EQ(r.error().text(), c.error) << c.phrase;
  }
  EXPECT_TRUE(decode(twelve + " about").has_value());
  EXPECT_TRUE(decode("\t" + twelve + "\n\n about  ").has_value());
}

}  // namespace bip39_test
}  // namespace ravik::crypto::bip39
