/*
 * Exercises the TreeKEM path a committer sends: prepare_update_path changes the sender's tree and
 * makes new secrets, encrypt_update_path seals them for the others, and each receiver runs
 * merge_update_path and then decrypt_update_path. The order matters, because the secrets are
 * sealed under a group context that carries the hash of the tree after the change. Interop vectors
 * drive the first test; the rest build small groups with real keys. Success is written as
 * error_of(...) being "ok", so a failing check prints the error text.
 */
#include "support/error_text.h"
#include "crypto/mls/treekem.h"

#include <gtest/gtest.h>

#include "crypto/mls/tree_hash.h"
#include "crypto/mls/tree_math.h"
#include "crypto/primitives.h"
#include "mls_test_support.h"

namespace ravik::mls {
namespace mls_tree_kem_test {

using testing::hex;
using testing::load_vectors;


// Holds what one leaf of a vector knows privately. The signing key is needed when that leaf plays
// the sender and must sign a fresh path.
struct VectorMember {
  TreeKemPrivate keys;
  Bytes signature_priv;
};

// The tree hash is a parameter because it must belong to the tree after a path is merged, which
// differs for each path, while the other fields are fixed for the whole vector.
GroupContext context_for(const nlohmann::json& v, Bytes tree_hash) {
  GroupContext c;
  c.group_id = hex(v["group_id"]);
  c.epoch = v["epoch"].get<std::uint64_t>();
  c.tree_hash = std::move(tree_hash);
  c.confirmed_transcript_hash = hex(v["confirmed_transcript_hash"]);
  return c;
}

TEST(MlsTreeKem, ProcessesEveryVectorUpdatePath) {
  const auto vectors = load_vectors("treekem.cs3.json");
  ASSERT_EQ(vectors.size(), 11u);
  std::size_t paths = 0;
  for (const auto& v : vectors) {
    const auto tree = PublicTree::decode(hex(v["ratchet_tree"])).value();
    const auto group_id = hex(v["group_id"]);
    const GroupParameters group{group_id, {}, std::nullopt, std::nullopt};
    std::map<std::uint32_t, VectorMember> members;
    for (const auto& lp : v["leaves_private"]) {
      VectorMember m;
      m.keys.leaf_index = lp["index"].get<std::uint32_t>();
      // Keys are filed by node index, not leaf index: leaf 3 sits at node 6.
      m.keys.node_keys[tree_math::leaf_to_node(m.keys.leaf_index)] = SecretBytes(hex(lp["encryption_priv"]));
      for (const auto& ps : lp["path_secrets"]) {
        ASSERT_TRUE(m.keys.set_path_secret(tree, ps["node"].get<std::uint32_t>(), hex(ps["path_secret"])));
      }
      // Confirms that the private keys fit the public tree before any path is tried, so a later
      // failure points at the path code.
      ASSERT_EQ(error_of(m.keys.check(tree)), "ok");
      m.signature_priv = hex(lp["signature_priv"]);
      members.emplace(m.keys.leaf_index, std::move(m));
    }

    for (const auto& u : v["update_paths"]) {
      ++paths;
      const auto sender = u["sender"].get<std::uint32_t>();
      const auto path = decode<UpdatePath>(hex(u["update_path"])).value();
      // Each path in the vector starts from the same tree, so the merge works on a copy.
      auto merged = tree;
      ASSERT_EQ(error_of(merge_update_path(merged, sender, path, group)), "ok") << "sender " << sender;
      EXPECT_EQ(tree_hash(merged).value(), hex(u["tree_hash_after"]));
      const auto context = context_for(v, hex(u["tree_hash_after"]));
      for (const auto& [index, member] : members) {
        if (index == sender) continue;
        // Decrypting adds the path's new keys to the set it is given. A copy keeps the member at
        // the vector's starting state for the next path.
        auto keys = member.keys;
        auto received = decrypt_update_path(merged, keys, sender, path, context, {});
        ASSERT_TRUE(received) << received.error().text();
        // The vector lists path secrets by receiving leaf, so the member's leaf index selects the
        // one it should obtain.
        EXPECT_EQ(received->path_secret.to_bytes(), hex(u["path_secrets"][index])) << index;
        EXPECT_EQ(received->commit_secret.to_bytes(), hex(u["commit_secret"])) << index;
        // A receiver learns the secret of the lowest node it shares with the sender. Leaves 0 and
        // 1 are nodes 0 and 2, which meet at node 1.
        EXPECT_EQ(received->node, tree_math::common_ancestor(tree_math::leaf_to_node(index), tree_math::leaf_to_node(sender)));
        EXPECT_EQ(error_of(keys.check(merged)), "ok");
      }

      // A fresh path from the same sender over the same tree reaches every other member.
      auto mine = tree;
      auto prepared = prepare_update_path(mine, sender, *tree.leaf(sender), group_id, members.at(sender).signature_priv);
      ASSERT_TRUE(prepared) << prepared.error().text();
      EXPECT_EQ(error_of(prepared->private_keys.check(mine)), "ok");
      // The hash can be taken only now, since prepare_update_path has just put the new keys into
      // `mine`. A hash taken earlier would give a context that receivers do not share.
      const auto fresh_context = context_for(v, tree_hash(mine).value());
      const auto fresh = encrypt_update_path(mine, *prepared, fresh_context, {}).value();
      auto theirs = tree;
      ASSERT_EQ(error_of(merge_update_path(theirs, sender, fresh, group)), "ok");
      // Merging the public path must rebuild exactly the tree the sender got while preparing it.
      EXPECT_EQ(theirs, mine);
      EXPECT_EQ(error_of(validate_tree(theirs, group)), "ok");
      for (const auto& [index, member] : members) {
        if (index == sender) continue;
        auto keys = member.keys;
        auto received = decrypt_update_path(theirs, keys, sender, fresh, fresh_context, {});
        ASSERT_TRUE(received) << received.error().text();
        EXPECT_EQ(received->commit_secret, prepared->commit_secret);
        EXPECT_EQ(received->path_secret, *prepared->path_secret_for(received->node));
      }
    }
  }
  // Guards against a vector file that loads but has lost some of its paths, which would otherwise
  // pass with less checked.
  EXPECT_EQ(paths, 62u);
}

// A group of real members built by adds and commits, for the cases the vectors do not cover.
struct Group {
  // The signing key is made on construction, so resizing the member list gives each its own. The
  // tree keys stay empty until a leaf is made.
  struct Member {
    crypto::ed25519::KeyPair signer = crypto::ed25519::generate();
    TreeKemPrivate keys;
  };
  Bytes group_id = to_bytes("treekem group");
  PublicTree tree;
  std::vector<Member> members;
  GroupParameters params() const { return {group_id, {}, std::nullopt, std::nullopt}; }

