/*
 * Puts libsodium, OpenSSL and libargon2 behind functions over byte views. Sizes and encodings are
 * checked before a library reads fixed-length input, and failures come back as Result errors,
 * except that a failed libsodium start aborts the process. AES-GCM and HKDF run on OpenSSL,
 * Argon2id on libargon2, the rest on libsodium. State shared between calls is limited to
 * libsodium's one-time start and the Ed25519 keys that each signing thread keeps prepared; these
 * are listed under one mutex, which is taken before the mutex of a single slot.
 */
#include "crypto/primitives.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ravik::crypto {
namespace {

// libsodium must be initialised once before its first use; sodium_init is thread-safe and
// idempotent, and fails only when the OS offers no random source at all.
void ensure_sodium() {
  // The static initialiser runs once even when several threads arrive together; later calls just
  // pass the finished flag.
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

std::unexpected<Error> length_error(std::string_view what, std::size_t want, std::size_t got) {
  return fail(std::string(what) + " must be " + std::to_string(want) + " bytes, not " + std::to_string(got));
}

// libsodium and OpenSSL take a non-null pointer even for empty input.
const unsigned char* ptr(ByteView v) {
  // Static, so the address stays valid after the return; with length zero the byte itself is not
  // read.
  static const unsigned char kEmpty = 0;
  return v.empty() ? &kEmpty : v.data();
}

struct EvpCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct EvpKdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct EvpKdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// One HKDF call through OpenSSL's provider, in the given mode.
bool openssl_hkdf(int mode, ByteView key, ByteView salt, ByteView info, std::uint8_t* out,
                  std::size_t out_len) {
  std::unique_ptr<EVP_KDF, EvpKdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, EvpKdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;
  // A writable array because OSSL_PARAM takes non-const pointers; the size 0 passed with it below
  // makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[6];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(ptr(key)),
                                                  key.size());
  // Each mode gets just the input it uses: extract the salt, expand the info. Either way four
  // parameters and the end marker are filled in.
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<unsigned char*>(ptr(salt)), salt.size());
  } else {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<unsigned char*>(ptr(info)), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  return EVP_KDF_derive(ctx.get(), out, out_len, params) == 1;
}

// Everything but AES-128 maps to AES-256 here, so seal and open must send ChaCha20-Poly1305
// elsewhere before calling the GCM functions.
const EVP_CIPHER* gcm_cipher(aead::Algorithm alg) {
  return alg == aead::Algorithm::kAes128Gcm ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
}

// The libraries read key and nonce through bare pointers, so a wrong length has to be stopped here
// or they would read past the end.
Result<void> check_aead_inputs(aead::Algorithm alg, ByteView key, ByteView nonce) {
  if (key.size() != aead::key_size(alg)) return length_error("AEAD key", aead::key_size(alg), key.size());
  if (nonce.size() != aead::kNonceSize) return length_error("AEAD nonce", aead::kNonceSize, nonce.size());
  return {};
}

// OpenSSL counts lengths in int.
constexpr std::size_t kMaxEvpLength = static_cast<std::size_t>(std::numeric_limits<int>::max()) - aead::kTagSize;

Result<Bytes> gcm_seal(aead::Algorithm alg, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  // Keeps the casts to int below in range, with room left for the tag.
  if (plaintext.size() > kMaxEvpLength || aad.size() > kMaxEvpLength) return fail("AEAD input is too long");
  std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("AES-GCM: out of memory");
  Bytes out(plaintext.size() + aead::kTagSize);
  int len = 0;
  // The order matters: the cipher is chosen first, then the nonce length is set, and only then are
  // key and nonce loaded, because the nonce is read with the length set at that moment.
  bool ok = EVP_EncryptInit_ex(ctx.get(), gcm_cipher(alg), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1;
  // An update with a null output buffer feeds associated data, which must come before the
  // plaintext.
  if (ok && !aad.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  }
  std::size_t written = 0;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
    written = static_cast<std::size_t>(len);
  }
  if (ok) {
    // GCM is a stream mode, so this adds no bytes, but it completes the tag, which cannot be
    // fetched earlier.
    ok = EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) == 1;
    written += static_cast<std::size_t>(len);
  }
  if (ok) {
    // The tag goes right behind the ciphertext: 100 bytes of plaintext put it at offset 100.
    // gcm_open cuts it off at the same place.
    ok = written == plaintext.size() &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(aead::kTagSize),
                             out.data() + plaintext.size()) == 1;
  }
  if (!ok) return fail("AES-GCM encryption failed");
  return out;
}

