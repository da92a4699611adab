#pragma once
// The codec set of a peer connection: it starts empty and holds only what is registered, with
// the RTCP feedback and RTP header extensions that the standard interceptors add.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace ravik::rtc {

enum class MediaKind { kAudio, kVideo };

struct RtcpFeedback {
  std::string type;       // "nack", "transport-cc"
  std::string parameter;  // "pli", or empty
  friend bool operator==(const RtcpFeedback&, const RtcpFeedback&) = default;
};

struct Codec {
  std::string mime_type;  // "audio/opus", "video/VP8"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string fmtp;  // "minptime=10;useinbandfec=1"
  std::uint8_t payload_type = 0;
  std::vector<RtcpFeedback> feedback;
};

struct HeaderExtension {
  std::string uri;
  MediaKind kind = MediaKind::kAudio;
};

inline constexpr const char* kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr const char* kRtpStreamIdUri = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr const char* kRepairedRtpStreamIdUri = "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
inline constexpr const char* kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

class CodecSet {
 public:
  // Refused: a mime type that is not "audio/..." for audio or "video/..." for video, a zero clock
  // rate, or a payload type outside 96..127 or already taken.
  Result<void> register_codec(Codec codec, MediaKind kind);
  // Refused when the URI is already registered for that kind.
  Result<void> register_header_extension(HeaderExtension extension);
  void add_feedback(MediaKind kind, RtcpFeedback feedback);

  const std::vector<Codec>& codecs(MediaKind kind) const { return kind == MediaKind::kAudio ? audio_ : video_; }
  // The extensions of a kind in registration order; their SDP ids count from 1 in that order.
  std::vector<std::string> header_extensions(MediaKind kind) const;
  const Codec* find(MediaKind kind, std::uint8_t payload_type) const;

 private:
  std::vector<Codec> audio_;
  std::vector<Codec> video_;
  std::vector<HeaderExtension> extensions_;
};

// What the standard interceptors do on the media path.
struct Interceptors {
  bool nack = false;
  std::uint16_t nack_window = 0;         // packets the generator tracks
  std::chrono::milliseconds nack_interval{0};
  std::size_t send_history = 0;          // packets kept to answer NACKs
  bool reports = false;                  // RTCP sender and receiver reports
  bool twcc = false;
  std::chrono::milliseconds twcc_interval{0};
};

// Adds the standard interceptors, in order: nack and nack pli feedback for video, the NACK
// generator and responder, RTCP reports, the mid and RTP stream id extensions for video, then
// transport-cc feedback with the transport-wide sequence number extension for video and audio,
// and the congestion-control feedback generator.
Result<Interceptors> add_standard_interceptors(CodecSet& codecs, Interceptors chain);

}  // namespace ravik::rtc
