#pragma once
// The thin typed layer over libsodium, OpenSSL and libargon2 that every other part of the
// cryptography builds on. Inputs are byte views; a view of the wrong length is an error (or a
// false check), never a crash. Secret outputs come back as `SecretBytes`, which wipe themselves.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "common/uuid.h"

namespace ravik::crypto {

// Overwrites memory so that the compiler cannot drop the store.
void wipe(void* data, std::size_t size);

// A byte string holding key material: wiped on destruction and before it is overwritten.
// It never grows in place (growing would leave unwiped copies behind).
class SecretBytes {
 public:
  SecretBytes() = default;
  // n zero bytes, to be filled in place.
  explicit SecretBytes(std::size_t n) : data_(n) {}
  explicit SecretBytes(ByteView bytes) : data_(bytes.begin(), bytes.end()) {}
  // Takes the bytes over; the caller's vector is left empty.
  explicit SecretBytes(Bytes&& bytes) : data_(std::move(bytes)) {}
  SecretBytes(const SecretBytes& other) : data_(other.data_) {}
  SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)) { other.data_.clear(); }
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { clear(); }

  std::uint8_t* data() { return data_.data(); }
  const std::uint8_t* data() const { return data_.data(); }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  auto begin() const { return data_.begin(); }
  auto end() const { return data_.end(); }

  ByteView view() const { return ByteView(data_.data(), data_.size()); }
  operator ByteView() const { return view(); }  // NOLINT: passing a secret to a view is the common case
  std::span<std::uint8_t> writable() { return std::span<std::uint8_t>(data_.data(), data_.size()); }

  // A plain copy, for the places that must serialize the secret (the caller then owns the risk).
  Bytes to_bytes() const { return data_; }

  // Wipes and empties.
  void clear() noexcept;

  // Constant-time comparison.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  Bytes data_;
};

// Constant-time equality of two byte strings; strings of different lengths are unequal (their
// lengths are not secret).
bool constant_time_equal(ByteView a, ByteView b);

// ---- Random source (the operating system's, through libsodium) ----
void random_bytes(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);
SecretBytes random_secret(std::size_t n);
// A random (version 4, RFC 9562) UUID.
common::Uuid random_uuid_v4();

// ---- Hashes and MACs ----
inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kSha512Size = 64;

Bytes sha256(ByteView data);
Bytes sha512(ByteView data);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteView data);
  Bytes finish();  // the object is spent afterwards

 private:
  alignas(16) std::uint8_t state_[128];
};

// HMAC-SHA256 with a key of any length.
Bytes hmac_sha256(ByteView key, ByteView data);
// HMAC-SHA512 with a key of any length.
Bytes hmac_sha512(ByteView key, ByteView data);

