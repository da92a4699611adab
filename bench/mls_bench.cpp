// Costs of the per-message work of a group: protecting and unprotecting an application message,
// and walking a sender ratchet far ahead; of a commit's path through the ratchet tree; and of
// whole commits at 10 to 1000 members, each printed next to the time of the signatures, HPKE
// operations and hashes it cannot do without (timed alone in the same run, both in thread CPU
// time) and the ratio of the two. Run pinned to one core: `taskset -c N mls_bench`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/mls/framing.h"
#include "crypto/mls/group.h"
#include "crypto/mls/tree_hash.h"
#include "crypto/mls/tree_math.h"
#include "crypto/mls/treekem.h"
#include "crypto/mls_groups.h"
#include "crypto/mls_storage.h"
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
BENCHMARK(BM_UpdatePathGenerate)->Arg(10)->Arg(100)->Arg(128)->Arg(1000)->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_UpdatePathApply)->Arg(10)->Arg(100)->Arg(128)->Arg(1000)->Unit(benchmark::kMicrosecond);

// ---- Whole groups: the cost of each commit operation next to the cryptography it cannot avoid.

// One call of each primitive a commit is built from, timed alone in this run (the median of
// several batches), in seconds.
struct UnitCosts {
  double sign = 0;
  double verify = 0;
  double hpke_seal = 0;
  double hpke_open = 0;
  double derive_key_pair = 0;
  double generate_key_pair = 0;
  double hash = 0;
  double hashed_byte = 0;  // one byte of a long message through a hash (SHA-512, as Ed25519 does)
};

// The CPU time of this thread. Operations and primitives are both timed by it: on a machine
// shared with other work, wall time also counts the time the scheduler gave to others.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class F>
double seconds_per_call(F f) {
  constexpr int kBatch = 64;
  std::vector<double> batches;
  for (int b = 0; b < 9; ++b) {
    const double t0 = thread_seconds();
    for (int i = 0; i < kBatch; ++i) f();
    batches.push_back((thread_seconds() - t0) / kBatch);
  }
  std::sort(batches.begin(), batches.end());
  return batches[batches.size() / 2];
}

const UnitCosts& units() {
  static const UnitCosts u = [] {
    UnitCosts c;
    const auto signer = crypto::ed25519::generate();
    const Bytes content = crypto::random_bytes(300);  // about a leaf node or a framed commit
    const Bytes signature = sign_with_label(signer.seed, as_bytes("LeafNodeTBS"), content).value();
    const auto pair = crypto::hpke::generate_key_pair();
    const Bytes context = crypto::random_bytes(120);  // an encoded group context
    const Bytes secret = crypto::random_bytes(kHashSize);
    const auto sealed = encrypt_with_label(pair.public_key, as_bytes("UpdatePathNode"), context, secret).value();
    const Bytes hash_input = crypto::random_bytes(200);  // a leaf's or a parent's hash input
    c.sign = seconds_per_call([&] { benchmark::DoNotOptimize(sign_with_label(signer.seed, as_bytes("LeafNodeTBS"), content)); });
    c.verify = seconds_per_call(
        [&] { benchmark::DoNotOptimize(verify_with_label(signer.public_key, as_bytes("LeafNodeTBS"), content, signature)); });
    c.hpke_seal = seconds_per_call(
        [&] { benchmark::DoNotOptimize(encrypt_with_label(pair.public_key, as_bytes("UpdatePathNode"), context, secret)); });
    c.hpke_open = seconds_per_call([&] {
      benchmark::DoNotOptimize(decrypt_with_label(pair.private_key, as_bytes("UpdatePathNode"), context, sealed.kem_output,
                                                  sealed.ciphertext));
    });
    c.derive_key_pair = seconds_per_call([&] { benchmark::DoNotOptimize(derive_key_pair(secret)); });
    c.generate_key_pair = seconds_per_call([&] { benchmark::DoNotOptimize(crypto::hpke::generate_key_pair()); });
    c.hash = seconds_per_call([&] { benchmark::DoNotOptimize(hash(hash_input)); });
    const Bytes long_message = crypto::random_bytes(1 << 16);
    c.hashed_byte = seconds_per_call([&] { benchmark::DoNotOptimize(crypto::sha512(long_message)); }) / (1 << 16);
    return c;
  }();
  return u;
}

// How many of each primitive one operation needs.
struct Work {
  int sign = 0;
  int verify = 0;
  int hpke_seal = 0;
  int hpke_open = 0;
  int derive_key_pair = 0;
  int generate_key_pair = 0;
  int hash = 0;
  // Bytes of messages that are signed, verified, hashed into the transcript or sealed: they
  // grow with the group where a message carries a path to many members or the whole tree.
  std::size_t hashed_bytes = 0;

