#pragma once
// Hybrid public-key encryption: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, and the AEADs
// AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305; all four modes.
#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/primitives.h"

namespace ravik::crypto::hpke {

enum class Mode : std::uint8_t { kBase = 0x00, kPsk = 0x01, kAuth = 0x02, kAuthPsk = 0x03 };

// Algorithm identifiers as they appear on the wire.
inline constexpr std::uint16_t kKemX25519Sha256 = 0x0020;
inline constexpr std::uint16_t kKdfHkdfSha256 = 0x0001;

enum class Aead : std::uint16_t { kAes128Gcm = 0x0001, kAes256Gcm = 0x0002, kChaCha20Poly1305 = 0x0003 };

inline constexpr std::size_t kEncSize = 32;         // serialized ephemeral public key
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kPrivateKeySize = 32;

struct KeyPair {
  SecretBytes private_key;  // 32 bytes
  Bytes public_key;         // 32 bytes
};

// The key pair that `ikm` determines. Errors: ikm shorter than 32 bytes.
Result<KeyPair> derive_key_pair(ByteView ikm);
// A fresh random key pair.
KeyPair generate_key_pair();

// The encryption context of one sender or one receiver. Move-only: a copy would reuse nonces.
class Context {
 public:
  Context(Context&&) noexcept = default;
  Context& operator=(Context&&) noexcept = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Sender side: encrypts with the next sequence number. Errors: called on a receiver's
  // context, or the sequence numbers are used up.
  Result<Bytes> seal(ByteView aad, ByteView plaintext);
  // Receiver side: decrypts with the next sequence number; a failed open does not advance it.
  // Errors: called on a sender's context, authentication failure, sequence numbers used up.
  Result<Bytes> open(ByteView aad, ByteView ciphertext);
  // A secret of `length` bytes bound to this context and `exporter_context`.
  // Errors: length above 255 * 32.
  Result<SecretBytes> export_secret(ByteView exporter_context, std::size_t length) const;

  std::uint64_t sequence() const { return seq_; }
  Aead aead() const { return aead_; }

 private:
  friend struct ContextAccess;
  Context() = default;
  Aead aead_ = Aead::kAes128Gcm;
  bool sender_ = false;
  SecretBytes key_;
  SecretBytes base_nonce_;
  SecretBytes exporter_secret_;
  std::uint64_t seq_ = 0;
};

// What a sender needs. Views must outlive the call only. Modes and their inputs:
//   kBase: -; kPsk: psk, psk_id; kAuth: sk_s; kAuthPsk: psk, psk_id, sk_s.
// Inputs a mode does not use must be empty.
struct SenderParams {
  Mode mode = Mode::kBase;
  Aead aead = Aead::kAes128Gcm;
  ByteView pk_r{};    // the receiver's public key
  ByteView info{};
  ByteView psk{};     // at least 32 bytes in the psk modes
  ByteView psk_id{};  // not empty in the psk modes
  ByteView sk_s{};    // the sender's private key (auth modes)
  // Empty: a fresh random ephemeral key. Otherwise the ephemeral key is derived from it, which
  // makes the output deterministic (known-answer tests only).
  ByteView ikm_e{};
};

struct ReceiverParams {
  Mode mode = Mode::kBase;
  Aead aead = Aead::kAes128Gcm;
  ByteView enc{};   // the sender's encapsulated key
  ByteView sk_r{};  // the receiver's private key
  ByteView info{};
  ByteView psk{};
  ByteView psk_id{};
  ByteView pk_s{};  // the sender's public key (auth modes)
};

struct Sender {
  Bytes enc;
  Context context;
};

// Errors: wrong key lengths, a low-order public key, mode inputs missing or unexpected.
Result<Sender> setup_s(const SenderParams& params);
Result<Context> setup_r(const ReceiverParams& params);

// Single-shot base mode: one message, sequence number 0.
struct Sealed {
  Bytes enc;
  Bytes ciphertext;
};
Result<Sealed> seal_base(Aead aead, ByteView pk_r, ByteView info, ByteView aad, ByteView plaintext);
Result<Bytes> open_base(Aead aead, ByteView enc, ByteView sk_r, ByteView info, ByteView aad,
                        ByteView ciphertext);

// Single-shot base-mode export: the sender's enc and exported secret.
struct Exported {
  Bytes enc;
  SecretBytes secret;
};
Result<Exported> send_export_base(Aead aead, ByteView pk_r, ByteView info, ByteView exporter_context,
                                  std::size_t length);
Result<SecretBytes> receive_export_base(Aead aead, ByteView enc, ByteView sk_r, ByteView info,
                                        ByteView exporter_context, std::size_t length);

}  // namespace ravik::crypto::hpke
