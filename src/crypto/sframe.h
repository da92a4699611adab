#pragma once
// End-to-end sealing of call media frames. A frame carries in clear the epoch, the sender id and
// a per-sender counter, authenticated with the payload; every sender derives its own AES-128-GCM
// key from the epoch's base key and its random sender id, so any member can open any frame.
//
// Layout: format byte 2 | epoch u64 | sender id u64 | counter u32 | ciphertext | 16-byte tag.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/aes_gcm.h"
#include "crypto/primitives.h"

namespace ravik::crypto {

inline constexpr std::uint8_t kSframeFormat = 2;
inline constexpr std::size_t kSframeHeaderSize = 21;
inline constexpr std::size_t kSframeTagSize = 16;
// Frames of the previous epoch are accepted this long after an epoch change.
inline constexpr std::uint64_t kSframePreviousEpochGraceMs = 10'000;
inline constexpr std::size_t kSframeKeyCacheLimit = 256;

// The AES-128-GCM key of one sender in one epoch, with its key schedule done.
using SframeSenderKey = AesGcmKey;

// HKDF-SHA256 of the base key (no salt) with the sender label and the sender id as info.
Result<SframeSenderKey> derive_sender_key(ByteView base_key, std::uint64_t sender_id);

// The sending side of one outgoing media stream; owned by one task or thread.
struct SframeSender {
  std::uint64_t sender_id = 0;
  std::uint32_t counter = 0;  // of the next frame
  std::optional<std::pair<std::uint64_t, SframeSenderKey>> cached_key;  // (epoch, key)
};

SframeSender new_sframe_sender();
// The low byte of the random sender id is `tag`; it survives a change of sender id.
SframeSender new_sframe_sender_tagged(std::uint8_t tag);

// The low byte of a frame's sender id, when the frame has a header.
std::optional<std::uint8_t> sframe_sender_tag(ByteView frame);

// The receiving side of one call: the current epoch's key, the previous one for a short while,
// and the derived keys of the senders seen.
struct SframeContext {
  struct CacheKey {
    std::uint64_t epoch;
    std::uint64_t sender_id;
    friend bool operator==(const CacheKey&, const CacheKey&) = default;
  };
  struct CacheKeyHash {
    std::size_t operator()(const CacheKey& k) const noexcept {
      return static_cast<std::size_t>(k.epoch * 0x9E3779B97F4A7C15ull ^ k.sender_id);
    }
  };

  std::uint64_t current_epoch = 0;
  SecretBytes current_key;
  std::optional<std::pair<std::uint64_t, SecretBytes>> previous;
  std::uint64_t previous_deadline = 0;  // in the caller's milliseconds
  std::uint64_t previous_epoch_grace_ms = kSframePreviousEpochGraceMs;
  std::unordered_map<CacheKey, SframeSenderKey, CacheKeyHash> key_cache;
};

SframeContext new_sframe_context(std::uint64_t epoch, ByteView base_key);

// A grace period in whole milliseconds, none when negative.
template <class Rep, class Period>
std::uint64_t grace_ms(std::chrono::duration<Rep, Period> grace) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(grace).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Moves the context to a new epoch; the old one stays acceptable until now + the context's grace
// period. A call with the current epoch changes nothing, even with another key.
void set_epoch_key(SframeContext& context, std::uint64_t epoch, ByteView base_key, std::uint64_t now);

namespace sframe {

// Seals one frame. Errors: the sender key cannot be derived; the cipher refuses the payload.
Result<Bytes> seal(SframeSender& sender, std::uint64_t epoch, ByteView base_key, ByteView payload);

// The payload, or nothing for a malformed header, an unknown or expired epoch, or a frame that
// does not verify. Keeps no replay window: the same frame opens again.
std::optional<Bytes> open(SframeContext& context, ByteView frame, std::uint64_t now);

}  // namespace sframe

}  // namespace ravik::crypto
