#pragma once
// The two hashes over a ratchet tree: the tree hash, which lets members agree on the whole public
// tree, and the parent hash, which ties each parent's key to the member that set it and to the
// subtree the matching secret was sent to.
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/mls/ratchet_tree.h"

namespace ravik::mls {

// The tree hash of the root. Errors: a tree without leaves.
Result<Bytes> tree_hash(const PublicTree& tree);
// The tree hash of every node, by node index.
Result<std::vector<Bytes>> tree_hashes(const PublicTree& tree);
// The tree hash of the subtree under `node` as it would be with these leaves blank and gone from
// every unmerged list: the sibling's hash as it was when a parent was last set.
Result<Bytes> tree_hash_without(const PublicTree& tree, std::uint32_t node, std::span<const std::uint32_t> removed_leaves);

// Hash of ParentHashInput.
Result<Bytes> parent_hash(ByteView encryption_key, ByteView parent_hash_field, ByteView original_sibling_tree_hash);
// The parent hash of the non-blank parent `node` towards its child `sibling`. `hashes` (from
// tree_hashes) saves recomputing the sibling's hash when none of the parent's unmerged leaves
// lie under it.
Result<Bytes> parent_hash_of(const PublicTree& tree, std::uint32_t node, std::uint32_t sibling,
                             const std::vector<Bytes>& hashes);

// Every non-blank parent must be reached by exactly one chain of parent hashes from below, each
// link between nodes that were set by the same update path. Errors name the first parent that
// fails.
Result<void> verify_parent_hashes(const PublicTree& tree);

}  // namespace ravik::mls