  double seconds() const {
    const UnitCosts& u = units();
    return sign * u.sign + verify * u.verify + hpke_seal * u.hpke_seal + hpke_open * u.hpke_open +
           derive_key_pair * u.derive_key_pair + generate_key_pair * u.generate_key_pair + hash * u.hash +
           static_cast<double>(hashed_bytes) * u.hashed_byte;
  }
};

enum class Shape { fresh, full };

LeafOptions bench_leaf(std::uint32_t i) {
  LeafOptions o;
  o.credential.identity = to_bytes("member " + std::to_string(i));
  return o;
}

// A group of n members seen by two of them: the committer at leaf 0 and the receiver at the last
// leaf. Fresh: made by one commit of the creator that adds everyone else, so only the creator's
// direct path holds keys and the copath resolutions are as large as they get. Full: every parent
// holds a key, as after every member has committed once, so each path node is encrypted to one
// key (built by real commits, which is why the full shape stops at 128 members).
struct WholeGroup {
  std::optional<mls::Group> committer;
  std::optional<mls::Group> receiver;
  KeyPackagePrivate newcomer;

  WholeGroup(std::uint32_t n, Shape shape) {
    auto creator_signer = crypto::ed25519::generate();
    std::vector<std::optional<mls::Group>> members(n);
    members[0] = mls::Group::create(to_bytes("bench group"), bench_leaf(0), creator_signer.seed).value();
    CommitOptions options;
    std::vector<KeyPackagePrivate> kps;
    for (std::uint32_t i = 1; i < n; ++i) {
      kps.push_back(make_key_package(bench_leaf(i), crypto::ed25519::generate().seed).value());
      options.by_value.push_back(Proposal{Add{kps.back().key_package}});
    }
    auto out = members[0]->commit(options).value();
    if (!members[0]->merge_pending_commit()) std::abort();
    const auto& welcome = std::get<Welcome>(out.welcome->message);
    for (std::uint32_t i = 1; i < n; ++i) {
      if (shape == Shape::full || i + 1 == n) members[i] = mls::Group::join(welcome, kps[i - 1]).value();
    }
    if (shape == Shape::full) {
      // The even leaves' direct paths cover every parent.
      for (std::uint32_t c = 2; c < n; c += 2) {
        auto update = members[c]->commit(CommitOptions{}).value();
        for (std::uint32_t i = 0; i < n; ++i) {
          if (i == c) continue;
          auto received = members[i]->process(update.commit).value();
          if (!members[i]->merge(std::move(*received.commit))) std::abort();
        }
        if (!members[c]->merge_pending_commit()) std::abort();
      }
    }
    committer = std::move(members[0]);
    receiver = std::move(members[n - 1]);
    newcomer = make_key_package(bench_leaf(n), crypto::ed25519::generate().seed).value();
  }

  // The tree goes beside the Welcome, as the client sends it. Commits stay public messages: a
  // private one could be read only once by the receiver, whose ratchet forgets each key used.
  static CommitOptions client_options() {
    CommitOptions options;
    options.ratchet_tree_in_welcome = false;
    return options;
  }
  CommitOptions update_commit() const {
    CommitOptions options = client_options();
    options.force_path = true;
    return options;
  }
  CommitOptions add_commit() const {
    CommitOptions options = client_options();
    options.by_value.push_back(Proposal{Add{newcomer.key_package}});
    options.force_path = false;
    return options;
  }
  // The add with the options the client's own commits carry (a private message).
  CommitOptions client_add_commit() const {
    CommitOptions options = own_commit_options();
    options.by_value.push_back(Proposal{Add{newcomer.key_package}});
    return options;
  }

  const PublicTree& tree() const { return committer->tree(); }

