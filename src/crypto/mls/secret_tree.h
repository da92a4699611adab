#pragma once
// The secret tree of an epoch and the per-sender hash ratchets that give every message its own
// key and nonce. Secrets are deleted as soon as what they derive has been taken; a receiver
// keeps the keys of skipped generations only inside a bounded window.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/mls/cipher_suite.h"
#include "crypto/mls/tls_codec.h"

namespace ravik::mls {

struct RatchetLimits {
  // How many generations behind the newest one seen a late message may still be decrypted.
  std::uint32_t out_of_order_window = 128;
  // How many generations a single message may jump ahead of the ratchet.
  std::uint32_t max_forward_distance = 1024;
  friend bool operator==(const RatchetLimits&, const RatchetLimits&) = default;
};

struct KeyAndNonce {
  std::uint32_t generation = 0;
  SecretBytes key;
  SecretBytes nonce;
};

// One hash ratchet: the sender takes keys in order with next(); a receiver asks for the key of
// a generation with get() and deletes it with consume() once the message has decrypted, so that
// a forged message cannot burn a key.
class SenderRatchet {
 public:
  SenderRatchet() = default;
  SenderRatchet(SecretBytes secret, RatchetLimits limits) : secret_(std::move(secret)), limits_(limits) {}

  Result<KeyAndNonce> next();
  Result<KeyAndNonce> get(std::uint32_t generation);
  void consume(std::uint32_t generation);

  // The generation the next derivation yields.
  std::uint32_t next_generation() const { return next_generation_; }

  // The whole state, secrets included, for a group's own storage.
  void write_state(Writer& w) const;
  Result<void> read_state(Reader& r, RatchetLimits limits);

 private:
  Result<KeyAndNonce> derive_current();
  Result<void> advance();

  SecretBytes secret_;  // the ratchet secret of next_generation_
  std::uint32_t next_generation_ = 0;
  bool exhausted_ = false;
  RatchetLimits limits_;
  std::map<std::uint32_t, KeyAndNonce> kept_;  // derived, not yet consumed
};

enum class RatchetType : std::uint8_t { handshake, application };

class SecretTree {
 public:
  SecretTree(ByteView encryption_secret, std::uint32_t n_leaves, RatchetLimits limits = {});

  std::uint32_t leaf_count() const { return n_leaves_; }

  // The next key a sender at `leaf` encrypts with.
  Result<KeyAndNonce> next(std::uint32_t leaf, RatchetType type);
  // The key of `generation` from `leaf`, kept until consume().
  Result<KeyAndNonce> get(std::uint32_t leaf, RatchetType type, std::uint32_t generation);
  void consume(std::uint32_t leaf, RatchetType type, std::uint32_t generation);

  // The whole state, secrets included, for a group's own storage; what has been deleted stays
  // deleted after a reload.
  Result<Bytes> encode_state() const;
  static Result<SecretTree> decode_state(ByteView data, RatchetLimits limits);

 private:
  struct LeafRatchets {
    SenderRatchet handshake;
    SenderRatchet application;
  };
  Result<SenderRatchet*> ratchet(std::uint32_t leaf, RatchetType type);

  std::uint32_t n_leaves_;
  std::uint32_t width_leaves_;
  RatchetLimits limits_;
  std::vector<std::optional<SecretBytes>> nodes_;  // not yet derived into children
  std::map<std::uint32_t, LeafRatchets> leaves_;
};

}  // namespace ravik::mls
