/*
 * Keeps the public side of the group's ratchet tree as a flat array, with leaves at even and
 * parents at odd indices, always sized for a power-of-two number of leaves. Nodes are immutable
 * and shared through pointers, so a changed node is replaced, never edited in place. Edits go
 * through set_leaf, set_parent, blank and add_leaf, which also drop the cached hashes from the
 * touched node upwards. The wire form leaves out the blank nodes at the right end, and from_nodes
 * fills them in again.
 */
#include "crypto/mls/ratchet_tree.h"

#include <algorithm>

#include "crypto/mls/tree_math.h"

namespace ravik::mls {

PublicTree PublicTree::with_first_leaf(LeafNode leaf) {
  PublicTree tree;
  tree.leaf_count_ = 1;
  tree.nodes_.push_back(std::make_shared<const Node>(Node{std::move(leaf)}));
  return tree;
}

Result<PublicTree> PublicTree::from_nodes(RatchetTree nodes) {
  // Must come first, as back() on an empty vector is undefined.
  if (nodes.empty()) return fail("mls: ratchet tree has no nodes");
  // Trailing blanks are refused so that a tree has just one wire form, the one wire_length()
  // produces.
  if (!nodes.back()) return fail("mls: ratchet tree ends in a blank node");
  if (nodes.size() > tree_math::node_width(kMaxTreeLeaves)) return fail("mls: ratchet tree is too wide");
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]) continue;
    const bool want_leaf = i % 2 == 0;
    if ((nodes[i]->node_type() == NodeType::leaf) != want_leaf) {
      return fail("mls: ratchet tree node of the wrong type for its position");
    }
  }
  PublicTree tree;
  // Doubles until the nodes fit, then pads with blanks: 5 nodes need 4 leaves, as 2 leaves give
  // width 3 and 4 give width 7.
  tree.leaf_count_ = 1;
  while (tree_math::node_width(tree.leaf_count_) < nodes.size()) tree.leaf_count_ *= 2;
  tree.nodes_.resize(tree_math::node_width(tree.leaf_count_));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i]) tree.nodes_[i] = std::make_shared<const Node>(std::move(*nodes[i]));
  }
  return tree;
}

Result<PublicTree> PublicTree::decode(ByteView data) {
  Reader r(data);
  auto body = TRY(r.vector());
  // Checks the outer reader, so bytes after the vector are an error; body is then read to its own
  // end.
  TRY(r.finish());
  RatchetTree nodes;
  while (!body.empty()) {
    // Checked per entry: a blank node costs the sender one byte but the reader far more.
    if (nodes.size() >= tree_math::node_width(kMaxTreeLeaves)) return fail("mls: ratchet tree is too wide");
    std::optional<Node> node;
    TRY(read(body, node));
    nodes.push_back(std::move(node));
  }
  return from_nodes(std::move(nodes));
}

namespace {

// Length without the blanks at the right end, or 0 if no node is set.
std::size_t wire_length(const std::vector<std::shared_ptr<const Node>>& nodes) {
  std::size_t end = nodes.size();
  while (end > 0 && !nodes[end - 1]) --end;
  return end;
}

}  // namespace

RatchetTree PublicTree::to_nodes() const {
  RatchetTree out;
  const std::size_t end = wire_length(nodes_);
  out.reserve(end);
  for (std::size_t i = 0; i < end; ++i) {
    out.push_back(nodes_[i] ? std::optional<Node>(*nodes_[i]) : std::nullopt);
  }
  return out;
}

// The wire form written straight from the nodes, byte for byte what encoding to_nodes() gives.
Result<Bytes> PublicTree::encode() const {
  Writer w;
  const std::size_t end = wire_length(nodes_);
  w.vector([&](Writer& inner) {
    for (std::size_t i = 0; i < end; ++i) {
      // The presence byte of an optional: 0 stands alone for a blank, 1 is followed by the node.
      inner.u8(nodes_[i] ? 1 : 0);
      if (nodes_[i]) write(inner, *nodes_[i]);
    }
  });
  return std::move(w).finish();
}

bool PublicTree::operator==(const PublicTree& other) const {
  // Trees copied from one another share most nodes, so comparing pointers first skips the deep
  // comparison for those. Cached hashes don't count.
  return leaf_count_ == other.leaf_count_ &&
         std::equal(nodes_.begin(), nodes_.end(), other.nodes_.begin(), other.nodes_.end(),
                    [](const auto& a, const auto& b) { return a == b || (a && b && *a == *b); });
}

std::uint32_t PublicTree::root() const { return tree_math::root(leaf_count_); }

// Gives null both for a blank leaf and for an index outside the tree. The pointer lasts only while
// the tree or a copy still holds that node.
const LeafNode* PublicTree::leaf(std::uint32_t leaf_index) const {
  if (leaf_index >= leaf_count_) return nullptr;
  const auto& n = nodes_[tree_math::leaf_to_node(leaf_index)];
  return n ? std::get_if<LeafNode>(&n->value) : nullptr;
}