  // The committer's path: its direct path's length, the filtered path, and the number of
  // encryptions it takes (the copath resolutions).
  std::size_t direct_path() const { return tree_math::direct_path(0, tree().leaf_count()).size(); }
  std::vector<std::uint32_t> filtered() const { return tree().filtered_direct_path(0); }
  int resolution_total() const {
    int total = 0;
    for (auto p : filtered()) total += static_cast<int>(tree().resolution(tree().copath_child(p, 0)).size());
    return total;
  }
  // Path nodes whose keys the receiver derives: the one it decrypts and those above it.
  int receiver_derivations() const {
    const auto path = filtered();
    const auto mine = tree_math::leaf_to_node(receiver->own_leaf());
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (tree_math::is_in_subtree(mine, tree().copath_child(path[i], 0))) return static_cast<int>(path.size() - i);
    }
    return 0;
  }
  // Tree hashes an Add recomputes: the new leaf and its direct path, and every new node when the
  // tree has to grow to take it.
  int add_hashes() const {
    PublicTree t = tree();
    const auto before = t.node_count();
    const auto leaf = t.add_leaf(newcomer.key_package.leaf_node);
    const auto grown = static_cast<int>(t.node_count() - before);
    return 1 + static_cast<int>(tree_math::direct_path(tree_math::leaf_to_node(leaf), t.leaf_count()).size()) +
           (grown > 0 ? grown - 1 : 0);
  }

  // The sizes of what a commit made with these options puts through a hash: the commit (signed
  // or verified, hashed into the transcript, sealed or tagged: three passes), and on the
  // committer's side the new GroupInfo with its tree and the Welcome's (two passes each for an
  // Ed25519 signature, one more for the Welcome's encryption).
  struct Sizes {
    std::size_t commit = 0;
    std::size_t group_info = 0;
    std::size_t welcome = 0;
  };
  Sizes sizes_of(const CommitOptions& options) {
    auto out = committer->commit(options).value();
    committer->clear_pending_commit();
    Sizes s;
    s.commit = encode(out.commit).value().size();
    s.group_info = encode(out.group_info).value().size();
    if (out.welcome) s.welcome = encode(*out.welcome).value().size();
    return s;
  }
  std::size_t created_bytes(const CommitOptions& options) {
    const Sizes s = sizes_of(options);
    return 3 * s.commit + 2 * s.group_info + 3 * s.welcome;
  }
  std::size_t processed_bytes(const CommitOptions& options) { return 3 * sizes_of(options).commit; }

  // Leaf and commit signatures, the GroupInfo's; a key pair per path node and the new leaf's;
  // one encryption per resolution node; tree hashes up the path and one parent hash per node.
  Work update_create() {
    const int d = static_cast<int>(direct_path());
    const int l = static_cast<int>(filtered().size());
    return {.sign = 3,
            .hpke_seal = resolution_total(),
            .derive_key_pair = l,
            .generate_key_pair = 1,
            .hash = d + 1 + l,
            .hashed_bytes = created_bytes(update_commit())};
  }
  // The commit's and the new leaf's signatures, one decryption, the key pairs from there up to
  // the root (each checked against the path), the same hashes.
  Work update_process() {
    const int d = static_cast<int>(direct_path());
    const int l = static_cast<int>(filtered().size());
    return {.verify = 2,
            .hpke_open = 1,
            .derive_key_pair = receiver_derivations(),
            .hash = d + 1 + l,
            .hashed_bytes = processed_bytes(update_commit())};
  }
  // The key package's and its leaf's signatures checked, the commit, the GroupInfo and the
  // Welcome's GroupInfo signed, the Welcome's secrets encrypted to the newcomer, the hashes of
  // the changed nodes.
  Work add_create() {
    return {.sign = 3, .verify = 2, .hpke_seal = 1, .hash = add_hashes(), .hashed_bytes = created_bytes(add_commit())};
  }
  // The commit's, the key package's and its leaf's signatures; the same hashes.
  Work add_process() { return {.verify = 3, .hash = add_hashes(), .hashed_bytes = processed_bytes(add_commit())}; }
};

WholeGroup& whole_group(std::uint32_t n, Shape shape) {
  static std::map<std::pair<std::uint32_t, Shape>, std::unique_ptr<WholeGroup>> groups;
  auto& slot = groups[{n, shape}];
  if (!slot) slot = std::make_unique<WholeGroup>(n, shape);
  return *slot;
}

// Per operation: its own time, the time of `work`, and the ratio of the two.
void report_against(benchmark::State& state, double spent, const Work& work) {
  const double each = spent / static_cast<double>(state.iterations());
  const double crypto = work.seconds();
  state.counters["op_us"] = each * 1e6;
  state.counters["crypto_us"] = crypto * 1e6;
  state.counters["op_to_crypto"] = crypto > 0 ? each / crypto : 0;
}

// Runs `op` as the benchmark's body and reports it against `work`.
template <class Op>
void timed_against(benchmark::State& state, const Work& work, Op op) {
  double spent = 0;
  for (auto _ : state) {
    const double t0 = thread_seconds();
    if (!op()) {
      state.SkipWithError("operation failed");
      return;
    }
    spent += thread_seconds() - t0;
  }
  report_against(state, spent, work);
}

