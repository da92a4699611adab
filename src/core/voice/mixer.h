#pragma once
// The per-call stores that the receive side, the mixer and the interface share (playback gains,
// the newest decoded frame of each peer, speaking levels), the steps on the media key ring, and
// the mixing and level arithmetic.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "common/uuid.h"
#include "base/result.h"
#include "core/rtc/key_ring.h"
#include "core/voice/poison_mutex.h"
#include "core/wire/uuid_hash.h"
#include "crypto/sframe.h"

namespace ravik::voice {

using UserId = common::Uuid;

template <class V>
using UserMap = wire::UuidMap<V>;

// User id -> playback gain in [0, 1]; an absent user plays at 1.0.
struct PeerGains {
  PoisonMutex mutex{"gains mutex"};
  UserMap<float> gains;  // guarded by mutex
};

float peer_gain(PeerGains& gains, const UserId& user);
// A gain within one float step of 1.0 removes the entry; others are clamped to [0, 1], so a
// volume can lower a peer but never amplify it.
void set_peer_gain(PeerGains& gains, const UserId& user, float gain);

using PeerFrames = UserMap<std::vector<std::int16_t>>;

// Peer -> newest decoded samples not yet mixed.
struct MixerInput {
  PoisonMutex mutex{"mixer mutex"};
  PeerFrames frames;  // guarded by mutex
};

// Empties `frames` (locked by the caller) into one mixed frame of 16-bit little-endian samples;
// nothing when there was nothing or the sound is off.
std::optional<Bytes> mix_frames(PeerFrames& frames, bool sound_off, PeerGains& gains);

// Root mean square of the samples, in sample units.
float rms_level(std::span<const std::int16_t> samples);

// Milliseconds since the first use of the media clock.
std::uint64_t now_ms();

struct LevelsValue {
  UserMap<float> peers;
  float own = 0.0F;
};

// Each level is the largest seen since the record was last taken.
struct RoomLevels {
  PoisonMutex mutex{"levels mutex"};
  LevelsValue value;  // guarded by mutex
};

void raise_own_level(RoomLevels& levels, float level);
void raise_peer_level(RoomLevels& levels, const UserId& user, float level);
// The levels so far; the record starts over empty with own 0.0.
LevelsValue take_levels(RoomLevels& levels);

// The key-ring steps of every kind of call and medium: a new epoch key installed at the media
// clock's now; a packet sealed under the ring's current epoch (the lock held only to copy the
// key); and a received payload opened (the lock held across the open, which caches the sender's
// derived key).
void update_key_ring(rtc::KeyRing& ring, std::uint64_t epoch, ByteView key);
Result<Bytes> seal_with_ring(rtc::KeyRing& ring, crypto::SframeSender& sender, ByteView packet);
std::optional<Bytes> open_with_ring(rtc::KeyRing& ring, ByteView payload);

}  // namespace ravik::voice
