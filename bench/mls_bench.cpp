// Costs of the per-message work of a group: protecting and unprotecting an application message,
// and walking a sender ratchet far ahead; and of a commit's path through the ratchet tree.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <map>
#include <optional>
#include <string>

#include "crypto/mls/framing.h"
#include "crypto/mls/group.h"
#include "crypto/mls/tree_hash.h"
#include "crypto/mls/tree_math.h"
#include "crypto/mls/treekem.h"
#include "crypto/primitives.h"

namespace {

using namespace ravik;
using namespace ravik::mls;

struct Group {
  GroupContext context;
  Bytes signature_priv;
  Bytes encryption_secret = crypto::random_bytes(kHashSize);
  Bytes sender_data_secret = crypto::random_bytes(kHashSize);
  AuthenticatedContent content;

  Group() {
    context.group_id = crypto::random_bytes(16);
    context.epoch = 7;
    context.tree_hash = crypto::random_bytes(kHashSize);
    context.confirmed_transcript_hash = crypto::random_bytes(kHashSize);
    signature_priv = crypto::ed25519::generate().seed.to_bytes();
    FramedContent framed;
    framed.group_id = context.group_id;
    framed.epoch = context.epoch;
    framed.sender = {SenderType::member, 1};
    framed.content = crypto::random_bytes(200);
    auto signed_content = sign_content(wire_format::kPrivateMessage, framed, signature_priv, &context);
    if (!signed_content) std::abort();
    content = std::move(*signed_content);
  }
};

// Both ends of one 200-byte application message; the signature is made once, outside the loop,
// because its cost belongs to the sender's signing, not to the protection.
void BM_PrivateMessageProtectUnprotect200(benchmark::State& state) {
  Group g;
  // Large enough that the ratchets never run out during the run.
  const RatchetLimits limits{.out_of_order_window = 16, .max_forward_distance = 1u << 30};
  SecretTree sender(g.encryption_secret, 2, limits);
  SecretTree receiver(g.encryption_secret, 2, limits);
  for (auto _ : state) {
    auto message = protect_private(g.content, sender, g.sender_data_secret);
    if (!message) state.SkipWithError("protect failed");
    auto out = unprotect_private(*message, receiver, g.sender_data_secret);
    if (!out) state.SkipWithError("unprotect failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 200);
}
BENCHMARK(BM_PrivateMessageProtectUnprotect200);

// A receiver asked for generation 1000 of a fresh ratchet derives every step on the way.
void BM_SenderRatchetToGeneration1000(benchmark::State& state) {
  const Bytes secret = crypto::random_bytes(kHashSize);
  for (auto _ : state) {
    SenderRatchet ratchet(crypto::SecretBytes(ByteView(secret)), {.out_of_order_window = 0, .max_forward_distance = 1000});
    auto key = ratchet.get(1000);
    if (!key) state.SkipWithError("ratchet failed");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_SenderRatchetToGeneration1000);

// A group of n members whose parents all hold keys, as after many commits: each path node is
// then encrypted to one key, the common case. Leaf 0 commits; the last member receives, and its
// paths meet at the root.
struct TreeGroup {
  Bytes group_id = crypto::random_bytes(16);
  crypto::ed25519::KeyPair signer = crypto::ed25519::generate();
  PublicTree tree;
  std::map<std::uint32_t, crypto::SecretBytes> private_keys;  // every node's
  std::uint32_t receiver = 0;

  explicit TreeGroup(std::uint32_t n) : receiver(n - 1) {
    for (std::uint32_t i = 0; i < n; ++i) {
      auto pair = crypto::hpke::generate_key_pair();
      LeafNode leaf;
      leaf.encryption_key = pair.public_key;
      leaf.signature_key = i == 0 ? signer.public_key : crypto::ed25519::generate().public_key;
      leaf.credential.identity = crypto::random_bytes(16);
      leaf.capabilities = {{kMls10}, {kCipherSuite3}, {}, {}, {credential_type::kBasic}};
      leaf.lifetime = {0, ~std::uint64_t{0}};
      std::uint32_t index = 0;
      if (i == 0) {
        tree = PublicTree::with_first_leaf(leaf);
      } else {
        index = tree.add_leaf(leaf);
      }
      private_keys[tree_math::leaf_to_node(index)] = std::move(pair.private_key);
    }
    for (std::uint32_t node = 1; node < tree.node_count(); node += 2) {
      if (tree.resolution(node).empty()) continue;
      auto pair = crypto::hpke::generate_key_pair();
      tree.set_parent(node, ParentNode{pair.public_key, {}, {}});
      private_keys[node] = std::move(pair.private_key);
    }
  }

  GroupContext context_for(const PublicTree& t) const {
    GroupContext c;
    c.group_id = group_id;
    c.epoch = 9;
    c.tree_hash = tree_hash(t).value();
    return c;
  }

  TreeKemPrivate receiver_keys() const {
    TreeKemPrivate keys;
    keys.leaf_index = receiver;
    const auto leaf = tree_math::leaf_to_node(receiver);
    keys.node_keys[leaf] = private_keys.at(leaf);
    for (auto p : tree_math::direct_path(leaf, tree.leaf_count())) {
      if (private_keys.contains(p)) keys.node_keys[p] = private_keys.at(p);
    }
    return keys;
  }
};

// The committer's side: fresh path keys and parent hashes, the new tree hash, then one
// encryption per copath resolution node.
void BM_UpdatePathGenerate(benchmark::State& state) {
  const TreeGroup g(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto tree = g.tree;
    auto prepared = prepare_update_path(tree, 0, *g.tree.leaf(0), g.group_id, g.signer.seed);
    if (!prepared) state.SkipWithError("prepare failed");
    const auto context = g.context_for(tree);
    auto path = encrypt_update_path(tree, *prepared, context, {});
    if (!path) state.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(path);
  }
}
BENCHMARK(BM_UpdatePathGenerate)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A receiver's side: checks and merge of the path, the new tree hash, one decryption and the
// derivations up to the root.
void BM_UpdatePathApply(benchmark::State& state) {
  const TreeGroup g(static_cast<std::uint32_t>(state.range(0)));
  auto committed = g.tree;
  auto prepared = prepare_update_path(committed, 0, *g.tree.leaf(0), g.group_id, g.signer.seed);
  if (!prepared) std::abort();
  const auto path = encrypt_update_path(committed, *prepared, g.context_for(committed), {});
  if (!path) std::abort();
  const GroupParameters params{g.group_id, {}, std::nullopt, std::nullopt};
  const auto keys = g.receiver_keys();
  for (auto _ : state) {
    auto tree = g.tree;
    if (!merge_update_path(tree, 0, *path, params)) state.SkipWithError("merge failed");
    const auto context = g.context_for(tree);
    auto mine = keys;
    auto received = decrypt_update_path(tree, mine, 0, *path, context, {});
    if (!received || received->commit_secret != prepared->commit_secret) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(received);
  }
}
BENCHMARK(BM_UpdatePathApply)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A whole group of n members, made by one commit of the creator that adds everyone else, and
// one of its members joined from the Welcome. Only the creator's and the joiner's direct paths
// hold keys, as in a group that has just been set up; the committer's path secrets then go to
// larger resolutions than in a group where everyone has committed.
struct WholeGroup {
  std::optional<mls::Group> committer;
  std::optional<mls::Group> receiver;
  KeyPackagePrivate newcomer;

  static LeafOptions leaf(std::uint32_t i) {
    LeafOptions o;
    o.credential.identity = to_bytes("member " + std::to_string(i));
    return o;
  }

  explicit WholeGroup(std::uint32_t n) {
    auto signer = crypto::ed25519::generate();
    committer = mls::Group::create(to_bytes("bench group"), leaf(0), signer.seed).value();
    CommitOptions options;
    std::vector<KeyPackagePrivate> kps;
    for (std::uint32_t i = 1; i < n; ++i) {
      kps.push_back(make_key_package(leaf(i), crypto::ed25519::generate().seed).value());
      options.by_value.push_back(Proposal{Add{kps.back().key_package}});
    }
    auto out = committer->commit(options).value();
    if (!committer->merge_pending_commit()) std::abort();
    receiver = mls::Group::join(std::get<Welcome>(out.welcome->message), kps.back()).value();
    newcomer = make_key_package(leaf(n), crypto::ed25519::generate().seed).value();
  }

  CommitOptions add_newcomer() const {
    CommitOptions options;
    options.by_value.push_back(Proposal{Add{newcomer.key_package}});
    return options;
  }
};

// The committer's side of adding one member: proposal checks, the path, the new epoch, the
// GroupInfo and the Welcome. The commit is dropped so that the group stays at n members.
void BM_GroupCommitAddOne(benchmark::State& state) {
  WholeGroup g(static_cast<std::uint32_t>(state.range(0)));
  const auto options = g.add_newcomer();
  for (auto _ : state) {
    auto out = g.committer->commit(options);
    if (!out) state.SkipWithError("commit failed");
    benchmark::DoNotOptimize(out);
    g.committer->clear_pending_commit();
  }
}
BENCHMARK(BM_GroupCommitAddOne)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// A member's side of the same commit: checks, the path merged and decrypted, the new epoch and
// its confirmation tag; the staged commit is dropped.
void BM_GroupProcessAddOne(benchmark::State& state) {
  WholeGroup g(static_cast<std::uint32_t>(state.range(0)));
  const auto out = g.committer->commit(g.add_newcomer()).value();
  for (auto _ : state) {
    auto received = g.receiver->process(out.commit);
    if (!received || !received->commit) state.SkipWithError("process failed");
    benchmark::DoNotOptimize(received);
  }
}
BENCHMARK(BM_GroupProcessAddOne)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
