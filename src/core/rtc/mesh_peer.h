#pragma once
// One direct link of a small call held without a media server: a peer connection with Opus
// alone, the standard interceptors, one ICE server per STUN URL and the local voice track. The
// far side's audio payloads arrive on the link's channel; watches tell when gathering is done,
// when the link is up and when it is lost.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/async.h"
#include "base/bytes.h"
#include "base/channel.h"
#include "base/timeout.h"
#include "core/rtc/ice.h"
#include "core/rtc/peer.h"
#include "core/rtc/watch.h"
#include "core/wire/node_records.h"

namespace ravik::rtc {

// "audio/opus", 48000, 2 channels, "minptime=10;useinbandfec=1", payload type 111.
Codec mesh_opus_codec();
// The host of the TURN URL: after the first ':' up to the next ':' or '?'; none when empty.
std::optional<std::string> turn_host(const std::optional<wire::TurnConfig>& config);

struct MeshPeer {
  std::shared_ptr<PeerConnection> peer;
  std::shared_ptr<SampleTrack> audio_track;
  WatchReceiver<bool> gathering_done;
  WatchReceiver<bool> connected;
  WatchReceiver<bool> connection_lost;
  // Received audio payloads; only the link's receive task reads them.
  std::shared_ptr<Receiver<Bytes>> payloads;
  std::uint32_t audio_ssrc = 0;
  std::uint8_t audio_payload_type = 0;
};

// The link's reactions: the three watches, console lines, and each remote track forwarded to
// the payload channel.
class MeshEventHandler : public EventHandler {
 public:
  MeshEventHandler(asio::any_io_executor executor, WatchSender<bool> gathering, WatchSender<bool> connected,
                   WatchSender<bool> lost, Sender<Bytes> payloads)
      : executor_(std::move(executor)),
        gathering_(std::move(gathering)),
        connected_(std::move(connected)),
        lost_(std::move(lost)),
        payloads_(std::move(payloads)) {}
  void on_gathering_state(GatheringState state) override;
  void on_connection_state(PeerState state) override;
  void on_ice_state(std::string_view state) override;
  void on_candidate_error(const CandidateError& error) override;
  void on_track(std::shared_ptr<RemoteTrack> track) override;

 private:
  asio::any_io_executor executor_;
  WatchSender<bool> gathering_;
  WatchSender<bool> connected_;
  WatchSender<bool> lost_;
  // Handed to the first remote track, so the channel ends when that track does.
  std::optional<Sender<Bytes>> payloads_;
};

// What a caller may set besides the configuration: name resolution and the watchdog.
struct MeshPeerOptions {
  IceOptions ice;
  Duration inactivity_limit = std::chrono::seconds(10);
  Duration rtcp_interval = std::chrono::seconds(1);
};

// Builds the link; no offer is made here.
AsyncResult<MeshPeer> new_mesh_peer(asio::any_io_executor executor, std::optional<wire::TurnConfig> config,
                                    MeshPeerOptions options = {});

// Copies every payload of the remote track to the channel until the track ends; a payload the
// channel no longer takes is dropped and reading goes on.
asio::awaitable<void> forward_link_track(std::shared_ptr<RemoteTrack> track, Sender<Bytes> payloads);

// A call signal's session description: JSON {"type", "sdp"} when the text starts with "{",
// otherwise raw SDP of the given kind.
Result<SessionDescription> signal_description(std::string_view sdp, SdpType kind);

}  // namespace ravik::rtc
