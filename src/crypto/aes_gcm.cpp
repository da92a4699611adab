/*
 * Seals and opens messages with AES-GCM through OpenSSL's EVP interface, reusing one context per
 * direction. create checks the key length and stores the key; the first seal or open builds its
 * direction's context, and each call then sets a new nonce and passes additional data, text and
 * tag through in that order. A call changes the context it uses, so two threads must not seal, or
 * open, with one object at the same time.
 */
#include "crypto/aes_gcm.h"

#include <openssl/evp.h>

#include <limits>

#include "crypto/primitives.h"

namespace ravik::crypto {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

constexpr std::size_t kTag = 16;
constexpr std::size_t kNonce = 12;
// EVP takes lengths as int, so longer inputs have to be refused before the casts further down.
constexpr std::size_t kMaxLength = static_cast<std::size_t>(std::numeric_limits<int>::max());

}  // namespace

// The key is kept (wiped on destruction) so that each direction's context is set up on first
// use only: a sender never decrypts and a receiver never encrypts.
struct AesGcmKey::State {
  SecretBytes key;
  CtxPtr enc;
  CtxPtr dec;

  const EVP_CIPHER* cipher() const { return key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(); }

  EVP_CIPHER_CTX* context(bool encrypt) {
    CtxPtr& slot = encrypt ? enc : dec;
    if (slot) return slot.get();
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return nullptr;
    // The cipher comes first because the nonce length is a setting of the chosen cipher; the key
    // follows in a second call. The slot is filled only after all three steps succeed, so a failed
    // setup is started afresh by the next call.
    if (EVP_CipherInit_ex(ctx.get(), cipher(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonce), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
      return nullptr;
    }
    slot = std::move(ctx);
    return slot.get();
  }
};

AesGcmKey::AesGcmKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
AesGcmKey::AesGcmKey(AesGcmKey&&) noexcept = default;
AesGcmKey& AesGcmKey::operator=(AesGcmKey&&) noexcept = default;
AesGcmKey::~AesGcmKey() = default;

Result<AesGcmKey> AesGcmKey::create(ByteView key) {
  if (key.size() != 16 && key.size() != 32) {
    return fail("AES-GCM key of " + std::to_string(key.size()) + " bytes, expected 16 or 32");
  }
  auto state = std::make_unique<State>();
  state->key = SecretBytes(key);
  return AesGcmKey(std::move(state));
}

bool AesGcmKey::seal(ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* out) {
  // state_ is null once the object has been moved from. The text limit leaves room for the tag, so
  // the sealed length still fits in an int.
  if (!state_ || nonce.size() != kNonce || aad.size() > kMaxLength || plaintext.size() > kMaxLength - kTag) {
    return false;
  }
  EVP_CIPHER_CTX* ctx = state_->context(true);
  if (ctx == nullptr) return false;
  int len = 0;
  // Null cipher and key keep those already in the context; only the nonce is replaced. The caller
  // must not repeat a nonce under one key, as GCM loses its protection then.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  // A null output pointer marks the input as additional data: authenticated, not encrypted, and
  // due before any text.
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  std::size_t written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) return false;
    written = static_cast<std::size_t>(len);
  }
  // GCM adds no padding, so this writes no bytes, but it completes the tag, which can be read only
  // afterwards.
  if (EVP_EncryptFinal_ex(ctx, out + written, &len) != 1) return false;
  written += static_cast<std::size_t>(len);
  if (written != plaintext.size()) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTag), out + written) == 1;
}

bool AesGcmKey::open(ByteView nonce, ByteView aad, ByteView sealed, std::uint8_t* out) {
  if (!state_ || nonce.size() != kNonce || sealed.size() < kTag || aad.size() > kMaxLength ||
      sealed.size() > kMaxLength) {
    return false;
  }
  EVP_CIPHER_CTX* ctx = state_->context(false);
  if (ctx == nullptr) return false;
  // A sealed input of exactly 16 bytes has a body of 0: an empty message whose tag is still
  // checked.
  const std::size_t body = sealed.size() - kTag;
  int len = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  std::size_t written = 0;
  if (body > 0) {
    // Plaintext reaches out before the tag is checked, so the caller must not use it until this
    // method has returned true.
    if (EVP_DecryptUpdate(ctx, out, &len, sealed.data(), static_cast<int>(body)) != 1) return false;
    written = static_cast<std::size_t>(len);
  }
  // OpenSSL takes the expected tag through a non-const pointer; copy it out of the input.
  std::uint8_t tag[kTag];
  for (std::size_t i = 0; i < kTag; ++i) tag[i] = sealed[body + i];
  // The expected tag has to be set before the final call, which compares it and fails on a
  // mismatch.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag), tag) != 1) return false;
  if (EVP_DecryptFinal_ex(ctx, out + written, &len) != 1) return false;
  return written + static_cast<std::size_t>(len) == body;
}

}  // namespace ravik::crypto
