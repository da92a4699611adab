#pragma once
// The one internal audio format (mono, signed 16-bit, 48000 Hz, 960-sample frames) and the
// conversions between it and whatever a sound device delivers or asks for.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"

namespace ravik::voice {

inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::size_t kFrameSamples = 960;
inline constexpr std::size_t kFrameBytes = kFrameSamples * 2;

// One 20 ms frame: 960 little-endian signed 16-bit samples (1920 bytes).
using PcmFrame = Bytes;

// Sample formats a device may offer. Only the first three are ever opened.
enum class SampleFormat { I16, U16, F32, I24, I32, U8 };

// The formats streams accept, in this order.
inline constexpr SampleFormat kPlayableSampleFormats[] = {SampleFormat::I16, SampleFormat::U16,
                                                          SampleFormat::F32};

const char* sample_format_name(SampleFormat format);
bool is_playable(SampleFormat format);
// "[I16, U16, F32]".
std::string playable_sample_formats_text();

// An interleaved buffer handed over by, or to be filled for, the device layer. A format the
// streams cannot handle arrives as a span of raw 32-bit words.
using InputSamples = std::variant<std::span<const std::int16_t>, std::span<const std::uint16_t>,
                                  std::span<const float>, std::span<const std::int32_t>>;
using OutputSamples = std::variant<std::span<std::int16_t>, std::span<std::uint16_t>, std::span<float>,
                                   std::span<std::int32_t>>;
// The format a buffer carries (I32 for the raw words).
SampleFormat format_of(const InputSamples& buffer);
SampleFormat format_of(const OutputSamples& buffer);

// Averages each chunk of `channels` interleaved samples into one mono sample. A buffer of another
// format than `format`, or one that cannot be played, gives nothing.
std::vector<std::int16_t> to_mono_i16(const InputSamples& buffer, SampleFormat format, std::uint16_t channels);

// Linear interpolation from one rate to another; each call stands alone.
std::vector<std::int16_t> resample(std::span<const std::int16_t> src, std::uint32_t from_rate, std::uint32_t to_rate);

// Fills the buffer from the front of `queue`, one sample into every slot of a chunk of
// `channels`; an empty queue gives silence. A buffer of another format is left untouched.
void write_output(const OutputSamples& buffer, SampleFormat format, std::uint16_t channels,
                  std::deque<std::int16_t>& queue);

// Frame k of a continuous 440 Hz sine of amplitude 6000.
PcmFrame test_tone_frame(std::uint64_t k);

// The samples of little-endian 16-bit bytes; a trailing odd byte is ignored.
std::vector<std::int16_t> samples_of(ByteView bytes);
Bytes bytes_of(std::span<const std::int16_t> samples);

}  // namespace ravik::voice
