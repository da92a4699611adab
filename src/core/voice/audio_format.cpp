/*
 * Turns interleaved device buffers into mono 16-bit samples, changes their rate, and spreads mono
 * samples back over a device's channels. Captured sound passes through to_mono_i16, resample and
 * bytes_of; playback runs the other way, from samples_of through resample into the queue that
 * write_output takes from. Nothing is remembered between calls: whatever must carry over, such as
 * that queue or the tone's frame number, is held by the caller.
 */
#include "core/voice/audio_format.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>

namespace ravik::voice {

const char* sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16: return "I16";
    case SampleFormat::U16: return "U16";
    case SampleFormat::F32: return "F32";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::U8: return "U8";
  }
  return "?";
}

bool is_playable(SampleFormat format) {
  return std::ranges::find(kPlayableSampleFormats, format) != std::end(kPlayableSampleFormats);
}

std::string playable_sample_formats_text() {
  std::string out = "[";
  for (std::size_t i = 0; i < std::size(kPlayableSampleFormats); ++i) {
    if (i > 0) out += ", ";
    out += sample_format_name(kPlayableSampleFormats[i]);
  }
  out += "]";
  return out;
}

SampleFormat format_of(const InputSamples& buffer) {
  // Indexed by the variant's alternative, so the entries must stay in the order of the types in
  // InputSamples.
  constexpr SampleFormat kByIndex[] = {SampleFormat::I16, SampleFormat::U16, SampleFormat::F32, SampleFormat::I32};
  return kByIndex[buffer.index()];
}

SampleFormat format_of(const OutputSamples& buffer) {
  // The same rule holds here for the order of the types in OutputSamples.
  constexpr SampleFormat kByIndex[] = {SampleFormat::I16, SampleFormat::U16, SampleFormat::F32, SampleFormat::I32};
  return kByIndex[buffer.index()];
}

namespace {

// A last chunk shorter than `channels` is averaged over its own length: 5 samples of 2 channels
// give 3 results, the last from a single sample. `channels` must not be 0, or the loop would not
// advance.
template <class T, class ToUnit>
std::vector<std::int16_t> mix_down(std::span<const T> in, std::size_t channels, ToUnit to_unit) {
  std::vector<std::int16_t> out;
  out.reserve(in.size() / channels + 1);
  for (std::size_t at = 0; at < in.size(); at += channels) {
    const std::size_t len = std::min(channels, in.size() - at);
    float sum = 0.0F;
    for (std::size_t c = 0; c < len; ++c) sum += to_unit(in[at + c]);
    // Float input may exceed full scale, so the average is limited before scaling. A stereo pair
    // of 1.0 and 0.5 averages 0.75, scales to 24575.25 and is stored as 24575.
    float v = std::clamp(sum / static_cast<float>(len), -1.0F, 1.0F) * 32767.0F;
    v = std::clamp(v, -32768.0F, 32767.0F);
    out.push_back(static_cast<std::int16_t>(v));  // truncates toward zero
  }
  return out;
}

}  // namespace

std::vector<std::int16_t> to_mono_i16(const InputSamples& buffer, SampleFormat format, std::uint16_t channels) {
  if (format_of(buffer) != format || !is_playable(format)) return {};
  // A count of 0 is treated as mono, which keeps the chunk size of mix_down above zero.
  const std::size_t ch = channels == 0 ? 1 : channels;
  if (auto* s = std::get_if<std::span<const std::int16_t>>(&buffer)) {
    return mix_down(*s, ch, [](std::int16_t v) { return static_cast<float>(v) / 32767.0F; });
  }
  if (auto* s = std::get_if<std::span<const std::uint16_t>>(&buffer)) {
    // Unsigned samples are silent at 32768: that value maps to 0.0, and 0 maps to -1.0.
    return mix_down(*s, ch, [](std::uint16_t v) { return (static_cast<float>(v) - 32768.0F) / 32768.0F; });
  }
  if (auto* s = std::get_if<std::span<const float>>(&buffer)) {
    // NaN from a broken device would make the cast undefined; it counts as silence.
    return mix_down(*s, ch, [](float v) { return std::isnan(v) ? 0.0F : v; });
  }
  return {};
}

