#pragma once
// The one connection of a call to the node's media server (SFU): exactly Opus and VP8, the
// standard interceptors, the node's ICE servers and this machine's bind addresses, three local
// tracks (voice, camera, screen) and the "signal" data channel over which the server
// renegotiates and the client says goodbye.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "base/channel.h"
#include "common/uuid.h"
#include "core/rtc/key_ring.h"
#include "core/rtc/peer.h"
#include "core/rtc/watch.h"
#include "core/wire/node_records.h"
#include "core/wire/uuid_hash.h"
#include "crypto/primitives.h"
#include "crypto/sframe.h"

namespace ravik::rtc {

inline constexpr std::uint8_t kOpusPayloadType = 111;
inline constexpr std::uint8_t kVp8PayloadType = 96;

Codec sfu_opus_codec();
Codec sfu_vp8_codec();

enum class VideoKind { kNone, kCamera, kScreen };

// A remote track as the event handler classified it, for the media tasks to receive.
struct SfuRemoteTrack {
  std::shared_ptr<RemoteTrack> track;
  common::Uuid sender;
  MediaKind kind = MediaKind::kAudio;
  VideoKind video = VideoKind::kNone;
};

// Receive-side state of one connection, shared by the event handler and the media tasks.
struct SfuShared {
  std::shared_ptr<KeyRing> key_ring;  // none when the call is not end-to-end encrypted
  // Each remote track from a participant, in arrival order; the media layer starts one
  // receive task per track it takes from here.
  Sender<SfuRemoteTrack> tracks_tx;
  std::shared_ptr<Receiver<SfuRemoteTrack>> tracks;

  SfuShared(Sender<SfuRemoteTrack> tx, Receiver<SfuRemoteTrack> rx)
      : tracks_tx(std::move(tx)), tracks(std::make_shared<Receiver<SfuRemoteTrack>>(std::move(rx))) {}
};

struct SfuConnection {
  std::shared_ptr<PeerConnection> peer;
  std::shared_ptr<DataChannel> signal_channel;
  std::shared_ptr<SampleTrack> audio_track;
  std::shared_ptr<SampleTrack> camera_track;
  std::shared_ptr<SampleTrack> screen_track;
  std::shared_ptr<SfuShared> shared;
  WatchReceiver<bool> gathering_done;
  WatchReceiver<bool> connection_lost;
  std::uint32_t audio_ssrc = 0;
  std::uint32_t camera_ssrc = 0;
  std::uint32_t screen_ssrc = 0;
  std::uint8_t audio_payload_type = kOpusPayloadType;
  std::uint8_t camera_payload_type = kVp8PayloadType;
  std::uint8_t screen_payload_type = kVp8PayloadType;
};

struct MediaKey {
  std::uint64_t epoch = 0;
  crypto::SecretBytes key;
};

// What a caller may set besides the Parts' arguments: name resolution and the watchdog.
struct SfuOptions {
  IceOptions ice;
  Duration inactivity_limit = std::chrono::seconds(10);
  Duration rtcp_interval = std::chrono::seconds(1);
  // How long frames of the previous media key still open after a key change.
  Duration previous_epoch_grace = std::chrono::milliseconds(crypto::kSframePreviousEpochGraceMs);
};

// The SFU's event handler: gathering and connection-loss watches, and the classification of
// remote tracks.
class SfuEventHandler : public EventHandler {
 public:
  SfuEventHandler(WatchSender<bool> gathering, WatchSender<bool> lost, std::shared_ptr<SfuShared> shared)
      : gathering_(std::move(gathering)), lost_(std::move(lost)), shared_(std::move(shared)) {}
  void on_gathering_state(GatheringState state) override;
  void on_connection_state(PeerState state) override;
  void on_track(std::shared_ptr<RemoteTrack> track) override;

 private:
  WatchSender<bool> gathering_;
  WatchSender<bool> lost_;
  std::shared_ptr<SfuShared> shared_;
};

// The kind of a remote video track from its id.
VideoKind video_kind_of(std::string_view track_id);

AsyncResult<SfuConnection> connect_sfu(asio::any_io_executor executor, std::optional<MediaKey> media_key,
                                       std::optional<std::string> node_host, std::optional<wire::TurnConfig> turn,
                                       SfuOptions options = {});

// Returns once the watch is true or its sender is gone.
asio::awaitable<void> sfu_wait_ready(WatchReceiver<bool> ready);

// Answers the server's renegotiation offers on the channel until its messages end.
asio::awaitable<void> sfu_renegotiation_task(std::shared_ptr<DataChannel> channel,
                                             std::shared_ptr<PeerConnection> peer);

// Says "leave" on the signal channel, then closes the connection; never fails.
asio::awaitable<void> sfu_leave(SfuConnection connection);

// The mid of each video section of a local offer whose msid track id is one of ours, to
// "camera" or "screen".
std::map<std::string, std::string> local_video_track_ids(std::string_view sdp);

Error create_offer_error();
Error webrtc_create_offer_error();
AsyncResult<void> close_peer(std::shared_ptr<PeerConnection> peer);

}  // namespace ravik::rtc
