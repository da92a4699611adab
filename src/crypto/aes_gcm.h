#pragma once
// AES-GCM with the key schedule done once: the media frames and the file chunks encrypt many
// messages under one key, and setting the key up again for each of them would cost more than
// the encryption of a short audio frame. Encrypts and decrypts into the caller's buffer, so a
// large chunk is not copied after it has been opened.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/result.h"

namespace ravik::crypto {

class AesGcmKey {
 public:
  // A 16-byte key gives AES-128-GCM, a 32-byte key AES-256-GCM; other lengths are an error.
  static Result<AesGcmKey> create(ByteView key);

  AesGcmKey(AesGcmKey&&) noexcept;
  AesGcmKey& operator=(AesGcmKey&&) noexcept;
  AesGcmKey(const AesGcmKey&) = delete;
  AesGcmKey& operator=(const AesGcmKey&) = delete;
  ~AesGcmKey();

  // Writes plaintext.size() + 16 bytes (ciphertext, then tag) to `out`. False when the cipher
  // refuses (a 12-byte nonce is required; lengths beyond what the library takes).
  bool seal(ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* out);
  // Writes sealed.size() - 16 bytes to `out`. False for a sealed input shorter than a tag and
  // for a tag that does not verify; `out` then holds no usable data.
  bool open(ByteView nonce, ByteView aad, ByteView sealed, std::uint8_t* out);

 private:
  struct State;
  explicit AesGcmKey(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ravik::crypto
