/*
 * Implements HPKE on top of the X25519, HKDF and AEAD primitives. setup_s and setup_r check their
 * inputs, reach the same Diffie-Hellman result from opposite sides, and hash it together with the
 * public keys into a shared secret. key_schedule turns that secret into a Context holding the
 * message key, base nonce and exporter secret. The sequence number is what changes as a Context is
 * used, so messages must be opened in the order they were sealed. The single-shot functions create
 * a Context, use it once and drop it.
 */
#include "crypto/hpke.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

namespace ravik::crypto::hpke {

// Context has a private default constructor and private fields; this friend lets key_schedule fill
// one in. The sequence number is left at its initial 0.
struct ContextAccess {
  static Context make(Aead aead, bool sender, SecretBytes key, SecretBytes base_nonce, SecretBytes exporter) {
    Context c;
    c.aead_ = aead;
    c.sender_ = sender;
    c.key_ = std::move(key);
    c.base_nonce_ = std::move(base_nonce);
    c.exporter_secret_ = std::move(exporter);
    return c;
  }
};

namespace {

constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr std::size_t kNh = kSha256Size;  // KDF output size
constexpr std::size_t kNn = aead::kNonceSize;
constexpr std::size_t kNsecret = 32;      // the KEM's shared secret size
constexpr std::size_t kMinPskSize = 32;

// Concatenates the parts into one buffer sized up front.
template <class Buffer>
Buffer join_parts(std::initializer_list<ByteView> parts) {
  // Adding up the sizes first avoids growing the buffer, which could leave partial copies of a
  // secret in freed memory.
  std::size_t size = 0;
  for (ByteView p : parts) size += p.size();
  Buffer out(size);
  std::size_t at = 0;
  for (ByteView p : parts) {
    std::copy(p.begin(), p.end(), out.data() + at);
    at += p.size();
  }
  return out;
}

using KemSuiteId = std::array<std::uint8_t, 5>;
using HpkeSuiteId = std::array<std::uint8_t, 10>;

// The letters "KEM" followed by the algorithm number in big-endian order: 0x0020 becomes the bytes
// 00 20.
constexpr KemSuiteId kem_suite_id() {
  return {'K', 'E', 'M', kKemX25519Sha256 >> 8, kKemX25519Sha256 & 0xff};
}

// Unlike the KEM's id, this one includes the AEAD, so one shared secret gives different keys for
// different AEADs. For ChaCha20-Poly1305 the bytes after "HPKE" are 00 20 00 01 00 03.
constexpr HpkeSuiteId hpke_suite_id(Aead aead) {
  const auto a = static_cast<std::uint16_t>(aead);
  return {'H', 'P', 'K', 'E', kKemX25519Sha256 >> 8, kKemX25519Sha256 & 0xff, kKdfHkdfSha256 >> 8,
          kKdfHkdfSha256 & 0xff, static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a & 0xff)};
}

// Prefixing the input with version, suite and label separates the uses of HKDF: the same secret
// under two labels gives unrelated results.
SecretBytes labeled_extract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm) {
  const SecretBytes labeled = join_parts<SecretBytes>({as_bytes(kVersionLabel), suite_id, as_bytes(label), ikm});
  return hkdf_extract(salt, labeled);
}

Result<SecretBytes> labeled_expand(ByteView suite_id, ByteView prk, std::string_view label, ByteView info,
                                   std::size_t length) {
  // The length is encoded in two bytes, so a larger value would be cut off. It is also part of the
  // hashed input: 32 is written as 00 20, and asking for 16 bytes gives a different output, not
  // the first half of the 32.
  if (length > std::numeric_limits<std::uint16_t>::max()) return fail("HPKE: output length too long");
  const std::array<std::uint8_t, 2> length_bytes = {static_cast<std::uint8_t>(length >> 8),
                                                    static_cast<std::uint8_t>(length & 0xff)};
  const Bytes labeled =
      join_parts<Bytes>({length_bytes, as_bytes(kVersionLabel), suite_id, as_bytes(label), info});
  return hkdf_expand(prk, labeled, length);
}

// The Diffie-Hellman result is the secret input, while kem_context ties the shared secret to the
// public keys involved. Both ends must pass identical bytes for both.
Result<SecretBytes> extract_and_expand(ByteView dh, ByteView kem_context) {
  const KemSuiteId suite = kem_suite_id();
  SecretBytes prk = labeled_extract(suite, {}, "eae_prk", dh);
  return labeled_expand(suite, prk, "shared_secret", kem_context, kNsecret);
}