// ---- HKDF with SHA-256 ----
// Extract: an empty salt stands for 32 zero bytes; the IKM may be empty.
SecretBytes hkdf_extract(ByteView salt, ByteView ikm);
// Expand: the PRK must not be empty (it is normally 32 bytes); length at most 255 * 32.
Result<SecretBytes> hkdf_expand(ByteView prk, ByteView info, std::size_t length);
// Extract then expand.
Result<SecretBytes> hkdf(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

// ---- AEAD: ChaCha20-Poly1305 (IETF, 96-bit nonce), AES-128-GCM, AES-256-GCM ----
namespace aead {

enum class Algorithm : std::uint8_t { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
constexpr std::size_t key_size(Algorithm a) { return a == Algorithm::kAes128Gcm ? 16 : 32; }

// Ciphertext followed by the 16-byte tag. Errors: wrong key or nonce length.
Result<Bytes> seal(Algorithm alg, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
// Errors: wrong key or nonce length, input shorter than a tag, or a failed authentication
// (tampered ciphertext, tag, AAD, or the wrong key or nonce).
Result<Bytes> open(Algorithm alg, ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);

}  // namespace aead

// ---- Ed25519 (pure, RFC 8032) ----
namespace ed25519 {

inline constexpr std::size_t kSeedSize = 32;  // the private key
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

struct KeyPair {
  SecretBytes seed;  // 32 bytes: the private key
  Bytes public_key;  // 32 bytes
};

KeyPair generate();
// Errors: a seed that is not 32 bytes.
Result<KeyPair> keypair_from_seed(ByteView seed);
Result<Bytes> public_from_seed(ByteView seed);
// A key pair derived once from its seed, for signing without deriving it again each time.
class SigningKey {
 public:
  // Errors: a seed that is not 32 bytes.
  static Result<SigningKey> from_seed(ByteView seed);
  // The 64-byte signature of `message`.
  Bytes sign(ByteView message) const;
  ByteView public_key() const;
  // Whether this key was made from `seed` (constant time).
  bool made_from(ByteView seed) const;

 private:
  SigningKey() = default;
  SecretBytes secret_;  // the seed followed by the public key, as libsodium signs with it
};

// The 64-byte signature of `message` by the key with this 32-byte seed. The key pair of the
// seed last used on this thread is kept prepared: a device signs with one or two keys, and
// deriving the pair costs as much as the signature itself.
Result<Bytes> sign(ByteView seed, ByteView message);
// Wipes the prepared key of every thread, as at sign-out: the identity and MLS keys of an
// account that is gone are not left in the caches of threads that live on.
void drop_prepared_keys();
// How many threads hold a prepared key now (a test hook).
std::size_t prepared_keys_held();
// False for a bad signature and for inputs of the wrong length.
bool verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace ed25519

// ---- X25519 (RFC 7748) ----
namespace x25519 {

inline constexpr std::size_t kPrivateKeySize = 32;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSharedSize = 32;

struct KeyPair {
  SecretBytes private_key;  // 32 bytes, clamped when used
  Bytes public_key;         // 32 bytes
};

KeyPair generate();
// Errors: a private key that is not 32 bytes.
Result<Bytes> public_from_private(ByteView private_key);
// X25519(scalar, u). Errors: wrong lengths, and an all-zero result (a low-order point).
Result<SecretBytes> scalarmult(ByteView scalar, ByteView point);
// Diffie-Hellman: the same as scalarmult(private_key, peer_public).
inline Result<SecretBytes> dh(ByteView private_key, ByteView peer_public) {
  return scalarmult(private_key, peer_public);
}

}  // namespace x25519

// ---- ristretto255 group (RFC 9496) ----
namespace ristretto255 {

inline constexpr std::size_t kElementSize = 32;
inline constexpr std::size_t kScalarSize = 32;
inline constexpr std::size_t kHashSize = 64;        // input of from_hash
inline constexpr std::size_t kWideScalarSize = 64;  // input of scalar_reduce

// The element that a 64-byte uniform string maps to (the one-way map of RFC 9496).
Result<Bytes> from_hash(ByteView uniform);
// True when the bytes are the canonical encoding of an element (the identity included).
bool is_valid_element(ByteView element);
// True for the encoding of the identity element (32 zero bytes).
bool is_identity(ByteView element);
// scalar * element. Errors: wrong lengths, an invalid element, or an identity result.
Result<Bytes> scalarmult(ByteView scalar, ByteView element);
// scalar * generator. Errors: wrong length or a zero scalar.
Result<Bytes> scalarmult_base(ByteView scalar);
Result<Bytes> add(ByteView p, ByteView q);
Result<Bytes> sub(ByteView p, ByteView q);

// A uniformly random scalar other than zero.
SecretBytes random_scalar();
// A 64-byte little-endian number reduced modulo the group order.
Result<SecretBytes> scalar_reduce(ByteView wide);
// 1/s modulo the group order. Errors: wrong length or s = 0.
Result<SecretBytes> scalar_invert(ByteView s);
Result<SecretBytes> scalar_mul(ByteView a, ByteView b);
Result<SecretBytes> scalar_add(ByteView a, ByteView b);
Result<SecretBytes> scalar_sub(ByteView a, ByteView b);
// True when the 32 bytes are a canonical scalar (less than the group order).
bool is_canonical_scalar(ByteView s);

}  // namespace ristretto255

// ---- Argon2id (RFC 9106, version 0x13) ----
struct Argon2Params {
  std::uint32_t memory_kib = 19456;
  std::uint32_t passes = 2;
  std::uint32_t lanes = 1;
  ByteView secret{};           // optional key K
  ByteView associated_data{};  // optional X
};

// The `length`-byte tag of `password` and `salt`. Errors: a salt shorter than 8 bytes, a tag
// shorter than 4 bytes, or parameters that libargon2 refuses (memory below 8 KiB per lane, ...).
Result<SecretBytes> argon2id(ByteView password, ByteView salt, const Argon2Params& params,
                             std::size_t length);

}  // namespace ravik::crypto
