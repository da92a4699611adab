#pragma once
// Reassembly of received VP8 RTP packets into whole encoded frames: packets are reordered by
// sequence number, a frame is handed out once every packet from its first (S set, partition 0)
// to its last (marker set, or followed by a packet of a later timestamp) is there, and packets
// that cannot complete a frame in time are given up and counted against the next frame.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "base/bytes.h"
#include "core/rtc/rtp.h"

namespace ravik::rtc {

// The VP8 frame bytes of one RTP payload (RFC 7741), after the payload descriptor; none when
// the descriptor is cut short.
struct Vp8Payload {
  bool frame_start = false;  // S set and partition index 0
  ByteView data;
};
std::optional<Vp8Payload> parse_vp8_payload(ByteView payload);

struct Sample {
  Bytes data;
  std::uint32_t timestamp = 0;
  // Sequence numbers given up (lost, or of a frame that never completed) since the previous sample.
  std::uint64_t dropped_before = 0;
};

class Vp8SampleBuilder {
 public:
  // `max_late`: the most packets held while waiting for a missing one; `max_late_ticks`: the
  // most clock ticks a frame waits behind a gap.
  Vp8SampleBuilder(std::size_t max_late, std::uint32_t max_late_ticks);

  void push(RtpPacket packet);
  // The next complete frame, in order; none while the head frame may still complete.
  std::optional<Sample> pop();

 private:
  struct Held {
    std::uint32_t timestamp = 0;
    bool marker = false;
    bool frame_start = false;
    Bytes data;          // the VP8 bytes after the descriptor
  };
  // Whether the head packet (or the gap at the head) has waited too long.
  bool head_too_late() const;
  void give_up_head();

  std::size_t max_late_;
  std::uint32_t max_late_ticks_;
  std::map<std::uint64_t, Held> held_;  // by sequence number extended past wrap-around
  std::optional<std::uint64_t> next_;   // the extended number of the next packet expected
  std::uint64_t newest_ = 0;
  std::uint32_t newest_timestamp_ = 0;
  std::uint64_t dropped_ = 0;
  // Until the first frame was handed out or a packet given up, the stream's first packet is
  // only a guess at where it begins: an earlier one arriving late moves the start back.
  bool anchored_ = false;
};

}  // namespace ravik::rtc