Result<void> check_key(ByteView key, std::size_t want, std::string_view what) {
  if (key.size() != want) {
    return fail("HPKE: " + std::string(what) + " must be " + std::to_string(want) + " bytes, not " +
                std::to_string(key.size()));
  }
  return {};
}

bool known_aead(Aead a) {
  return a == Aead::kAes128Gcm || a == Aead::kAes256Gcm || a == Aead::kChaCha20Poly1305;
}

// Values outside the enum would fall through to ChaCha20-Poly1305, so check_mode has to reject
// them before this is reached.
aead::Algorithm algorithm(Aead a) {
  switch (a) {
    case Aead::kAes128Gcm: return aead::Algorithm::kAes128Gcm;
    case Aead::kAes256Gcm: return aead::Algorithm::kAes256Gcm;
    case Aead::kChaCha20Poly1305: break;
  }
  return aead::Algorithm::kChaCha20Poly1305;
}

bool uses_psk(Mode m) { return m == Mode::kPsk || m == Mode::kAuthPsk; }
bool uses_auth(Mode m) { return m == Mode::kAuth || m == Mode::kAuthPsk; }

// The PSK and its id must come together, and exactly in the modes that use them. With kPsk, a key
// without an id fails the first test, and neither of them fails the third; with kBase, neither
// passes.
Result<void> verify_psk_inputs(Mode mode, ByteView psk, ByteView psk_id) {
  const bool got_psk = !psk.empty();
  const bool got_psk_id = !psk_id.empty();
  if (got_psk != got_psk_id) return fail("HPKE: inconsistent PSK inputs");
  if (got_psk && !uses_psk(mode)) return fail("HPKE: PSK input provided when not needed");
  if (!got_psk && uses_psk(mode)) return fail("HPKE: missing required PSK input");
  if (got_psk && psk.size() < kMinPskSize) return fail("HPKE: the PSK must be at least 32 bytes");
  return {};
}

Result<void> check_mode(Mode mode, Aead aead) {
  // Relies on the modes being numbered from 0 to kAuthPsk without gaps; a value cast from a larger
  // integer is refused.
  if (static_cast<std::uint8_t>(mode) > static_cast<std::uint8_t>(Mode::kAuthPsk)) return fail("HPKE: unknown mode");
  if (!known_aead(aead)) return fail("HPKE: unsupported AEAD");
  return {};
}

// Sender and receiver run the same derivation; the sender flag just decides whether the Context
// may seal or open.
Result<Context> key_schedule(bool sender, Mode mode, Aead aead_id, ByteView shared_secret, ByteView info,
                             ByteView psk, ByteView psk_id) {
  TRY(verify_psk_inputs(mode, psk, psk_id));
  const HpkeSuiteId suite = hpke_suite_id(aead_id);
  SecretBytes psk_id_hash = labeled_extract(suite, {}, "psk_id_hash", psk_id);
  SecretBytes info_hash = labeled_extract(suite, {}, "info_hash", info);
  Bytes context;
  // One mode byte and two 32-byte hashes, 65 bytes in all. Hashing psk_id and info first gives
  // them a fixed width, so their boundary is unambiguous at any input length.
  context.reserve(1 + 2 * kNh);
  context.push_back(static_cast<std::uint8_t>(mode));
  append(context, psk_id_hash);
  append(context, info_hash);

  // The shared secret is the salt and the PSK the key material. Without a PSK the step still runs
  // on an empty input, so all modes follow one path.
  SecretBytes secret = labeled_extract(suite, shared_secret, "secret", psk);
  // The key length follows the AEAD: 16 bytes for AES-128-GCM, 32 for the other two.
  SecretBytes key = TRY(labeled_expand(suite, secret, "key", context, aead::key_size(algorithm(aead_id))));
  SecretBytes nonce = TRY(labeled_expand(suite, secret, "base_nonce", context, kNn));
  SecretBytes exporter = TRY(labeled_expand(suite, secret, "exp", context, kNh));
  return ContextAccess::make(aead_id, sender, std::move(key), std::move(nonce), std::move(exporter));
}

