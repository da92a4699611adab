/*
 * Serialises a label together with its data and hands the bytes to the hash, KDF, signature, HPKE
 * or AEAD primitive. Signing, HPKE and reference hashes share the layout made by label_pair, while
 * derive_secret and derive_tree_secret go through expand_with_label, which adds the output length.
 * No state is kept, and an encoding failure is returned to the caller, except in
 * verify_with_label, where it counts as a bad signature.
 */
#include "crypto/mls/cipher_suite.h"

namespace ravik::mls {
namespace {

constexpr std::string_view kLabelPrefix = "MLS 1.0 ";

Bytes prefixed(ByteView label) {
  Bytes out = to_bytes(kLabelPrefix);
  append(out, label);
  return out;
}

// struct { opaque label<V>; opaque second<V>; }: SignContent, EncryptContext and RefHashInput
// all have this shape.
Result<Bytes> label_pair(ByteView label, ByteView second) {
  // Each part carries its own length, so the pairs ("ab", "c") and ("a", "bc") give different
  // bytes although their plain concatenation is the same.
  Writer w;
  w.opaque(label);
  w.opaque(second);
  return std::move(w).finish();
}

}  // namespace

Bytes hash(ByteView data) { return crypto::sha256(data); }

Bytes mac(ByteView key, ByteView data) { return crypto::hmac_sha256(key, data); }

SecretBytes extract(ByteView salt, ByteView ikm) { return crypto::hkdf_extract(salt, ikm); }

Result<Bytes> ref_hash(ByteView label, ByteView value) {
  auto input = TRY(label_pair(label, value));
  return hash(input);
}

Result<Bytes> make_key_package_ref(const KeyPackage& key_package) {
  // The hash here is fixed to SHA-256, so a reference for a package of another suite would not be
  // the one its peers compute.
  if (key_package.cipher_suite != kCipherSuite3) return fail("mls: unsupported cipher suite");
  auto encoded = TRY(encode(key_package));
  return ref_hash(as_bytes("MLS 1.0 KeyPackage Reference"), encoded);
}

Result<Bytes> make_proposal_ref(const AuthenticatedContent& proposal) {
  // The encoding covers the wire format and the signature as well as the proposal, so the same
  // proposal framed as a public and as a private message has two references.
  auto encoded = TRY(encode(proposal));
  return ref_hash(as_bytes("MLS 1.0 Proposal Reference"), encoded);
}

Result<SecretBytes> expand_with_label(ByteView secret, ByteView label, ByteView context, std::size_t length) {
  // Without this check the cast below would wrap: 65568 would be written as 32 while the expansion
  // still used 65568.
  if (length > 0xffff) return fail("mls: expansion length does not fit in 16 bits");
  Writer w;
  // The length is part of the input, so a 12-byte output is not simply the start of a 32-byte one
  // under the same label.
  w.u16(static_cast<std::uint16_t>(length));
  w.opaque(prefixed(label));
  w.opaque(context);
  auto info = TRY(std::move(w).finish());
  return crypto::hkdf_expand(secret, info, length);
}

Result<SecretBytes> derive_secret(ByteView secret, ByteView label) {
  return expand_with_label(secret, label, {}, kHashSize);
}

Result<SecretBytes> derive_tree_secret(ByteView secret, ByteView label, std::uint32_t generation,
                                       std::size_t length) {
  Writer w;
  // The generation becomes a 4-byte big-endian context: generation 1 is 00 00 00 01.
  w.u32(generation);
  return expand_with_label(secret, label, w.bytes(), length);
}

Result<Bytes> sign_with_label(ByteView signature_priv, ByteView label, ByteView content) {
  auto sign_content = TRY(label_pair(prefixed(label), content));
  return crypto::ed25519::sign(signature_priv, sign_content);
}

bool verify_with_label(ByteView signature_pub, ByteView label, ByteView content, ByteView signature) {
  auto sign_content = label_pair(prefixed(label), content);
  if (!sign_content) return false;
  return crypto::ed25519::verify(signature_pub, *sign_content, signature);
}

Result<HpkeCiphertext> encrypt_with_label(ByteView public_key, ByteView label, ByteView context,
                                          ByteView plaintext) {
  auto encrypt_context = TRY(label_pair(prefixed(label), context));
  // Label and context go in as the HPKE info and the additional data stays empty, so opening
  // succeeds only with the same label and context. The encapsulated key must travel with the
  // ciphertext, since decrypt_with_label needs it as `kem_output`.
  auto sealed = TRY(crypto::hpke::seal_base(kHpkeAead, public_key, encrypt_context, {}, plaintext));
  return HpkeCiphertext{std::move(sealed.enc), std::move(sealed.ciphertext)};
}

Result<SecretBytes> decrypt_with_label(ByteView private_key, ByteView label, ByteView context,
                                       ByteView kem_output, ByteView ciphertext) {
  auto encrypt_context = TRY(label_pair(prefixed(label), context));
  auto plain = TRY(crypto::hpke::open_base(kHpkeAead, kem_output, private_key, encrypt_context, {}, ciphertext));
  return SecretBytes(std::move(plain));
}

Result<crypto::hpke::KeyPair> derive_key_pair(ByteView secret) { return crypto::hpke::derive_key_pair(secret); }

Result<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  // The caller must not seal two different plaintexts with the same key and nonce; nothing here
  // keeps track of them.
  return crypto::aead::seal(crypto::aead::Algorithm::kChaCha20Poly1305, key, nonce, aad, plaintext);
}

Result<Bytes> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
  // A wrong key, nonce or `aad` and an altered ciphertext all fail alike, with no plaintext
  // returned.
  return crypto::aead::open(crypto::aead::Algorithm::kChaCha20Poly1305, key, nonce, aad, ciphertext);
}

}  // namespace ravik::mls
