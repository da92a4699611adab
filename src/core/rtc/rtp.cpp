/*
 * Turns RTP packets into wire bytes and back, cuts encoded frames into packets and keeps sent
 * packets for resending. A Packetizer holds the running sequence number and timestamp of one
 * stream, so frames must reach it in sending order; it has no lock of its own. SendHistory does
 * lock, so one thread may store packets while another looks them up.
 */
#include "core/rtc/rtp.h"

#include <sodium.h>

#include <algorithm>

namespace ravik::rtc {

namespace {

std::uint32_t random_u32() { return randombytes_random(); }

// Big-endian read without a bounds check: the caller must already know that four bytes exist at
// `at`.
std::uint32_t read_u32(ByteView b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

std::optional<RtpPacket> parse_rtp(ByteView b) {
  if (b.size() < 12 || (b[0] >> 6) != 2) return std::nullopt;
  const bool padding = (b[0] & 0x20) != 0;
  const bool extension = (b[0] & 0x10) != 0;
  const std::size_t csrcs = b[0] & 0x0f;
  // Each CSRC takes four bytes, so two of them put the next part at 12 + 8 = 20. Every advance of
  // `at` is checked against the size before anything is read there.
  std::size_t at = 12 + 4 * csrcs;
  if (b.size() < at) return std::nullopt;
  if (extension) {
    if (b.size() < at + 4) return std::nullopt;
    const std::size_t words = (std::size_t{b[at + 2]} << 8) | b[at + 3];
    at += 4 + 4 * words;
    if (b.size() < at) return std::nullopt;
  }
  std::size_t end = b.size();
  if (padding) {
    const std::size_t pad = b.back();
    // The last byte counts the padding including itself, so zero is invalid, and padding may not
    // reach back into the header. The payload may end up empty.
    if (pad == 0 || end - at < pad) return std::nullopt;
    end -= pad;
  }
  RtpPacket p;
  p.marker = (b[1] & 0x80) != 0;
  p.payload_type = b[1] & 0x7f;
  p.sequence = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
  p.timestamp = read_u32(b, 4);
  p.ssrc = read_u32(b, 8);
  p.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(end));
  return p;
}

Bytes write_rtp(const RtpPacket& p, std::optional<std::uint8_t> transport_sequence_id) {
  Bytes out;
  out.reserve(20 + p.payload.size());
  // 0x80 is version 2 alone; 0x90 adds the extension bit, which must match whether the eight
  // extension bytes are written below.
  out.push_back(transport_sequence_id ? 0x90 : 0x80);
  out.push_back(static_cast<std::uint8_t>((p.marker ? 0x80 : 0) | (p.payload_type & 0x7f)));
  out.push_back(static_cast<std::uint8_t>(p.sequence >> 8));
  out.push_back(static_cast<std::uint8_t>(p.sequence));
  put_u32(out, p.timestamp);
  put_u32(out, p.ssrc);
  if (transport_sequence_id) {
    // RFC 8285 one-byte header: 0xBEDE, one word; the element's length field is size - 1.
    const std::uint8_t extension[] = {0xBE, 0xDE, 0x00, 0x01,
                                      static_cast<std::uint8_t>(*transport_sequence_id << 4 | 1), 0, 0, 0};
    // For id 3 the element byte is 0x31, followed by two zero bytes of sequence number and one
    // zero byte that fills the word.
    out.insert(out.end(), std::begin(extension), std::end(extension));
  }
  out.insert(out.end(), p.payload.begin(), p.payload.end());
  return out;
}

Packetizer::Packetizer(RtpCodec codec, std::uint8_t payload_type, std::uint32_t ssrc)
    : codec_(codec),
      payload_type_(payload_type),
      ssrc_(ssrc),
      sequence_(static_cast<std::uint16_t>(random_u32())),
      timestamp_(random_u32()) {}

std::uint32_t Packetizer::clock_rate() const { return codec_ == RtpCodec::kOpus ? 48000 : 90000; }

std::vector<RtpPacket> Packetizer::packetize(ByteView frame, std::uint32_t duration_us) {
  std::vector<RtpPacket> out;
  auto packet = [&](Bytes payload) {
    RtpPacket p;
    p.payload_type = payload_type_;
    p.sequence = sequence_++;
    p.timestamp = timestamp_;
    p.ssrc = ssrc_;
    p.payload = std::move(payload);
    out.push_back(std::move(p));
  };
  if (codec_ == RtpCodec::kOpus) {
    packet(Bytes(frame.begin(), frame.end()));
    out.back().marker = first_;  // the start of a talk spurt
  } else {
    // One byte of each packet goes to the descriptor, leaving 1099 for the frame: 2500 bytes
    // become pieces of 1099, 1099 and 302.
    const std::size_t room = kMaxPayload - 1;
    std::size_t at = 0;
    // Runs at least once, so even an empty frame yields a packet and out.back() below is valid.
    do {
      const std::size_t n = std::min(room, frame.size() - at);
      Bytes payload;
      payload.reserve(n + 1);
      payload.push_back(at == 0 ? 0x10 : 0x00);  // S bit on the first packet, partition 0
      payload.insert(payload.end(), frame.begin() + static_cast<std::ptrdiff_t>(at),
                     frame.begin() + static_cast<std::ptrdiff_t>(at + n));
      packet(std::move(payload));
      at += n;
    } while (at < frame.size());
    out.back().marker = true;
  }
  first_ = false;
  // Carrying the remainder keeps rounding from building up as drift. At 90000 Hz, 33333 us gives
  // 2999 ticks and leaves 970000; the same duration again gives 3000.
  const std::uint64_t ticks_us = std::uint64_t{duration_us} * clock_rate() + leftover_us_;
  timestamp_ += static_cast<std::uint32_t>(ticks_us / 1000000);
  leftover_us_ = ticks_us % 1000000;
  return out;
}

void SendHistory::remember(std::uint16_t sequence, Bytes packet) {
  std::lock_guard lock(mu_);
  packets_.emplace_back(sequence, std::move(packet));
  while (packets_.size() > capacity_) packets_.pop_front();
}

std::optional<Bytes> SendHistory::find(std::uint16_t sequence) const {
  std::lock_guard lock(mu_);
  // Searches from the newest, so if a sequence number occurs twice after wrap-around the latest
  // packet wins.
  for (auto it = packets_.rbegin(); it != packets_.rend(); ++it) {
    if (it->first == sequence) return it->second;
  }
  return std::nullopt;
}

}  // namespace ravik::rtc
