/*
 * Decides whether leaves, key packages, member signatures and whole trees may be accepted, and
 * returns the first failure found without changing the tree. Checks that need only the leaf and
 * the group parameters sit in one helper, shared by the single-leaf path and the whole-tree path.
 * A single leaf is then compared with each node of the tree it would enter, while a whole tree is
 * checked against itself with sets of the keys seen so far. The key package check runs the leaf
 * check first and then uses that leaf's signature key for its own signature.
 */
#include "crypto/mls/tree_validation.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "crypto/hpke.h"
#include "crypto/mls/cipher_suite.h"
#include "crypto/mls/framing.h"
#include "crypto/mls/tree_hash.h"
#include "crypto/mls/tree_math.h"
#include "crypto/primitives.h"

namespace ravik::mls {
namespace {

// Orders keys by length, then bytes. (std::less on vectors trips a false -Wstringop-overread
// in g++ 12 at -O2.)
struct KeyLess {
  bool operator()(const Bytes& a, const Bytes& b) const {
    if (a.size() != b.size()) return a.size() < b.size();
    // The sizes are equal here. Two empty keys compare as equivalent, and the test for empty keeps
    // a possibly null data() pointer out of memcmp.
    return !a.empty() && std::memcmp(a.data(), b.data(), a.size()) < 0;
  }
};
using KeySet = std::set<Bytes, KeyLess>;

template <class T>
bool has(const std::vector<T>& list, T value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string at_leaf(const char* what, std::uint32_t leaf_index) {
  return std::string("mls: ") + what + " (leaf " + std::to_string(leaf_index) + ")";
}

// Default types are let through because clients leave them out of their capabilities; demanding
// them in the list would refuse leaves that follow that rule.
Result<void> check_extensions_listed(const std::vector<Extension>& extensions, const Capabilities& caps) {
  for (const auto& e : extensions) {
    if (!is_default_extension(e.extension_type) && !has(caps.extensions, e.extension_type)) {
      return fail("mls: extension not listed in the capabilities");
    }
  }
  return {};
}

// Without a required_capabilities entry in the group's extensions this succeeds with nothing to
// check. An entry that does not decode is an error, not an absent requirement. Credential types
// have no default set, so each required one must be listed by the leaf.
Result<void> check_required_capabilities(const Capabilities& caps, std::span<const Extension> group_extensions) {
  for (const auto& e : group_extensions) {
    if (e.extension_type != extension_type::kRequiredCapabilities) continue;
    auto required = TRY(decode<RequiredCapabilities>(e.extension_data));
    for (auto t : required.extension_types) {
      if (!is_default_extension(t) && !has(caps.extensions, t)) return fail("mls: leaf lacks a required extension");
    }
    for (auto t : required.proposal_types) {
      if (!is_default_proposal(t) && !has(caps.proposals, t)) return fail("mls: leaf lacks a required proposal type");
    }
    for (auto t : required.credential_types) {
      if (!has(caps.credentials, t)) return fail("mls: leaf lacks a required credential type");
    }
  }
  return {};
}

// Everything about a leaf that does not depend on the other members.
Result<void> check_leaf_contents(const LeafNode& leaf, LeafNodeUse use, std::uint32_t leaf_index,
                                 const GroupParameters& group) {
  switch (use) {
    case LeafNodeUse::key_package:
      if (leaf.leaf_node_source != LeafNodeSource::key_package) return fail("mls: key package leaf of the wrong source");
      break;
    case LeafNodeUse::update:
      if (leaf.leaf_node_source != LeafNodeSource::update) return fail("mls: update leaf of the wrong source");
      break;
    case LeafNodeUse::commit:
      if (leaf.leaf_node_source != LeafNodeSource::commit) return fail("mls: commit leaf of the wrong source");
      break;
    case LeafNodeUse::tree:
      break;
  }
  // Both key sizes are settled before the signature check, so verification below gets a signature
  // key of the length Ed25519 expects.
  if (leaf.encryption_key.size() != crypto::hpke::kPublicKeySize) return fail("mls: leaf encryption key of the wrong size");
  if (leaf.signature_key.size() != crypto::ed25519::kPublicKeySize) return fail("mls: leaf signature key of the wrong size");
  auto tbs = TRY(encode_leaf_node_tbs(leaf, group.group_id, leaf_index));
  if (!verify_with_label(leaf.signature_key, as_bytes("LeafNodeTBS"), tbs, leaf.signature)) {
    return fail("mls: leaf node signature does not verify");
  }
  const auto& caps = leaf.capabilities;
  if (!has(caps.versions, kMls10)) return fail("mls: leaf does not support this protocol version");
  if (!has(caps.cipher_suites, kCipherSuite3)) return fail("mls: leaf does not support this cipher suite");
  // A leaf must list the type of its own credential too; the comparison with other members' types
  // needs the tree and happens in the callers.
  if (!has(caps.credentials, leaf.credential.credential_type)) return fail("mls: leaf credential type not in its capabilities");
  TRY(check_extensions_listed(leaf.extensions, caps));
  TRY(check_required_capabilities(caps, group.extensions));
  if (leaf.leaf_node_source == LeafNodeSource::key_package) {
    const auto& life = leaf.lifetime;
    // This must come before the subtraction below: the times are unsigned, so a lifetime from 10
    // to 5 would wrap to a huge span instead of a negative one.
    if (life.not_before > life.not_after) return fail("mls: leaf lifetime ends before it starts");
    if (group.max_lifetime && life.not_after - life.not_before > *group.max_lifetime) {
      return fail("mls: leaf lifetime is longer than allowed");
    }
    // The current time matters only when a key package is being judged. A leaf already in a tree
    // keeps its key_package source until its owner replaces it, so it may outlive its lifetime
    // without making the tree invalid. Both ends of the lifetime are inclusive.
    if (use == LeafNodeUse::key_package && group.now && (*group.now < life.not_before || *group.now > life.not_after)) {
      return fail("mls: leaf is outside its lifetime");
    }
  }
  return {};
}

}  // namespace

Result<void> validate_leaf_node(const PublicTree& tree, const LeafNode& leaf, LeafNodeUse use,
                                std::uint32_t leaf_index, const GroupParameters& group) {
  TRY(check_leaf_contents(leaf, use, leaf_index, group));
  // A key package leaf has no place in the tree yet, so it is compared with every node. The other
  // uses put the leaf at leaf_index, and that node is skipped below, which lets a member keep its
  // signature key across an update or commit.
  const bool replaces = use != LeafNodeUse::key_package;
  if (use == LeafNodeUse::update || use == LeafNodeUse::commit) {
    const LeafNode* old = tree.leaf(leaf_index);
    if (use == LeafNodeUse::update && !old) return fail("mls: update of a blank leaf");
    // The loop below skips the leaf's own node, so reuse of the old encryption key has to be
    // caught here. A commit may find the leaf blank, and then there is no old key to compare; an
    // update may not.
    if (old && old->encryption_key == leaf.encryption_key) return fail("mls: leaf keeps its old encryption key");
  }
  const auto own_node = tree_math::leaf_to_node(leaf_index);
  for (std::uint32_t n = 0; n < tree.node_count(); ++n) {
    if (replaces && n == own_node) continue;
    // Parent nodes are included: a leaf may not share an encryption key with a parent any more
    // than with another leaf. The checks after the is_leaf test concern members only.
    const Bytes* key = tree.encryption_key(n);
    if (key && *key == leaf.encryption_key) return fail("mls: encryption key already in the tree");
    if (!tree_math::is_leaf(n)) continue;
    const LeafNode* other = tree.leaf(tree_math::node_to_leaf(n));
    if (!other) continue;
    if (other->signature_key == leaf.signature_key) return fail("mls: signature key already in the group");
    // Support has to hold both ways: each member must list the new leaf's credential type, and the
    // new leaf must list each member's type.
    if (!has(other->capabilities.credentials, leaf.credential.credential_type)) {
      return fail("mls: a member does not support the leaf's credential type");
    }
    if (!has(leaf.capabilities.credentials, other->credential.credential_type)) {
      return fail("mls: leaf does not support a member's credential type");
    }
  }
  return {};
}

Result<void> validate_key_package(const PublicTree& tree, const KeyPackage& key_package, const GroupParameters& group) {
  if (key_package.version != kMls10) return fail("mls: key package of another protocol version");
  if (key_package.cipher_suite != kCipherSuite3) return fail("mls: key package of another cipher suite");
  // The 0 is a placeholder, since the leaf's position is not known yet; with the key_package use,
  // node 0 is still compared like the rest.
  TRY(validate_leaf_node(tree, key_package.leaf_node, LeafNodeUse::key_package, 0, group));
  auto tbs = TRY(encode_key_package_tbs(key_package));
  if (!verify_with_label(key_package.leaf_node.signature_key, as_bytes("KeyPackageTBS"), tbs, key_package.signature)) {
    return fail("mls: key package signature does not verify");
  }
  if (key_package.init_key.size() != crypto::hpke::kPublicKeySize) return fail("mls: init key of the wrong size");
  if (key_package.init_key == key_package.leaf_node.encryption_key) {
    return fail("mls: init key equals the leaf encryption key");
  }
  // The key package's own extensions are not held to the capabilities: listing them is the
  // sender's duty, and a receiver ignores the ones it does not know (senders add GREASE values
  // there on purpose). The leaf's extensions were checked with the leaf.
  return {};
}

Result<void> verify_member_signature(const PublicTree& tree, const AuthenticatedContent& content,
                                     const GroupContext& context) {
  const auto& sender = content.content.sender;
  if (sender.sender_type != SenderType::member) return fail("mls: sender is not a member");
  const LeafNode* leaf = tree.leaf(sender.index);
  if (!leaf) return fail("mls: sender's leaf is blank");
  if (!verify_content(content, leaf->signature_key, &context)) return fail("mls: sender's signature does not verify");
  return {};
}

Result<void> validate_tree(const PublicTree& tree, const GroupParameters& group, std::optional<ByteView> expected_tree_hash) {
  if (tree.leaf_count() == 0) return fail("mls: ratchet tree has no leaves");
  if (expected_tree_hash) {
    auto h = TRY(tree_hash(tree));
    // The form of std::equal with both end iterators also compares lengths, so a truncated
    // expected hash does not match on its prefix.
    if (!std::equal(h.begin(), h.end(), expected_tree_hash->begin(), expected_tree_hash->end())) {
      return fail("mls: ratchet tree does not match the tree hash");
    }
  }
  // The types in use are known only after all leaves have been read, so support for them is tested
  // in a second pass. Testing during the first would miss a type that appears at a later leaf.
  std::set<CredentialType> credential_types;
  KeySet encryption_keys;
  KeySet signature_keys;
  bool any_member = false;
  for (std::uint32_t i = 0; i < tree.leaf_count(); ++i) {
    const LeafNode* leaf = tree.leaf(i);
    if (!leaf) continue;
    any_member = true;
    auto checked = check_leaf_contents(*leaf, LeafNodeUse::tree, i, group);
    if (!checked) return fail(checked.error().context(at_leaf("invalid leaf", i)));
    credential_types.insert(leaf->credential.credential_type);
    if (!signature_keys.insert(leaf->signature_key).second) return fail(at_leaf("signature key used twice", i));
  }
  if (!any_member) return fail("mls: ratchet tree has no members");
  for (std::uint32_t i = 0; i < tree.leaf_count(); ++i) {
    const LeafNode* leaf = tree.leaf(i);
    if (!leaf) continue;
    for (auto t : credential_types) {
      if (!has(leaf->capabilities.credentials, t)) return fail(at_leaf("leaf does not support a credential type in use", i));
    }
  }

  // Leaves and parents go into one set, so a key shared between a leaf and a parent is refused as
  // well. Blank nodes have no key and are passed over.
  for (std::uint32_t n = 0; n < tree.node_count(); ++n) {
    const Bytes* key = tree.encryption_key(n);
    if (key && !encryption_keys.insert(*key).second) {
      return fail("mls: encryption key used twice (node " + std::to_string(n) + ")");
    }
    const ParentNode* p = tree.parent(n);
    if (!p) continue;
    for (std::size_t k = 0; k < p->unmerged_leaves.size(); ++k) {
      const auto l = p->unmerged_leaves[k];
      // Requires strictly rising order, which also rules out duplicates: in {2, 2} the second
      // entry fails because 2 >= 2.
      if (k > 0 && p->unmerged_leaves[k - 1] >= l) return fail("mls: unmerged leaves out of order");
      const auto ln = tree_math::leaf_to_node(l);
      if (!tree.leaf(l) || !tree_math::is_in_subtree(ln, n)) return fail("mls: unmerged leaf is not a member below its parent");
      // Climbs from the leaf to the listing parent. If node 7 of an 8-leaf tree lists leaf 2 (node
      // 4), the walk visits 5 and 3 and stops at 7; each of those two that is not blank must list
      // leaf 2 as well.
      for (auto between : tree_math::direct_path(ln, tree.leaf_count())) {
        if (between == n) break;
        const ParentNode* q = tree.parent(between);
        if (q && !has(q->unmerged_leaves, l)) return fail("mls: unmerged leaf missing from a parent below the one listing it");
      }
    }
  }
  // Last, because a damaged leaf or list above would fail it too, with a vaguer reason.
  return verify_parent_hashes(tree);
}

}  // namespace ravik::mls
