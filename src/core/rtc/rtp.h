#pragma once
// RTP packets as our tracks send and receive them, our own packetisers for whole encoded frames
// (VP8 and Opus), and the history of sent packets from which NACKs are answered.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bytes.h"

namespace ravik::rtc {

struct RtpPacket {
  std::uint8_t payload_type = 0;
  bool marker = false;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  Bytes payload;  // after any header extension and without padding
};

// The packet from its wire bytes; none when they are not RTP version 2 or are cut short.
std::optional<RtpPacket> parse_rtp(ByteView bytes);
// The wire bytes: a 12-byte header without CSRCs, then the payload. With
// `transport_sequence_id`, a one-byte-header extension of that id holds a transport-wide
// sequence number, left zero: the sending session numbers its packets there.
Bytes write_rtp(const RtpPacket& packet, std::optional<std::uint8_t> transport_sequence_id = std::nullopt);

enum class RtpCodec { kOpus, kVp8 };

// Splits whole encoded frames into RTP packets of one stream: consecutive sequence numbers from a
// random start, the timestamp advanced by each frame's duration in the codec's clock.
class Packetizer {
 public:
  static constexpr std::size_t kMaxPayload = 1100;  // leaves room for SRTP and extensions

  Packetizer(RtpCodec codec, std::uint8_t payload_type, std::uint32_t ssrc);

  // VP8 (RFC 7741): a one-byte descriptor on each packet, S set on the first, the marker on
  // the last. Opus (RFC 7587): the frame is the payload of one packet.
  std::vector<RtpPacket> packetize(ByteView frame, std::uint32_t duration_us);
  std::uint32_t clock_rate() const;

 private:
  RtpCodec codec_;
  std::uint8_t payload_type_;
  std::uint32_t ssrc_;
  std::uint16_t sequence_;
  std::uint32_t timestamp_;
  std::uint64_t leftover_us_ = 0;  // duration not yet turned into clock ticks
  bool first_ = true;
};

// The last packets sent on one stream, by sequence number; thread-safe.
class SendHistory {
 public:
  explicit SendHistory(std::size_t capacity = 1024) : capacity_(capacity) {}
  void remember(std::uint16_t sequence, Bytes packet);
  std::optional<Bytes> find(std::uint16_t sequence) const;

 private:
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<std::pair<std::uint16_t, Bytes>> packets_;
};

}  // namespace ravik::rtc
