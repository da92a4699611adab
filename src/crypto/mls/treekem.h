#pragma once
// TreeKEM: a committer draws fresh key pairs along its filtered direct path from a chain of path
// secrets and encrypts each path secret to the resolution of the copath child below that node,
// so that every other member learns exactly the secrets of the nodes above it. The secret one
// step past the top of the chain is the commit secret.
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/hpke.h"
#include "crypto/mls/cipher_suite.h"
#include "crypto/mls/messages.h"
#include "crypto/mls/ratchet_tree.h"
#include "crypto/mls/tree_validation.h"

namespace ravik::mls {

// The HPKE key pair of the node that `path_secret` belongs to (through its node secret).
Result<crypto::hpke::KeyPair> node_key_pair(ByteView path_secret);
// The path secret of the next node up the chain.
Result<SecretBytes> next_path_secret(ByteView path_secret);

// The private keys one member holds: its own leaf's and those of the parents above it whose
// path secrets have reached it.
struct TreeKemPrivate {
  std::uint32_t leaf_index = 0;
  std::map<std::uint32_t, SecretBytes> node_keys;  // by node index

  const SecretBytes* key(std::uint32_t node) const;
  // Sets the key of `node` from its path secret; the derived public key must be the node's.
  Result<void> set_path_secret(const PublicTree& tree, std::uint32_t node, ByteView path_secret);
  // The same for `node` and, chaining the secret onwards, every non-blank parent above it: what
  // a joiner does with the path secret of a Welcome.
  Result<void> implant_path_secret(const PublicTree& tree, std::uint32_t node, ByteView path_secret);
  // Drops the keys of nodes that proposals have blanked.
  void forget_blank_nodes(const PublicTree& tree);
  // Every key held belongs to the public key of its node.
  Result<void> check(const PublicTree& tree) const;
};

// What a committer keeps of the path it made.
struct PreparedPath {
  std::uint32_t sender = 0;
  LeafNode leaf_node;                        // the committer's new, signed leaf
  std::vector<std::uint32_t> filtered_path;  // node indices, bottom up
  std::vector<SecretBytes> path_secrets;     // one per node of filtered_path
  std::vector<Bytes> public_keys;            // one per node of filtered_path
  SecretBytes commit_secret;
  TreeKemPrivate private_keys;  // the committer's complete private state afterwards

  // The path secret of a node of the filtered path (for a joiner's Welcome: the node where the
  // joiner's and the committer's paths meet); nothing for other nodes.
  const SecretBytes* path_secret_for(std::uint32_t node) const;
};

// Committing, step one: fresh keys along the sender's filtered direct path go into `tree`
// (proposals already applied) with their parent hashes, and the sender's leaf becomes `leaf`
// with a fresh encryption key, source commit and its parent hash, signed with `signature_priv`
// for this group and leaf. The other fields of `leaf` (signature key, credential, capabilities,
// extensions) are kept as given.
Result<PreparedPath> prepare_update_path(PublicTree& tree, std::uint32_t sender, LeafNode leaf, ByteView group_id,
                                         ByteView signature_priv);
// Committing, step two, once the provisional group context with the new tree hash is known: each
// path secret encrypted to the resolution of its copath child, leaving out `new_leaves` (the
// members the same commit adds, who get their secret in the Welcome).
Result<UpdatePath> encrypt_update_path(const PublicTree& tree, const PreparedPath& prepared,
                                       const GroupContext& provisional, std::span<const std::uint32_t> new_leaves);

// Receiving, step one: the path is checked against `tree` (proposals already applied) and its
// public part merged: a valid commit leaf with a new encryption key, one node per filtered
// path node, no public key already in the tree, and the leaf's parent hash equal to the one the
// merged path yields. On error `tree` is unchanged.
Result<void> merge_update_path(PublicTree& tree, std::uint32_t sender, const UpdatePath& path,
                               const GroupParameters& group);

struct ReceivedPath {
  std::uint32_t node = 0;    // where this member's and the sender's paths meet
  SecretBytes path_secret;   // the path secret of that node
  SecretBytes commit_secret;
};

// Receiving, step two, on the merged tree: the member decrypts the one ciphertext meant for a
// node it holds, derives the secrets up to the root, checks them against the path's public keys,
// and takes the new keys in place of the ones the path replaced.
Result<ReceivedPath> decrypt_update_path(const PublicTree& tree, TreeKemPrivate& keys, std::uint32_t sender,
                                         const UpdatePath& path, const GroupContext& provisional,
                                         std::span<const std::uint32_t> new_leaves);

}  // namespace ravik::mls
