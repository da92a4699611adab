#pragma once
// VP8 through libvpx: the realtime encoder of outgoing video at one size, rate and bitrate,
// and the decoder of incoming video. libvpx stays inside vp8.cpp.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "core/voice/i420.h"

namespace ravik::voice {

// How hard libvpx works: its encoding threads and its speed control. A positive speed lets the
// realtime encoder pick its own speed from how long its last frames took, so the same pictures
// come out as another stream whenever the machine is busy; a negative one fixes the speed, for
// whoever needs the same output every time.
// Two threads decode exactly as one does. On a crowded machine they do send some frames late,
// when the second thread waits for a processor: a receiver gives such a frame up as lost,
// which its sequence-number gap tells, and waits for the next key frame.
struct Vp8Effort {
  unsigned threads = 2;
  int cpu_used = 10;
  friend bool operator==(const Vp8Effort&, const Vp8Effort&) = default;
};

struct Vp8EncoderSettings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;  // bit/s
  Vp8Effort effort;
};

struct Vp8Packet {
  Bytes data;
  bool key = false;
};

class Vp8Encoder {
 public:
  // Constant bitrate, realtime at the settings' effort, error resilient, a key frame at least
  // every two seconds of frames.
  static Result<Vp8Encoder> create(const Vp8EncoderSettings& settings);
  Vp8Encoder(Vp8Encoder&&) noexcept;
  Vp8Encoder& operator=(Vp8Encoder&&) noexcept;
  ~Vp8Encoder();

  // Encodes one frame of the encoder's size as `pts` (in frames); only compressed-frame packets
  // come back, possibly none.
  Result<std::vector<Vp8Packet>> encode(const I420Frame& frame, std::int64_t pts, bool force_key);

 private:
  struct Impl;
  explicit Vp8Encoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One decoded picture as libvpx holds it, valid only during the callback.
struct DecodedPicture {
  std::uint32_t width = 0;   // display size
  std::uint32_t height = 0;
  bool high_bit_depth = false;
  const std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};  // Y, U, V
  std::size_t strides[3] = {0, 0, 0};
  std::size_t lengths[3] = {0, 0, 0};  // bytes from the start of each plane
};

class Vp8Decoder {
 public:
  static Result<Vp8Decoder> create();
  Vp8Decoder(Vp8Decoder&&) noexcept;
  Vp8Decoder& operator=(Vp8Decoder&&) noexcept;
  ~Vp8Decoder();

  // Decodes one frame and shows each picture it yields to `take`.
  Result<void> decode(ByteView frame, const std::function<void(const DecodedPicture&)>& take);

 private:
  struct Impl;
  explicit Vp8Decoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether the first byte of a VP8 frame marks a key frame (bit 0 clear).
inline bool vp8_is_key_frame(ByteView frame) { return !frame.empty() && (frame[0] & 0x01) == 0; }

struct Vp8FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// The picture size a key frame declares (RFC 6386 frame header); none for an inter frame or a
// header that is cut short or lacks the start code.
std::optional<Vp8FrameSize> vp8_key_frame_size(ByteView frame);

}  // namespace ravik::voice
