// The tree keeps each node's hash between commits and drops it only along the paths a change
// touches: whatever the order of changes and reads, the kept hashes must be the ones a tree
// without any kept hash computes.
#include <gtest/gtest.h>

#include <list>
#include <random>

#include "crypto/mls/ratchet_tree.h"
#include "crypto/mls/tree_hash.h"
#include "crypto/mls/tree_math.h"
#include "mls_group_support.h"

namespace ravik::mls {
namespace tree_hash_cache_test {

LeafNode leaf_of(std::uint32_t tag) {
  LeafNode leaf;
  leaf.encryption_key = Bytes(32, static_cast<std::uint8_t>(tag));
  put_be(leaf.encryption_key.data(), tag, 4);
  leaf.signature_key = leaf.encryption_key;
  leaf.signature_key[31] ^= 0xFF;
  leaf.credential.identity = Bytes(leaf.encryption_key.begin(), leaf.encryption_key.begin() + 4);
  leaf.capabilities = {{kMls10}, {kCipherSuite3}, {}, {}, {credential_type::kBasic}};
  leaf.lifetime = {0, ~std::uint64_t{0}};
  leaf.signature = Bytes(64, static_cast<std::uint8_t>(tag));
  return leaf;
}

// The same nodes read back into a tree that has never computed a hash.
PublicTree uncached(const PublicTree& tree) {
  auto fresh = PublicTree::from_nodes(tree.to_nodes());
  if (!fresh) throw std::runtime_error(fresh.error().text());
  return std::move(*fresh);
}

void expect_hashes_fresh(const PublicTree& tree) {
  const PublicTree fresh = uncached(tree);
  auto kept = tree_hashes(tree);
  auto computed = tree_hashes(fresh);
  ASSERT_TRUE(kept) << kept.error().text();
  ASSERT_TRUE(computed) << computed.error().text();
  ASSERT_EQ(*kept, *computed);
  for (std::uint32_t node = 1; node < tree.node_count(); node += 2) {
    const ParentNode* p = tree.parent(node);
    if (!p || p->unmerged_leaves.empty()) continue;
    // With leaves taken out, the hash must not come from a kept one that still has them.
    auto without = tree_hash_without(tree, node, p->unmerged_leaves);
    auto expected = tree_hash_without(fresh, node, p->unmerged_leaves);
    ASSERT_TRUE(without && expected);
    ASSERT_EQ(*without, *expected) << "node " << node;
  }
}

// Every kind of change, in a seeded random order, with the hashes read (and kept) between
// changes: growth past a power of two, shrinking, blanks, parents with unmerged leaves.
TEST(MlsTreeHashCache, KeptHashesMatchAFreshTreeThroughRandomChanges) {
  std::mt19937 rng(20261216);
  PublicTree tree = PublicTree::with_first_leaf(leaf_of(0));
  std::uint32_t tag = 1;
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    std::vector<std::uint32_t> members;
    for (std::uint32_t i = 0; i < tree.leaf_count(); ++i) {
      if (tree.leaf(i)) members.push_back(i);
    }
    const auto pick = [&] { return members[rng() % members.size()]; };
    switch (rng() % 6) {
      case 0:
      case 1:
        tree.add_leaf(leaf_of(tag++));
        break;
      case 2:
        if (members.size() > 1) {
          ASSERT_TRUE(tree.remove_leaf(pick()));
        }
        break;
      case 3:
        ASSERT_TRUE(tree.update_leaf(pick(), leaf_of(tag++)));
        break;
      case 4: {
        // A committer's path: fresh parents along its direct path.
        const auto leaf = pick();
        for (auto p : tree_math::direct_path(tree_math::leaf_to_node(leaf), tree.leaf_count())) {
          tree.set_parent(p, ParentNode{leaf_of(tag++).encryption_key, Bytes(32, 7), {}});
        }
        tree.set_leaf(leaf, leaf_of(tag++));
        break;
      }
      default:
        tree.blank_direct_path(pick());
        break;
    }
    if (step % 3 != 0) expect_hashes_fresh(tree);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(tree.leaf_count(), 8u);
}

// A copy keeps the hashes it was made with; changing it leaves the original's intact.
TEST(MlsTreeHashCache, CopiesKeepTheirOwnHashes) {
  PublicTree tree = PublicTree::with_first_leaf(leaf_of(0));
  for (std::uint32_t i = 1; i < 12; ++i) tree.add_leaf(leaf_of(i));
  const auto before = tree_hash(tree);
  ASSERT_TRUE(before);
  PublicTree copy = tree;
  ASSERT_TRUE(copy.update_leaf(5, leaf_of(99)));
  expect_hashes_fresh(copy);
  expect_hashes_fresh(tree);
  EXPECT_EQ(tree_hash(tree).value(), *before);
  EXPECT_NE(tree_hash(copy).value(), *before);
  EXPECT_EQ(tree, uncached(tree));
}

// A long run of real commits (adds with and without a path, removes): every
// member's tree, and the tree hash its epoch agreed on, stay equal to a fresh computation.
TEST(MlsTreeHashCache, LongRunOfCommitsKeepsEveryMembersHashesFresh) {
  std::list<testing::Member> everyone;
  std::vector<testing::Member*> members;
  auto& first = everyone.emplace_back("member-0");
  first.group = Group::create(to_bytes("cache group"), first.leaf(), first.signature.seed).value();
  members.push_back(&first);
  int next_name = 1;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::Member* committer = members[static_cast<std::size_t>(round * 7) % members.size()];
    std::vector<testing::Member*> others;
    for (auto* m : members) {
      if (m != committer) others.push_back(m);
    }
    CommitOptions options;
    options.force_path = round % 2 == 0;
    testing::Member* leaving = nullptr;
    if (round % 5 == 4 && others.size() > 2) {
      leaving = others[static_cast<std::size_t>(round) % others.size()];
      options.by_value.push_back(Proposal{Remove{leaving->group->own_leaf()}});
    }
    std::vector<KeyPackagePrivate> kps;
    std::vector<testing::Member*> joiners;
    if (round % 5 != 3) {
      for (int i = 0; i < 1 + round % 3; ++i) {
        auto& m = everyone.emplace_back("member-" + std::to_string(next_name++));
        kps.push_back(m.key_package());
        options.by_value.push_back(Proposal{Add{kps.back().key_package}});
        joiners.push_back(&m);
      }
    }
    auto out = committer->group->commit(options);
    ASSERT_TRUE(out) << out.error().chain_text();
    testing::deliver_commit(out->commit, others);
    testing::expect_ok(committer->group->merge_pending_commit(), "merge own commit");
    if (leaving) std::erase(members, leaving);
    for (std::size_t i = 0; i < joiners.size(); ++i) {
      joiners[i]->group = testing::join_from(*out, kps[i]);
      members.push_back(joiners[i]);
    }
    for (auto* m : members) {
      SCOPED_TRACE(m->name);
      expect_hashes_fresh(m->group->tree());
      EXPECT_EQ(m->group->context().tree_hash, tree_hash(uncached(m->group->tree())).value());
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  EXPECT_GT(members.size(), 20u);
}

}  // namespace tree_hash_cache_test
}  // namespace ravik::mls
