#pragma once
// Voice message files: written as WebM with one Opus track in a fixed layout, read back from
// WebM or Ogg Opus (so messages recorded elsewhere play too), and the m:ss duration text.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "core/voice/audio_format.h"

namespace ravik::voice {

// One EBML element: the ID in its own bytes (1 to 4), an 8-byte size field, then the data.
Bytes ebml_element(std::uint32_t id, ByteView data);

// The complete file for mono 16-bit samples at 48000 Hz.
Result<Bytes> write_voice_webm(std::span<const std::int16_t> samples);

// The Opus packets of a WebM file's first Opus track, in file order, and its pre-skip.
struct WebmOpus {
  std::vector<Bytes> packets;
  std::uint16_t pre_skip = 0;
};
Result<WebmOpus> webm_opus_packets(ByteView file);

// The longest sound a voice message may decode to: the longest recording this client makes
// (600 s) with a margin for other clients' timing. A file that decodes to more is refused.
inline constexpr std::size_t kMaxVoiceSeconds = 600 + 60;
inline constexpr std::size_t kMaxVoiceSamples = kMaxVoiceSeconds * kSampleRate;

// The decoded samples (mono 16-bit at 48000 Hz) of a WebM or Ogg Opus file; more than
// `max_samples` of them (after the pre-skip) is "core-decode-voice-3". Tests give a smaller cap.
Result<std::vector<std::int16_t>> decode_voice(ByteView file, std::size_t max_samples = kMaxVoiceSamples);

// "m:ss", any part of a second counting as a whole one.
std::string format_voice_duration(std::uint64_t samples);

}  // namespace ravik::voice
