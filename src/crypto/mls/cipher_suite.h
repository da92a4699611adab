#pragma once
// The cryptographic operations of cipher suite 3 (X25519, ChaCha20-Poly1305, SHA-256, Ed25519)
// in the labelled forms the group protocol uses, so that no value derived for one purpose can
// be mistaken for another.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/hpke.h"
#include "crypto/mls/messages.h"
#include "crypto/primitives.h"

namespace ravik::mls {

using crypto::SecretBytes;

inline constexpr std::size_t kHashSize = 32;       // KDF.Nh and the hash output
inline constexpr std::size_t kAeadKeySize = 32;    // AEAD.Nk
inline constexpr std::size_t kAeadNonceSize = 12;  // AEAD.Nn
inline constexpr crypto::hpke::Aead kHpkeAead = crypto::hpke::Aead::kChaCha20Poly1305;

Bytes hash(ByteView data);
Bytes mac(ByteView key, ByteView data);
SecretBytes extract(ByteView salt, ByteView ikm);

// The label goes in as given: callers pass "MLS 1.0 KeyPackage Reference" and the like.
Result<Bytes> ref_hash(ByteView label, ByteView value);
Result<Bytes> make_key_package_ref(const KeyPackage& key_package);
Result<Bytes> make_proposal_ref(const AuthenticatedContent& proposal);

// These add the "MLS 1.0 " prefix to the label themselves.
Result<SecretBytes> expand_with_label(ByteView secret, ByteView label, ByteView context, std::size_t length);
Result<SecretBytes> derive_secret(ByteView secret, ByteView label);
Result<SecretBytes> derive_tree_secret(ByteView secret, ByteView label, std::uint32_t generation,
                                       std::size_t length);

// `signature_priv` is the 32-byte Ed25519 seed.
Result<Bytes> sign_with_label(ByteView signature_priv, ByteView label, ByteView content);
bool verify_with_label(ByteView signature_pub, ByteView label, ByteView content, ByteView signature);

Result<HpkeCiphertext> encrypt_with_label(ByteView public_key, ByteView label, ByteView context,
                                          ByteView plaintext);
Result<SecretBytes> decrypt_with_label(ByteView private_key, ByteView label, ByteView context,
                                       ByteView kem_output, ByteView ciphertext);

// KEM.DeriveKeyPair for node, init and external keys.
Result<crypto::hpke::KeyPair> derive_key_pair(ByteView secret);

// AEAD of the suite (ChaCha20-Poly1305); the output carries the tag.
Result<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
Result<Bytes> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);

}  // namespace ravik::mls
