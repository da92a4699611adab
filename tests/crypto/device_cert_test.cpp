// Key packages as this device publishes and others claim them, the GroupInfo it uploads, and the
// certificate by which the account vouches for a device's MLS signature key.
#include <gtest/gtest.h>

#include <chrono>

#include "support/error_text.h"
#include "common/address.h"
#include "crypto/identity.h"
#include "crypto/key_packages.h"
#include "crypto/mls/cipher_suite.h"
#include "crypto/mls/tls_codec.h"
#include "crypto/primitives.h"
#include "i18n/i18n.h"
#include "memory_kv_store.h"
#include "support/run_async.h"

namespace ravik::mls {
namespace device_cert_test {

using crypto::testing::MemoryKvStore;
using ravik::testing::run_async;

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}


// Gives each test its own empty in-memory store and a new device context for alice, so no key
// package or group carries over between tests.
class KeyPackagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Error texts depend on the language, and a test below compares one with its English wording.
    ASSERT_TRUE(i18n::set_language("en"));
    auto loaded = run_async(load_or_create(kv, to_bytes("alice@node.example")));
    ASSERT_TRUE(loaded);
    // Reached only if loading succeeded. A failed ASSERT in SetUp makes gtest skip the test body,
    // so no test runs with an empty ctx.
    ctx = std::move(*loaded);
  }
  std::shared_ptr<MemoryKvStore> kv = std::make_shared<MemoryKvStore>();
  MlsContext ctx;
};

TEST_F(KeyPackagesTest, BuiltWithTheDeviceCredentialAndLifetimeAndItsSecretsKept) {
  // The clock is read before and after the call, because the package takes its own reading
  // somewhere in between. The lifetime bounds below are therefore ranges, not exact values.
  const std::uint64_t start = now_seconds();
  auto kp = key_package(ctx);
  ASSERT_TRUE(kp) << error_of(kp);
  const std::uint64_t end = now_seconds();
  EXPECT_EQ(kp->version, kMls10);
  EXPECT_EQ(kp->cipher_suite, kCipherSuite3);
  EXPECT_EQ(kp->leaf_node.credential.credential_type, credential_type::kBasic);
  EXPECT_EQ(kp->leaf_node.credential.identity, to_bytes("alice@node.example"));
  EXPECT_EQ(key_package_signature_key(*kp), signer_public_key(ctx));
  // The lifetime starts an hour before creation, so a peer whose clock runs up to an hour behind
  // still finds the package valid. It ends 7,257,600 seconds, or 84 days, after creation.
  EXPECT_GE(kp->leaf_node.lifetime.not_before, start - 3600);
  EXPECT_LE(kp->leaf_node.lifetime.not_before, end - 3600);
  EXPECT_GE(kp->leaf_node.lifetime.not_after, start + 7'257'600);
  EXPECT_LE(kp->leaf_node.lifetime.not_after, end + 7'257'600);

  auto ref = make_key_package_ref(*kp);
  ASSERT_TRUE(ref);
  // Looks the package up by its reference, as one would when only the reference is known. An entry
  // must already be there once key_package has returned.
  auto stored = ctx.provider->storage.read([&](const Storage& m) { return load_key_package(m, *ref); });
  ASSERT_TRUE(stored) << "the private parts live in the storage";
  EXPECT_EQ(stored->key_package, *kp);
}

TEST_F(KeyPackagesTest, EncodedAsAKeyPackageMessageAndReadBack) {
  auto kp = key_package(ctx);
  ASSERT_TRUE(kp);
  auto bytes = encode_key_package(*kp);
  ASSERT_TRUE(bytes);
  // Decoded first as a general MLS message, to show that the bytes carry the outer version and
  // wire format and not a bare KeyPackage.
  auto message = decode<MlsMessage>(*bytes);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->wire_format(), wire_format::kKeyPackage);
  EXPECT_EQ(message->version, kMls10);
  auto decoded = decode_key_package(ctx, *bytes);
  ASSERT_TRUE(decoded) << error_of(decoded);
  EXPECT_EQ(*decoded, *kp);
}

TEST_F(KeyPackagesTest, ForgedOrExpiredKeyPackagesFailValidation) {
  auto kp = key_package(ctx);
  ASSERT_TRUE(kp);
  KeyPackage forged = *kp;
  // One flipped bit spoils the signature while the content stays as it was. The next case does the
  // reverse: the identity changes and the old signatures stay.
  forged.signature[0] ^= 1;
  KeyPackage other_identity = *kp;
  other_identity.leaf_node.credential.identity = to_bytes("mallory@node.example");

  // Validly signed, but its lifetime ended an hour ago.
  LeafOptions old_leaf = own_leaf_options(ctx);
  // The window ran from two hours ago to one hour ago. The package is signed with the device's
  // real key, so the lifetime is the only thing that can make it fail.
  old_leaf.lifetime = Lifetime{now_seconds() - 7200, now_seconds() - 3600};
  auto expired = make_key_package(old_leaf, ctx.signer.private_key);
  ASSERT_TRUE(expired);

  for (const KeyPackage* bad : {&forged, &other_identity, &expired->key_package}) {
    // Encoding does not validate, so even the bad packages turn into bytes; the refusal has to
    // come from decode_key_package.
    auto decoded = decode_key_package(ctx, *encode_key_package(*bad));
    ASSERT_FALSE(decoded);
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
    // What follows the prefix may differ from case to case.
    EXPECT_EQ(decoded.error().chain_text().rfind("the KeyPackage failed validation: ", 0), 0u) << error_of(decoded);
  }
}

