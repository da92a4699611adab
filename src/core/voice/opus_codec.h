#pragma once
// One Opus packet per 20 ms mono frame, at the bitrate of the process-wide voice quality, and
// the decoding of received packets.
#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

struct OpusEncoder;
struct OpusDecoder;

namespace ravik::voice {

inline constexpr std::size_t kMaxOpusPacket = 1500;
inline constexpr std::size_t kMaxDecodedSamples = 5760;  // 120 ms

// 0 low, 1 medium, 2 high; any other stored value counts as medium.
std::uint8_t voice_quality();
void set_voice_quality(std::uint8_t level);
// 24000, 32000 or 64000 bit/s.
std::uint32_t voice_bitrate(std::uint8_t quality);

struct OpusEncoderDeleter {
  void operator()(OpusEncoder* e) const;
};
struct OpusDecoderDeleter {
  void operator()(OpusDecoder* d) const;
};

struct VoiceEncoder {
  std::unique_ptr<OpusEncoder, OpusEncoderDeleter> codec;
  std::uint32_t bitrate = 0;  // what the codec was last set to
};

using VoiceDecoder = std::unique_ptr<OpusDecoder, OpusDecoderDeleter>;

Result<VoiceEncoder> opus_encoder_new();
// The packet of one frame (960 samples); follows a changed voice quality first.
Result<Bytes> encode(VoiceEncoder& encoder, ByteView frame);

Result<VoiceDecoder> opus_decoder_new();
Result<std::vector<std::int16_t>> decode_packet(VoiceDecoder& decoder, ByteView packet);

}  // namespace ravik::voice