// The output length is the input length scaled by the rates and rounded, but at least one sample:
// 960 samples from 48000 to 44100 Hz become 882. Equal rates, or a rate of 0, return a plain copy.
std::vector<std::int16_t> resample(std::span<const std::int16_t> src, std::uint32_t from_rate, std::uint32_t to_rate) {
  if (src.empty()) return {};
  if (from_rate == to_rate || from_rate == 0 || to_rate == 0) return {src.begin(), src.end()};
  const double ratio = static_cast<double>(from_rate) / static_cast<double>(to_rate);
  const auto len = std::max<std::size_t>(1, static_cast<std::size_t>(std::round(static_cast<double>(src.size()) / ratio)));
  const std::size_t last = src.size() - 1;
  std::vector<std::int16_t> out;
  out.reserve(len);
  for (std::size_t i = 0; i < len; ++i) {
    const double p = static_cast<double>(i) * ratio;
    const auto k = static_cast<std::size_t>(std::floor(p));
    // Both neighbours are held at the last sample, so positions past the end repeat it instead of
    // reading outside. For {0, 100} from 24000 to 48000 Hz the positions 0, 0.5, 1 and 1.5 give 0,
    // 50, 100, 100.
    const double a = src[std::min(k, last)];
    const double b = src[std::min(k + 1, last)];
    const double v = std::round(a + (b - a) * (p - static_cast<double>(k)));
    out.push_back(static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0)));
  }
  return out;
}

namespace {

// Takes one sample from the queue per chunk, a short last chunk included; what is left in the
// queue waits for the next call.
template <class T, class FromSample>
void fill(std::span<T> out, std::size_t channels, std::deque<std::int16_t>& queue, FromSample from_sample) {
  for (std::size_t at = 0; at < out.size(); at += channels) {
    std::optional<std::int16_t> s;
    if (!queue.empty()) {
      s = queue.front();
      queue.pop_front();
    }
    const T v = from_sample(s);
    const std::size_t len = std::min(channels, out.size() - at);
    for (std::size_t c = 0; c < len; ++c) out[at + c] = v;
  }
}

}  // namespace

void write_output(const OutputSamples& buffer, SampleFormat format, std::uint16_t channels,
                  std::deque<std::int16_t>& queue) {
  // Returns before the queue is touched, so a mismatched buffer costs no samples.
  if (format_of(buffer) != format || !is_playable(format)) return;
  const std::size_t ch = channels == 0 ? 1 : channels;
  if (auto* s = std::get_if<std::span<std::int16_t>>(&buffer)) {
    fill(*s, ch, queue, [](std::optional<std::int16_t> v) { return v.value_or(0); });
  } else if (auto* s = std::get_if<std::span<std::uint16_t>>(&buffer)) {
    fill(*s, ch, queue, [](std::optional<std::int16_t> v) {
      // Flipping the top bit shifts the signed range to the unsigned one: -32768 becomes 0, 0
      // becomes 32768 and 32767 becomes 65535.
      return static_cast<std::uint16_t>(static_cast<std::uint16_t>(v.value_or(0)) ^ 0x8000U);
    });
  } else if (auto* s = std::get_if<std::span<float>>(&buffer)) {
    fill(*s, ch, queue, [](std::optional<std::int16_t> v) { return static_cast<float>(v.value_or(0)) / 32767.0F; });
  }
}

PcmFrame test_tone_frame(std::uint64_t k) {
  std::vector<std::int16_t> samples(kFrameSamples);
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    // Counts samples from the start of the tone, not of the frame. A frame holds 8.8 periods, so
    // starting each one at phase zero would put a jump at every frame boundary.
    const double n = static_cast<double>(k * kFrameSamples + i);
    const double v = std::sin(n / 48000.0 * 440.0 * 2.0 * std::numbers::pi) * 6000.0;
    samples[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
  return bytes_of(samples);
}

std::vector<std::int16_t> samples_of(ByteView bytes) {
  std::vector<std::int16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Built by shifts, so the result does not depend on the machine's byte order: 0x34, 0x12 gives
    // 0x1234, and 0xFF, 0xFF gives -1.
    out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  }
  return out;
}

Bytes bytes_of(std::span<const std::int16_t> samples) {
  Bytes out(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Split as an unsigned value, so negative samples keep their bit pattern: -2 is 0xFFFE and is
    // written as 0xFE, 0xFF.
    const auto u = static_cast<std::uint16_t>(samples[i]);
    out[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
  }
  return out;
}

}  // namespace ravik::voice
