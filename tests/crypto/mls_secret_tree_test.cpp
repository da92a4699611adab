/*
 * Checks how per-message keys and nonces are derived for each leaf, and when they stop being
 * available. SecretTree turns one encryption secret into separate handshake and application
 * ratchets per leaf; SenderRatchet steps one of them through its generations. A sender calls next,
 * while a receiver calls get with the generation it needs and then consume once the key is used.
 * Vectors fix the derived bytes, and the remaining tests fix the limits on skipping ahead and
 * reaching back.
 */
#include "crypto/mls/secret_tree.h"

#include <gtest/gtest.h>

#include "crypto/mls/framing.h"
#include "mls_test_support.h"

namespace ravik::mls {
namespace mls_secret_tree_test {

using testing::hex;

TEST(MlsSecretTree, EveryVector) {
  const auto all = testing::load_vectors("secret-tree.cs3.json");
  ASSERT_EQ(all.size(), 3u);
  for (const auto& v : all) {
    ASSERT_EQ(v["cipher_suite"].get<int>(), 3);
    const auto& sd = v["sender_data"];
    const Bytes sample = hex(sd["ciphertext"]);
    // Only the first kHashSize bytes of the ciphertext serve as the sample. The min covers shorter
    // ciphertexts, which are used whole.
    const ByteView first = ByteView(sample).first(std::min<std::size_t>(sample.size(), kHashSize));
    EXPECT_EQ(expand_with_label(hex(sd["sender_data_secret"]), as_bytes("key"), first, kAeadKeySize)->to_bytes(),
              hex(sd["key"]));
    EXPECT_EQ(
        expand_with_label(hex(sd["sender_data_secret"]), as_bytes("nonce"), first, kAeadNonceSize)->to_bytes(),
        hex(sd["nonce"]));

    const auto n_leaves = static_cast<std::uint32_t>(v["leaves"].size());
    // A forward distance of 1048576 generations lets the vectors jump between the generations they
    // list without hitting the limit.
    SecretTree tree(hex(v["encryption_secret"]), n_leaves, {.out_of_order_window = 128, .max_forward_distance = 1u << 20});
    for (std::uint32_t leaf = 0; leaf < n_leaves; ++leaf) {
      for (const auto& g : v["leaves"][leaf]) {
        const auto generation = g["generation"].get<std::uint32_t>();
        auto hs = tree.get(leaf, RatchetType::handshake, generation);
        ASSERT_TRUE(hs) << hs.error().text();
        EXPECT_EQ(hs->key.to_bytes(), hex(g["handshake_key"])) << n_leaves << "/" << leaf << "/" << generation;
        EXPECT_EQ(hs->nonce.to_bytes(), hex(g["handshake_nonce"]));
        auto app = tree.get(leaf, RatchetType::application, generation);
        ASSERT_TRUE(app);
        EXPECT_EQ(app->key.to_bytes(), hex(g["application_key"])) << n_leaves << "/" << leaf << "/" << generation;
        EXPECT_EQ(app->nonce.to_bytes(), hex(g["application_nonce"]));
        tree.consume(leaf, RatchetType::handshake, generation);
        tree.consume(leaf, RatchetType::application, generation);
      }
    }
  }
}

TEST(MlsSenderRatchet, SenderAndReceiverAgreeInAnyOrder) {
  SenderRatchet sender(SecretBytes(Bytes(32, 5)), {});
  SenderRatchet receiver(SecretBytes(Bytes(32, 5)), {});
  std::vector<KeyAndNonce> sent;
  for (int i = 0; i < 5; ++i) sent.push_back(*sender.next());
  // Asking for 3 first makes the receiver step past 0, 1 and 2 and keep their keys; 4 then moves
  // it ahead once more, and 1 and 2 come from the kept keys.
  for (int i : {3, 0, 4, 1, 2}) {
    auto k = receiver.get(static_cast<std::uint32_t>(i));
    ASSERT_TRUE(k);
    EXPECT_EQ(k->generation, static_cast<std::uint32_t>(i));
    EXPECT_EQ(k->key, sent[i].key);
    EXPECT_EQ(k->nonce, sent[i].nonce);
    receiver.consume(static_cast<std::uint32_t>(i));
  }
  // Each key serves one message.
  EXPECT_FALSE(receiver.get(2));
}

TEST(MlsSenderRatchet, AKeyStaysUntilConsumed) {
  SenderRatchet r(SecretBytes(Bytes(32, 1)), {});
  auto a = r.get(7);
  auto b = r.get(7);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->key, b->key);
  r.consume(7);
  EXPECT_FALSE(r.get(7));
  // Consuming 7 removes that key alone. Generation 6 was skipped on the way to 7 and is still
  // kept.
  EXPECT_TRUE(r.get(6));
}

TEST(MlsSenderRatchet, ForwardDistanceAndWindowAreEnforced) {
  const RatchetLimits limits{.out_of_order_window = 4, .max_forward_distance = 10};
  SenderRatchet r(SecretBytes(Bytes(32, 2)), limits);
  EXPECT_FALSE(r.get(11));  // eleven ahead of generation 0
  // The refused request for 11 leaves the ratchet where it was, so 10, exactly at the limit, still
  // succeeds.
  ASSERT_TRUE(r.get(10));
  EXPECT_TRUE(r.get(6));    // four behind the newest: inside the window
  EXPECT_FALSE(r.get(5));   // five behind: deleted
  ASSERT_TRUE(r.get(20));   // ten ahead of the next generation (11)
  // With 20 the newest, a window of 4 reaches back to 16. The key of 10 is gone although it was
  // never consumed.
  EXPECT_FALSE(r.get(10));
  EXPECT_TRUE(r.get(16));
}

// Valid leaves are 0 to 3, so 4 is refused. The two ratchets of a leaf count separately: after
// application generations 0 and 1, the first handshake key is still generation 0.
TEST(MlsSecretTree, RejectsLeavesOutsideTheTreeAndDeletesUsedNodeSecrets) {
  SecretTree tree(Bytes(32, 3), 4);
  EXPECT_FALSE(tree.next(4, RatchetType::application));
  auto first = tree.next(2, RatchetType::application);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 0u);
  EXPECT_EQ(tree.next(2, RatchetType::application)->generation, 1u);
  EXPECT_EQ(tree.next(2, RatchetType::handshake)->generation, 0u);
  // Other leaves still derive after the root secret was used and deleted.
  SecretTree other(Bytes(32, 3), 4);
  EXPECT_EQ(other.get(2, RatchetType::application, 0)->key, first->key);
  // Leaf 3 is the sibling of leaf 2 and leaf 0 lies in the other half of the tree, so both kinds
  // of secret kept beside the used path are tried.
  EXPECT_TRUE(tree.get(0, RatchetType::application, 0));
  EXPECT_TRUE(tree.get(3, RatchetType::handshake, 0));
}

// Three leaves get the same keys as the first three of four, so the tree is laid out for four.
// Leaf 3 has a place in that layout but is still refused, because the leaf count sets the bound;
// with a count of 0 even leaf 0 is refused.
TEST(MlsSecretTree, LeafCountsOtherThanPowersOfTwoUseTheCompleteTreeShape) {
  SecretTree three(Bytes(32, 4), 3);
  SecretTree four(Bytes(32, 4), 4);
  for (std::uint32_t leaf = 0; leaf < 3; ++leaf) {
    auto a = three.get(leaf, RatchetType::handshake, 0);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->key, four.get(leaf, RatchetType::handshake, 0)->key);
  }
  EXPECT_FALSE(three.get(3, RatchetType::handshake, 0));
  SecretTree empty(Bytes(32, 4), 0);
  EXPECT_FALSE(empty.next(0, RatchetType::application));
}

}  // namespace mls_secret_tree_test
}  // namespace ravik::mls