Result<Bytes> gcm_open(aead::Algorithm alg, ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
  if (ciphertext.size() > kMaxEvpLength || aad.size() > kMaxEvpLength) return fail("AEAD input is too long");
  // Cannot wrap around, since open has already refused input shorter than the tag.
  const std::size_t body = ciphertext.size() - aead::kTagSize;
  std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("AES-GCM: out of memory");
  Bytes out(body);
  // Copied out because the control call below takes a non-const pointer.
  Bytes tag(ciphertext.begin() + static_cast<std::ptrdiff_t>(body), ciphertext.end());
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), gcm_cipher(alg), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1;
  if (ok && !aad.empty()) {
    ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  }
  std::size_t written = 0;
  if (ok && body > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), static_cast<int>(body)) == 1;
    written = static_cast<std::size_t>(len);
  }
  if (ok) {
    // The expected tag must be in place before the final call, which does the comparison.
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) == 1;
  }
  if (ok) {
    ok = EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &len) == 1;
  }
  if (!ok) {
    // GCM decrypts before it authenticates, so the buffer may hold plaintext that was never
    // verified; it is erased before the error is returned.
    wipe(out.data(), out.size());
    return fail("AEAD authentication failed");
  }
  return out;
}

// The group order of ristretto255, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Zero passes, being below the group order; operations that cannot take it report it themselves.
Result<void> check_scalar(ByteView s) {
  if (s.size() != ristretto255::kScalarSize) return length_error("scalar", ristretto255::kScalarSize, s.size());
  if (!ristretto255::is_canonical_scalar(s)) return fail("scalar is not reduced");
  return {};
}

// The identity passes too, so callers for which it is a special case have to test for it.
Result<void> check_element(ByteView e) {
  if (e.size() != ristretto255::kElementSize) return length_error("group element", ristretto255::kElementSize, e.size());
  if (!ristretto255::is_valid_element(e)) return fail("invalid group element");
  return {};
}

}  // namespace

// ---- SecretBytes ----

void wipe(void* data, std::size_t size) {
  // sodium_memzero is not optimised away, as a plain memset before a release could be.
  if (data != nullptr && size > 0) sodium_memzero(data, size);
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    // Wiped before the assignment, which may free the old buffer when the new value needs a larger
    // one.
    clear();
    data_ = other.data_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::move(other.data_);
    // A moved-from vector has no promised content, so the source is emptied explicitly.
    other.data_.clear();
  }
  return *this;
}

// The wipe must come first: once the vector is cleared its size is zero and there would be nothing
// left to overwrite.
void SecretBytes::clear() noexcept {
  wipe(data_.data(), data_.size());
  data_.clear();
}

bool operator==(const SecretBytes& a, const SecretBytes& b) { return constant_time_equal(a.view(), b.view()); }

bool constant_time_equal(ByteView a, ByteView b) {
  // Different lengths return at once, so the timing reveals the length but not where the contents
  // differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  ensure_sodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- Random ----

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

common::Uuid random_uuid_v4() {
  common::Uuid id;
  random_bytes(id.bytes);
  // Sets the version to 4 in the high half of byte 6 and the variant to binary 10 in the top bits
  // of byte 8; the other 122 bits stay random. For example, ab becomes 4b in byte 6, and ff
  // becomes bf in byte 8.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  random_bytes(std::span<std::uint8_t>(out));
  return out;
}

SecretBytes random_secret(std::size_t n) {
  // Filled in place, so the random bytes never pass through an ordinary buffer that would need
  // wiping.
  SecretBytes out(n);
  random_bytes(out.writable());
  return out;
}

// ---- Hashes ----

Bytes sha256(ByteView data) {
  ensure_sodium();
  Bytes out(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(out.data(), ptr(data), data.size());
  return out;
}

Bytes sha512(ByteView data) {
  ensure_sodium();
  Bytes out(crypto_hash_sha512_BYTES);
  crypto_hash_sha512(out.data(), ptr(data), data.size());
  return out;
}

// state_ is used as libsodium's state through a cast; these two checks stop the build if that type
// outgrows the size or alignment allowed for it.
static_assert(sizeof(crypto_hash_sha256_state) <= 128);
static_assert(alignof(crypto_hash_sha256_state) <= 16);

Sha256::Sha256() {
  ensure_sodium();
  crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_));
}