const ParentNode* PublicTree::parent(std::uint32_t node) const {
  if (node >= nodes_.size() || !nodes_[node]) return nullptr;
  return std::get_if<ParentNode>(&nodes_[node]->value);
}

const Bytes* PublicTree::encryption_key(std::uint32_t node) const {
  if (node >= nodes_.size() || !nodes_[node]) return nullptr;
  if (const auto* l = std::get_if<LeafNode>(&nodes_[node]->value)) return &l->encryption_key;
  return &std::get<ParentNode>(nodes_[node]->value).encryption_key;
}

const Bytes* PublicTree::parent_hash_field(std::uint32_t node) const {
  if (node >= nodes_.size() || !nodes_[node]) return nullptr;
  if (const auto* l = std::get_if<LeafNode>(&nodes_[node]->value)) {
    // Only a leaf from a commit has a parent hash; for other sources null keeps an unused field
    // from being taken for one.
    return l->leaf_node_source == LeafNodeSource::commit ? &l->parent_hash : nullptr;
  }
  return &std::get<ParentNode>(nodes_[node]->value).parent_hash;
}

const PublicTree::HashValue* PublicTree::cached_hash(std::uint32_t node) const {
  if (node >= hashes_.size() || !hashes_[node]) return nullptr;
  return &*hashes_[node];
}

// Works on a const tree because the hashes are only a cache. A hash of the wrong size or for a
// node outside the array is silently ignored.
void PublicTree::cache_hash(std::uint32_t node, ByteView hash) const {
  if (node >= nodes_.size() || hash.size() != kHashSize) return;
  if (hashes_.size() < nodes_.size()) hashes_.resize(nodes_.size());
  auto& slot = hashes_[node].emplace();
  std::copy(hash.begin(), hash.end(), slot.begin());
}

// Climbs to the root but stops at the first node without a cached hash. That is enough only if a
// node's hash is never cached unless those below it are too, so hashes must be filled in from the
// leaves up.
void PublicTree::changed(std::uint32_t node) {
  std::optional<std::uint32_t> at = node;
  while (at && *at < hashes_.size() && hashes_[*at]) {
    hashes_[*at].reset();
    at = tree_math::parent(*at, leaf_count_);
  }
}

// Leaves the parents above in place; update_leaf is the call that also blanks them. An index
// outside the array throws.
void PublicTree::set_leaf(std::uint32_t leaf_index, LeafNode leaf) {
  const auto node = tree_math::leaf_to_node(leaf_index);
  nodes_.at(node) = std::make_shared<const Node>(Node{std::move(leaf)});
  changed(node);
}

void PublicTree::set_parent(std::uint32_t node, ParentNode parent) {
  nodes_.at(node) = std::make_shared<const Node>(Node{std::move(parent)});
  changed(node);
}

void PublicTree::blank(std::uint32_t node) {
  nodes_.at(node).reset();
  changed(node);
}

void PublicTree::blank_direct_path(std::uint32_t leaf_index) {
  const auto path = tree_math::direct_path(tree_math::leaf_to_node(leaf_index), leaf_count_);
  for (auto p : path) nodes_[p].reset();
  // One call from the lowest parent covers the path, as changed() climbs by itself. A tree with
  // one leaf has an empty path.
  if (!path.empty()) changed(path.front());
}

std::uint32_t PublicTree::leftmost_blank_leaf() const {
  for (std::uint32_t i = 0; i < leaf_count_; ++i) {
    if (!nodes_[tree_math::leaf_to_node(i)]) return i;
  }
  return leaf_count_;
}

void PublicTree::extend() {
  // From 4 leaves to 8 the array grows from 7 to 15 nodes, and the old root 3 becomes the left
  // child of the new root 7.
  leaf_count_ = leaf_count_ == 0 ? 1 : leaf_count_ * 2;
  nodes_.resize(tree_math::node_width(leaf_count_));
  // The old nodes keep their indices, subtrees and hashes; the new ones start with none.
}

// Halves the tree while its right half has no leaf. With 8 leaves and only 0 to 2 in use it
// shrinks to 4, then stops because leaf 2 is in the right half. At least one leaf slot stays, even
// if blank.
void PublicTree::truncate() {
  while (leaf_count_ > 1) {
    const std::uint32_t half = leaf_count_ / 2;
    for (std::uint32_t i = half; i < leaf_count_; ++i) {
      if (nodes_[tree_math::leaf_to_node(i)]) return;
    }
    leaf_count_ = half;
    nodes_.resize(tree_math::node_width(leaf_count_));
    // Otherwise a later extend() would bring back old hashes for the new nodes.
    if (hashes_.size() > nodes_.size()) hashes_.resize(nodes_.size());
  }
}

