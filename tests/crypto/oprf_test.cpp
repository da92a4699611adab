/*
 * Checks the client's half of a password OPRF on ristretto255, with the fixture playing the node
 * that holds the key. Account and password are packed into one input and blinded, evaluate
 * multiplies the blinded element by the key, and finalize removes the blind and hashes the result.
 * The fixture reads the key from the vector file and sets the language to English, because some
 * tests compare whole error texts.
 */
#include "crypto/oprf.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto_vectors.h"
#include "i18n/i18n.h"

namespace ravik::crypto {
namespace oprf_test {

using crypto::testing::hex;

class Oprf : public ::testing::Test {
 protected:
  void SetUp() override {
    // The language outlives the fixture, so the old one is kept as an owned string and put back in
    // TearDown for the tests that follow.
    saved_ = std::string(i18n::current_language());
    i18n::set_language("en");
    suite_ = crypto::testing::load_vector_file("oprf-ristretto255-sha512.json")[0];
    sk_ = hex(suite_["skSm"]);
  }
  void TearDown() override { i18n::set_language(saved_); }

  // What the node does: multiply the blinded element by its key.
  Bytes evaluate(const OprfBlinded& b) const { return *ristretto255::scalarmult(sk_, b.blinded_element); }

  // A complete exchange with a fresh blind. The checks are EXPECT and not ASSERT because the
  // ASSERT macros return without a value and do not compile in a function that returns one.
  SecretBytes login(std::string_view account, std::string_view password) const {
    auto b = oprf::new_(account, password);
    EXPECT_TRUE(b.has_value());
    auto out = oprf::finalize(*b, evaluate(*b));
    EXPECT_TRUE(out.has_value());
    return *out;
  }

  std::string saved_;
  nlohmann::json suite_;
  Bytes sk_;
};

TEST_F(Oprf, MatchesTheKnownAnswers) {
  ASSERT_EQ(suite_["identifier"], "ristretto255-SHA512");
  ASSERT_EQ(suite_["mode"], 0);
  ASSERT_EQ(suite_["vectors"].size(), 2u);
  for (const auto& v : suite_["vectors"]) {
    SCOPED_TRACE(v["Input"].get<std::string>());
    // Takes the blind from the vector, since new_ draws a random one and could not reproduce the
    // listed element.
    auto b = oprf::blind(hex(v["Input"]), hex(v["Blind"]));
    ASSERT_TRUE(b.has_value()) << b.error().text();
    EXPECT_EQ(to_hex(b->blinded_element), v["BlindedElement"].get<std::string>());
    // The node's side with the suite's key gives the listed evaluation.
    EXPECT_EQ(to_hex(evaluate(*b)), v["EvaluationElement"].get<std::string>());
    auto out = oprf::finalize(*b, hex(v["EvaluationElement"]));
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(to_hex(*out), v["Output"].get<std::string>());
  }
}

TEST_F(Oprf, InputLayout) {
  const SecretBytes input = oprf::build_input("alice", "correct horse");
  // 20 bytes of label, 4 of account length, 5 of "alice" and 13 of "correct horse" make 42.
  ASSERT_EQ(input.size(), 42u);
  const Bytes bytes = input.to_bytes();
  // The length is big-endian and belongs to the account. The password needs none, as it runs to
  // the end of the input.
  EXPECT_EQ(Bytes(bytes.begin() + 20, bytes.begin() + 24), (Bytes{0, 0, 0, 5}));
  EXPECT_EQ(as_text(ByteView(bytes).subspan(24, 5)), "alice");
  EXPECT_EQ(as_text(ByteView(bytes).subspan(29)), "correct horse");
  // The label is pinned here: another value would give every password another identity.
  EXPECT_EQ(as_text(ByteView(bytes).first(20)), "ravik-oprf-input-v01");

  auto b = oprf::new_("alice", "correct horse");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->input, input);
  EXPECT_EQ(b->blind.size(), 32u);
  EXPECT_TRUE(ristretto255::is_canonical_scalar(b->blind));
  EXPECT_EQ(b->blinded_element.size(), 32u);
}

TEST_F(Oprf, SameCredentialsGiveTheSameOutputUnderFreshBlinds) {
  auto first = oprf::new_("alice", "correct horse battery");
  auto second = oprf::new_("alice", "correct horse battery");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->blinded_element, second->blinded_element);
  EXPECT_NE(first->blind, second->blind);
  // The blinds differ, but finalize divides each one out again. What is left is the input's point
  // times the key, so both runs hash the same value.
  const SecretBytes a = *oprf::finalize(*first, evaluate(*first));
  const SecretBytes b = *oprf::finalize(*second, evaluate(*second));
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a, b);
  // The account is length-prefixed: moving a character across the boundary changes the output.
  EXPECT_NE(login("alicex", "ypassword1"), login("alice", "xypassword1"));
  EXPECT_NE(login("alice", "correct horse battery"), login("alice", "correct horse batterz"));
}

TEST_F(Oprf, RefusesBadEvaluatedElements) {
  auto b = oprf::new_("alice", "correct horse battery");
  ASSERT_TRUE(b.has_value());
  const Bytes good = evaluate(*b);
  const std::string bad_response = "OPRF: bad server response: Failure to deserialize bytes";

  auto short_one = oprf::finalize(*b, ByteView(good).first(31));
  ASSERT_FALSE(short_one.has_value());
  EXPECT_EQ(short_one.error().text(), bad_response);
  EXPECT_FALSE(oprf::finalize(*b, {}).has_value());

  // Bytes after the 32nd are ignored.
  Bytes longer = good;
  longer.push_back(0xaa);
  EXPECT_EQ(*oprf::finalize(*b, longer), *oprf::finalize(*b, good));

  // The last entry is a proper encoding, unlike the other two, but it is refused with the same
  // text: multiplying it by a blind or a key would give the identity whatever the password.
  const std::string_view invalid[] = {
      "00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // non-canonical
      "0100000000000000000000000000000000000000000000000000000000000000",  // negative
      "0000000000000000000000000000000000000000000000000000000000000000",  // identity
  };
  for (auto e : invalid) {
    auto r = oprf::finalize(*b, crypto::testing::unhex(e));
    ASSERT_FALSE(r.has_value()) << e;
    EXPECT_EQ(r.error().text(), bad_response) << e;
  }
}

TEST_F(Oprf, RefusesAnOverlongInput) {
  // Longer than 65535 on its own, before label, length and account are added.
  const std::string password(70000, 'p');
  auto r = oprf::new_("alice", password);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "OPRF: could not blind the password: Size of input is empty or longer then [`u16::MAX`].");
  // Just below the limit works: 20 + 4 + 5 + password = 65535.
  EXPECT_TRUE(oprf::new_("alice", std::string(65535 - 29, 'p')).has_value());
  // One character more brings the input to 65536 bytes, which no longer fits a 16-bit length.
  EXPECT_FALSE(oprf::new_("alice", std::string(65536 - 29, 'p')).has_value());
}

}  // namespace oprf_test
}  // namespace ravik::crypto
