/*
 * Tests the public ratchet tree: how it is read from and written to nodes, and how adds, updates
 * and removals reshape it. Vectors check the encoded trees, hashes and resolutions, while small
 * trees built by hand cover growth, truncation, blanks and unmerged leaves. Leaf arguments count
 * members and node arguments count array positions, so leaf 3 is node 6.
 */
#include "crypto/mls/ratchet_tree.h"

#include <gtest/gtest.h>

#include "crypto/mls/tree_hash.h"
#include "crypto/mls/tree_math.h"
#include "mls_test_support.h"

namespace ravik::mls {
namespace mls_tree_test {

using testing::hex;
using testing::load_vectors;

// Throws on a bad vector, so the test stops with the decoder's message and callers can use the
// tree directly.
PublicTree decode_tree(const nlohmann::json& j) {
  auto tree = PublicTree::decode(hex(j));
  if (!tree) throw std::runtime_error(tree.error().text());
  return std::move(*tree);
}

// The tag fills the keys, so leaves with different tags can be told apart. The signature is filler
// too, so these leaves suit tests that do not verify it.
LeafNode member_leaf(std::uint8_t tag) {
  LeafNode leaf;
  leaf.encryption_key = Bytes(32, tag);
  leaf.signature_key = Bytes(32, static_cast<std::uint8_t>(tag + 100));
  leaf.credential.identity = Bytes{tag};
  leaf.capabilities.versions = {kMls10};
  leaf.capabilities.cipher_suites = {kCipherSuite3};
  leaf.capabilities.credentials = {credential_type::kBasic};
  leaf.lifetime = {0, ~std::uint64_t{0}};
  leaf.signature = Bytes(64, tag);
  return leaf;
}

// Leaves the parent hash empty, so such a node serves tests of tree shape, not of parent hashes.
ParentNode parent_with(std::uint8_t tag, std::vector<std::uint32_t> unmerged = {}) {
  return ParentNode{Bytes(32, tag), {}, std::move(unmerged)};
}

TEST(MlsTree, AppliesEveryTreeOperationVector) {
  const auto vectors = load_vectors("tree-operations.json");
  ASSERT_EQ(vectors.size(), 5u);
  for (const auto& v : vectors) {
    auto tree = decode_tree(v["tree_before"]);
    EXPECT_EQ(tree_hash(tree).value(), hex(v["tree_hash_before"]));
    auto proposal = decode<Proposal>(hex(v["proposal"]));
    ASSERT_TRUE(proposal) << proposal.error().text();
    // Needed for Update, which carries a new leaf but does not say whose it is; Remove names its
    // leaf, and Add takes the position the tree picks.
    const auto sender = v["proposal_sender"].get<std::uint32_t>();
    if (const auto* add = std::get_if<Add>(&proposal->value)) {
      tree.add_leaf(add->key_package.leaf_node);
    } else if (const auto* update = std::get_if<Update>(&proposal->value)) {
      ASSERT_TRUE(tree.update_leaf(sender, update->leaf_node));
    } else if (const auto* remove = std::get_if<Remove>(&proposal->value)) {
      ASSERT_TRUE(tree.remove_leaf(remove->removed));
    } else {
      FAIL() << "unexpected proposal type";
    }
    // Comparing whole encodings also checks where an added leaf was placed and how far the tree
    // was cut.
    EXPECT_EQ(tree.encode().value(), hex(v["tree_after"]));
    EXPECT_EQ(tree_hash(tree).value(), hex(v["tree_hash_after"]));
  }
}

TEST(MlsTree, MatchesTreeValidationHashesAndResolutions) {
  const auto vectors = load_vectors("tree-validation.cs3.json");
  ASSERT_EQ(vectors.size(), 14u);
  for (const auto& v : vectors) {
    const auto tree = decode_tree(v["tree"]);
    ASSERT_EQ(tree.node_count(), v["tree_hashes"].size());
    const auto hashes = tree_hashes(tree).value();
    for (std::uint32_t n = 0; n < tree.node_count(); ++n) {
      EXPECT_EQ(hashes[n], hex(v["tree_hashes"][n])) << n;
      // Order counts here as well as content, because the vectors are compared element by element.
      EXPECT_EQ(tree.resolution(n), v["resolutions"][n].get<std::vector<std::uint32_t>>()) << n;
    }
    EXPECT_TRUE(verify_parent_hashes(tree)) << v["tree"].get<std::string>().substr(0, 16);
    // The wire form comes back byte for byte.
    EXPECT_EQ(tree.encode().value(), hex(v["tree"]));
  }
}

TEST(MlsTree, RefusesMalformedNodeLists) {
  const auto leaf = Node{member_leaf(1)};
  const auto parent = Node{parent_with(2)};
  struct Case {
    const char* name;
    RatchetTree nodes;
    bool ok;
  };
  const Case cases[] = {
      {"empty", {}, false},
      {"blank last node", {leaf, std::nullopt, std::nullopt}, false},
      {"parent at a leaf position", {parent}, false},
      {"leaf at a parent position", {leaf, leaf, leaf}, false},
      {"one leaf", {leaf}, true},
      {"trimmed blanks", {leaf, std::nullopt, std::nullopt, std::nullopt, leaf}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(PublicTree::from_nodes(c.nodes).has_value(), c.ok) << c.name;
  // Five nodes stand for the seven of a four-leaf tree.
  auto tree = PublicTree::from_nodes(cases[5].nodes).value();
  EXPECT_EQ(tree.leaf_count(), 4u);
  EXPECT_EQ(tree.node_count(), 7u);
  // Writing the tree out drops the trailing blanks again.
  EXPECT_EQ(tree.to_nodes().size(), 5u);
}

TEST(MlsTree, RefusesAnOverwideTreeWhileReading) {
  // A vector of blank entries far wider than any group: refused before it is materialized.
  Writer w;
  // Each zero byte reads as the presence octet of one blank node, so the body lists two more nodes
  // than the widest tree allows.
  Bytes body(tree_math::node_width(kMaxTreeLeaves) + 2, 0);
  w.opaque(body);
  EXPECT_FALSE(PublicTree::decode(w.bytes()));
  // Bytes after the vector are refused as well.
  auto one = encode(RatchetTree{Node{member_leaf(1)}}).value();
  one.push_back(0);
  EXPECT_FALSE(PublicTree::decode(one));
}

TEST(MlsTree, AddFillsBlanksThenExtendsAndMarksUnmerged) {
  auto tree = PublicTree::with_first_leaf(member_leaf(0));
  EXPECT_EQ(tree.add_leaf(member_leaf(1)), 1u);
  EXPECT_EQ(tree.add_leaf(member_leaf(2)), 2u);
  // Capacity grows by doubling, so three leaves occupy a tree of four.
  EXPECT_EQ(tree.leaf_count(), 4u);
  tree.set_parent(3, parent_with(9));
  // Node 3 is the only filled parent above leaf 3, as node 5 is blank, so the new leaf is recorded
  // there.
  EXPECT_EQ(tree.add_leaf(member_leaf(3)), 3u);
  EXPECT_EQ(tree.parent(3)->unmerged_leaves, (std::vector<std::uint32_t>{3}));
  ASSERT_TRUE(tree.remove_leaf(1));
  // The removal blanked the root, so a new member in the freed leaf is unmerged nowhere.
  EXPECT_TRUE(tree.is_blank(3));
  EXPECT_EQ(tree.add_leaf(member_leaf(4)), 1u);
  EXPECT_EQ(tree.leaf_count(), 4u);
  tree.set_parent(3, parent_with(9, {1}));
  // All four places are taken, so this doubles the tree and uses leaf 4. Node 3 covers leaves 0 to
  // 3, so its unmerged list stays as it was.
  EXPECT_EQ(tree.add_leaf(member_leaf(5)), 4u);
  EXPECT_EQ(tree.leaf_count(), 8u);
  // The old root is now the left child of a blank root and lists the new leaf in order.
  EXPECT_EQ(tree.parent(3)->unmerged_leaves, (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(tree.is_blank(7));
}

TEST(MlsTree, RemoveTruncatesToTheLastMember) {
  auto tree = PublicTree::with_first_leaf(member_leaf(0));
  for (std::uint8_t i = 1; i < 5; ++i) tree.add_leaf(member_leaf(i));
  ASSERT_EQ(tree.leaf_count(), 8u);
  // Leaf 3 is now the last one filled, so the right half goes.
  ASSERT_TRUE(tree.remove_leaf(4));
  EXPECT_EQ(tree.leaf_count(), 4u);
  // A gap in the middle does not shrink the tree, since leaf 3 is still filled.
  ASSERT_TRUE(tree.remove_leaf(1));
  EXPECT_EQ(tree.leaf_count(), 4u);
  ASSERT_TRUE(tree.remove_leaf(3));
  // With leaves 1 to 3 all blank, the tree halves twice, from four leaves to one.
  ASSERT_TRUE(tree.remove_leaf(2));
  EXPECT_EQ(tree.leaf_count(), 1u);
  EXPECT_FALSE(tree.remove_leaf(0 + 1));  // outside the tree now
  EXPECT_FALSE(tree.update_leaf(1, member_leaf(7)));
  // The last member's leaf is never truncated away.
  ASSERT_TRUE(tree.remove_leaf(0));
  EXPECT_EQ(tree.leaf_count(), 1u);
}

TEST(MlsTree, ResolutionAndFilteredPathFollowBlanksAndExclusions) {
  // Leaves A B _ D E F _ H; X over leaves 0-3 with B unmerged, Y over 4-5.
  RatchetTree nodes(15);
  // Leaf l sits at node 2 * l; leaves 2 and 6 stay blank.
  for (std::uint32_t l : {0u, 1u, 3u, 4u, 5u, 7u}) nodes[2 * l] = Node{member_leaf(static_cast<std::uint8_t>(l))};
  nodes[1] = Node{parent_with(20)};
  nodes[3] = Node{parent_with(21, {1})};
  nodes[9] = Node{parent_with(22)};
  auto tree = PublicTree::from_nodes(nodes).value();
  // A filled parent stands for its whole subtree except its unmerged leaves, so B is listed apart,
  // as node 2.
  EXPECT_EQ(tree.resolution(3), (std::vector<std::uint32_t>{3, 2}));
  EXPECT_EQ(tree.resolution(4), std::vector<std::uint32_t>{});
  // Node 7 is blank, so its children's resolutions are joined from left to right: 3 and 2, then 9
  // and 14.
  EXPECT_EQ(tree.resolution(7), (std::vector<std::uint32_t>{3, 2, 9, 14}));
  EXPECT_EQ(tree.resolution(11), (std::vector<std::uint32_t>{9, 14}));
  // These are leaf indices, which take nodes 2 and 14 out of the result.
  const std::uint32_t excluded[] = {1, 7};
  EXPECT_EQ(tree.resolution(7, excluded), (std::vector<std::uint32_t>{3, 9}));
  // Leaf 7's parent has a blank sibling leaf, so it drops out of the filtered path.
  EXPECT_EQ(tree.filtered_direct_path(7), (std::vector<std::uint32_t>{11, 7}));
  EXPECT_EQ(tree.filtered_direct_path(0), (std::vector<std::uint32_t>{1, 3, 7}));
  // Gives the child of node 7 on the side away from the leaf: leaf 0 is under node 3, so the
  // answer is 11, and for leaf 7 it is the reverse.
  EXPECT_EQ(tree.copath_child(7, 0), 11u);
  EXPECT_EQ(tree.copath_child(7, 7), 3u);
}

}  // namespace mls_tree_test
}  // namespace ravik::mls