Sha256::~Sha256() { wipe(state_, sizeof(state_)); }

void Sha256::update(ByteView data) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_), ptr(data), data.size());
}

// Uses up the state that the constructor set up, so one object hashes one message.
Bytes Sha256::finish() {
  Bytes out(crypto_hash_sha256_BYTES);
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), out.data());
  return out;
}

Bytes hmac_sha256(ByteView key, ByteView data) {
  ensure_sodium();
  crypto_auth_hmacsha256_state st;
  Bytes out(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_init(&st, ptr(key), key.size());
  crypto_auth_hmacsha256_update(&st, ptr(data), data.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  // The state is derived from the key, so it is erased like the key.
  wipe(&st, sizeof(st));
  return out;
}

Bytes hmac_sha512(ByteView key, ByteView data) {
  ensure_sodium();
  crypto_auth_hmacsha512_state st;
  Bytes out(crypto_auth_hmacsha512_BYTES);
  crypto_auth_hmacsha512_init(&st, ptr(key), key.size());
  crypto_auth_hmacsha512_update(&st, ptr(data), data.size());
  crypto_auth_hmacsha512_final(&st, out.data());
  wipe(&st, sizeof(st));
  return out;
}

// ---- HKDF ----

SecretBytes hkdf_extract(ByteView salt, ByteView ikm) {
  SecretBytes out(kSha256Size);
  // HMAC pads a short key with zeros, so an empty salt is the same as HashLen zero bytes; the
  // explicit zeros keep OpenSSL from treating the salt as absent.
  static const std::array<std::uint8_t, kSha256Size> kZeros{};
  // Only the salt is replaced when empty; empty key material goes on unchanged and ends in the
  // HMAC branch below.
  ByteView s = salt.empty() ? ByteView(kZeros) : salt;
  if (!openssl_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, s, {}, out.data(), out.size())) {
    // Extract cannot fail on valid input (OpenSSL refuses only an empty key); HMAC is its
    // definition, so compute it directly then.
    Bytes mac = hmac_sha256(s, ikm);
    std::memcpy(out.data(), mac.data(), mac.size());
    wipe(mac.data(), mac.size());
  }
  return out;
}

Result<SecretBytes> hkdf_expand(ByteView prk, ByteView info, std::size_t length) {
  if (prk.empty()) return fail("HKDF: empty pseudorandom key");
  // HKDF numbers its output blocks with one byte starting at 1, which allows 255 blocks of 32
  // bytes, 8160 in all.
  if (length > 255 * kSha256Size) return fail("HKDF: output length " + std::to_string(length) + " is too long");
  SecretBytes out(length);
  // Asking for nothing is valid and gives an empty secret without calling OpenSSL.
  if (length == 0) return out;
  if (!openssl_hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, out.data(), out.size())) {
    return fail("HKDF expansion failed");
  }
  return out;
}

// The extracted key has a fixed, non-empty size, so an error here comes from the requested length
// or from OpenSSL's expansion.
Result<SecretBytes> hkdf(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  SecretBytes prk = hkdf_extract(salt, ikm);
  return hkdf_expand(prk, info, length);
}

// ---- AEAD ----

