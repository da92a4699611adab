#include "crypto/mls/secret_tree.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "crypto/mls/tree_math.h"

namespace ravik::mls {

Result<KeyAndNonce> SenderRatchet::derive_current() {
  KeyAndNonce out;
  out.generation = next_generation_;
  out.key = TRY(derive_tree_secret(secret_, as_bytes("key"), next_generation_, kAeadKeySize));
  out.nonce = TRY(derive_tree_secret(secret_, as_bytes("nonce"), next_generation_, kAeadNonceSize));
  return out;
}

Result<void> SenderRatchet::advance() {
  if (next_generation_ == std::numeric_limits<std::uint32_t>::max()) {
    secret_.clear();
    exhausted_ = true;
    return {};
  }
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
  if (auto it = kept_.find(generation); it != kept_.end()) return it->second;
  if (generation < next_generation_ || exhausted_) {
    return fail("mls: the key of this generation was already used or has expired");
  }
  if (generation - next_generation_ > limits_.max_forward_distance) {
    return fail("mls: the message generation is too far ahead");
  }
  while (next_generation_ <= generation && !exhausted_) {
    // Keys that would fall out of the window at once are never derived.
    if (generation - next_generation_ <= limits_.out_of_order_window) {
      auto key = TRY(derive_current());
      const auto g = key.generation;
      kept_.emplace(g, std::move(key));
    }
    TRY(advance());
  }
  // Drop the keys that fell out of the window behind the newest generation.
  const std::uint32_t newest = generation;
  while (!kept_.empty() && newest - kept_.begin()->first > limits_.out_of_order_window) {
    kept_.erase(kept_.begin());
  }
  return kept_.at(generation);
}

void SenderRatchet::consume(std::uint32_t generation) { kept_.erase(generation); }

SecretTree::SecretTree(ByteView encryption_secret, std::uint32_t n_leaves, RatchetLimits limits)
    : n_leaves_(n_leaves),
      // The shape is always the complete tree, so every parent has both children.
      width_leaves_(std::bit_ceil(std::max<std::uint32_t>(n_leaves, 1))),
      limits_(limits),
      nodes_(tree_math::node_width(width_leaves_)) {
  if (n_leaves_ > 0) nodes_[tree_math::root(width_leaves_)] = SecretBytes(encryption_secret);
}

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
    for (std::size_t i = start; i > 0; --i) {
      const std::uint32_t node = path[i];
      const SecretBytes secret = std::move(*nodes_[node]);
      nodes_[node].reset();
      const auto left = *tree_math::left(node);
      const auto right = *tree_math::right(node);
      nodes_[left] = TRY(expand_with_label(secret, as_bytes("tree"), as_bytes("left"), kHashSize));
      nodes_[right] = TRY(expand_with_label(secret, as_bytes("tree"), as_bytes("right"), kHashSize));
    }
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
  if (auto r = ratchet(leaf, type)) (*r)->consume(generation);
}

}  // namespace ravik::mls
