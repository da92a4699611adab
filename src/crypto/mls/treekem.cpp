/*
 * Creates, sends and receives the fresh keys that a committing member sets on the path from its
 * leaf to the root. The sender prepares the path, which updates its tree, and then encrypts each
 * path secret to the nodes on the other side of that step. A receiver merges the public keys into
 * its own tree first and then decrypts, because decryption compares the derived keys with the
 * tree. Both sides must agree on the filtered path, the order of each resolution, the newly added
 * leaves and the encoded group context. New trees and keys are stored only after the checks on
 * them have passed.
 */
#include "crypto/mls/treekem.h"

#include <algorithm>
#include <string>

#include "crypto/mls/tree_hash.h"
#include "crypto/mls/tree_math.h"
#include "crypto/primitives.h"

namespace ravik::mls {
namespace {

constexpr std::string_view kUpdatePathLabel = "UpdatePathNode";

// Fills in the parent hashes of the path nodes, top down, and returns the one the sender's
// leaf must carry. The path nodes list no unmerged leaves, so each original sibling hash is the
// sibling's current tree hash.
Result<Bytes> chain_parent_hashes(PublicTree& tree, std::uint32_t sender, const std::vector<std::uint32_t>& path) {
  Bytes above;  // the parent hash of the node above; empty for the top one
  // A node's hash covers its own parent_hash field, which comes from the node above, so the walk
  // must start at the top. For path {1, 3}, node 3 gets an empty field, its hash goes into node 1,
  // and node 1's hash is returned for the leaf. An empty path returns an empty hash.
  for (std::size_t i = path.size(); i-- > 0;) {
    ParentNode p = *tree.parent(path[i]);
    p.parent_hash = above;
    auto sibling_hash = TRY(tree_hash_without(tree, tree.copath_child(path[i], sender), {}));
    above = TRY(parent_hash(p.encryption_key, p.parent_hash, sibling_hash));
    tree.set_parent(path[i], std::move(p));
  }
  return above;
}

}  // namespace

// The key pair comes from a separate "node" secret, while the "path" label leads to the next
// secret up. Handing on a node's private key therefore does not hand on the secrets above it.
Result<crypto::hpke::KeyPair> node_key_pair(ByteView path_secret) {
  auto node_secret = TRY(derive_secret(path_secret, as_bytes("node")));
  return derive_key_pair(node_secret);
}

Result<SecretBytes> next_path_secret(ByteView path_secret) { return derive_secret(path_secret, as_bytes("path")); }

const SecretBytes* TreeKemPrivate::key(std::uint32_t node) const {
  auto it = node_keys.find(node);
  return it == node_keys.end() ? nullptr : &it->second;
}

Result<void> TreeKemPrivate::set_path_secret(const PublicTree& tree, std::uint32_t node, ByteView path_secret) {
  const Bytes* public_key = tree.encryption_key(node);
  if (!public_key) return fail("mls: path secret for a blank node");
  auto pair = TRY(node_key_pair(path_secret));
  // The public key derived from the secret must equal the one in the tree before the private key
  // is stored, so a wrong secret leaves an existing entry untouched.
  if (pair.public_key != *public_key) return fail("mls: path secret does not match the node's public key");
  node_keys[node] = std::move(pair.private_key);
  return {};
}

Result<void> TreeKemPrivate::implant_path_secret(const PublicTree& tree, std::uint32_t node, ByteView path_secret) {
  // Checked in full before any key is stored, so a bad secret leaves the keys as they were.
  std::vector<std::pair<std::uint32_t, SecretBytes>> found;
  SecretBytes secret(path_secret);
  std::vector<std::uint32_t> chain{node};
  // Blank ancestors are left out because they took no step in the chain of secrets. With node 1
  // set, 3 blank and 7 set, the chain is {1, 7}, and the secret for 7 is one derivation from the
  // secret for 1, not two.
  for (auto p : tree_math::direct_path(node, tree.leaf_count())) {
    if (!tree.is_blank(p)) chain.push_back(p);
  }
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const Bytes* public_key = tree.encryption_key(chain[i]);
    if (!public_key) return fail("mls: path secret for a blank node");
    auto pair = TRY(node_key_pair(secret));
    if (pair.public_key != *public_key) return fail("mls: path secret does not match the node's public key");
    found.emplace_back(chain[i], std::move(pair.private_key));
    if (i + 1 < chain.size()) secret = TRY(next_path_secret(secret));
  }
  for (auto& [n, k] : found) node_keys[n] = std::move(k);
  return {};
}

