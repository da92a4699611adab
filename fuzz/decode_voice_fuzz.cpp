// Any bytes as a received voice message: decoding never crashes, whatever comes out is no longer
// than the packets found could decode to, and never longer than the longest recording the client
// makes (600 s) with room for the decoder's margin. Inputs may be larger than libFuzzer's default
// (see decode_voice.options): a file of tiny packets needs tens of KB to pass that length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/voice/audio_format.h"
#include "core/voice/opus_codec.h"
#include "core/voice/voice_message.h"

namespace {

// 600 s and half as much again: more than any margin the decoder's own cap leaves.
constexpr std::size_t kMaxSamples = std::size_t{900} * ravik::voice::kSampleRate;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ravik::ByteView file(data, size);
  auto decoded = ravik::voice::decode_voice(file);
  if (decoded && decoded->size() > kMaxSamples) std::abort();
  if (size >= 4 && data[0] == 0x1A && data[1] == 0x45 && data[2] == 0xDF && data[3] == 0xA3) {
    auto packets = ravik::voice::webm_opus_packets(file);
    // The WebM walk decides alone whether a WebM file has audio.
    if (decoded && !packets) std::abort();
    if (decoded && decoded->size() > packets->packets.size() * ravik::voice::kMaxDecodedSamples) std::abort();
  }
  return 0;
}
