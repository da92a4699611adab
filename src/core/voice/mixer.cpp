/*
 * Turns the peers' newest decoded frames into one playback frame and holds the arithmetic and
 * locking around it. Each store has its own mutex, and the level functions keep maxima until
 * take_levels collects them. The key-ring steps share the now_ms clock, so the time of an install
 * and the time of an open can be compared.
 */
#include "core/voice/mixer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <limits>
#include <utility>

#include "core/voice/audio_format.h"

namespace ravik::voice {

float peer_gain(PeerGains& gains, const UserId& user) {
  auto guard = gains.mutex.lock();
  auto it = gains.gains.find(user);
  return it == gains.gains.end() ? 1.0F : it->second;
}

void set_peer_gain(PeerGains& gains, const UserId& user, float gain) {
  auto guard = gains.mutex.lock();
  // Only a gain of about 1.0 erases its entry. A gain of 1.7 is clamped and stored as 1.0, which
  // plays the same as no entry.
  if (std::fabs(gain - 1.0F) < std::numeric_limits<float>::epsilon()) {
    gains.gains.erase(user);
    return;
  }
  // NaN compares false both ways; it is stored as silence rather than poisoning the mix.
  gains.gains[user] = std::isnan(gain) ? 0.0F : std::clamp(gain, 0.0F, 1.0F);
}

std::optional<Bytes> mix_frames(PeerFrames& frames, bool sound_off, PeerGains& gains) {
  PeerFrames taken;
  // Frames are taken even with the sound off; otherwise old audio would play when it comes back.
  taken.swap(frames);
  frames.clear();
  if (taken.empty() || sound_off) return std::nullopt;
  std::size_t n = 0;
  for (const auto& [user, samples] : taken) n = std::max(n, samples.size());
  std::vector<float> acc(n, 0.0F);
  for (const auto& [user, samples] : taken) {
    const float g = peer_gain(gains, user);
    for (std::size_t i = 0; i < samples.size(); ++i) acc[i] += static_cast<float>(samples[i]) * g;
  }
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Summing in float leaves room for loud peers: 30000 + 10000 gives 40000, which is held at
    // 32767 instead of wrapping round to a negative sample.
    out[i] = static_cast<std::int16_t>(std::clamp(std::round(acc[i]), -32768.0F, 32767.0F));
  }
  return bytes_of(out);
}

float rms_level(std::span<const std::int16_t> samples) {
  if (samples.empty()) return 0.0F;
  double sum = 0.0;
  for (std::int16_t s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

std::uint64_t now_ms() {
  static const auto epoch = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::steady_clock::now() - epoch;
  // Whole seconds and the rest are converted apart: 2.3456 s gives 2000 + 345 = 2345.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

void raise_own_level(RoomLevels& levels, float level) {
  auto guard = levels.mutex.lock();
  levels.value.own = std::max(levels.value.own, level);
}

void raise_peer_level(RoomLevels& levels, const UserId& user, float level) {
  auto guard = levels.mutex.lock();
  auto [it, inserted] = levels.value.peers.try_emplace(user, level);
  if (!inserted) it->second = std::max(it->second, level);
}

LevelsValue take_levels(RoomLevels& levels) {
  auto guard = levels.mutex.lock();
  // Read and reset happen under one lock, so no level raised in between is lost.
  return std::exchange(levels.value, LevelsValue{});
}

void update_key_ring(rtc::KeyRing& ring, std::uint64_t epoch, ByteView key) {
  auto guard = ring.mutex.lock();
  crypto::set_epoch_key(ring.context, epoch, key, now_ms());
}

Result<Bytes> seal_with_ring(rtc::KeyRing& ring, crypto::SframeSender& sender, ByteView packet) {
  std::uint64_t epoch = 0;
  crypto::SecretBytes key;
  {
    // Epoch and key are copied together, so a concurrent install cannot pair one epoch with
    // another's key.
    auto guard = ring.mutex.lock();
    epoch = ring.context.current_epoch;
    key = ring.context.current_key;
  }
  return crypto::sframe::seal(sender, epoch, key, packet);
}

std::optional<Bytes> open_with_ring(rtc::KeyRing& ring, ByteView payload) {
  auto guard = ring.mutex.lock();
  return crypto::sframe::open(ring.context, payload, now_ms());
}

}  // namespace ravik::voice
