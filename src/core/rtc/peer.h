#pragma once
// A WebRTC peer connection in the shapes our calls use: a codec set that holds only what was
// registered, the standard interceptors, ICE servers and fixed local bind addresses; sample
// tracks fed whole encoded frames (or RTP packets as they are, for forwarding), remote tracks
// read as RTP packets with their stream and track ids, key-frame requests both ways, text data
// channels, offers and answers, and close.
//
// Threads: the media stack calls back on threads of its own; every reaction of the event
// handler runs on one strand of the executor given at creation, never on a media thread, so a
// slow handler cannot stall the media. Connection loss is also reported when nothing arrives
// from the far side for `inactivity_limit` after the connection was up.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/async.h"
#include "base/bytes.h"
#include "base/timeout.h"
#include "core/rtc/codecs.h"
#include "core/rtc/ice.h"
#include "core/rtc/rtp.h"

namespace ravik::rtc {

enum class PeerState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
enum class GatheringState { kNew, kGathering, kComplete };
// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view peer_state_name(PeerState state);

enum class SdpType { kOffer, kAnswer };
struct SessionDescription {
  SdpType type = SdpType::kOffer;
  std::string sdp;
};

class RemoteTrack;
class DataChannel;

// An ICE server that gave no candidate: where from (the first host candidate), which server,
// and a code as browsers number it (701: the server could not be reached or refused).
struct CandidateError {
  std::string address;
  std::uint16_t port = 0;
  std::string url;
  int code = 0;
  std::string text;
  friend bool operator==(const CandidateError&, const CandidateError&) = default;
};

// The stack reports no error per candidate, so what can be known is read off the candidates
// gathered by the end: the STUN server the connection was given (`stun_given`, see
// choose_stun_server: the stack takes one) when no server-reflexive candidate came, and every
// TURN server of `servers` that gave no relayed one.
std::vector<CandidateError> candidate_errors(std::string_view sdp, const std::vector<IceServer>& servers,
                                             const std::optional<std::string>& stun_given);

// The description with each media section's "a=mid:" line moved before the section's other
// attributes, the order browsers write. The stack writes it last; readers of our own offers
// take a section's mid from before its track ids.
std::string mid_first(std::string_view sdp);

// The reactions of a peer connection, each called on the connection's strand.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void on_gathering_state(GatheringState) {}
  virtual void on_connection_state(PeerState) {}
  virtual void on_ice_state(std::string_view) {}
  // After gathering, once for each ICE server that gave no candidate.
  virtual void on_candidate_error(const CandidateError&) {}
  virtual void on_track(std::shared_ptr<RemoteTrack>) {}
  // A channel the far side opened.
  virtual void on_data_channel(std::shared_ptr<DataChannel>) {}
};

struct PeerConfig {
  std::vector<IceServer> ice_servers;
  // "a.b.c.d:0": the only local addresses on which host candidates are gathered.
  std::vector<std::string> bind_addrs;
  CodecSet codecs;
  Interceptors interceptors;
  std::shared_ptr<EventHandler> handler;
  // Silence from the far side that counts as connection loss, once its first RTP or RTCP
  // packet arrived; `rtcp_interval` (the least time between our RTCP reports) keeps a
  // receiving-only side audible.
  Duration inactivity_limit = std::chrono::seconds(10);
  Duration rtcp_interval = std::chrono::seconds(1);
  // How long close waits for the data channels to flush and close.
  Duration channel_close_limit = std::chrono::seconds(1);
  std::chrono::milliseconds jitter_latency{50};
  // Packets each remote track keeps for its reader (about three seconds of fast video).
  std::size_t remote_queue_limit = 512;
};

struct TrackInit {
  MediaKind kind = MediaKind::kAudio;
  std::string track_id;
  std::string stream_id;
  std::string label;
  std::uint32_t ssrc = 0;
  Codec codec;  // of the track's one encoding
};

// What the sender of a track would send with.
struct RtpSendParameters {
  std::vector<Codec> codecs;
};