TEST_F(KeyPackagesTest, GroupInfoCarriesTreeAndExternalKeyAndLeavesTheGroupAlone) {
  auto created = create_group_with_members(ctx, to_bytes("conversation id 1"), {});
  ASSERT_TRUE(created);
  // The whole storage is encoded before and after the export. Equal bytes show that exporting
  // wrote nothing, so the group's stored state is the same as if no GroupInfo had been made.
  const Bytes before = encode_storage_snapshot(ctx.provider->storage);
  auto bytes = export_group_info_with_tree(ctx, created->group);
  ASSERT_TRUE(bytes) << error_of(bytes);
  EXPECT_EQ(encode_storage_snapshot(ctx.provider->storage), before);
  auto message = decode<MlsMessage>(*bytes);
  ASSERT_TRUE(message);
  // get_if gives null when the message holds another kind, so the check below must come before
  // info is used.
  const auto* info = std::get_if<GroupInfo>(&message->message);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->group_context.epoch, created->group.epoch());
  EXPECT_EQ(info->signer, created->group.own_leaf());
  // The flags gather over the loop, so the two extensions may stand in any order and among others.
  bool tree = false, external_pub = false;
  for (const auto& e : info->extensions) {
    tree |= e.extension_type == extension_type::kRatchetTree;
    external_pub |= e.extension_type == extension_type::kExternalPub;
  }
  EXPECT_TRUE(tree);
  EXPECT_TRUE(external_pub);
  // The signature covers the GroupInfo without the signature itself, so that part is encoded again
  // here and checked under the label it was signed with.
  auto signed_part = encode_group_info_tbs(*info);
  ASSERT_TRUE(signed_part);
  EXPECT_TRUE(verify_with_label(signer_public_key(ctx), as_bytes("GroupInfoTBS"), *signed_part, info->signature));
}

}  // namespace device_cert_test
}  // namespace ravik::mls

namespace ravik::crypto {
namespace device_cert_test {

TEST(DeviceCert, SignedOverTheAddressAndTheDeviceKey) {
  // A fixed seed gives the same account key on each run, while the device key below is generated
  // anew.
  const auto identity = IdentityKeys::from_seed(Bytes(32, 0x42));
  ASSERT_TRUE(identity);
  const Bytes first = to_bytes("alice@node.example");
  const Bytes second = ed25519::generate().public_key;
  const Bytes cert = sign_device_cert(*identity, first, second);
  ASSERT_EQ(cert.size(), 64u);
  // Checked first with plain Ed25519 over the shared signing input. If signing and
  // verify_device_cert both built the same wrong input, they would still agree with each other,
  // and only this line would notice.
  EXPECT_TRUE(ed25519::verify(identity->public_key(), common::device_cert_signing_input(first, second), cert));
  EXPECT_TRUE(verify_device_cert(identity->public_key(), first, second, cert));
}

TEST(DeviceCert, EveryMismatchOrMalformedInputIsFalse) {
  const auto identity = IdentityKeys::from_seed(Bytes(32, 0x42));
  const auto stranger = IdentityKeys::from_seed(Bytes(32, 0x43));
  ASSERT_TRUE(identity && stranger);
  const Bytes first = to_bytes("alice@node.example");
  const Bytes second = ed25519::generate().public_key;
  const Bytes cert = sign_device_cert(*identity, first, second);
  Bytes flipped = cert;
  // A single bit is enough: the length stays 64, so the refusal comes from the signature check and
  // not from a size test.
  flipped[10] ^= 0x01;
  const Bytes pk = identity->public_key();
  // 0xff... is not the encoding of any curve point.
  const Bytes not_a_point(32, 0xff);

  struct Case {
    const char* what;
    Bytes key, first, second, signature;
  };
  // The rows depart from a certificate made the same way as the one accepted in the test above.
  // Wrong lengths, such as a 31 or 33 byte key and a 63, 65 or 0 byte signature, must give false
  // like any other mismatch. The swapped row shows that the order of address and device key is
  // part of what is signed.
  const Case cases[] = {
      {"another account's key", stranger->public_key(), first, second, cert},
      {"another address", pk, to_bytes("alice@other.example"), second, cert},
      {"another device key", pk, first, ed25519::generate().public_key, cert},
      {"first and second swapped", pk, second, first, cert},
      {"changed signature", pk, first, second, flipped},
      {"short key", Bytes(pk.begin(), pk.end() - 1), first, second, cert},
      {"long key", [&] { Bytes k = pk; k.push_back(0); return k; }(), first, second, cert},
      {"short signature", pk, first, second, Bytes(cert.begin(), cert.end() - 1)},
      {"long signature", pk, first, second, [&] { Bytes s = cert; s.push_back(0); return s; }()},
      {"empty signature", pk, first, second, Bytes{}},
      {"key not a point", not_a_point, first, second, cert},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify_device_cert(c.key, c.first, c.second, c.signature)) << c.what;
}

}  // namespace device_cert_test
}  // namespace ravik::crypto
