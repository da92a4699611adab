/*
 * Hands out one key and nonce per message from a tree of secrets that is unfolded only as far as
 * the requested leaves need. SecretTree's next, get and consume first go through ratchet(), which
 * on a leaf's first use walks down the tree and builds that leaf's two SenderRatchets; the ratchet
 * then does the generation counting. Derivation runs one way: a used node secret is removed and a
 * ratchet secret overwritten, so even get() changes the object. encode_state and decode_state
 * carry this state through storage, but not the limits.
 */
#include "crypto/mls/secret_tree.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "crypto/mls/ratchet_tree.h"
#include "crypto/mls/tree_math.h"

namespace ravik::mls {

// Reads secret_ without changing it, so a generation's pair must be taken before advance()
// replaces the secret. The two labels give different outputs from the same secret and generation.
Result<KeyAndNonce> SenderRatchet::derive_current() {
  KeyAndNonce out;
  out.generation = next_generation_;
  out.key = TRY(derive_tree_secret(secret_, as_bytes("key"), next_generation_, kAeadKeySize));
  out.nonce = TRY(derive_tree_secret(secret_, as_bytes("nonce"), next_generation_, kAeadNonceSize));
  return out;
}

Result<void> SenderRatchet::advance() {
  // The highest generation has no successor: incrementing would wrap to 0 and restart the
  // numbering. The secret is cleared and the flag set instead, while next_generation_ stays at the
  // maximum.
  if (next_generation_ == std::numeric_limits<std::uint32_t>::max()) {
    secret_.clear();
    exhausted_ = true;
    return {};
  }
  // The generation mixed in is the one being left, so the counter moves only after the new secret
  // is in place.
  secret_ = TRY(derive_tree_secret(secret_, as_bytes("secret"), next_generation_, kHashSize));
  ++next_generation_;
  return {};
}

Result<KeyAndNonce> SenderRatchet::next() {
  if (exhausted_) return fail("mls: the sender ratchet is used up");
  auto out = TRY(derive_current());
  TRY(advance());
  return out;
}

Result<KeyAndNonce> SenderRatchet::get(std::uint32_t generation) {
  // Kept keys are looked up first, so a skipped generation can still be served after the ratchet
  // has passed it or is used up. The entry stays until consume() or the window removes it.
  if (auto it = kept_.find(generation); it != kept_.end()) return it->second;
  if (generation < next_generation_ || exhausted_) {
    return fail("mls: the key of this generation was already used or has expired");
  }
  // The generation is at least next_generation_ here, so the unsigned difference cannot wrap. With
  // next_generation_ at 5 and a distance of 1024, generation 1029 is accepted and 1030 refused.
  if (generation - next_generation_ > limits_.max_forward_distance) {
    return fail("mls: the message generation is too far ahead");
  }
  // At the highest generation the counter stops rising, so only exhausted_ ends the loop there.
  while (next_generation_ <= generation && !exhausted_) {
    // Keys that would fall out of the window at once are never derived.
    if (generation - next_generation_ <= limits_.out_of_order_window) {
      // With a window of 128, a ratchet at 0 that is asked for 200 steps past 0 to 71 without
      // deriving their keys and keeps 72 to 200.
      auto key = TRY(derive_current());
      const auto g = key.generation;
      kept_.emplace(g, std::move(key));
    }
    TRY(advance());
  }
  // Drop the keys that fell out of the window behind the newest generation.
  const std::uint32_t newest = generation;
  // The map is ordered by generation, so the oldest key comes first and the loop can stop at the
  // first one inside the window.
  while (!kept_.empty() && newest - kept_.begin()->first > limits_.out_of_order_window) {
    kept_.erase(kept_.begin());
  }
  return kept_.at(generation);
}

void SenderRatchet::consume(std::uint32_t generation) { kept_.erase(generation); }

// Five leaves give a width of eight; zero leaves give a width of one with no secret stored. The
// width must be initialized before nodes_, which is sized from it.
SecretTree::SecretTree(ByteView encryption_secret, std::uint32_t n_leaves, RatchetLimits limits)
    : n_leaves_(n_leaves),
      // The shape is always the complete tree, so every parent has both children.
      width_leaves_(std::bit_ceil(std::max<std::uint32_t>(n_leaves, 1))),
      limits_(limits),
      nodes_(tree_math::node_width(width_leaves_)) {
  if (n_leaves_ > 0) nodes_[tree_math::root(width_leaves_)] = SecretBytes(encryption_secret);
}

// The pointer refers into leaves_, a std::map, so adding ratchets for other leaves later does not
// invalidate it.
Result<SenderRatchet*> SecretTree::ratchet(std::uint32_t leaf, RatchetType type) {
  if (leaf >= n_leaves_) return fail("mls: leaf index outside the tree");
  auto it = leaves_.find(leaf);
  if (it == leaves_.end()) {
    const std::uint32_t target = tree_math::leaf_to_node(leaf);
    // Walk down from the lowest ancestor whose secret is still there, deriving both children
    // and deleting each parent secret once it has been used.
    std::vector<std::uint32_t> path = tree_math::direct_path(target, width_leaves_);
    path.insert(path.begin(), target);
    std::size_t start = 0;
    while (start < path.size() && !nodes_[path[start]]) ++start;
    if (start == path.size()) return fail("mls: the secret of this leaf was already deleted");
    // Each step fills path[i - 1] and its sibling, and the sibling's secret stays for other
    // leaves. With four leaves and leaf 2 (node 4), root 3 yields 1 and 5, then 5 yields 4 and 6;
    // nodes 1 and 6 keep their secrets.
    for (std::size_t i = start; i > 0; --i) {
      const std::uint32_t node = path[i];
      const SecretBytes secret = std::move(*nodes_[node]);
      nodes_[node].reset();
      const auto left = *tree_math::left(node);
      const auto right = *tree_math::right(node);
      nodes_[left] = TRY(expand_with_label(secret, as_bytes("tree"), as_bytes("left"), kHashSize));
      nodes_[right] = TRY(expand_with_label(secret, as_bytes("tree"), as_bytes("right"), kHashSize));
    }
    // The leaf secret leaves the tree as well. From then on the entry in leaves_ is the only
    // source of this leaf's keys, which is why the lookup above comes first.
    const SecretBytes leaf_secret = std::move(*nodes_[target]);
    nodes_[target].reset();
    LeafRatchets r;
    r.handshake = SenderRatchet(TRY(expand_with_label(leaf_secret, as_bytes("handshake"), {}, kHashSize)), limits_);
    r.application =
        SenderRatchet(TRY(expand_with_label(leaf_secret, as_bytes("application"), {}, kHashSize)), limits_);
    it = leaves_.emplace(leaf, std::move(r)).first;
  }
  return type == RatchetType::handshake ? &it->second.handshake : &it->second.application;
}

Result<KeyAndNonce> SecretTree::next(std::uint32_t leaf, RatchetType type) {
  auto* r = TRY(ratchet(leaf, type));
  return r->next();
}

Result<KeyAndNonce> SecretTree::get(std::uint32_t leaf, RatchetType type, std::uint32_t generation) {
  auto* r = TRY(ratchet(leaf, type));
  return r->get(generation);
}

void SecretTree::consume(std::uint32_t leaf, RatchetType type, std::uint32_t generation) {
  // An error from ratchet() is dropped, so a leaf outside the tree is silently ignored.
  if (auto r = ratchet(leaf, type)) (*r)->consume(generation);
}

void SenderRatchet::write_state(Writer& w) const {
  w.u8(exhausted_ ? 1 : 0);
  w.opaque(secret_);
  w.u32(next_generation_);
  w.u32(static_cast<std::uint32_t>(kept_.size()));
  for (const auto& [generation, key] : kept_) {
    w.u32(generation);
    w.opaque(key.key);
    w.opaque(key.nonce);
  }
}

Result<void> SenderRatchet::read_state(Reader& r, RatchetLimits limits) {
  limits_ = limits;
  exhausted_ = TRY(r.u8()) != 0;
  secret_ = SecretBytes(TRY(r.opaque()));
  next_generation_ = TRY(r.u32());
  const auto count = TRY(r.u32());
  kept_.clear();
  // The count only bounds the loop and reserves nothing, so a count larger than the data ends in a
  // read error.
  for (std::uint32_t i = 0; i < count; ++i) {
    KeyAndNonce key;
    key.generation = TRY(r.u32());
    key.key = SecretBytes(TRY(r.opaque()));
    key.nonce = SecretBytes(TRY(r.opaque()));
    const auto g = key.generation;
    kept_.emplace(g, std::move(key));
  }
  return {};
}

Result<Bytes> SecretTree::encode_state() const {
  Writer w;
  w.u32(n_leaves_);
  w.u32(static_cast<std::uint32_t>(nodes_.size()));
  for (const auto& node : nodes_) {
    w.u8(node ? 1 : 0);
    if (node) w.opaque(*node);
  }
  w.u32(static_cast<std::uint32_t>(leaves_.size()));
  for (const auto& [leaf, ratchets] : leaves_) {
    w.u32(leaf);
    ratchets.handshake.write_state(w);
    ratchets.application.write_state(w);
  }
  return std::move(w).finish();
}

Result<SecretTree> SecretTree::decode_state(ByteView data, RatchetLimits limits) {
  Reader r(data);
  const auto n_leaves = TRY(r.u32());
  // Must precede the constructor, which sizes nodes_ from this number.
  if (n_leaves > kMaxTreeLeaves) return fail("mls: stored secret tree is too wide");
  SecretTree tree({}, n_leaves, limits);
  const auto width = TRY(r.u32());
  if (width != tree.nodes_.size()) return fail("mls: stored secret tree has the wrong width");
  for (auto& node : tree.nodes_) {
    // The constructor fills the root slot when there is a leaf; clearing it keeps a root stored as
    // absent from coming back.
    node.reset();
    if (TRY(read_presence(r))) node = SecretBytes(TRY(r.opaque()));
  }
  const auto count = TRY(r.u32());
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto leaf = TRY(r.u32());
    if (leaf >= n_leaves) return fail("mls: stored ratchet outside the secret tree");
    LeafRatchets ratchets;
    TRY(ratchets.handshake.read_state(r, limits));
    TRY(ratchets.application.read_state(r, limits));
    tree.leaves_[leaf] = std::move(ratchets);
  }
  TRY(r.finish());
  return tree;
}

}  // namespace ravik::mls