class SampleTrack {
 public:
  struct Impl;
  explicit SampleTrack(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~SampleTrack();

  const TrackInit& init() const;
  RtpSendParameters parameters() const;
  // One whole encoded frame, packetised with this track's SSRC and payload type.
  Result<void> write_sample(ByteView frame, std::chrono::microseconds duration);
  // One packet as it is (a forwarded packet keeps its SSRC, sequence and timestamp).
  Result<void> write_rtp(const RtpPacket& packet);
  // Called on the connection's strand whenever the far side asks for a key frame.
  void set_key_frame_handler(std::function<void()> handler);
  std::uint64_t key_frame_requests() const;
  // Packets sent again to answer NACKs.
  std::uint64_t retransmitted() const;
  // Transport-wide congestion reports the far side sent back about our packets.
  std::uint64_t congestion_reports() const;

 private:
  std::shared_ptr<Impl> impl_;
};

class RemoteTrack {
 public:
  struct Impl;
  explicit RemoteTrack(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~RemoteTrack();

  MediaKind kind() const;
  const std::string& stream_id() const;
  const std::string& track_id() const;
  const std::string& mid() const;
  // The next packet; none once the track ended (far side gone, connection closed).
  asio::awaitable<std::optional<RtpPacket>> read_rtp();
  // Packets waiting to be read. The queue holds at most the connection's
  // `remote_queue_limit`: a packet that finds it full first empties it, since a reader that far
  // behind is better served by what comes next than by what it missed.
  std::size_t queued() const;
  // Whether the queue was emptied that way since the last call; clears the mark.
  bool take_fell_behind();
  // How often the queue was emptied that way so far.
  std::uint64_t fell_behind_count() const;
  // Asks the sender for a key frame (a picture loss indication); an error when the request
  // could not be sent (the track has ended, or nothing upstream took it).
  Result<void> request_key_frame();

 private:
  std::shared_ptr<Impl> impl_;
};

class DataChannel {
 public:
  struct Impl;
  explicit DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~DataChannel();

  const std::string& label() const;
  bool is_open() const;
  // Waits until the channel is open, at most `limit`.
  AsyncResult<void> wait_open(Duration limit);
  AsyncResult<void> send_text(std::string text);
  // Waits until what was sent has left for the transport, at most `limit`: a message sent is
  // only queued, and closing the connection at once would drop it.
  asio::awaitable<void> flush(Duration limit);
  // The next text message; none once the channel closed.
  asio::awaitable<std::optional<std::string>> recv();
  // Closes the channel after what was sent, waiting at most `limit` for the close to finish.
  asio::awaitable<void> close(Duration limit);

 private:
  std::shared_ptr<Impl> impl_;
};

class PeerConnection {
 public:
  struct Impl;
  static Result<std::shared_ptr<PeerConnection>> create(asio::any_io_executor executor, PeerConfig config);
  explicit PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // addTrack: a send-and-receive transceiver whose sender is the new track.
  Result<std::shared_ptr<SampleTrack>> add_track(TrackInit init);
  Result<std::shared_ptr<DataChannel>> create_data_channel(std::string label);

  AsyncResult<SessionDescription> create_offer();
  AsyncResult<SessionDescription> create_answer();
  AsyncResult<void> set_local_description(SessionDescription description);
  AsyncResult<void> set_remote_description(SessionDescription description);
  std::optional<SessionDescription> local_description() const;
  std::optional<SessionDescription> remote_description() const;

  PeerState state() const;
  // Time since the far side's last RTP or RTCP packet; none before its first one.
  std::optional<Duration> quiet_for() const;
  // When the far side's last media (RTP, not RTCP) packet arrived; none before its first one.
  // The record stays readable after the connection is gone.
  class MediaArrivals {
   public:
    explicit MediaArrivals(std::shared_ptr<const std::atomic<std::int64_t>> last_ns) : last_ns_(std::move(last_ns)) {}
    std::optional<std::chrono::steady_clock::time_point> last() const;

   private:
    std::shared_ptr<const std::atomic<std::int64_t>> last_ns_;
  };
  MediaArrivals media_arrivals() const;
  // Closes the data channels (flushing what they hold), then the connection; the handler then
  // sees the closed state. Closing twice does nothing more.
  AsyncResult<void> close();

  // For tests and the test node: drops everything this side would send, as a far side that
  // went silent; the ICE keepalives go on.
  void drop_outgoing(bool drop);
  // For tests: the first sending of every packet of stream `ssrc` whose sequence number is a
  // multiple of `every` is lost on the way out; sending it again gets through. 0 loses nothing.
  void lose_outgoing_rtp(std::uint32_t ssrc, std::uint16_t every);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ravik::rtc
