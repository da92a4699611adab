// The joiner's side of the key schedule on the interop Welcome: the group secrets open with the
// init key, the GroupInfo opens with the welcome key, its signature verifies and its
// confirmation tag is the one the epoch's confirmation key gives.
#include <gtest/gtest.h>

#include "crypto/mls/cipher_suite.h"
#include "crypto/mls/key_schedule.h"
#include "mls_test_support.h"

namespace ravik::mls {
namespace mls_welcome_secrets_test {

using testing::hex;

TEST(MlsWelcomeSecrets, JoinerOpensTheVectorWelcome) {
  const auto all = testing::load_vectors("welcome.cs3.json");
  ASSERT_EQ(all.size(), 1u);
  const auto& v = all[0];
  auto kp_message = decode<MlsMessage>(hex(v["key_package"]));
  auto welcome_message = decode<MlsMessage>(hex(v["welcome"]));
  // Both have to be decoded before they are dereferenced below. std::get then throws, and so fails
  // the test, if a message holds another type.
  ASSERT_TRUE(kp_message && welcome_message);
  const auto& key_package = std::get<KeyPackage>(kp_message->message);
  const auto& welcome = std::get<Welcome>(welcome_message->message);
  ASSERT_EQ(welcome.cipher_suite, kCipherSuite3);

  // A Welcome addresses each new member by a hash of its key package, so the joiner finds its own
  // entry by computing the same hash.
  const Bytes ref = *make_key_package_ref(key_package);
  const EncryptedGroupSecrets* mine = nullptr;
  for (const auto& s : welcome.secrets) {
    if (s.new_member == ref) mine = &s;
  }
  ASSERT_NE(mine, nullptr);

  // The encrypted GroupInfo serves as context of the decryption, which ties these secrets to this
  // one GroupInfo: with other bytes there the opening fails.
  auto secrets_plain = decrypt_with_label(hex(v["init_priv"]), as_bytes("Welcome"), welcome.encrypted_group_info,
                                          mine->encrypted_group_secrets.kem_output,
                                          mine->encrypted_group_secrets.ciphertext);
  ASSERT_TRUE(secrets_plain) << secrets_plain.error().chain_text();
  auto secrets = decode<GroupSecrets>(*secrets_plain);
  ASSERT_TRUE(secrets);
  // No pre-shared keys are in play, which is why the two derivations below can be given an empty
  // value for them.
  ASSERT_TRUE(secrets->psks.empty());

  auto welcome_secret = derive_welcome_secret(secrets->joiner_secret, {});
  ASSERT_TRUE(welcome_secret);
  auto welcome_key = derive_welcome_key(*welcome_secret);
  ASSERT_TRUE(welcome_key);
  auto info_plain = aead_open(welcome_key->key, welcome_key->nonce, {}, welcome.encrypted_group_info);
  ASSERT_TRUE(info_plain) << info_plain.error().chain_text();
  auto info = decode<GroupInfo>(*info_plain);
  ASSERT_TRUE(info);

  const Bytes tbs = *encode_group_info_tbs(*info);
  EXPECT_TRUE(verify_with_label(hex(v["signer_pub"]), as_bytes("GroupInfoTBS"), tbs, info->signature));
  // Same key, bytes and signature under another label: the label is part of what is signed, so a
  // signature cannot be carried over to another purpose.
  EXPECT_FALSE(verify_with_label(hex(v["signer_pub"]), as_bytes("KeyPackageTBS"), tbs, info->signature));

  // The epoch secrets depend on the group context, which becomes known only once the GroupInfo is
  // open. A matching tag shows that the joiner arrived at the same epoch secrets as the sender.
  auto epoch = derive_epoch_secrets(secrets->joiner_secret, {}, info->group_context);
  ASSERT_TRUE(epoch);
  EXPECT_EQ(confirmation_tag(epoch->confirmation_key, info->group_context.confirmed_transcript_hash),
            info->confirmation_tag);

  // The key package itself is signed by its leaf's signature key.
  EXPECT_TRUE(verify_with_label(key_package.leaf_node.signature_key, as_bytes("KeyPackageTBS"),
                                *encode_key_package_tbs(key_package), key_package.signature));
  // Empty group id and index 0, because a key package leaf is signed before it belongs to a group.
  EXPECT_TRUE(verify_with_label(key_package.leaf_node.signature_key, as_bytes("LeafNodeTBS"),
                                *encode_leaf_node_tbs(key_package.leaf_node, {}, 0),
                                key_package.leaf_node.signature));
}

}  // namespace mls_welcome_secrets_test
}  // namespace ravik::mls