  // Makes a signed leaf and leaves its private key under node 0 for the time being, as the leaf's
  // position is not yet known. For the first member node 0 is already the right place; add() moves
  // the key for later ones.
  LeafNode fresh_leaf(Member& m) {
    auto pair = crypto::hpke::generate_key_pair();
    LeafNode leaf;
    leaf.encryption_key = pair.public_key;
    leaf.signature_key = m.signer.public_key;
    leaf.credential.identity = to_bytes("m");
    leaf.capabilities.versions = {kMls10};
    leaf.capabilities.cipher_suites = {kCipherSuite3};
    leaf.capabilities.credentials = {credential_type::kBasic};
    leaf.lifetime = {0, ~std::uint64_t{0}};
    // Signed with an empty group id and index 0, because the index is settled only when the leaf
    // enters the tree. Leaves sent in a commit are signed over the real group id instead.
    auto tbs = encode_leaf_node_tbs(leaf, {}, 0).value();
    leaf.signature = sign_with_label(m.signer.seed, as_bytes("LeafNodeTBS"), tbs).value();
    m.keys.node_keys.clear();
    m.keys.node_keys[0] = std::move(pair.private_key);
    return leaf;
  }

  // Places `m` in the tree with a fresh leaf and returns its leaf index.
  std::uint32_t add(Member& m) {
    auto leaf = fresh_leaf(m);
    const auto index = tree.add_leaf(leaf);
    // The key must be taken out before the map is cleared, or it would be lost. For index 3 it
    // goes back in under node 6.
    auto key = std::move(m.keys.node_keys[0]);
    m.keys.node_keys.clear();
    m.keys.leaf_index = index;
    m.keys.node_keys[tree_math::leaf_to_node(index)] = std::move(key);
    return index;
  }

  // Needs n of at least 1, since member 0 founds the tree. No path has been committed yet, so the
  // parents start blank.
  explicit Group(std::size_t n) {
    members.resize(n);
    tree = PublicTree::with_first_leaf(fresh_leaf(members[0]));
    for (std::size_t i = 1; i < n; ++i) add(members[i]);
  }

  // Hashes the tree as it stands at the call. To match what a commit was sealed under, call it
  // after that commit and before the tree changes again.
  GroupContext context() const {
    GroupContext c;
    c.group_id = group_id;
    c.epoch = 3;
    c.tree_hash = tree_hash(tree).value();
    return c;
  }

