#pragma once
// The public state of a ratchet tree: one optional node per array position, leaves at even
// indices and parents at odd ones, always as wide as a complete tree over a power-of-two number
// of leaves. The wire form drops the blank nodes after the last non-blank one; this class keeps
// the full width so that index arithmetic never runs past the array.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/mls/cipher_suite.h"
#include "crypto/mls/messages.h"

namespace ravik::mls {

// A received tree wider than this is refused while it is read, before it can claim memory out
// of proportion to any real group.
inline constexpr std::uint32_t kMaxTreeLeaves = std::uint32_t{1} << 16;

class PublicTree {
 public:
  using HashValue = std::array<std::uint8_t, kHashSize>;

  // No leaves at all; the state before a group's first member is placed.
  PublicTree() = default;
  // The one-leaf tree of a group's creator.
  static PublicTree with_first_leaf(LeafNode leaf);
  // From the node list of the wire form. Refuses an empty list, a blank last node, a parent
  // where a leaf belongs or the reverse, and trees wider than kMaxTreeLeaves.
  static Result<PublicTree> from_nodes(RatchetTree nodes);
  static Result<PublicTree> decode(ByteView data);
  // The wire form: blank nodes after the last non-blank one are left out.
  RatchetTree to_nodes() const;
  Result<Bytes> encode() const;

  std::uint32_t leaf_count() const { return leaf_count_; }
  std::uint32_t node_count() const { return static_cast<std::uint32_t>(nodes_.size()); }
  // The root node index; the tree must have a leaf.
  std::uint32_t root() const;

  bool is_blank(std::uint32_t node) const { return node >= nodes_.size() || !nodes_[node]; }
  // Nothing for a blank node.
  const Node* node(std::uint32_t node) const { return nodes_.at(node).get(); }
  // Nothing for a blank node or an index outside the tree.
  const LeafNode* leaf(std::uint32_t leaf_index) const;
  const ParentNode* parent(std::uint32_t node) const;
  // The HPKE public key of a non-blank node, leaf or parent.
  const Bytes* encryption_key(std::uint32_t node) const;
  // The parent hash a node carries: a parent's, or a commit-sourced leaf's; nothing otherwise.
  const Bytes* parent_hash_field(std::uint32_t node) const;

  void set_leaf(std::uint32_t leaf_index, LeafNode leaf);
  void set_parent(std::uint32_t node, ParentNode parent);
  void blank(std::uint32_t node);
  // Blanks every parent from the leaf's parent up to the root.
  void blank_direct_path(std::uint32_t leaf_index);

  // The leftmost blank leaf, or leaf_count() when every leaf is taken.
  std::uint32_t leftmost_blank_leaf() const;
  // Doubles the number of leaves: a blank root over the old tree and a blank right half.
  void extend();
  // Drops the right half of the tree while it has no non-blank leaf (keeping at least one leaf).
  void truncate();

  // Places a new member: the leftmost blank leaf, after extending if there is none, and the
  // leaf is recorded as unmerged at every non-blank parent above it. Returns its leaf index.
  std::uint32_t add_leaf(LeafNode leaf);
  // An Update: the leaf is replaced and its direct path blanked. Errors: a blank leaf.
  Result<void> update_leaf(std::uint32_t leaf_index, LeafNode leaf);
  // A Remove: the leaf and its direct path are blanked, then the tree truncated.
  // Errors: a blank leaf or an index outside the tree.
  Result<void> remove_leaf(std::uint32_t leaf_index);

  // The non-blank nodes that cover the subtree under `node`, left first; unmerged leaves follow
  // the node that lists them. Leaves in `excluded_leaves` (members added by the commit being
  // made) count as blank.
  std::vector<std::uint32_t> resolution(std::uint32_t node, std::span<const std::uint32_t> excluded_leaves = {}) const;
  // The leaf's direct path without the parents whose copath child has an empty resolution.
  std::vector<std::uint32_t> filtered_direct_path(std::uint32_t leaf_index) const;
  // The child of `parent` that is not on the way to `leaf_index`.
  std::uint32_t copath_child(std::uint32_t parent, std::uint32_t leaf_index) const;

  // The tree hash of the subtree under `node` as last computed, or nothing when a change below
  // it has made it stale. A node holds a hash only while every node under it holds one too, so a
  // change stops clearing at the first node up its path that holds none.
  const HashValue* cached_hash(std::uint32_t node) const;
  void cache_hash(std::uint32_t node, ByteView hash) const;

  // Equal content; the cache does not count.
  bool operator==(const PublicTree& other) const;

 private:
  // Drops the cached hashes of `node` and of every node above it.
  void changed(std::uint32_t node);

  // Nodes are never changed in place: a change puts a new node in the slot. Copies of a tree
  // (every staged commit makes one) then share the nodes they have in common instead of copying
  // every member's leaf.
  std::vector<std::shared_ptr<const Node>> nodes_;
  std::uint32_t leaf_count_ = 0;
  // By node index, never longer than nodes_. Filled from const methods: a tree that is shared
  // between threads must be shared with its hashes already computed, or not at all.
  mutable std::vector<std::optional<HashValue>> hashes_;
};

}  // namespace ravik::mls