namespace aead {

// Returns the ciphertext with the tag appended, the same layout for all algorithms. The caller
// must not use a nonce twice with one key: in GCM and ChaCha20-Poly1305 alike that exposes
// relations between plaintexts and allows forged tags.
Result<Bytes> seal(Algorithm alg, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  TRY(check_aead_inputs(alg, key, nonce));
  if (alg != Algorithm::kChaCha20Poly1305) return gcm_seal(alg, key, nonce, aad, plaintext);
  ensure_sodium();
  Bytes out(plaintext.size() + kTagSize);
  unsigned long long out_len = 0;
  // The null argument is a secret nonce that this construction does not use.
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &out_len, ptr(plaintext), plaintext.size(), ptr(aad),
                                            aad.size(), nullptr, nonce.data(), key.data());
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

Result<Bytes> open(Algorithm alg, ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
  TRY(check_aead_inputs(alg, key, nonce));
  // Guards the subtractions of the tag size here and in gcm_open. Input of exactly the tag's size
  // is valid and stands for an empty plaintext.
  if (ciphertext.size() < kTagSize) return fail("AEAD ciphertext is shorter than its tag");
  if (alg != Algorithm::kChaCha20Poly1305) return gcm_open(alg, key, nonce, aad, ciphertext);
  ensure_sodium();
  Bytes out(ciphertext.size() - kTagSize);
  unsigned long long out_len = 0;
  // Unlike the GCM path, libsodium checks the tag before it decrypts, so a failure leaves no
  // plaintext to wipe.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, ciphertext.data(), ciphertext.size(),
                                                ptr(aad), aad.size(), nonce.data(), key.data()) != 0) {
    return fail("AEAD authentication failed");
  }
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

}  // namespace aead

// ---- Ed25519 ----

namespace ed25519 {

KeyPair generate() {
  SecretBytes seed = random_secret(kSeedSize);
  // Dereferenced without a check because a wrong seed size is the only error, and the size is
  // right here.
  return *keypair_from_seed(seed);
}

Result<KeyPair> keypair_from_seed(ByteView seed) {
  if (seed.size() != kSeedSize) return length_error("Ed25519 seed", kSeedSize, seed.size());
  ensure_sodium();
  KeyPair kp{SecretBytes(seed), Bytes(kPublicKeySize)};
  // libsodium's 64-byte secret key is the seed followed by the public key. The pair keeps the seed
  // alone, from which the rest can be derived again.
  SecretBytes sk(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(kp.public_key.data(), sk.data(), seed.data());
  return kp;
}

Result<Bytes> public_from_seed(ByteView seed) {
  KeyPair kp = TRY(keypair_from_seed(seed));
  return std::move(kp.public_key);
}

Result<SigningKey> SigningKey::from_seed(ByteView seed) {
  if (seed.size() != kSeedSize) return length_error("Ed25519 seed", kSeedSize, seed.size());
  ensure_sodium();
  SigningKey key;
  key.secret_ = SecretBytes(crypto_sign_SECRETKEYBYTES);
  // Needed just as an output argument: the public key is also in the second half of secret_, where
  // public_key reads it.
  Bytes pk(crypto_sign_PUBLICKEYBYTES);
  crypto_sign_seed_keypair(pk.data(), key.secret_.data(), seed.data());
  return key;
}

Bytes SigningKey::sign(ByteView message) const {
  Bytes sig(kSignatureSize);
  crypto_sign_detached(sig.data(), nullptr, ptr(message), message.size(), secret_.data());
  return sig;
}

// A view into secret_, not a copy, so it must not outlive the key or a change of it.
ByteView SigningKey::public_key() const { return secret_.view().subspan(kSeedSize); }

// Compares the seed at the front of the secret key in constant time. The size check comes first
// because a key without a secret has no bytes to compare.
bool SigningKey::made_from(ByteView seed) const {
  return seed.size() == kSeedSize && secret_.size() == crypto_sign_SECRETKEYBYTES &&
         sodium_memcmp(secret_.data(), seed.data(), kSeedSize) == 0;
}

namespace {

// One thread's prepared key. Every slot is listed, so that a sign-out can wipe the keys of
// threads that stay alive (an executor's) instead of leaving them until each signs again.
// Never destroyed: a thread that ends after the process's statics are gone still takes its slot
// out of the list.
struct PreparedSlot;
std::mutex& slots_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<PreparedSlot*>& slots() {
  static auto* all = new std::vector<PreparedSlot*>;
  return *all;
}

// Registers itself on construction and leaves the list on destruction under the list's mutex, so
// whoever walks the list while holding that mutex cannot meet a destroyed slot. The address is
// what gets listed, hence no copying.
struct PreparedSlot {
  std::mutex mutex;  // taken by its own thread to sign and by a drop; never across anything else
  std::optional<SigningKey> key;
  PreparedSlot() {
    std::lock_guard lock(slots_mutex());
    slots().push_back(this);
  }
  ~PreparedSlot() {
    std::lock_guard lock(slots_mutex());
    std::erase(slots(), this);
  }
  PreparedSlot(const PreparedSlot&) = delete;
  PreparedSlot& operator=(const PreparedSlot&) = delete;
};

}  // namespace

// Keeps the last key of each thread prepared, which spares deriving the public key again for every
// signature. Seeds A, A, A on one thread prepare once; A, B, A prepare three times, as a slot
// holds a single key.
Result<Bytes> sign(ByteView seed, ByteView message) {
  // Wiped with the thread or by drop_prepared_keys, like any other secret.
  thread_local PreparedSlot slot;
  std::lock_guard lock(slot.mutex);
  if (!slot.key || !slot.key->made_from(seed)) {
    // Dropped before the new one is made, so a seed of the wrong size leaves the slot empty rather
    // than holding the previous key.
    slot.key.reset();
    slot.key = TRY(SigningKey::from_seed(seed));
  }
  return slot.key->sign(message);
}

// Waits for a signature in progress on each slot, then removes its key. The threads keep their
// slots and prepare a key again at their next signature, so signing has to stop first if none is
// to come back.
void drop_prepared_keys() {
  std::lock_guard lock(slots_mutex());
  for (PreparedSlot* slot : slots()) {
    // The list's mutex is held while taking the slot's. sign holds its slot's mutex without asking
    // for the list's, so the two cannot block each other.
    std::lock_guard slot_lock(slot->mutex);
    slot->key.reset();
  }
}

// A count for the moment of the call: slots are visited one after another, and other threads may
// sign in between.
std::size_t prepared_keys_held() {
  std::lock_guard lock(slots_mutex());
  std::size_t held = 0;
  for (PreparedSlot* slot : slots()) {
    std::lock_guard slot_lock(slot->mutex);
    if (slot->key) ++held;
  }
  return held;
}

// Wrong sizes count as an invalid signature, so the caller cannot tell them from a failed check.
bool verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), ptr(message), message.size(), public_key.data()) == 0;
}

}  // namespace ed25519