// Concatenates the DH results into one secret buffer.
SecretBytes join(const SecretBytes& a, const SecretBytes& b) { return join_parts<SecretBytes>({a, b}); }

}  // namespace

// Deterministic: the same ikm gives the same pair. Longer input is accepted and used in full.
Result<KeyPair> derive_key_pair(ByteView ikm) {
  if (ikm.size() < kPrivateKeySize) return fail("HPKE: key material shorter than 32 bytes");
  const KemSuiteId suite = kem_suite_id();
  SecretBytes prk = labeled_extract(suite, {}, "dkp_prk", ikm);
  SecretBytes sk = TRY(labeled_expand(suite, prk, "sk", {}, kPrivateKeySize));
  Bytes pk = TRY(x25519::public_from_private(sk));
  return KeyPair{std::move(sk), std::move(pk)};
}

KeyPair generate_key_pair() {
  SecretBytes ikm = random_secret(kPrivateKeySize);
  // The input has exactly the minimum length, so derive_key_pair's length check passes and the
  // result is used without a test.
  return *derive_key_pair(ikm);
}

Result<Sender> setup_s(const SenderParams& p) {
  TRY(check_mode(p.mode, p.aead));
  TRY(check_key(p.pk_r, kPublicKeySize, "the receiver's public key"));
  if (uses_auth(p.mode)) {
    TRY(check_key(p.sk_s, kPrivateKeySize, "the sender's private key"));
  } else if (!p.sk_s.empty()) {
    // Refusing the key, not ignoring it, keeps a caller from believing that the message
    // authenticates its sender.
    return fail("HPKE: a sender key was given for a mode without authentication");
  }
  // key_schedule makes the same check, but here it fails before any key is generated or
  // Diffie-Hellman is run.
  TRY(verify_psk_inputs(p.mode, p.psk, p.psk_id));

  KeyPair eph;
  if (p.ikm_e.empty()) {
    eph = generate_key_pair();
  } else {
    eph = TRY(derive_key_pair(p.ikm_e));
  }
  SecretBytes dh = TRY(x25519::dh(eph.private_key, p.pk_r));
  // The order is ephemeral key, receiver key, then the sender's key in the auth modes. setup_r
  // must build the same bytes, or the two secrets differ.
  Bytes kem_context = concat(eph.public_key, p.pk_r);
  if (uses_auth(p.mode)) {
    // The second exchange uses the sender's long-term key, so the shared secret also depends on
    // possession of it. Its result goes after the ephemeral one, giving 64 bytes.
    SecretBytes dh_s = TRY(x25519::dh(p.sk_s, p.pk_r));
    dh = join(dh, dh_s);
    Bytes pk_s = TRY(x25519::public_from_private(p.sk_s));
    append(kem_context, pk_s);
  }
  SecretBytes shared = TRY(extract_and_expand(dh, kem_context));
  Context ctx = TRY(key_schedule(true, p.mode, p.aead, shared, p.info, p.psk, p.psk_id));
  return Sender{std::move(eph.public_key), std::move(ctx)};
}

Result<Context> setup_r(const ReceiverParams& p) {
  TRY(check_mode(p.mode, p.aead));
  TRY(check_key(p.enc, kEncSize, "the encapsulated key"));
  TRY(check_key(p.sk_r, kPrivateKeySize, "the receiver's private key"));
  if (uses_auth(p.mode)) {
    TRY(check_key(p.pk_s, kPublicKeySize, "the sender's public key"));
  } else if (!p.pk_s.empty()) {
    return fail("HPKE: a sender key was given for a mode without authentication");
  }
  TRY(verify_psk_inputs(p.mode, p.psk, p.psk_id));

  SecretBytes dh = TRY(x25519::dh(p.sk_r, p.enc));
  // Recomputed from the private key, so the caller cannot supply a public key that does not belong
  // to it.
  Bytes pk_r = TRY(x25519::public_from_private(p.sk_r));
  Bytes kem_context = concat(p.enc, pk_r);
  if (uses_auth(p.mode)) {
    SecretBytes dh_s = TRY(x25519::dh(p.sk_r, p.pk_s));
    dh = join(dh, dh_s);
    append(kem_context, p.pk_s);
  }
  SecretBytes shared = TRY(extract_and_expand(dh, kem_context));
  return key_schedule(false, p.mode, p.aead, shared, p.info, p.psk, p.psk_id);
}