// The committer makes the commit; it is dropped so that the group stays as it was.
void commit_create(benchmark::State& state, WholeGroup& g, const CommitOptions& options, const Work& work) {
  timed_against(state, work, [&] {
    auto out = g.committer->commit(options);
    benchmark::DoNotOptimize(out);
    g.committer->clear_pending_commit();
    return out.has_value();
  });
}

// The receiver processes the commit into a staged one, which is dropped.
void commit_process(benchmark::State& state, WholeGroup& g, const CommitOptions& options, const Work& work) {
  const auto out = g.committer->commit(options).value();
  g.committer->clear_pending_commit();
  timed_against(state, work, [&] {
    auto received = g.receiver->process(out.commit);
    benchmark::DoNotOptimize(received);
    return received && received->commit;
  });
}

WholeGroup& group_of(const benchmark::State& state) {
  return whole_group(static_cast<std::uint32_t>(state.range(0)), state.range(1) == 0 ? Shape::fresh : Shape::full);
}

void BM_GroupUpdateCommitCreate(benchmark::State& state) {
  auto& g = group_of(state);
  commit_create(state, g, g.update_commit(), g.update_create());
}

void BM_GroupUpdateCommitProcess(benchmark::State& state) {
  auto& g = group_of(state);
  commit_process(state, g, g.update_commit(), g.update_process());
}

void BM_GroupAddCommitCreate(benchmark::State& state) {
  auto& g = group_of(state);
  commit_create(state, g, g.add_commit(), g.add_create());
}

// The add as the client makes it, beside the pathless public one above: the same work but the
// private message's sealing of the commit.
void BM_GroupAddCommitCreateAsClient(benchmark::State& state) {
  auto& g = group_of(state);
  commit_create(state, g, g.client_add_commit(), g.add_create());
}

void BM_GroupAddCommitProcess(benchmark::State& state) {
  auto& g = group_of(state);
  commit_process(state, g, g.add_commit(), g.add_process());
}

// A receiver's whole handling of an Update commit as the client does it: process, merge, the
// rollback copy of the storage, the group's save and the records it changed, as they go to disk. The
// receiver is restored from a copy, untimed, before each round.
void BM_GroupUpdateCommitProcessMergePersist(benchmark::State& state) {
  auto& g = group_of(state);
  const auto out = g.committer->commit(g.update_commit()).value();
  g.committer->clear_pending_commit();
  const mls::Group original = *g.receiver;
  MlsStorage storage;
  if (!storage.write([&](Storage& map) { return original.save(map); })) std::abort();
  storage.mark_all_persisted();
  std::optional<mls::Group> receiver;
  double spent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    receiver = original;
    state.ResumeTiming();
    const double t0 = thread_seconds();
    auto received = receiver->process(out.commit);
    if (!received || !received->commit) {
      state.SkipWithError("process failed");
      return;
    }
    auto rollback = snapshot_storage(storage);
    if (!receiver->merge(std::move(*received->commit))) {
      state.SkipWithError("merge failed");
      return;
    }
    if (!storage.write([&](Storage& map) { return receiver->save(map); })) {
      state.SkipWithError("save failed");
      return;
    }
    auto changes = storage.changes();
    storage.mark_persisted(changes);
    benchmark::DoNotOptimize(changes.data());
    benchmark::DoNotOptimize(rollback);
    spent += thread_seconds() - t0;
  }
  report_against(state, spent, g.update_process());
}

// A 100-byte application message, sent by one member and read by another.
void BM_GroupApplicationMessage100(benchmark::State& state) {
  auto& g = group_of(state);
  const Bytes text = crypto::random_bytes(100);
  timed_against(state, Work{.sign = 1, .verify = 1}, [&] {
    auto message = g.committer->send(text);
    if (!message) return false;
    auto received = g.receiver->process(*message);
    benchmark::DoNotOptimize(received);
    return received.has_value();
  });
}

void group_sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : {10, 100, 128, 1000}) b->Args({n, 0});
  for (std::int64_t n : {10, 100, 128}) b->Args({n, 1});
  b->ArgNames({"members", "full"})->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_GroupUpdateCommitCreate)->Apply(group_sizes);
BENCHMARK(BM_GroupUpdateCommitProcess)->Apply(group_sizes);
BENCHMARK(BM_GroupAddCommitCreate)->Apply(group_sizes);
BENCHMARK(BM_GroupAddCommitCreateAsClient)->Apply(group_sizes);
BENCHMARK(BM_GroupAddCommitProcess)->Apply(group_sizes);
BENCHMARK(BM_GroupUpdateCommitProcessMergePersist)->Apply(group_sizes);
BENCHMARK(BM_GroupApplicationMessage100)->Apply(group_sizes);

}  // namespace
