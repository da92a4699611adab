/*
 * Wraps the Opus encoder and decoder for mono voice. The quality level sits in one atomic, and
 * each encode call first compares the resulting bitrate with the one its encoder last took, so a
 * change reaches running calls at their next frame without any signal. Encoders and decoders carry
 * state from packet to packet, so each audio stream needs its own.
 */
#include "core/voice/opus_codec.h"

#include <opus.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "core/voice/audio_format.h"
#include "i18n/i18n.h"

namespace ravik::voice {
namespace {

// A single byte written by the interface and read by encoders without a lock; a reader sees the
// old or the new value and the next frame corrects it.
std::atomic<std::uint8_t> g_voice_quality{1};

std::unexpected<Error> opus_error(int code) { return fail(std::string(opus_strerror(code))); }

// Sets the codec to the bitrate of the current voice quality unless it already runs at it.
Result<void> follow_voice_quality(VoiceEncoder& encoder) {
  const std::uint32_t bitrate = voice_bitrate(voice_quality());
  if (bitrate == encoder.bitrate) return {};
  if (int rc = opus_encoder_ctl(encoder.codec.get(), OPUS_SET_BITRATE(static_cast<opus_int32>(bitrate)));
      rc != OPUS_OK) {
    return opus_error(rc);
  }
  // Recorded only after the codec accepted it, so a failed change is tried again with the next
  // frame.
  encoder.bitrate = bitrate;
  return {};
}

}  // namespace

std::uint8_t voice_quality() {
  const std::uint8_t q = g_voice_quality.load(std::memory_order_relaxed);
  // A level of 7 is stored unchanged by set_voice_quality and read back here as 1.
  return q <= 2 ? q : 1;
}

void set_voice_quality(std::uint8_t level) { g_voice_quality.store(level, std::memory_order_relaxed); }

std::uint32_t voice_bitrate(std::uint8_t quality) {
  switch (quality) {
    case 0: return 24000;
    case 2: return 64000;
    default: return 32000;
  }
}

// Opus allocates these objects itself, so they must go back through its own destroy calls rather
// than delete.
void OpusEncoderDeleter::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
void OpusDecoderDeleter::operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }

Result<VoiceEncoder> opus_encoder_new() {
  int err = OPUS_OK;
  VoiceEncoder enc;
  enc.codec.reset(opus_encoder_create(static_cast<opus_int32>(kSampleRate), 1, OPUS_APPLICATION_VOIP, &err));
  if (err != OPUS_OK || !enc.codec) return opus_error(err);
  if (int rc = opus_encoder_ctl(enc.codec.get(), OPUS_SET_INBAND_FEC(1)); rc != OPUS_OK) return opus_error(rc);
  TRY(follow_voice_quality(enc));  // bitrate 0 never matches, so the codec is always set here
  return enc;
}

Result<Bytes> encode(VoiceEncoder& encoder, ByteView frame) {
  const auto samples = samples_of(frame);
  // opus_encode reads kFrameSamples samples from the pointer whatever the frame really holds, so a
  // short frame would be read past its end.
  if (samples.size() != kFrameSamples) {
    return fail(format_message(i18n::current_language(), "core-encode-1",
                               {{"samples", std::to_string(samples.size())}}));
  }
  TRY(follow_voice_quality(encoder));
  Bytes out(kMaxOpusPacket);
  const opus_int32 n = opus_encode(encoder.codec.get(), samples.data(), static_cast<int>(kFrameSamples), out.data(),
                                   static_cast<opus_int32>(out.size()));
  if (n < 0) return opus_error(n);
  out.resize(std::min<std::size_t>(static_cast<std::size_t>(n), kMaxOpusPacket));
  return out;
}

Result<VoiceDecoder> opus_decoder_new() {
  int err = OPUS_OK;
  VoiceDecoder dec(opus_decoder_create(static_cast<opus_int32>(kSampleRate), 1, &err));
  if (err != OPUS_OK || !dec) return opus_error(err);
  return dec;
}

Result<std::vector<std::int16_t>> decode_packet(VoiceDecoder& decoder, ByteView packet) {
  // An Opus packet can hold up to 120 ms, and opus_decode fails when the buffer is too small. The
  // vector is cut afterwards to what was written, 960 samples for a 20 ms packet.
  std::vector<std::int16_t> pcm(kMaxDecodedSamples, 0);
  const int n = opus_decode(decoder.get(), packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(),
                            static_cast<int>(kMaxDecodedSamples), 0);
  if (n < 0) return opus_error(n);
  pcm.resize(std::min<std::size_t>(static_cast<std::size_t>(n), kMaxDecodedSamples));
  return pcm;
}

}  // namespace ravik::voice