void TreeKemPrivate::forget_blank_nodes(const PublicTree& tree) {
  // Call this after nodes have been blanked: check treats a private key held for a blank node as
  // an error.
  std::erase_if(node_keys, [&](const auto& entry) { return tree.is_blank(entry.first); });
}

Result<void> TreeKemPrivate::check(const PublicTree& tree) const {
  for (const auto& [node, private_key] : node_keys) {
    const Bytes* public_key = tree.encryption_key(node);
    if (!public_key) return fail("mls: private key held for a blank node");
    // Recomputes each public key from the private one, so it finds a key that went stale when its
    // node was given a new public key.
    auto derived = TRY(crypto::x25519::public_from_private(private_key));
    if (derived != *public_key) return fail("mls: private key does not match node " + std::to_string(node));
  }
  return {};
}

const SecretBytes* PreparedPath::path_secret_for(std::uint32_t node) const {
  for (std::size_t i = 0; i < filtered_path.size(); ++i) {
    // filtered_path and path_secrets run in parallel, one secret per node. The returned pointer
    // refers into this object, and a node off the filtered path gives null.
    if (filtered_path[i] == node) return &path_secrets[i];
  }
  return nullptr;
}

Result<PreparedPath> prepare_update_path(PublicTree& tree, std::uint32_t sender, LeafNode leaf, ByteView group_id,
                                         ByteView signature_priv) {
  if (sender >= tree.leaf_count()) return fail("mls: path sender outside the tree");
  PreparedPath out;
  out.sender = sender;
  out.private_keys.leaf_index = sender;
  // These indices set the order of public_keys and path_secrets, and encrypt_update_path relies on
  // that order.
  out.filtered_path = tree.filtered_direct_path(sender);

  // All changes are made on a copy that replaces the caller's tree at the very end, so an error on
  // the way leaves that tree as it was.
  PublicTree next = tree;
  next.blank_direct_path(sender);
  // Only the lowest path secret is random; each one above is derived from the one below. Whoever
  // learns the secret of one node can therefore compute those of the nodes above it, but not those
  // below.
  SecretBytes secret = crypto::random_secret(kHashSize);
  for (auto node : out.filtered_path) {
    auto pair = TRY(node_key_pair(secret));
    next.set_parent(node, ParentNode{pair.public_key, {}, {}});
    out.public_keys.push_back(std::move(pair.public_key));
    out.private_keys.node_keys[node] = std::move(pair.private_key);
    out.path_secrets.push_back(secret);
    secret = TRY(next_path_secret(secret));
  }
  // With no one else in the group the chain is empty; the commit secret is then still fresh.
  out.commit_secret = out.filtered_path.empty() ? TRY(next_path_secret(secret)) : std::move(secret);

  // The leaf key is generated on its own, apart from the chain, so no path secret reveals it.
  auto leaf_pair = crypto::hpke::generate_key_pair();
  leaf.encryption_key = leaf_pair.public_key;
  leaf.leaf_node_source = LeafNodeSource::commit;
  leaf.lifetime = {};
  // All path keys must be in place before this call, since the hashes cover them. It must also
  // precede the signing, because the leaf's parent hash is part of what the signature covers.
  leaf.parent_hash = TRY(chain_parent_hashes(next, sender, out.filtered_path));
  auto tbs = TRY(encode_leaf_node_tbs(leaf, group_id, sender));
  leaf.signature = TRY(sign_with_label(signature_priv, as_bytes("LeafNodeTBS"), tbs));
  next.set_leaf(sender, leaf);
  out.private_keys.node_keys[tree_math::leaf_to_node(sender)] = std::move(leaf_pair.private_key);
  out.leaf_node = std::move(leaf);
  tree = std::move(next);
  return out;
}

