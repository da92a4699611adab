#pragma once
// The playback volumes chosen per participant, kept across calls in the key-value row
// "peer_volumes" as a JSON object from user id text to a number in [0, 1].
#include <memory>
#include <string>

#include "base/async.h"
#include "core/voice/mixer.h"
#include "crypto/kv_store.h"

namespace ravik::voice {

inline constexpr const char* kPeerVolumesKey = "peer_volumes";

// The stored text: no white space, lower-case hyphenated ids in byte order, each volume in the
// shortest form that reads back to the same 32-bit value; "{}" when empty.
std::string write_peer_volumes(const UserMap<float>& volumes);

// Reads the row, sets or removes the user's volume and writes the whole map back. A missing or
// unreadable row counts as empty. When the store cannot be read, nothing is written (the other
// participants' volumes would be lost) and the store's error is returned. Saves are serialised,
// so after the last one the row holds the last volume of every participant.
AsyncResult<void> save_peer_volume(std::shared_ptr<crypto::KvStore> store, UserId user, float volume);

// Applies the saved volumes to `gains`; a missing row, a store error or an unreadable value
// leaves every participant at 1.0.
asio::awaitable<void> load_peer_volumes(std::shared_ptr<crypto::KvStore> store, std::shared_ptr<PeerGains> gains);

}  // namespace ravik::voice
