/*
 * Computes the hashes that bind a ratchet tree together and checks that its parent hashes chain.
 * Tree hashes are built bottom-up by subtree_hash, which shares results through the tree's own
 * cache, so calls on a const tree still write to it. Parent hashes combine a parent's fields with
 * the tree hash of one child, taken as if the parent's unmerged leaves were absent.
 * verify_parent_hashes computes all plain hashes first and then tests each non-blank parent
 * against the nodes below it.
 */
#include "crypto/mls/tree_hash.h"

#include <algorithm>
#include <string>

#include "crypto/mls/cipher_suite.h"
#include "crypto/mls/tree_math.h"

namespace ravik::mls {
namespace {

// Whether a leaf of the list lies under `node`.
bool any_under(std::span<const std::uint32_t> leaves, std::uint32_t node) {
  return std::any_of(leaves.begin(), leaves.end(),
                     [&](std::uint32_t l) { return tree_math::is_in_subtree(tree_math::leaf_to_node(l), node); });
}

// Hash of TreeHashInput for the subtree under `node`. Where no removed leaf lies under a node,
// its hash is the tree's own: taken from the tree's cache, or computed and left there.
Result<Bytes> subtree_hash(const PublicTree& tree, std::uint32_t node, std::span<const std::uint32_t> removed) {
  const bool plain = !any_under(removed, node);
  if (plain) {
    if (const auto* cached = tree.cached_hash(node)) return Bytes(cached->begin(), cached->end());
    // Nothing under this node is affected, so emptying the list makes the whole recursion below
    // plain: it can use the cache and skips the filtering.
    removed = {};
  }
  Writer w;
  if (tree_math::is_leaf(node)) {
    const auto index = tree_math::node_to_leaf(node);
    w.u8(static_cast<std::uint8_t>(NodeType::leaf));
    w.u32(index);
    // A removed leaf is hashed like a blank one: its index is still written, followed by a
    // presence octet of 0.
    const LeafNode* leaf = tree_math::contains(removed, index) ? nullptr : tree.leaf(index);
    w.u8(leaf ? 1 : 0);
    if (leaf) write(w, *leaf);
  } else {
    // The children come first, so in a plain subtree their hashes are cached before this node's,
    // as the cache's rule demands.
    auto left = TRY(subtree_hash(tree, *tree_math::left(node), removed));
    auto right = TRY(subtree_hash(tree, *tree_math::right(node), removed));
    w.u8(static_cast<std::uint8_t>(NodeType::parent));
    const ParentNode* parent = tree.parent(node);
    w.u8(parent ? 1 : 0);
    if (parent && !removed.empty()) {
      // The filter works on a copy because the tree's nodes are shared and const. Removed leaves
      // must vanish from this list as well as from their own positions.
      ParentNode kept = *parent;
      std::erase_if(kept.unmerged_leaves, [&](std::uint32_t l) { return tree_math::contains(removed, l); });
      write(w, kept);
    } else if (parent) {
      write(w, *parent);
    }
    w.opaque(left);
    w.opaque(right);
  }
  auto input = TRY(std::move(w).finish());
  auto h = hash(input);
  // A filtered hash describes a different tree from the stored one, and caching it would corrupt
  // later plain hashes.
  if (plain) tree.cache_hash(node, h);
  return h;
}

std::string at_node(const char* what, std::uint32_t node) {
  return std::string("mls: ") + what + " at node " + std::to_string(node);
}

}  // namespace

Result<Bytes> tree_hash(const PublicTree& tree) {
  if (tree.leaf_count() == 0) return fail("mls: tree hash of an empty tree");
  return subtree_hash(tree, tree.root(), {});
}

Result<std::vector<Bytes>> tree_hashes(const PublicTree& tree) {
  if (tree.leaf_count() == 0) return fail("mls: tree hash of an empty tree");
  TRY(subtree_hash(tree, tree.root(), {}));
  // The root's hash being known, so is every node's below it.
  std::vector<Bytes> all(tree.node_count());
  for (std::uint32_t n = 0; n < tree.node_count(); ++n) {
    const auto* h = tree.cached_hash(n);
    if (!h) return fail("mls: tree hash cache lost a node");
    all[n].assign(h->begin(), h->end());
  }
  return all;
}

Result<Bytes> tree_hash_without(const PublicTree& tree, std::uint32_t node, std::span<const std::uint32_t> removed_leaves) {
  if (node >= tree.node_count()) return fail("mls: tree hash of a node outside the tree");
  return subtree_hash(tree, node, removed_leaves);
}

// The order of the three fields is part of the hash input, so changing it breaks agreement with
// other members.
Result<Bytes> parent_hash(ByteView encryption_key, ByteView parent_hash_field, ByteView original_sibling_tree_hash) {
  Writer w;
  w.opaque(encryption_key);
  w.opaque(parent_hash_field);
  w.opaque(original_sibling_tree_hash);
  auto input = TRY(std::move(w).finish());
  return hash(input);
}

// The table must hold the plain hash of every node, as tree_hashes() returns it. It can be used
// directly only if none of the parent's unmerged leaves lies under the sibling; otherwise that
// subtree is hashed again without them.
Result<Bytes> parent_hash_of(const PublicTree& tree, std::uint32_t node, std::uint32_t sibling,
                             const std::vector<Bytes>& hashes) {
  const ParentNode* p = tree.parent(node);
  if (!p) return fail(at_node("parent hash of a blank node", node));
  std::vector<std::uint32_t> removed;
  for (auto l : p->unmerged_leaves) {
    if (tree_math::is_in_subtree(tree_math::leaf_to_node(l), sibling)) removed.push_back(l);
  }
  if (removed.empty()) return parent_hash(p->encryption_key, p->parent_hash, hashes.at(sibling));
  auto original = TRY(tree_hash_without(tree, sibling, removed));
  return parent_hash(p->encryption_key, p->parent_hash, original);
}

Result<void> verify_parent_hashes(const PublicTree& tree) {
  if (tree.leaf_count() == 0) return {};
  auto hashes = TRY(tree_hashes(tree));
  for (std::uint32_t node = 1; node < tree.node_count(); node += 2) {
    const ParentNode* p = tree.parent(node);
    if (!p) continue;
    // Counts the nodes below that carry this parent's hash, over both children. Exactly one must:
    // zero means nothing vouches for the parent, and two is refused as well.
    int links = 0;
    const std::uint32_t children[2] = {*tree_math::left(node), *tree_math::right(node)};
    for (int side = 0; side < 2; ++side) {
      const auto child = children[side];
      const auto sibling = children[1 - side];
      const auto resolution = tree.resolution(child);
      std::vector<std::uint32_t> unmerged;
      for (auto l : p->unmerged_leaves) {
        const auto ln = tree_math::leaf_to_node(l);
        // Stored as node indices, because the resolution is compared with this list and also holds
        // node indices.
        if (tree_math::is_in_subtree(ln, child)) unmerged.push_back(ln);
      }
      std::sort(unmerged.begin(), unmerged.end());
      std::optional<Bytes> expected;
      for (auto d : resolution) {
        const Bytes* field = tree.parent_hash_field(d);
        if (!field) continue;
        // Computed at most once per child, and only when some node there carries a parent hash at
        // all.
        if (!expected) expected = TRY(parent_hash_of(tree, node, sibling, hashes));
        if (*field != *expected) continue;
        // The nodes between d and this parent were skipped by the same update path exactly when
        // everything else under the child is an unmerged leaf of this parent.
        std::vector<std::uint32_t> rest;
        for (auto r : resolution) {
          if (r != d) rest.push_back(r);
        }
        std::sort(rest.begin(), rest.end());
        // With four leaves, root 3 and child 5 resolving to 5 and 6, a match at node 5 leaves 6
        // over. It counts only if the root lists leaf 3, which is node 6, as unmerged.
        if (rest == unmerged) ++links;
      }
    }
    if (links != 1) return fail(at_node("parent hash does not chain", node));
  }
  return {};
}

}  // namespace ravik::mls