Result<UpdatePath> encrypt_update_path(const PublicTree& tree, const PreparedPath& prepared,
                                       const GroupContext& provisional, std::span<const std::uint32_t> new_leaves) {
  auto context = TRY(encode(provisional));
  UpdatePath path;
  path.leaf_node = prepared.leaf_node;
  for (std::size_t i = 0; i < prepared.filtered_path.size(); ++i) {
    UpdatePathNode node;
    node.encryption_key = prepared.public_keys[i];
    const auto copath_child = tree.copath_child(prepared.filtered_path[i], prepared.sender);
    // One ciphertext is made per resolution node, in resolution order, and receivers find theirs
    // by that position alone. Leaves added by the same commit are left out, so both sides must
    // pass the same new_leaves. Nodes in a resolution are not blank, so each has a key to encrypt
    // to.
    for (auto r : tree.resolution(copath_child, new_leaves)) {
      auto sealed = TRY(encrypt_with_label(*tree.encryption_key(r), as_bytes(kUpdatePathLabel),
                                           context, prepared.path_secrets[i]));
      node.encrypted_path_secret.push_back(std::move(sealed));
    }
    path.nodes.push_back(std::move(node));
  }
  return path;
}

Result<void> merge_update_path(PublicTree& tree, std::uint32_t sender, const UpdatePath& path,
                               const GroupParameters& group) {
  if (sender >= tree.leaf_count()) return fail("mls: path sender outside the tree");
  // Runs against the tree as it was before the path, so the committer's old leaf is still there to
  // compare keys with.
  TRY(validate_leaf_node(tree, path.leaf_node, LeafNodeUse::commit, sender, group));
  const auto filtered = tree.filtered_direct_path(sender);
  if (path.nodes.size() != filtered.size()) return fail("mls: update path length does not match the filtered direct path");

  // A handful of path keys against every node: a scan, no copies of the tree's keys.
  std::vector<ByteView> fresh{path.leaf_node.encryption_key};
  for (const auto& node : path.nodes) {
    if (node.encryption_key.size() != crypto::hpke::kPublicKeySize) return fail("mls: path key of the wrong size");
    // The list starts with the new leaf's key and grows by each accepted path key, so a path key
    // may repeat neither the leaf's key nor a lower path key.
    for (auto k : fresh) {
      if (std::equal(k.begin(), k.end(), node.encryption_key.begin(), node.encryption_key.end())) {
        return fail("mls: update path reuses a public key");
      }
    }
    fresh.push_back(node.encryption_key);
  }
  for (std::uint32_t n = 0; n < tree.node_count(); ++n) {
    const Bytes* key = tree.encryption_key(n);
    if (!key) continue;
    // Starts at 1 because entry 0 is the leaf's key, which validate_leaf_node has already compared
    // with the tree. The old keys on the sender's path are still present, so bringing one of them
    // back is refused too.
    for (std::size_t i = 1; i < fresh.size(); ++i) {
      if (std::equal(fresh[i].begin(), fresh[i].end(), key->begin(), key->end())) {
        return fail("mls: update path reuses a public key");
      }
    }
  }

  PublicTree next = tree;
  next.blank_direct_path(sender);
  for (std::size_t i = 0; i < filtered.size(); ++i) {
    next.set_parent(filtered[i], ParentNode{path.nodes[i].encryption_key, {}, {}});
  }
  auto leaf_parent_hash = TRY(chain_parent_hashes(next, sender, filtered));
  // The hash is computed here from the received public keys and this member's own view of the
  // siblings. A match ties the signed leaf to exactly these path keys; a mismatch returns before
  // the caller's tree is replaced.
  if (leaf_parent_hash != path.leaf_node.parent_hash) return fail("mls: committer's leaf carries the wrong parent hash");
  next.set_leaf(sender, path.leaf_node);
  tree = std::move(next);
  return {};
}

