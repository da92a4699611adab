/*
 * Checks the labelled hashing, key derivation, signing and encryption functions against known
 * answers for cipher suite 3. The fixture loads the vector afresh for each test, which then takes
 * its own section, decodes the inputs and compares the output byte for byte. Signing and
 * encryption are also run with a changed label, content or context, which must make them fail.
 */
#include "crypto/mls/cipher_suite.h"

#include <gtest/gtest.h>

#include "mls_test_support.h"

namespace ravik::mls {
namespace mls_cipher_suite_test {

using testing::hex;

// Labels stand in the vector as plain text, while the other byte fields are hex.
Bytes label_of(const nlohmann::json& j) { return to_bytes(j.get<std::string>()); }

class MlsCryptoBasics : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto all = testing::load_vectors("crypto-basics.cs3.json");
    // Must hold before all[0] is read; a fatal failure in SetUp also keeps the test body from
    // running.
    ASSERT_EQ(all.size(), 1u);
    v = all[0];
    ASSERT_EQ(v["cipher_suite"].get<int>(), 3);
  }
  nlohmann::json v;
};

TEST_F(MlsCryptoBasics, RefHash) {
  const auto& c = v["ref_hash"];
  EXPECT_EQ(*ref_hash(label_of(c["label"]), hex(c["value"])), hex(c["out"]));
}

TEST_F(MlsCryptoBasics, ExpandWithLabel) {
  const auto& c = v["expand_with_label"];
  auto out = expand_with_label(hex(c["secret"]), label_of(c["label"]), hex(c["context"]),
                               c["length"].get<std::size_t>());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->to_bytes(), hex(c["out"]));
}

TEST_F(MlsCryptoBasics, DeriveSecret) {
  const auto& c = v["derive_secret"];
  EXPECT_EQ(derive_secret(hex(c["secret"]), label_of(c["label"]))->to_bytes(), hex(c["out"]));
}

TEST_F(MlsCryptoBasics, DeriveTreeSecret) {
  const auto& c = v["derive_tree_secret"];
  auto out = derive_tree_secret(hex(c["secret"]), label_of(c["label"]), c["generation"].get<std::uint32_t>(),
                                c["length"].get<std::size_t>());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->to_bytes(), hex(c["out"]));
}

TEST_F(MlsCryptoBasics, SignWithLabelVerifiesAndIsBoundToItsLabel) {
  const auto& c = v["sign_with_label"];
  const Bytes pub = hex(c["pub"]);
  const Bytes content = hex(c["content"]);
  const Bytes label = label_of(c["label"]);
  EXPECT_TRUE(verify_with_label(pub, label, content, hex(c["signature"])));
  // Ed25519 is deterministic, so our own signature is the vector's.
  auto ours = sign_with_label(hex(c["priv"]), label, content);
  ASSERT_TRUE(ours);
  EXPECT_EQ(*ours, hex(c["signature"]));
  // The label is part of what is signed, so a signature made for one purpose cannot pass for
  // another.
  EXPECT_FALSE(verify_with_label(pub, to_bytes("OtherLabel"), content, *ours));
  Bytes changed = content;
  changed.push_back(0);
  EXPECT_FALSE(verify_with_label(pub, label, changed, *ours));
}

TEST_F(MlsCryptoBasics, EncryptWithLabelDecryptsTheVectorAndRoundTrips) {
  const auto& c = v["encrypt_with_label"];
  const Bytes priv = hex(c["priv"]);
  const Bytes label = label_of(c["label"]);
  const Bytes context = hex(c["context"]);
  auto plain = decrypt_with_label(priv, label, context, hex(c["kem_output"]), hex(c["ciphertext"]));
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->to_bytes(), hex(c["plaintext"]));

  // HPKE draws a fresh ephemeral key for each sealing, so this output cannot be compared with the
  // vector's ciphertext, only decrypted again.
  auto sealed = encrypt_with_label(hex(c["pub"]), label, context, hex(c["plaintext"]));
  ASSERT_TRUE(sealed);
  auto again = decrypt_with_label(priv, label, context, sealed->kem_output, sealed->ciphertext);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->to_bytes(), hex(c["plaintext"]));
  EXPECT_FALSE(decrypt_with_label(priv, to_bytes("Other"), context, sealed->kem_output, sealed->ciphertext));
  EXPECT_FALSE(decrypt_with_label(priv, label, Bytes{1}, sealed->kem_output, sealed->ciphertext));
}

TEST(MlsCipherSuite, ExpandWithLabelRefusesLengthsBeyondItsHeader) {
  // 0x10000 is 65536, one more than the 16-bit length field of the label header can hold.
  EXPECT_FALSE(expand_with_label(Bytes(32, 1), to_bytes("x"), {}, 0x10000));
}

TEST(MlsCipherSuite, KeyPackageRefHashesTheEncodedKeyPackage) {
  KeyPackage kp;
  kp.init_key = Bytes(32, 9);
  auto ref = make_key_package_ref(kp);
  ASSERT_TRUE(ref);
  EXPECT_EQ(*ref, *ref_hash(as_bytes("MLS 1.0 KeyPackage Reference"), *encode(kp)));
  // The same package gave a reference just before, so the suite alone causes the refusal.
  kp.cipher_suite = 1;
  EXPECT_FALSE(make_key_package_ref(kp));
}

}  // namespace mls_cipher_suite_test
}  // namespace ravik::mls
