/*
 * Checks the index arithmetic of the array-shaped tree, where leaves sit at even positions and
 * parents at odd ones. Results are compared with the interop vectors, with paths written out for
 * eight leaves, and with a slow search for the common ancestor.
 */
#include "crypto/mls/tree_math.h"

#include <gtest/gtest.h>

#include "mls_test_support.h"

namespace ravik::mls {
namespace mls_tree_math_test {

// A null marks a relation that does not exist, such as a leaf's child or the root's parent, and
// becomes nullopt to match the functions' own results.
std::optional<std::uint32_t> member(const nlohmann::json& array, std::size_t i) {
  if (array[i].is_null()) return std::nullopt;
  return array[i].get<std::uint32_t>();
}

TEST(MlsTreeMath, MatchesEveryVector) {
  const auto vectors = testing::load_vectors("tree-math.json");
  ASSERT_EQ(vectors.size(), 10u);
  for (const auto& v : vectors) {
    const auto n = v["n_leaves"].get<std::uint32_t>();
    const auto width = tree_math::node_width(n);
    ASSERT_EQ(width, v["n_nodes"].get<std::uint32_t>());
    EXPECT_EQ(tree_math::root(n), v["root"].get<std::uint32_t>());
    for (std::uint32_t x = 0; x < width; ++x) {
      EXPECT_EQ(tree_math::left(x), member(v["left"], x)) << n << " " << x;
      EXPECT_EQ(tree_math::right(x), member(v["right"], x)) << n << " " << x;
      EXPECT_EQ(tree_math::parent(x, n), member(v["parent"], x)) << n << " " << x;
      EXPECT_EQ(tree_math::sibling(x, n), member(v["sibling"], x)) << n << " " << x;
    }
  }
}

TEST(MlsTreeMath, PathsOfAnEightLeafTree) {
  EXPECT_EQ(tree_math::direct_path(0, 8), (std::vector<std::uint32_t>{1, 3, 7}));
  EXPECT_EQ(tree_math::copath(0, 8), (std::vector<std::uint32_t>{2, 5, 11}));
  EXPECT_EQ(tree_math::direct_path(7, 8), std::vector<std::uint32_t>{});
  EXPECT_EQ(tree_math::copath(7, 8), std::vector<std::uint32_t>{});
  EXPECT_EQ(tree_math::direct_path(10, 8), (std::vector<std::uint32_t>{9, 11, 7}));
  // Eight leaves make nodes 0 to 14, so node 15 is outside the tree and has no parent.
  EXPECT_EQ(tree_math::parent(15, 8), std::nullopt);
}

TEST(MlsTreeMath, CommonAncestorIsTheLowestSharedNode) {
  // Checked against the lowest common node of the two direct paths for every pair.
  constexpr std::uint32_t n = 16;
  for (std::uint32_t x = 0; x < tree_math::node_width(n); ++x) {
    for (std::uint32_t y = 0; y < tree_math::node_width(n); ++y) {
      auto px = tree_math::direct_path(x, n);
      // A direct path leaves out its starting node, but a node may itself be the common ancestor:
      // for 0 and 1 the answer is 1.
      px.insert(px.begin(), x);
      auto py = tree_math::direct_path(y, n);
      py.insert(py.begin(), y);
      std::uint32_t want = tree_math::root(n);
      // Paths run upwards, so the first shared node is the lowest.
      for (auto a : px) {
        if (std::find(py.begin(), py.end(), a) != py.end()) {
          want = a;
          break;
        }
      }
      ASSERT_EQ(tree_math::common_ancestor(x, y), want) << x << " " << y;
      EXPECT_TRUE(tree_math::is_in_subtree(x, want));
      EXPECT_TRUE(tree_math::is_in_subtree(y, want));
    }
  }
  // Node 1 covers nodes 0 to 2.
  EXPECT_FALSE(tree_math::is_in_subtree(4, 1));
}

}  // namespace mls_tree_math_test
}  // namespace ravik::mls
