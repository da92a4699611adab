/*
 * Encrypts and decrypts media frames with AES-GCM under keys derived from an epoch's base key and
 * a sender id. Sealing writes a header holding format, epoch, sender id and counter, then the
 * ciphertext and tag. Opening reads the epoch and sender id back from that header to pick or
 * derive the key, and the counter to rebuild the nonce. The sender state must persist between
 * frames because its counter keeps nonces distinct, while the receiving context must be told of
 * each epoch change through set_epoch_key.
 */
#include "crypto/sframe.h"

#include <array>
#include <limits>
#include <string>
#include <string_view>

#include "i18n/i18n.h"

namespace ravik::crypto {

namespace {

// Names the sender-key derivation and its version; all participants of a call use it.
constexpr std::string_view kSenderLabel = "ravik.sframe.sender-key.v1";
static_assert(kSenderLabel.size() == 26);

// The largest payload AES-GCM may encrypt under one nonce.
constexpr std::uint64_t kMaxPayload = (std::uint64_t{1} << 36) - 32;


std::uint64_t random_u64() {
  std::array<std::uint8_t, 8> b{};
  random_bytes(b);
  return get_be(b.data(), 8);
}

bool has_header(ByteView frame) { return frame.size() >= kSframeHeaderSize && frame[0] == kSframeFormat; }

// The first eight bytes stay zero and the last four are the header's counter, so uniqueness under
// one key rests on the counter alone.
std::array<std::uint8_t, 12> frame_nonce(ByteView header) {
  std::array<std::uint8_t, 12> nonce{};
  for (std::size_t i = 0; i < 4; ++i) nonce[8 + i] = header[17 + i];
  return nonce;
}

// Decrypts the frame's body with `key`; nothing when the tag does not verify.
std::optional<Bytes> open_with(SframeSenderKey& key, ByteView frame) {
  const ByteView header = frame.first(kSframeHeaderSize);
  const ByteView sealed = frame.subspan(kSframeHeaderSize);
  // Without this check the subtraction below would wrap around; a body of exactly one tag yields
  // an empty payload.
  if (sealed.size() < kSframeTagSize) return std::nullopt;
  Bytes payload(sealed.size() - kSframeTagSize);
  const auto nonce = frame_nonce(header);
  if (!key.open(nonce, header, sealed, payload.data())) return std::nullopt;
  return payload;
}

SframeSender sender_with_id(std::uint64_t id) {
  SframeSender s;
  s.sender_id = id;
  return s;
}

}  // namespace

// The HKDF info is the 26-byte label plus the 8-byte sender id, so senders sharing a base key get
// separate 16-byte AES keys.
Result<SframeSenderKey> derive_sender_key(ByteView base_key, std::uint64_t sender_id) {
  std::array<std::uint8_t, kSenderLabel.size() + 8> info{};
  for (std::size_t i = 0; i < kSenderLabel.size(); ++i) info[i] = static_cast<std::uint8_t>(kSenderLabel[i]);
  put_be(info.data() + kSenderLabel.size(), sender_id, 8);
  const SecretBytes prk = hkdf_extract({}, base_key);
  auto okm = TRY(hkdf_expand(prk, info, 16));
  return AesGcmKey::create(okm);
}

SframeSender new_sframe_sender() { return sender_with_id(random_u64()); }

SframeSender new_sframe_sender_tagged(std::uint8_t tag) {
  // The tag replaces the low byte and 56 bits stay random: 0x1122334455667788 with tag 0x03
  // becomes 0x1122334455667703.
  return sender_with_id((random_u64() & ~std::uint64_t{0xFF}) | tag);
}

std::optional<std::uint8_t> sframe_sender_tag(ByteView frame) {
  if (!has_header(frame)) return std::nullopt;
  // The sender id occupies bytes 9 to 16, most significant first, so this is its low byte. No
  // authentication happens here; only a successful open confirms the value.
  return frame[16];
}

SframeContext new_sframe_context(std::uint64_t epoch, ByteView base_key) {
  SframeContext c;
  c.current_epoch = epoch;
  c.current_key = SecretBytes(base_key);
  return c;
}

void set_epoch_key(SframeContext& c, std::uint64_t epoch, ByteView base_key, std::uint64_t now) {
  // Repeating the current epoch changes nothing, even with a different base key, and does not
  // extend the grace period.
  if (epoch == c.current_epoch) return;
  // The old key must move out before current_key is overwritten. Only one earlier epoch is kept,
  // so two quick changes drop the oldest at once.
  c.previous.emplace(c.current_epoch, std::move(c.current_key));
  c.current_epoch = epoch;
  c.current_key = SecretBytes(base_key);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t grace = c.previous_epoch_grace_ms;
  // Saturates instead of wrapping, since a wrapped deadline would expire the previous key
  // immediately.
  c.previous_deadline = now > max - grace ? max : now + grace;
  const std::uint64_t previous_epoch = c.previous->first;
  std::erase_if(c.key_cache, [&](const auto& entry) {
    return entry.first.epoch != epoch && entry.first.epoch != previous_epoch;
  });
}

namespace sframe {

Result<Bytes> seal(SframeSender& sender, std::uint64_t epoch, ByteView base_key, ByteView payload) {
  if (sender.counter == std::numeric_limits<std::uint32_t>::max()) {
    // A fresh sender id gives fresh keys, so no (key, nonce) pair is ever used twice; the low
    // byte stays so that a stream's tag survives.
    sender.sender_id = (random_u64() & ~std::uint64_t{0xFF}) | (sender.sender_id & 0xFF);
    sender.cached_key.reset();
    sender.counter = 0;
  }
  // The cached key is matched by epoch alone, so a new base key needs a new epoch number to take
  // effect.
  if (!sender.cached_key || sender.cached_key->first != epoch) {
    auto key = derive_sender_key(base_key, sender.sender_id);
    if (!key) return fail(std::string(tr("crypto-sframe-seal-1")));
    sender.cached_key.emplace(epoch, std::move(*key));
  }
  // The counter advances before anything can fail below, so a failed seal skips a number rather
  // than risking its reuse.
  const std::uint32_t counter = sender.counter++;
  if (payload.size() > kMaxPayload) return fail(std::string(tr("crypto-sframe-seal-2")));

  Bytes frame(kSframeHeaderSize + payload.size() + kSframeTagSize);
  frame[0] = kSframeFormat;
  put_be(frame.data() + 1, epoch, 8);
  put_be(frame.data() + 9, sender.sender_id, 8);
  put_be(frame.data() + 17, counter, 4);
  const ByteView header(frame.data(), kSframeHeaderSize);
  const auto nonce = frame_nonce(header);
  if (!sender.cached_key->second.seal(nonce, header, payload, frame.data() + kSframeHeaderSize)) {
    return fail(std::string(tr("crypto-sframe-seal-2")));
  }
  return frame;
}

std::optional<Bytes> open(SframeContext& c, ByteView frame, std::uint64_t now) {
  if (!has_header(frame)) return std::nullopt;
  const std::uint64_t epoch = get_be(frame.data() + 1, 8);
  const std::uint64_t sender_id = get_be(frame.data() + 9, 8);

  ByteView base_key;
  // The epoch is checked before the cache, so a cached key for the previous epoch stops working
  // once the deadline is reached.
  if (epoch == c.current_epoch) {
    base_key = c.current_key;
  } else if (c.previous && c.previous->first == epoch && now < c.previous_deadline) {
    base_key = c.previous->second;
  } else {
    return std::nullopt;
  }

  const SframeContext::CacheKey cache_key{epoch, sender_id};
  if (auto it = c.key_cache.find(cache_key); it != c.key_cache.end()) return open_with(it->second, frame);

  auto key = derive_sender_key(base_key, sender_id);
  if (!key) return std::nullopt;
  auto payload = open_with(*key, frame);
  // Only a frame that verifies earns its sender a cache entry, so forged sender ids cannot
  // flush the keys of real senders.
  if (!payload) return std::nullopt;
  if (c.key_cache.size() >= kSframeKeyCacheLimit) c.key_cache.clear();
  c.key_cache.emplace(cache_key, std::move(*key));
  return payload;
}

}  // namespace sframe

}  // namespace ravik::crypto