// ---- X25519 ----

namespace x25519 {

KeyPair generate() {
  // Any 32 random bytes will do as a private key, because X25519 fixes the required bits itself
  // when it multiplies.
  SecretBytes sk = random_secret(kPrivateKeySize);
  Bytes pk = *public_from_private(sk);
  return KeyPair{std::move(sk), std::move(pk)};
}

Result<Bytes> public_from_private(ByteView private_key) {
  if (private_key.size() != kPrivateKeySize) return length_error("X25519 private key", kPrivateKeySize, private_key.size());
  ensure_sodium();
  Bytes pk(kPublicKeySize);
  if (crypto_scalarmult_base(pk.data(), private_key.data()) != 0) return fail("X25519: invalid private key");
  return pk;
}

Result<SecretBytes> scalarmult(ByteView scalar, ByteView point) {
  if (scalar.size() != kPrivateKeySize) return length_error("X25519 scalar", kPrivateKeySize, scalar.size());
  if (point.size() != kPublicKeySize) return length_error("X25519 public key", kPublicKeySize, point.size());
  ensure_sodium();
  SecretBytes out(kSharedSize);
  // A low-order point would give an all-zero shared secret whatever the scalar, so libsodium
  // reports it and no secret is returned.
  if (crypto_scalarmult(out.data(), scalar.data(), point.data()) != 0) {
    return fail("X25519: the public key is of low order");
  }
  return out;
}

}  // namespace x25519

// ---- ristretto255 ----