std::uint32_t PublicTree::add_leaf(LeafNode leaf) {
  const std::uint32_t index = leftmost_blank_leaf();
  // Must happen before the direct path is computed, since the path depends on the leaf count.
  if (index == leaf_count_) extend();
  const std::uint32_t node = tree_math::leaf_to_node(index);
  for (auto p : tree_math::direct_path(node, leaf_count_)) {
    if (!nodes_[p]) continue;
    // Edits a copy, because other trees may share the node. The parent keeps its key, which the
    // new member doesn't know, so the leaf is recorded as unmerged: adding 3 to {1, 5} gives {1,
    // 3, 5}.
    auto updated = std::make_shared<Node>(*nodes_[p]);
    auto& unmerged = std::get<ParentNode>(updated->value).unmerged_leaves;
    unmerged.insert(std::upper_bound(unmerged.begin(), unmerged.end(), index), index);
    nodes_[p] = std::move(updated);
    changed(p);
  }
  set_leaf(index, std::move(leaf));
  return index;
}

Result<void> PublicTree::update_leaf(std::uint32_t leaf_index, LeafNode leaf) {
  if (this->leaf(leaf_index) == nullptr) return fail("mls: update of a blank leaf");
  set_leaf(leaf_index, std::move(leaf));
  // The old parent keys were known to the holder of the old leaf, so they must go.
  blank_direct_path(leaf_index);
  return {};
}

Result<void> PublicTree::remove_leaf(std::uint32_t leaf_index) {
  if (leaf(leaf_index) == nullptr) return fail("mls: removal of a blank leaf");
  blank(tree_math::leaf_to_node(leaf_index));
  blank_direct_path(leaf_index);
  // Comes last, once the leaf is blank, or its half of the tree would still count as in use.
  truncate();
  return {};
}

// Lists the fewest nodes whose keys reach the members below. With node 3 and leaf 3 blank, node 1
// set with unmerged leaf 1, node 5 blank and leaf 2 set, resolving 3 gives {1, 2, 4}. Excluded
// leaves are left out both as leaves and as unmerged entries.
std::vector<std::uint32_t> PublicTree::resolution(std::uint32_t node,
                                                  std::span<const std::uint32_t> excluded_leaves) const {
  std::vector<std::uint32_t> out;
  // Depth-first, left first, with an explicit stack: the order of the result is the order of
  // the ciphertexts on the wire.
  std::vector<std::uint32_t> stack{node};
  while (!stack.empty()) {
    const auto x = stack.back();
    stack.pop_back();
    if (tree_math::is_leaf(x)) {
      if (nodes_[x] && !tree_math::contains(excluded_leaves, tree_math::node_to_leaf(x))) out.push_back(x);
      continue;
    }
    if (nodes_[x]) {
      out.push_back(x);
      for (auto l : std::get<ParentNode>(nodes_[x]->value).unmerged_leaves) {
        if (!tree_math::contains(excluded_leaves, l)) out.push_back(tree_math::leaf_to_node(l));
      }
      continue;
    }
    // Right goes on first so that left comes off first.
    stack.push_back(*tree_math::right(x));
    stack.push_back(*tree_math::left(x));
  }
  return out;
}

std::vector<std::uint32_t> PublicTree::filtered_direct_path(std::uint32_t leaf_index) const {
  const auto node = tree_math::leaf_to_node(leaf_index);
  const auto path = tree_math::direct_path(node, leaf_count_);
  const auto copath = tree_math::copath(node, leaf_count_);
  // A resolution is empty exactly when every node under the copath child is blank; the search
  // stops at the first node that is not, instead of listing the whole resolution.
  auto has_member_below = [this](std::uint32_t top) {
    std::vector<std::uint32_t> stack{top};
    while (!stack.empty()) {
      const auto x = stack.back();
      stack.pop_back();
      if (nodes_[x]) return true;
      if (tree_math::is_leaf(x)) continue;
      stack.push_back(*tree_math::right(x));
      stack.push_back(*tree_math::left(x));
    }
    return false;
  };
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // The two lists run in parallel: copath[i] is the child of path[i] off the path. For leaf 0 of
    // 4, path {1, 3} goes with copath {2, 5}, so a blank leaf 1 drops node 1.
    if (has_member_below(copath[i])) out.push_back(path[i]);
  }
  return out;
}

// The parent must lie above the leaf. For parent 3 and leaf 0, the left child 1 contains the leaf,
// so the answer is 5.
std::uint32_t PublicTree::copath_child(std::uint32_t parent, std::uint32_t leaf_index) const {
  const auto l = *tree_math::left(parent);
  return tree_math::is_in_subtree(tree_math::leaf_to_node(leaf_index), l) ? *tree_math::right(parent) : l;
}

}  // namespace ravik::mls
