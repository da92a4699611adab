/*
 * Runs the validators for trees, leaf nodes, key packages and member signatures on input that
 * passes, then on copies damaged in one respect. The helpers build on each other: a leaf is filled
 * in, signed, and for a key package wrapped and signed again. A signature covers the content as it
 * stood when signing, so a test that changes a leaf signs it again unless the stale signature is
 * what it wants refused. Where the reason for a refusal matters, a fragment of the error text is
 * matched, so that a failure for another reason does not pass as success.
 */
#include "support/error_text.h"
#include "crypto/mls/tree_validation.h"

#include <gtest/gtest.h>

#include "crypto/hpke.h"
#include "crypto/mls/framing.h"
#include "crypto/mls/cipher_suite.h"
#include "crypto/mls/tree_hash.h"
#include "crypto/primitives.h"
#include "mls_test_support.h"

namespace ravik::mls {
namespace mls_tree_validation_test {

using testing::hex;
using testing::load_vectors;

// The initializers run for each default-constructed Member, so two of them share a key only where
// a test copies it across. Copying a Member copies both key pairs, which is how the tests model
// the same person with one key replaced.
struct Member {
  crypto::ed25519::KeyPair signer = crypto::ed25519::generate();
  crypto::hpke::KeyPair encryption = crypto::hpke::generate_key_pair();
};

// Fills in a leaf that meets the validator's demands apart from the signature, which stays empty
// until sign_leaf runs. Tests that need an unusual leaf start here, change it, and sign last.
LeafNode unsigned_leaf(const Member& m, LeafNodeSource source) {
  LeafNode leaf;
  leaf.encryption_key = m.encryption.public_key;
  leaf.signature_key = m.signer.public_key;
  leaf.credential.identity = to_bytes("member");
  leaf.capabilities.versions = {kMls10};
  leaf.capabilities.cipher_suites = {kCipherSuite3};
  leaf.capabilities.credentials = {credential_type::kBasic};
  leaf.leaf_node_source = source;
  // Only a leaf from a key package carries a lifetime in MLS. The times used further down are
  // chosen around this window: 1500 lies inside it and 2001 is just past its end.
  if (source == LeafNodeSource::key_package) leaf.lifetime = {1000, 2000};
  return leaf;
}

// Must be the last step after a change to the leaf, because the signature covers the encoded
// content. Under MLS the group id and leaf index enter the signed bytes only for update and commit
// leaves, so for a key package leaf it makes no difference which values are passed.
void sign_leaf(LeafNode& leaf, const Member& m, ByteView group_id, std::uint32_t index) {
  auto tbs = encode_leaf_node_tbs(leaf, group_id, index).value();
  leaf.signature = sign_with_label(m.signer.seed, as_bytes("LeafNodeTBS"), tbs).value();
}

LeafNode signed_leaf(const Member& m, LeafNodeSource source, ByteView group_id, std::uint32_t index) {
  auto leaf = unsigned_leaf(m, source);
  sign_leaf(leaf, m, group_id, index);
  return leaf;
}

// Signs twice, from the inside out: the leaf first, then the package around it, whose signed bytes
// include the finished leaf. The extensions given here go on the package and not on the leaf, a
// difference KeyPackageChecks relies on.
KeyPackage signed_key_package(const Member& m, const Bytes& init_key, std::vector<Extension> extensions = {}) {
  KeyPackage kp;
  kp.init_key = init_key;
  kp.leaf_node = signed_leaf(m, LeafNodeSource::key_package, {}, 0);
  kp.extensions = std::move(extensions);
  auto tbs = encode_key_package_tbs(kp).value();
  kp.signature = sign_with_label(m.signer.seed, as_bytes("KeyPackageTBS"), tbs).value();
  return kp;
}


const Bytes kGroupId = to_bytes("group-1");

TEST(MlsTreeValidation, AcceptsEveryVectorTree) {
  const auto vectors = load_vectors("tree-validation.cs3.json");
  // Pins the number of vectors, so that a shortened file fails here and does not just give the
  // loop less to check.
  ASSERT_EQ(vectors.size(), 14u);
  for (const auto& v : vectors) {
    const auto tree = PublicTree::decode(hex(v["tree"])).value();
    const auto group_id = hex(v["group_id"]);
    // The listed hashes are indexed by node, so the root's node index picks the hash of the whole
    // tree.
    const auto root_hash = hex(v["tree_hashes"][tree.root()]);
    GroupParameters group{group_id, {}, std::nullopt, std::nullopt};
    EXPECT_EQ(error_of(validate_tree(tree, group, ByteView(root_hash))), "ok");
    // The same tree under another group id: the update and commit leaves no longer verify.
    const auto other = to_bytes("another group");
    GroupParameters wrong{other, {}, std::nullopt, std::nullopt};
    bool bound = false;
    // Key package leaves are signed without the group id, so a tree made up only of them stays
    // valid under another id. The refusal is therefore expected only if some leaf came from an
    // update or a commit.
    for (std::uint32_t i = 0; i < tree.leaf_count(); ++i) {
      if (tree.leaf(i) && tree.leaf(i)->leaf_node_source != LeafNodeSource::key_package) bound = true;
    }
    if (bound) {
      EXPECT_FALSE(validate_tree(tree, wrong));
    }
  }
}

// A vector tree with parent nodes and a chain of commits, to be damaged.
PublicTree vector_tree_with_parents(Bytes& group_id) {
  for (const auto& v : load_vectors("tree-validation.cs3.json")) {
    auto tree = PublicTree::decode(hex(v["tree"])).value();
    std::uint32_t parents = 0;
    // In the array form of the tree leaves have even indices and parents odd ones, so the steps 1,
    // 3, 5 visit just the parents. Blank parents add nothing to the count.
    for (std::uint32_t n = 1; n < tree.node_count(); n += 2) parents += tree.parent(n) ? 1 : 0;
    if (parents >= 3) {
      // The caller needs the id that belongs to this tree, since its update and commit leaves
      // verify under no other.
      group_id = hex(v["group_id"]);
      return tree;
    }
  }
  // Throwing makes the calling test fail, where an empty tree would let its loops pass without
  // having checked a node.
  throw std::runtime_error("no vector tree with parents");
}

TEST(MlsTreeValidation, RefusesAForgedLeafSignature) {
  Bytes group_id;
  const auto tree = vector_tree_with_parents(group_id);
  GroupParameters group{group_id, {}, std::nullopt, std::nullopt};
  // The undamaged tree has to pass first, or the refusals below could come from something other
  // than the damage.
  ASSERT_EQ(error_of(validate_tree(tree, group)), "ok");
  for (std::uint32_t i = 0; i < tree.leaf_count(); ++i) {
    if (!tree.leaf(i)) continue;
    // Each round damages a fresh copy, so a refusal is due to leaf i and not to a leaf changed in
    // an earlier round.
    auto flipped = tree;
    auto leaf = *tree.leaf(i);
    // Flipping one bit keeps the signature at its full length, so it is the verification that
    // fails and not a length check.
    leaf.signature[5] ^= 1;
    flipped.set_leaf(i, leaf);
    EXPECT_NE(error_of(validate_tree(flipped, group)).find("signature does not verify"), std::string::npos) << i;
    // Content changed under an intact signature.
    auto renamed = tree;
    leaf = *tree.leaf(i);
    leaf.credential.identity.push_back('x');
    renamed.set_leaf(i, leaf);
    EXPECT_FALSE(validate_tree(renamed, group)) << i;
  }
}

TEST(MlsTreeValidation, RefusesABrokenParentHash) {
  Bytes group_id;
  const auto tree = vector_tree_with_parents(group_id);
  GroupParameters group{group_id, {}, std::nullopt, std::nullopt};
  for (std::uint32_t n = 1; n < tree.node_count(); n += 2) {
    if (!tree.parent(n)) continue;
    auto hash_changed = tree;
    auto p = *tree.parent(n);
    // Lengthening the hash works for each parent, the root included: its parent hash is empty in
    // MLS, so there would be no byte to flip.
    p.parent_hash.push_back(0);
    hash_changed.set_parent(n, p);
    EXPECT_NE(error_of(validate_tree(hash_changed, group)).find("parent hash"), std::string::npos) << n;
    // A key swapped in by someone who set no path through the node.
    auto key_changed = tree;
    p = *tree.parent(n);
    // A freshly generated key is well formed and used nowhere else in the tree, which leaves the
    // parent hash as the check that notices the swap: the hash stored further down was computed
    // over the old key.
    p.encryption_key = crypto::hpke::generate_key_pair().public_key;
    key_changed.set_parent(n, p);
    EXPECT_NE(error_of(validate_tree(key_changed, group)).find("parent hash"), std::string::npos) << n;
  }
}

// Two leaves occupy nodes 0 and 2 with their parent, the root, at node 1. set_leaf counts leaves
// while set_parent counts nodes, so the index 1 means a different place in each call below.
TEST(MlsTreeValidation, RefusesADuplicateEncryptionKey) {
  Member a, b;
  // The key is copied before b's leaf is signed, so both signatures verify and only the comparison
  // between leaves can object.
  b.encryption.public_key = a.encryption.public_key;
  auto tree = PublicTree::with_first_leaf(signed_leaf(a, LeafNodeSource::key_package, kGroupId, 0));
  tree.add_leaf(signed_leaf(b, LeafNodeSource::key_package, kGroupId, 1));
  GroupParameters group{kGroupId, {}, std::nullopt, std::nullopt};
  EXPECT_NE(error_of(validate_tree(tree, group)).find("encryption key used twice"), std::string::npos);

  Member c;
  // With b replaced by a member who has keys of its own the same tree passes, which shows that the
  // shared key was its only fault.
  tree.set_leaf(1, signed_leaf(c, LeafNodeSource::key_package, kGroupId, 1));
  EXPECT_EQ(error_of(validate_tree(tree, group)), "ok");
  // A parent that repeats a leaf's key.
  tree.set_parent(1, ParentNode{a.encryption.public_key, {}, {}});
  EXPECT_FALSE(validate_tree(tree, group));
}

TEST(MlsTreeValidation, RefusesADuplicateSignatureKey) {
  Member a, b;
  // Seed and public key are copied together, so b's leaf still carries a valid signature. The
  // encryption keys stay different, which keeps the other duplicate check out of the way.
  b.signer.seed = a.signer.seed;
  b.signer.public_key = a.signer.public_key;
  auto tree = PublicTree::with_first_leaf(signed_leaf(a, LeafNodeSource::key_package, kGroupId, 0));
  tree.add_leaf(signed_leaf(b, LeafNodeSource::key_package, kGroupId, 1));
  GroupParameters group{kGroupId, {}, std::nullopt, std::nullopt};
  EXPECT_NE(error_of(validate_tree(tree, group)).find("signature key used twice"), std::string::npos);
}

// Four leaves make seven nodes: leaves at 0, 2, 4 and 6, parents at 1 and 5, and the root at 3.
// Unmerged lists hold leaf indices, not node indices, so a listed 1 means the leaf at node 2.
TEST(MlsTreeValidation, ChecksUnmergedLeaves) {
  Member m[4];
  RatchetTree nodes(7);
  for (std::uint32_t i = 0; i < 4; ++i) nodes[2 * i] = Node{signed_leaf(m[i], LeafNodeSource::key_package, kGroupId, i)};
  GroupParameters group{kGroupId, {}, std::nullopt, std::nullopt};
  // Without a value in left, node 1 stays blank. The last field is the fragment the error has to
  // contain.
  struct Case {
    const char* name;
    std::optional<ParentNode> left;  // the parent of leaves 0 and 1
    std::vector<std::uint32_t> root_unmerged;
    const char* error;
  };
  const auto key = [] { return crypto::hpke::generate_key_pair().public_key; };
  // Lists must rise strictly, so both {2, 1} and {1, 1} count as out of order, and 9 lies beyond
  // leaves 0 to 3. In "missing below" the root lists leaf 1, but the filled parent at node 1,
  // which lies between them, does not.
  const Case cases[] = {
      {"out of order", std::nullopt, {2, 1}, "out of order"},
      {"repeated", std::nullopt, {1, 1}, "out of order"},
      {"outside the tree", std::nullopt, {9}, "not a member"},
      {"missing below", ParentNode{key(), {}, {}}, {1}, "missing from a parent below"},
      // Well-formed lists: the root still has no chain of parent hashes below it.
      {"listed at both", ParentNode{key(), {}, {1}}, {1}, "parent hash"},
      {"listed at the root", std::nullopt, {1, 3}, "parent hash"},
  };
  for (const auto& c : cases) {
    auto with = nodes;
    if (c.left) with[1] = Node{*c.left};
    // The root is filled in each case, with a new key, so that the duplicate key check has nothing
    // to find.
    with[3] = Node{ParentNode{key(), {}, c.root_unmerged}};
    auto tree = PublicTree::from_nodes(with).value();
    EXPECT_NE(error_of(validate_tree(tree, group)).find(c.error), std::string::npos) << c.name << ": " << error_of(validate_tree(tree, group));
  }
  // A listed leaf that is blank.
  auto with = nodes;
  // Leaf 1 lives at node 2. Its index is still inside the tree, unlike the 9 above, yet a blank
  // leaf is no member either.
  with[2].reset();
  with[3] = Node{ParentNode{key(), {}, {1}}};
  EXPECT_NE(error_of(validate_tree(PublicTree::from_nodes(with).value(), group)).find("not a member"), std::string::npos);
}

// Checks single candidate leaves against a tree of two members, which itself stays unchanged. The
// use passed in decides which source the leaf must have and which comparisons with existing
// members apply.
TEST(MlsTreeValidation, LeafNodeChecksPerUse) {
  Member a, b, joiner;
  auto tree = PublicTree::with_first_leaf(signed_leaf(a, LeafNodeSource::key_package, kGroupId, 0));
  tree.add_leaf(signed_leaf(b, LeafNodeSource::key_package, kGroupId, 1));
  GroupParameters group{kGroupId, {}, std::uint64_t{1500}, std::nullopt};

  // An update from member b with a fresh key, bound to the group and b's index.
  Member b2 = b;
  // b2 keeps b's signature key, as an update normally does, and brings only a new encryption key.
  b2.encryption = crypto::hpke::generate_key_pair();
  const auto update = signed_leaf(b2, LeafNodeSource::update, kGroupId, 1);
  EXPECT_EQ(error_of(validate_leaf_node(tree, update, LeafNodeUse::update, 1, group)), "ok");
  EXPECT_FALSE(validate_leaf_node(tree, update, LeafNodeUse::update, 0, group));  // signed for leaf 1
  EXPECT_FALSE(validate_leaf_node(tree, update, LeafNodeUse::commit, 1, group));  // wrong source
  // Correctly signed for its place, but it brings back the key b already has, and an update has to
  // replace it.
  const auto same_key = signed_leaf(b, LeafNodeSource::update, kGroupId, 1);
  EXPECT_NE(error_of(validate_leaf_node(tree, same_key, LeafNodeUse::update, 1, group)).find("old encryption key"),
            std::string::npos);
  // Taking over another member's encryption or signature key.
  Member thief = b2;
  // Index 1 is b's own place and the signature is b's, so what remains to object to is a's
  // encryption key, which is in use at leaf 0.
  thief.encryption.public_key = a.encryption.public_key;
  EXPECT_FALSE(validate_leaf_node(tree, signed_leaf(thief, LeafNodeSource::update, kGroupId, 1), LeafNodeUse::update, 1, group));
  // The reverse case: a's signature key with a fresh encryption key, offered for b's place. The
  // signature is valid, so the refusal has to come from finding the key at leaf 0.
  Member impostor = a;
  impostor.encryption = crypto::hpke::generate_key_pair();
  EXPECT_NE(error_of(validate_leaf_node(tree, signed_leaf(impostor, LeafNodeSource::update, kGroupId, 1),
                                        LeafNodeUse::update, 1, group))
                .find("signature key already"),
            std::string::npos);

  // Capabilities and extensions.
  auto leaf = unsigned_leaf(joiner, LeafNodeSource::key_package);
  leaf.extensions.push_back({0x0a0a, {}});
  // Signed again after the change, here and twice below, so that a stale signature does not hide
  // the capability error.
  sign_leaf(leaf, joiner, {}, 0);
  EXPECT_NE(error_of(validate_leaf_node(tree, leaf, LeafNodeUse::key_package, 0, group)).find("extension not listed"),
            std::string::npos);
  leaf.capabilities.extensions.push_back(0x0a0a);
  sign_leaf(leaf, joiner, {}, 0);
  EXPECT_EQ(error_of(validate_leaf_node(tree, leaf, LeafNodeUse::key_package, 0, group)), "ok");
  // Replaces the whole list, so the suite with which this leaf passed a moment ago is gone from
  // it.
  leaf.capabilities.cipher_suites = {1};
  sign_leaf(leaf, joiner, {}, 0);
  EXPECT_FALSE(validate_leaf_node(tree, leaf, LeafNodeUse::key_package, 0, group));

  // Required capabilities of the group.
  auto plain = signed_leaf(joiner, LeafNodeSource::key_package, {}, 0);
  RequiredCapabilities required{{0x0b0b}, {}, {}};
  // The requirement reaches the validator as an encoded group extension. The plain leaf lists no
  // extension types, so it cannot meet a demand for 0x0b0b.
  const Extension req[] = {{extension_type::kRequiredCapabilities, encode(required).value()}};
  GroupParameters strict{kGroupId, req, std::uint64_t{1500}, std::nullopt};
  EXPECT_NE(error_of(validate_leaf_node(tree, plain, LeafNodeUse::key_package, 0, strict)).find("required extension"),
            std::string::npos);

  // Lifetime.
  GroupParameters late{kGroupId, {}, std::uint64_t{2001}, std::nullopt};
  EXPECT_NE(error_of(validate_leaf_node(tree, plain, LeafNodeUse::key_package, 0, late)).find("lifetime"), std::string::npos);
  // The last field limits the length of a lifetime. The window spans 2000 - 1000 = 1000, one more
  // than the 999 allowed, while the time 1500 lies inside it, so only the length can be refused.
  GroupParameters short_life{kGroupId, {}, std::uint64_t{1500}, std::uint64_t{999}};
  EXPECT_FALSE(validate_leaf_node(tree, plain, LeafNodeUse::key_package, 0, short_life));
}

TEST(MlsTreeValidation, KeyPackageChecks) {
  Member a, joiner;
  const auto tree = PublicTree::with_first_leaf(signed_leaf(a, LeafNodeSource::key_package, kGroupId, 0));
  GroupParameters group{kGroupId, {}, std::uint64_t{1500}, std::nullopt};
  const auto init = crypto::hpke::generate_key_pair().public_key;
  const auto kp = signed_key_package(joiner, init);
  EXPECT_EQ(error_of(validate_key_package(tree, kp, group)), "ok");

  auto forged = kp;
  // The leaf inside keeps its valid signature, so the error has to name the outer one, which
  // covers the init key.
  forged.init_key = crypto::hpke::generate_key_pair().public_key;
  EXPECT_NE(error_of(validate_key_package(tree, forged, group)).find("key package signature"), std::string::npos);
  auto other_suite = kp;
  other_suite.cipher_suite = 1;
  EXPECT_FALSE(validate_key_package(tree, other_suite, group));
  // The package is signed with the repeated key in it, so both signatures hold and the comparison
  // of the init key with the leaf's encryption key decides.
  EXPECT_NE(error_of(validate_key_package(tree, signed_key_package(joiner, joiner.encryption.public_key), group))
                .find("init key equals"),
            std::string::npos);
  // A key package that reuses a member's keys.
  EXPECT_FALSE(validate_key_package(tree, signed_key_package(a, init), group));

  // Extensions of the key package itself that its leaf does not list (GREASE values) are ignored.
  const auto greased = signed_key_package(joiner, init, {{0x0a0a, to_bytes("any bytes")}, {0x3a3a, {}}});
  // Confirms the premise: the leaf lists no extension types, so the package cannot be accepted on
  // the strength of a listing.
  ASSERT_TRUE(greased.leaf_node.capabilities.extensions.empty());
  EXPECT_EQ(error_of(validate_key_package(tree, greased, group)), "ok");
  // The same type unlisted in the leaf's own extensions still fails.
  auto leaf_greased = signed_key_package(joiner, init);
  leaf_greased.leaf_node.extensions.push_back({0x0a0a, {}});
  // Both signatures are renewed, the leaf's first because the package's signed bytes contain it.
  // Otherwise a signature error could come before the one looked for.
  sign_leaf(leaf_greased.leaf_node, joiner, {}, 0);
  auto tbs = encode_key_package_tbs(leaf_greased).value();
  leaf_greased.signature = sign_with_label(joiner.signer.seed, as_bytes("KeyPackageTBS"), tbs).value();
  EXPECT_NE(error_of(validate_key_package(tree, leaf_greased, group)).find("extension not listed"), std::string::npos);
}

TEST(MlsTreeValidation, MemberSignaturesUseTheSendersLeaf) {
  Member a, b;
  auto tree = PublicTree::with_first_leaf(signed_leaf(a, LeafNodeSource::key_package, kGroupId, 0));
  tree.add_leaf(signed_leaf(b, LeafNodeSource::key_package, kGroupId, 1));
  // The third member keeps leaf 1 in the middle of the tree. With only two leaves, removing the
  // last one would shrink the tree, and index 1 would then be outside it instead of blank.
  tree.add_leaf(signed_leaf(Member{}, LeafNodeSource::key_package, kGroupId, 2));
  GroupContext context;
  context.group_id = kGroupId;
  context.tree_hash = tree_hash(tree).value();
  // The signing member and the claimed index are separate arguments, so a test can sign with one
  // member's key and name another as sender. The context is passed because in MLS a member's
  // signature covers it.
  const auto signed_by = [&](const Member& m, std::uint32_t index) {
    FramedContent framed;
    framed.group_id = kGroupId;
    framed.sender = {SenderType::member, index};
    framed.content = to_bytes("hello");
    return sign_content(wire_format::kPrivateMessage, framed, m.signer.seed, &context).value();
  };
  EXPECT_EQ(error_of(verify_member_signature(tree, signed_by(b, 1), context)), "ok");
  // b claiming to be a.
  EXPECT_NE(error_of(verify_member_signature(tree, signed_by(b, 0), context)).find("does not verify"), std::string::npos);
  // The context is left as it was and is used for both signing and verifying, so the next refusal
  // comes from the empty place and not from a changed context.
  ASSERT_TRUE(tree.remove_leaf(1));
  EXPECT_NE(error_of(verify_member_signature(tree, signed_by(b, 1), context)).find("blank"), std::string::npos);
  EXPECT_FALSE(verify_member_signature(tree, signed_by(b, 9), context));
  // a is still at leaf 0 and its index is untouched. Only the sender type changes, and it must be
  // refused before the index is used to look up a key.
  auto external = signed_by(a, 0);
  external.content.sender.sender_type = SenderType::external;
  EXPECT_NE(error_of(verify_member_signature(tree, external, context)).find("not a member"), std::string::npos);
}

}  // namespace mls_tree_validation_test
}  // namespace ravik::mls