  // `sender` commits a path; members in `added` get nothing through it.
  UpdatePath commit(std::uint32_t sender, PreparedPath& prepared, std::span<const std::uint32_t> added = {}) {
    // Prepares first, as this updates the tree that context() then hashes for the encryption. The
    // sender's keys are replaced here, but the other members' keys are not: a test that wants them
    // in step must decrypt the returned path for each.
    prepared = prepare_update_path(tree, sender, *tree.leaf(sender), group_id, members[sender].signer.seed).value();
    members[sender].keys = prepared.private_keys;
    return encrypt_update_path(tree, prepared, context(), added).value();
  }
};

TEST(MlsTreeKem, SuccessiveCommitsKeepEveryMemberInStep) {
  Group g(5);
  // Before any path, parents are blank: each path fills in more of the tree.
  for (std::uint32_t sender : {0u, 3u, 4u, 1u, 2u, 0u}) {
    // The commit changes g.tree in place, so receivers need this earlier copy to merge the path
    // into.
    const PublicTree before = g.tree;
    PreparedPath prepared;
    const auto path = g.commit(sender, prepared);
    const auto committed = g.tree;
    const auto context = g.context();
    for (std::uint32_t i = 0; i < g.members.size(); ++i) {
      if (i == sender) continue;
      auto theirs = before;
      ASSERT_EQ(error_of(merge_update_path(theirs, sender, path, g.params())), "ok");
      ASSERT_EQ(theirs, committed);
      // The member's own keys are passed, not a copy, so each round builds on what the earlier
      // ones left. Sender 0 returns at the end to commit over keys that others have set.
      auto received = decrypt_update_path(theirs, g.members[i].keys, sender, path, context, {});
      ASSERT_TRUE(received) << sender << "->" << i << ": " << received.error().text();
      EXPECT_EQ(received->commit_secret, prepared.commit_secret);
      EXPECT_EQ(error_of(g.members[i].keys.check(theirs)), "ok");
    }
    EXPECT_EQ(error_of(validate_tree(g.tree, g.params())), "ok");
  }
}

TEST(MlsTreeKem, NewMembersAreLeftOutOfTheCiphertexts) {
  Group g(3);
  PreparedPath prepared;
  // Fills the root, so the leaf added next is recorded there as unmerged.
  g.commit(0, prepared);
  Group::Member joiner;
  const auto added = g.add(joiner);
  const std::uint32_t new_leaves[] = {added};
  const PublicTree before = g.tree;
  const auto path = g.commit(1, prepared, new_leaves);
  // Leaf 3 sits under the root's right child beside leaf 2; only leaf 2 is encrypted to there.
  ASSERT_EQ(path.nodes.size(), 2u);
  EXPECT_EQ(path.nodes[1].encrypted_path_secret.size(), 1u);
  auto theirs = before;
  ASSERT_TRUE(merge_update_path(theirs, 1, path, g.params()));
  const auto context = g.context();
  EXPECT_TRUE(decrypt_update_path(theirs, g.members[2].keys, 1, path, context, new_leaves));
  // The joiner was left out when the path was sealed, so no ciphertext is meant for it.
  EXPECT_FALSE(decrypt_update_path(theirs, joiner.keys, 1, path, context, new_leaves));
  // The joiner gets its secret for the meeting point in a Welcome instead.
  const auto meet = tree_math::common_ancestor(tree_math::leaf_to_node(added), tree_math::leaf_to_node(1));
  ASSERT_NE(prepared.path_secret_for(meet), nullptr);
  // Leaves 3 and 1 are nodes 6 and 2, which meet at the root, node 3. The secret for that node is
  // enough to bring the joiner's keys into line with the tree.
  EXPECT_EQ(error_of(joiner.keys.implant_path_secret(theirs, meet, *prepared.path_secret_for(meet))), "ok");
  EXPECT_EQ(error_of(joiner.keys.check(theirs)), "ok");
  // A random secret yields a key pair that does not match the public key at that node, so it is
  // refused.
  EXPECT_FALSE(joiner.keys.implant_path_secret(theirs, meet, crypto::random_secret(kHashSize)));
}

TEST(MlsTreeKem, RefusesTamperedPaths) {
  Group g(4);
  PreparedPath prepared;
  g.commit(2, prepared);
  const PublicTree before = g.tree;
  const auto path = g.commit(0, prepared);
  const auto sig = g.members[0].signer.seed;
  // Signs the altered leaf again, so the signature check passes and the case reaches the check it
  // is about. The index is 0 because leaf 0 is the sender.
  const auto resign = [&](UpdatePath p) {
    auto tbs = encode_leaf_node_tbs(p.leaf_node, g.group_id, 0).value();
    p.leaf_node.signature = sign_with_label(sig, as_bytes("LeafNodeTBS"), tbs).value();
    return p;
  };
  struct Case {
    const char* name;
    UpdatePath path;
    const char* error;
  };
  std::vector<Case> cases;
  {
    auto p = path;
    p.nodes.pop_back();
    cases.push_back({"a node short", p, "length"});
  }
  {
    auto p = path;
    // No new signature is needed, as the leaf itself is unchanged. The leaf's parent hash covers
    // the keys above it, so the swapped key no longer fits.
    p.nodes[1].encryption_key = crypto::hpke::generate_key_pair().public_key;
    cases.push_back({"a key swapped", p, "parent hash"});
  }
  {
    auto p = path;
    // Node 4 is leaf 2, so this key is already in use elsewhere in the tree.
    p.nodes[0].encryption_key = *before.encryption_key(4);
    cases.push_back({"a key of the tree reused", resign(p), "reuses a public key"});
  }
  {
    auto p = path;
    p.nodes[1].encryption_key = p.nodes[0].encryption_key;
    cases.push_back({"a key twice", resign(p), "reuses a public key"});
  }
  {
    auto p = path;
    p.leaf_node.encryption_key = *before.encryption_key(0);
    cases.push_back({"the old leaf key", resign(p), "old encryption key"});
  }
  {
    auto p = path;
    p.leaf_node.parent_hash[0] ^= 1;
    cases.push_back({"a wrong parent hash", resign(p), "wrong parent hash"});
  }
  {
    auto p = path;
    // Left without a new signature, since the broken signature is the point of the case.
    p.leaf_node.signature[0] ^= 1;
    cases.push_back({"a forged leaf", p, "signature"});
  }
  for (const auto& c : cases) {
    auto theirs = before;
    const auto result = merge_update_path(theirs, 0, c.path, g.params());
    EXPECT_NE(error_of(result).find(c.error), std::string::npos) << c.name << ": " << error_of(result);
    // A refused path must leave the tree untouched, so the caller can go on using it.
    EXPECT_EQ(theirs, before) << c.name;
  }

  // A ciphertext that does not open, or opens under another context.
  auto theirs = before;
  ASSERT_TRUE(merge_update_path(theirs, 0, path, g.params()));
  auto wrong_context = g.context();
  wrong_context.epoch += 1;
  auto keys = g.members[3].keys;
  EXPECT_FALSE(decrypt_update_path(theirs, keys, 0, path, wrong_context, {}));
  // A failed decryption leaves the caller's keys as they were.
  EXPECT_EQ(keys.node_keys, g.members[3].keys.node_keys);
  auto dropped = path;
  // This node is the root, where leaf 3 meets sender 0. Node 5 on the other side has a key from
  // the earlier commit, so one ciphertext is expected and none is left.
  dropped.nodes[1].encrypted_path_secret.clear();
  EXPECT_NE(std::string(decrypt_update_path(theirs, keys, 0, dropped, g.context(), {}).error().text()).find("number of ciphertexts"),
            std::string::npos);
  // The sender cannot act as a receiver of its own path.
  EXPECT_FALSE(decrypt_update_path(theirs, g.members[0].keys, 0, path, g.context(), {}));
}

TEST(MlsTreeKem, AloneInTheGroupStillGivesAFreshCommitSecret) {
  Group g(1);
  PreparedPath first, second;
  const auto path = g.commit(0, first);
  // A single leaf has no parents, so there is nothing to send and no parent hash, yet the commit
  // secret must still be new each time.
  EXPECT_TRUE(path.nodes.empty());
  EXPECT_TRUE(g.tree.leaf(0)->parent_hash.empty());
  g.commit(0, second);
  EXPECT_EQ(first.commit_secret.size(), kHashSize);
  EXPECT_NE(first.commit_secret, second.commit_secret);
}

TEST(MlsTreeKem, KeysOfBlankedNodesAreForgotten) {
  Group g(4);
  PreparedPath prepared;
  const auto before = g.tree;
  const auto path = g.commit(0, prepared);
  auto& keys = g.members[1].keys;
  auto theirs = before;
  ASSERT_TRUE(merge_update_path(theirs, 0, path, g.params()));
  ASSERT_TRUE(decrypt_update_path(theirs, keys, 0, path, g.context(), {}));
  EXPECT_NE(keys.key(1), nullptr);
  EXPECT_NE(keys.key(3), nullptr);
  // Removing leaf 3 blanks its ancestors, nodes 5 and 3. Node 1 is not above it, so member 1 must
  // keep that key and its own leaf key at node 2, and drop the one for node 3.
  ASSERT_TRUE(theirs.remove_leaf(3));
  keys.forget_blank_nodes(theirs);
  EXPECT_NE(keys.key(1), nullptr);
  EXPECT_EQ(keys.key(3), nullptr);
  EXPECT_NE(keys.key(2), nullptr);
  EXPECT_EQ(error_of(keys.check(theirs)), "ok");
}

}  // namespace mls_tree_kem_test
}  // namespace ravik::mls