namespace ristretto255 {

// Maps 64 uniform bytes to a group element in one direction; nobody learns the element's discrete
// logarithm from it, which hashing a password to the group relies on.
Result<Bytes> from_hash(ByteView uniform) {
  if (uniform.size() != kHashSize) return length_error("ristretto255 hash input", kHashSize, uniform.size());
  ensure_sodium();
  Bytes out(kElementSize);
  crypto_core_ristretto255_from_hash(out.data(), uniform.data());
  return out;
}

bool is_valid_element(ByteView element) {
  if (element.size() != kElementSize) return false;
  ensure_sodium();
  // libsodium refuses the identity's encoding although it is canonical.
  if (is_identity(element)) return true;
  return crypto_core_ristretto255_is_valid_point(element.data()) == 1;
}

bool is_identity(ByteView element) {
  if (element.size() != kElementSize) return false;
  // The identity is encoded as 32 zero bytes. All bytes are combined before the test, so the time
  // taken does not depend on where a non-zero one stands.
  std::uint8_t acc = 0;
  for (std::uint8_t b : element) acc |= b;
  return acc == 0;
}

Result<Bytes> scalarmult(ByteView scalar, ByteView element) {
  TRY(check_scalar(scalar));
  TRY(check_element(element));
  Bytes out(kElementSize);
  // A zero scalar and the identity as element both pass the checks above and become this error.
  // check_element has already started libsodium by then.
  if (crypto_scalarmult_ristretto255(out.data(), scalar.data(), element.data()) != 0) {
    return fail("ristretto255: the product is the identity");
  }
  return out;
}

Result<Bytes> scalarmult_base(ByteView scalar) {
  TRY(check_scalar(scalar));
  ensure_sodium();
  Bytes out(kElementSize);
  // Zero is a canonical scalar, so it gets past check_scalar and is caught here.
  if (crypto_scalarmult_ristretto255_base(out.data(), scalar.data()) != 0) {
    return fail("ristretto255: the scalar is zero");
  }
  return out;
}

Result<Bytes> add(ByteView p, ByteView q) {
  TRY(check_element(p));
  TRY(check_element(q));
  // The identity is answered without libsodium: the sum is simply the other operand, and two
  // identities give the identity.
  if (is_identity(p)) return Bytes(q.begin(), q.end());
  if (is_identity(q)) return Bytes(p.begin(), p.end());
  Bytes out(kElementSize);
  if (crypto_core_ristretto255_add(out.data(), p.data(), q.data()) != 0) return fail("invalid group element");
  return out;
}

Result<Bytes> sub(ByteView p, ByteView q) {
  TRY(check_element(p));
  TRY(check_element(q));
  // Tested before p, so that identity minus identity returns here and the negation below works on
  // a q that is not the identity.
  if (is_identity(q)) return Bytes(p.begin(), p.end());
  if (is_identity(p)) {
    // libsodium has no negation and does not take the identity as input: -q = q - 2q.
    Bytes two_q(kElementSize);
    // The group order is an odd prime, so 2q is not the identity either and can serve as an
    // operand.
    if (crypto_core_ristretto255_add(two_q.data(), q.data(), q.data()) != 0) return fail("invalid group element");
    Bytes out(kElementSize);
    if (crypto_core_ristretto255_sub(out.data(), q.data(), two_q.data()) != 0) return fail("invalid group element");
    return out;
  }
  Bytes out(kElementSize);
  if (crypto_core_ristretto255_sub(out.data(), p.data(), q.data()) != 0) return fail("invalid group element");
  return out;
}

// Gives a value from 1 up to the order minus 1, so the result has an inverse.
SecretBytes random_scalar() {
  ensure_sodium();
  SecretBytes out(kScalarSize);
  do {
    crypto_core_ristretto255_scalar_random(out.data());
  } while (sodium_is_zero(out.data(), out.size()) == 1);
  return out;
}

// Takes 64 little-endian bytes modulo the group order. The result can be zero, so a caller that
// needs an inverse must test for it, as oprf::new_ does.
Result<SecretBytes> scalar_reduce(ByteView wide) {
  if (wide.size() != kWideScalarSize) return length_error("wide scalar", kWideScalarSize, wide.size());
  ensure_sodium();
  SecretBytes out(kScalarSize);
  crypto_core_ristretto255_scalar_reduce(out.data(), wide.data());
  return out;
}

Result<SecretBytes> scalar_invert(ByteView s) {
  TRY(check_scalar(s));
  SecretBytes out(kScalarSize);
  // Zero is the one reduced scalar without an inverse, since the order is prime.
  if (crypto_core_ristretto255_scalar_invert(out.data(), s.data()) != 0) return fail("the scalar zero has no inverse");
  return out;
}

// Works modulo the group order, so the product is reduced again and can be passed to the other
// scalar functions.
Result<SecretBytes> scalar_mul(ByteView a, ByteView b) {
  TRY(check_scalar(a));
  TRY(check_scalar(b));
  SecretBytes out(kScalarSize);
  crypto_core_ristretto255_scalar_mul(out.data(), a.data(), b.data());
  return out;
}

Result<SecretBytes> scalar_add(ByteView a, ByteView b) {
  TRY(check_scalar(a));
  TRY(check_scalar(b));
  SecretBytes out(kScalarSize);
  crypto_core_ristretto255_scalar_add(out.data(), a.data(), b.data());
  return out;
}

// Wraps around modulo the order instead of going negative: 1 minus 2 gives the order minus 1.
Result<SecretBytes> scalar_sub(ByteView a, ByteView b) {
  TRY(check_scalar(a));
  TRY(check_scalar(b));
  SecretBytes out(kScalarSize);
  crypto_core_ristretto255_scalar_sub(out.data(), a.data(), b.data());
  return out;
}

bool is_canonical_scalar(ByteView s) {
  if (s.size() != kScalarSize) return false;
  // s < order, compared from the most significant byte down without an early exit.
  unsigned less = 0;
  unsigned equal = 1;
  for (std::size_t i = kScalarSize; i-- > 0;) {
    const unsigned a = s[i];
    const unsigned b = kGroupOrder[i];
    // The unsigned difference wraps when a is smaller, which sets bit 8: 0f - 10 gives ffffffff,
    // so the bit is 1, while 10 - 0f gives 1 and the bit is 0. equal lets it count only while all
    // higher bytes matched.
    less |= equal & (((a - b) >> 8) & 1);
    // Equal bytes give 0 - 1, which wraps and sets bit 8; any difference gives 0 to 254, clears
    // the bit and keeps equal at 0 from then on.
    equal &= ((a ^ b) - 1) >> 8 & 1;
  }
  // The order itself ends with less at 0 and is refused, as its reduced form is zero.
  return less == 1;
}

}  // namespace ristretto255

