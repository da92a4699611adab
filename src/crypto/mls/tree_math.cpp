/*
 * Finds a node's relatives by bit arithmetic on its index, with no tree in memory. The run of
 * trailing one bits in an index gives the node's level, and the child and parent steps change only
 * bits around the top of that run. The upward walks repeat parent until it returns nothing at the
 * root.
 */
#include "crypto/mls/tree_math.h"

namespace ravik::mls::tree_math {

std::uint32_t log2(std::uint32_t x) {
  if (x == 0) return 0;
  std::uint32_t k = 0;
  while ((x >> k) > 1) ++k;
  return k;
}

std::uint32_t level(std::uint32_t node) {
  std::uint32_t k = 0;
  while (k < 32 && ((node >> k) & 1) == 1) ++k;
  return k;
}

std::uint32_t node_width(std::uint32_t n_leaves) { return n_leaves == 0 ? 0 : 2 * (n_leaves - 1) + 1; }

std::uint32_t root(std::uint32_t n_leaves) {
  return (std::uint32_t{1} << log2(node_width(n_leaves))) - 1;
}

std::optional<std::uint32_t> left(std::uint32_t node) {
  const auto k = level(node);
  if (k == 0) return std::nullopt;
  return node ^ (std::uint32_t{1} << (k - 1));
}

std::optional<std::uint32_t> right(std::uint32_t node) {
  const auto k = level(node);
  if (k == 0) return std::nullopt;
  // Clears the top bit of the run and sets the zero above it: node 3 gives 3 ^ 6 = 5.
  return node ^ (std::uint32_t{3} << (k - 1));
}

std::optional<std::uint32_t> parent(std::uint32_t node, std::uint32_t n_leaves) {
  if (n_leaves == 0 || node >= node_width(n_leaves) || node == root(n_leaves)) return std::nullopt;
  const auto k = level(node);
  const std::uint32_t b = (node >> (k + 1)) & 1;
  // Sets the zero that ends the run and clears the bit above it: node 5 becomes 7, then 3.
  return (node | (std::uint32_t{1} << k)) ^ (b << (k + 1));
}

std::optional<std::uint32_t> sibling(std::uint32_t node, std::uint32_t n_leaves) {
  const auto p = parent(node, n_leaves);
  if (!p) return std::nullopt;
  return node < *p ? right(*p) : left(*p);
}

std::vector<std::uint32_t> direct_path(std::uint32_t node, std::uint32_t n_leaves) {
  std::vector<std::uint32_t> out;
  for (auto p = parent(node, n_leaves); p; p = parent(*p, n_leaves)) out.push_back(*p);
  return out;
}

std::vector<std::uint32_t> copath(std::uint32_t node, std::uint32_t n_leaves) {
  std::vector<std::uint32_t> out;
  for (std::optional<std::uint32_t> x = node; x; x = parent(*x, n_leaves)) {
    if (auto s = sibling(*x, n_leaves)) out.push_back(*s);
  }
  return out;
}

std::uint32_t common_ancestor(std::uint32_t x, std::uint32_t y) {
  const auto lx = level(x) + 1;
  const auto ly = level(y) + 1;
  // Nested or equal nodes must return here: with x == y the loop would leave k at 0, and the shift
  // by k - 1 would be invalid.
  if (lx <= ly && (x >> ly) == (y >> ly)) return y;
  if (ly <= lx && (x >> lx) == (y >> lx)) return x;
  std::uint32_t k = 0;
  while (x != y) {
    x >>= 1;
    y >>= 1;
    ++k;
  }
  // Rebuilds the index from the shared prefix: 0 and 2 meet at k = 2, giving 0 + 2 - 1 = 1.
  return (x << k) + (std::uint32_t{1} << (k - 1)) - 1;
}

bool is_in_subtree(std::uint32_t node, std::uint32_t ancestor) {
  const std::uint32_t span = (std::uint32_t{1} << level(ancestor)) - 1;
  return node >= ancestor - span && node <= ancestor + span;
}

}  // namespace ravik::mls::tree_math
