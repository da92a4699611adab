#pragma once
// Checks on what others hand us: a leaf node wherever it appears, a key package before its
// owner is added, and a whole ratchet tree before a joiner relies on it. Credentials are only
// checked for form here; whether an identity is acceptable is the caller's decision.
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/mls/messages.h"
#include "crypto/mls/ratchet_tree.h"

namespace ravik::mls {

// Where a leaf node was met. Each place demands its own leaf_node_source; `tree` accepts any.
enum class LeafNodeUse : std::uint8_t { key_package, update, commit, tree };

// The types every client supports without listing them; they are left out of capabilities.
inline bool is_default_extension(ExtensionType t) {
  return t >= extension_type::kApplicationId && t <= extension_type::kExternalSenders;
}
inline bool is_default_proposal(ProposalType t) {
  return t >= proposal_type::kAdd && t <= proposal_type::kGroupContextExtensions;
}

// What a leaf must agree with in the group it joins or belongs to. It only views the caller's
// bytes, which must outlive the check.
struct GroupParameters {
  ByteView group_id;
  // The group context's extensions; a required_capabilities entry among them is enforced.
  std::span<const Extension> extensions;
  // Seconds since 1970. When set, a key-package leaf must be inside its lifetime at this time.
  std::optional<std::uint64_t> now;
  // When set, a key-package leaf whose lifetime spans more seconds than this is refused.
  std::optional<std::uint64_t> max_lifetime;
};

// The checks a leaf node needs before it enters `tree` at `leaf_index` (for key packages the
// index is not yet known and is ignored): signature, source, capabilities against the group and
// its members, extensions, lifetime, and keys unique among the other members. For update and
// commit the old leaf at `leaf_index` must hold a different encryption key.
Result<void> validate_leaf_node(const PublicTree& tree, const LeafNode& leaf, LeafNodeUse use,
                                std::uint32_t leaf_index, const GroupParameters& group);

// A key package for an Add: version and cipher suite of the group, its leaf valid for a key
// package, its own signature, and an init key distinct from the leaf's encryption key. Unknown
// types in the key package's own extension list are ignored.
Result<void> validate_key_package(const PublicTree& tree, const KeyPackage& key_package, const GroupParameters& group);

// The signature of content sent by a member, with the key of the sender's leaf. Errors: a
// sender that is not a member, a blank leaf or one outside the tree, a bad signature.
Result<void> verify_member_signature(const PublicTree& tree, const AuthenticatedContent& content,
                                     const GroupContext& context);

// A received tree: its hash (when `expected_tree_hash` is given), every non-blank parent
// parent-hash valid, every leaf valid in place, unmerged leaves sorted, present and recorded at
// every non-blank parent between them and the listing parent, and no encryption key or
// signature key used twice.
Result<void> validate_tree(const PublicTree& tree, const GroupParameters& group,
                           std::optional<ByteView> expected_tree_hash = std::nullopt);

}  // namespace ravik::mls
