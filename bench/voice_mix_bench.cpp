// One 20 ms tick of a call with N senders: every sender's frame is encoded, every packet decoded
// and the decoded frames mixed into one. "realtime" is the time a tick takes as a fraction of
// the 20 ms it covers (below 1.0 keeps up; the smaller, the more head room).
#include <benchmark/benchmark.h>

#include <vector>

#include "core/voice/audio_format.h"
#include "core/voice/mixer.h"
#include "core/voice/opus_codec.h"

namespace {

using namespace ravik;
using namespace ravik::voice;

void BM_EncodeDecodeMixTick(benchmark::State& state) {
  const auto senders = static_cast<std::size_t>(state.range(0));
  std::vector<VoiceEncoder> encoders;
  std::vector<VoiceDecoder> decoders;
  std::vector<UserId> users(senders);
  for (std::size_t i = 0; i < senders; ++i) {
    encoders.push_back(opus_encoder_new().value());
    decoders.push_back(opus_decoder_new().value());
    users[i].bytes[0] = static_cast<std::uint8_t>(i + 1);
  }
  PeerGains gains;
  set_peer_gain(gains, users[0], 0.5F);
  MixerInput input;
  std::uint64_t k = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < senders; ++i) {
      // Each sender at its own phase of the tone, so the encoders see different audio.
      const PcmFrame frame = test_tone_frame(k + i * 7);
      auto packet = encode(encoders[i], frame).value();
      auto pcm = decode_packet(decoders[i], packet).value();
      auto guard = input.mutex.lock();
      input.frames[users[i]] = std::move(pcm);
    }
    auto guard = input.mutex.lock();
    benchmark::DoNotOptimize(mix_frames(input.frames, false, gains));
    ++k;
  }
  state.counters["realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.020,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EncodeDecodeMixTick)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace
