#pragma once
// Index arithmetic of the array-based ratchet tree: leaves sit at even node indices (leaf i at
// node 2i), parents at odd ones, and the tree over n leaves is the smallest complete tree that
// holds them. Ratchet trees always have a power-of-two number of leaves.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ravik::mls::tree_math {

// The exponent of the largest power of two not above x (0 for x == 0).
std::uint32_t log2(std::uint32_t x);
// 0 for leaves; for a parent, one more than the level of its children.
std::uint32_t level(std::uint32_t node);
// The number of nodes of a tree with `n_leaves` leaves.
std::uint32_t node_width(std::uint32_t n_leaves);
// The root node of a tree with `n_leaves` leaves (n_leaves > 0).
std::uint32_t root(std::uint32_t n_leaves);

inline std::uint32_t leaf_to_node(std::uint32_t leaf) { return 2 * leaf; }
inline std::uint32_t node_to_leaf(std::uint32_t node) { return node / 2; }
inline bool is_leaf(std::uint32_t node) { return (node & 1) == 0; }

// Nothing for a leaf.
std::optional<std::uint32_t> left(std::uint32_t node);
std::optional<std::uint32_t> right(std::uint32_t node);
// Nothing for the root, or for a node outside the tree of `n_leaves` leaves.
std::optional<std::uint32_t> parent(std::uint32_t node, std::uint32_t n_leaves);
std::optional<std::uint32_t> sibling(std::uint32_t node, std::uint32_t n_leaves);

// From the node's parent up to the root; empty for the root.
std::vector<std::uint32_t> direct_path(std::uint32_t node, std::uint32_t n_leaves);
// The siblings of the node and of each direct-path node below the root.
std::vector<std::uint32_t> copath(std::uint32_t node, std::uint32_t n_leaves);
// The lowest node on the direct paths of both (counting each node itself).
std::uint32_t common_ancestor(std::uint32_t x, std::uint32_t y);
// Whether `node` lies in the subtree under `ancestor` (a node is in its own subtree).
bool is_in_subtree(std::uint32_t node, std::uint32_t ancestor);

// Whether `index` is in a list of leaf or node indices.
inline bool contains(std::span<const std::uint32_t> indices, std::uint32_t index) {
  return std::find(indices.begin(), indices.end(), index) != indices.end();
}

}  // namespace ravik::mls::tree_math