// ---- Argon2id ----

Result<SecretBytes> argon2id(ByteView password, ByteView salt, const Argon2Params& params, std::size_t length) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (length < ARGON2_MIN_OUTLEN || length > kMax) return fail("Argon2id: tag length out of range");
  if (salt.size() < ARGON2_MIN_SALT_LENGTH) return fail("Argon2id: the salt must be at least 8 bytes");
  // libargon2 takes 32-bit lengths, and a longer input would be cut silently by the casts below.
  if (password.size() > kMax || salt.size() > kMax || params.secret.size() > kMax ||
      params.associated_data.size() > kMax) {
    return fail("Argon2id: input too long");
  }
  SecretBytes out(length);
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(length);
  // The casts only remove const: the default flags do not ask libargon2 to clear the password or
  // secret, so the caller's buffers stay as they are.
  ctx.pwd = const_cast<std::uint8_t*>(password.empty() ? nullptr : password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = const_cast<std::uint8_t*>(params.secret.empty() ? nullptr : params.secret.data());
  ctx.secretlen = static_cast<std::uint32_t>(params.secret.size());
  ctx.ad = const_cast<std::uint8_t*>(params.associated_data.empty() ? nullptr : params.associated_data.data());
  ctx.adlen = static_cast<std::uint32_t>(params.associated_data.size());
  ctx.t_cost = params.passes;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.lanes;
  // The lanes are part of the result, the threads are not; one thread per lane is the most that
  // can work at once.
  ctx.threads = params.lanes;
  ctx.version = ARGON2_VERSION_13;
  // Null callbacks make libargon2 allocate and free its working memory itself.
  ctx.allocate_cbk = nullptr;
  ctx.free_cbk = nullptr;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // Passes, memory and lanes have not been checked before this point; libargon2 validates them and
  // its message goes into the error.
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) return fail(std::string("Argon2id: ") + argon2_error_message(rc));
  return out;
}

}  // namespace ravik::crypto
