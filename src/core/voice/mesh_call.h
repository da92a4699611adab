#pragma once
// A call held as a small mesh of direct links, one to every other participant: the session's
// stores, its links and their limits, the audio path (capture, mute, level, encode once, seal
// once, the same packet on every link; a receive task per link into the mixer; the 20 ms mixer
// into playback), and the link operations the room task uses: capacity, inviting, answering,
// waiting for a link's conditions and the link queries.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/async.h"
#include "base/bytes.h"
#include "base/timeout.h"
#include "common/uuid.h"
#include "core/rtc/mesh_peer.h"
#include "core/session/session.h"
#include "core/voice/mixer.h"
#include "core/voice/sfu_media.h"
#include "crypto/sframe.h"

namespace ravik::voice {

// The most participants of a mesh call, the user included.
inline constexpr std::size_t MAX_MESH_PARTICIPANTS = 4;

using MeshLink = std::shared_ptr<rtc::MeshPeer>;

// The limits of the links; tests shorten them.
struct MeshOptions {
  rtc::MeshPeerOptions peer;
  // ICE gathering of a new link's offer or answer.
  Duration gathering_limit = std::chrono::seconds(15);
  // A registered link that is not connected by then is closed and removed, so an invitation
  // that was never answered does not hold a place in the mesh, nor keep the two sides from
  // inviting each other again.
  Duration connect_limit = std::chrono::seconds(30);
  // How long frames of the previous media key still open after a key change.
  Duration previous_epoch_grace = std::chrono::milliseconds(crypto::kSframePreviousEpochGraceMs);
  // After the link with a peer still in the room dropped, the side that stands in crossing
  // invitations invites again: first after `reinvite_first`, then after twice the last wait
  // each time, up to `reinvite_limit`.
  Duration reinvite_first = std::chrono::seconds(1);
  Duration reinvite_limit = std::chrono::seconds(16);
  // Told of every link as it is registered; tests break links through it.
  std::function<void(const UserId&, const MeshLink&)> link_added;
};

// Peer user id -> link. The lock is held for one lookup, insert, count or removal only.
struct MeshLinks {
  std::mutex mu;
  UserMap<MeshLink> links;  // guarded by mu
};

struct MeshCallSession {
  UserId call_id;
  UserId room_id;
  UserId own_id;
  std::optional<wire::TurnConfig> turn;
  // Where call signals go: the room's conversation, through this session.
  session::SessionPtr signaling;
  std::shared_ptr<MeshLinks> links = std::make_shared<MeshLinks>();
  // Levels, mixer input and (in an encrypted call) the key ring; the last-heard map stays
  // unused, the mesh tells who is active by its links.
  std::shared_ptr<SfuMediaShared> media = std::make_shared<SfuMediaShared>();
  Flag muted = std::make_shared<std::atomic<bool>>(false);
  Flag deafened = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PeerGains> gains = std::make_shared<PeerGains>();
  MeshOptions options;
  asio::any_io_executor executor;
};
using MeshSessionPtr = std::shared_ptr<MeshCallSession>;

struct MeshMediaKey {
  std::uint64_t epoch = 0;
  crypto::SecretBytes key;
};

MeshSessionPtr new_mesh_session(asio::any_io_executor executor, UserId call_id, UserId room_id, UserId own_id,
                                std::optional<wire::TurnConfig> turn, std::optional<MeshMediaKey> key,
                                session::SessionPtr signaling, MeshOptions options = {});

// Starts capture, playback and the encoder, then spawns the send task and the mixer tick; the
// first failure is returned after stopping what had started.
Result<RunningMedia> start_mesh_media(MeshCallSession& session, MediaDevices devices = {});

void install_mesh_media_key(MeshCallSession& session, std::uint64_t epoch, ByteView key);
LevelsValue take_mesh_levels(MeshCallSession& session);

// Success while fewer than MAX_MESH_PARTICIPANTS - 1 links lead to others than `peer` (a link
// with `peer` itself can always be renegotiated); else "core-check-capacity-1".
Result<void> check_capacity(MeshCallSession& session, const UserId& peer);
// Registers the link under the peer (replacing an older one, whose own task ends by itself)
// and starts its receive task.
Result<void> add_link(MeshSessionPtr session, const UserId& peer, MeshLink link);
// Opens a link and sends the Invite; every failure is written as a line.
asio::awaitable<void> invite_peer(MeshSessionPtr session, UserId peer);
// Opens a link for the offer and returns the answer's SDP.
AsyncResult<std::string> answer_invite(MeshSessionPtr session, UserId peer, std::string offer_sdp);

// Completes when the flag is true or its setter is gone.
asio::awaitable<void> wait_for_flag(rtc::WatchReceiver<bool> flag);
// The same within `limit`; "core-wait-for-1" when it passes first.
AsyncResult<void> wait_for(Duration limit, rtc::WatchReceiver<bool> flag);

bool has_link(MeshCallSession& session, const UserId& peer);
bool link_connected(MeshCallSession& session, const UserId& peer);
// The link of the peer, if any.
MeshLink link_of(MeshCallSession& session, const UserId& peer);
// Takes the link out of the table.
MeshLink remove_link(MeshCallSession& session, const UserId& peer);

}  // namespace ravik::voice