namespace {

// base_nonce XOR the sequence number, big-endian in the nonce's last eight bytes (the upper
// four bytes of the 96-bit number are always zero because the counter is 64 bits).
Bytes nonce_for(ByteView base, std::uint64_t seq) {
  Bytes nonce(base.begin(), base.end());
  for (std::size_t i = 0; i < 8; ++i) {
    // The lowest byte of seq goes into the last nonce byte. For seq 258, which is 0x0102, byte 11
    // is XORed with 02 and byte 10 with 01.
    nonce[kNn - 1 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
  }
  return nonce;
}

}  // namespace

Result<Bytes> Context::seal(ByteView aad, ByteView plaintext) {
  if (!sender_) return fail("HPKE: a receiver's context cannot encrypt");
  // Stopping at the maximum keeps the counter from wrapping to 0, which would repeat a nonce under
  // the same key.
  if (seq_ == std::numeric_limits<std::uint64_t>::max()) return fail("HPKE: message limit reached");
  const Bytes nonce = nonce_for(base_nonce_, seq_);
  Bytes ct = TRY(aead::seal(algorithm(aead_), key_, nonce, aad, plaintext));
  // Reached after a successful encryption; on failure TRY has already returned, no ciphertext was
  // released, and the number can be used again.
  ++seq_;
  return ct;
}

Result<Bytes> Context::open(ByteView aad, ByteView ciphertext) {
  if (sender_) return fail("HPKE: a sender's context cannot decrypt");
  if (seq_ == std::numeric_limits<std::uint64_t>::max()) return fail("HPKE: message limit reached");
  const Bytes nonce = nonce_for(base_nonce_, seq_);
  // The nonce comes from the local counter, not from the message, so a skipped or reordered
  // ciphertext fails authentication. The counter then stays put, and the expected message can
  // still be opened.
  Bytes pt = TRY(aead::open(algorithm(aead_), key_, nonce, aad, ciphertext));
  ++seq_;
  return pt;
}

Result<SecretBytes> Context::export_secret(ByteView exporter_context, std::size_t length) const {
  // HKDF-SHA256 can expand to at most 255 blocks of 32 bytes, which is 8160. Exporting leaves the
  // sequence number alone, so repeating a call gives the same secret.
  if (length > 255 * kNh) return fail("HPKE: export length too long");
  const HpkeSuiteId suite = hpke_suite_id(aead_);
  return labeled_expand(suite, exporter_secret_, "sec", exporter_context, length);
}

Result<Sealed> seal_base(Aead aead, ByteView pk_r, ByteView info, ByteView aad, ByteView plaintext) {
  // ikm_e is left empty, so each call gets a new ephemeral key and with it a new message key. That
  // is why using sequence number 0 every time repeats no nonce under one key.
  Sender s = TRY(setup_s({.mode = Mode::kBase, .aead = aead, .pk_r = pk_r, .info = info}));
  Bytes ct = TRY(s.context.seal(aad, plaintext));
  return Sealed{std::move(s.enc), std::move(ct)};
}

Result<Bytes> open_base(Aead aead, ByteView enc, ByteView sk_r, ByteView info, ByteView aad, ByteView ciphertext) {
  // info must equal the sender's. A difference is not noticed here; it yields another key, and the
  // open below fails.
  Context ctx = TRY(setup_r({.mode = Mode::kBase, .aead = aead, .enc = enc, .sk_r = sk_r, .info = info}));
  return ctx.open(aad, ciphertext);
}

Result<Exported> send_export_base(Aead aead, ByteView pk_r, ByteView info, ByteView exporter_context,
                                  std::size_t length) {
  // No message is encrypted: the receiver needs just enc to derive the same secret with
  // receive_export_base.
  Sender s = TRY(setup_s({.mode = Mode::kBase, .aead = aead, .pk_r = pk_r, .info = info}));
  SecretBytes secret = TRY(s.context.export_secret(exporter_context, length));
  return Exported{std::move(s.enc), std::move(secret)};
}

Result<SecretBytes> receive_export_base(Aead aead, ByteView enc, ByteView sk_r, ByteView info,
                                        ByteView exporter_context, std::size_t length) {
  Context ctx = TRY(setup_r({.mode = Mode::kBase, .aead = aead, .enc = enc, .sk_r = sk_r, .info = info}));
  return ctx.export_secret(exporter_context, length);
}

}  // namespace ravik::crypto::hpke
