// Any bytes as a received voice message: decoding never crashes, and whatever comes out is no
// longer than the packets found could decode to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/voice/opus_codec.h"
#include "core/voice/voice_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ravik::ByteView file(data, size);
  auto decoded = ravik::voice::decode_voice(file);
  if (size >= 4 && data[0] == 0x1A && data[1] == 0x45 && data[2] == 0xDF && data[3] == 0xA3) {
    auto packets = ravik::voice::webm_opus_packets(file);
    // The WebM walk decides alone whether a WebM file has audio.
    if (decoded && !packets) std::abort();
    if (decoded && decoded->size() > packets->packets.size() * ravik::voice::kMaxDecodedSamples) std::abort();
  }
  return 0;
}