Result<ReceivedPath> decrypt_update_path(const PublicTree& tree, TreeKemPrivate& keys, std::uint32_t sender,
                                         const UpdatePath& path, const GroupContext& provisional,
                                         std::span<const std::uint32_t> new_leaves) {
  if (keys.leaf_index == sender) return fail("mls: a member cannot receive its own update path");
  if (tree_math::contains(new_leaves, keys.leaf_index)) {
    return fail("mls: a member added by this commit has no path ciphertext");
  }
  const auto filtered = tree.filtered_direct_path(sender);
  if (path.nodes.size() != filtered.size()) return fail("mls: update path length does not match the filtered direct path");
  const auto me = tree_math::leaf_to_node(keys.leaf_index);

  std::optional<std::size_t> start;
  std::vector<std::uint32_t> resolution;
  for (std::size_t i = 0; i < filtered.size(); ++i) {
    auto r = tree.resolution(tree.copath_child(filtered[i], sender), new_leaves);
    // Counts are checked at every path node, not only the one this member uses. It also keeps the
    // later lookup by slot within the ciphertext list.
    if (path.nodes[i].encrypted_path_secret.size() != r.size()) {
      return fail("mls: update path node has the wrong number of ciphertexts");
    }
    // Picks the lowest path node whose other child covers this member. With four leaves, sender
    // leaf 0 and this member at leaf 3 (node 6), the child 2 of node 1 does not cover 6, but the
    // child 5 of node 3 spans nodes 4 to 6, so decryption starts at node 3.
    if (!start && tree_math::is_in_subtree(me, tree.copath_child(filtered[i], sender))) {
      start = i;
      resolution = std::move(r);
    }
  }
  if (!start) return fail("mls: update path does not reach this member");

  std::optional<std::size_t> slot;
  for (std::size_t j = 0; j < resolution.size() && !slot; ++j) {
    // The first resolution node with a held private key is enough, since each ciphertext of this
    // path node carries the same path secret.
    if (keys.key(resolution[j])) slot = j;
  }
  if (!slot) return fail("mls: no private key for any node the path secret was encrypted to");
  auto context = TRY(encode(provisional));
  const auto& ct = path.nodes[*start].encrypted_path_secret[*slot];
  auto secret = TRY(decrypt_with_label(*keys.key(resolution[*slot]), as_bytes(kUpdatePathLabel), context,
                                       ct.kem_output, ct.ciphertext));

  ReceivedPath out;
  out.node = filtered[*start];
  out.path_secret = secret;
  std::vector<std::pair<std::uint32_t, SecretBytes>> learned;
  for (std::size_t i = *start; i < filtered.size(); ++i) {
    auto pair = TRY(node_key_pair(secret));
    // Each derived key must match both the message and the tree, which is why merge_update_path
    // has to run first. The walk continues to the top, so one decrypted secret yields every higher
    // key and, after the last step, the commit secret.
    if (pair.public_key != path.nodes[i].encryption_key || !tree.encryption_key(filtered[i]) ||
        *tree.encryption_key(filtered[i]) != pair.public_key) {
      return fail("mls: decrypted path secret does not match the path's public key");
    }
    learned.emplace_back(filtered[i], std::move(pair.private_key));
    secret = TRY(next_path_secret(secret));
  }
  out.commit_secret = std::move(secret);
  // Reached only when every derived key has matched, so an earlier error leaves the held keys
  // unchanged. Old keys on the sender's whole direct path go first, including those of nodes the
  // filtered path skips and which are now blank; then the learned ones are stored.
  for (auto p : tree_math::direct_path(tree_math::leaf_to_node(sender), tree.leaf_count())) keys.node_keys.erase(p);
  for (auto& [n, k] : learned) keys.node_keys[n] = std::move(k);
  return out;
}

}  // namespace ravik::mls
