// CPU of the audio path of one participant in an eight-party encrypted call, per 20 ms frame:
// its own frame captured, encoded and sealed, the seven others' frames opened, decoded and
// measured, and the one mixed frame for playback. "core_fraction" is the share of one core
// that this takes in real time (1.0 = the whole core). The track writes and RTP are left out.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "core/voice/audio_format.h"
#include "core/voice/sfu_media.h"
#include "crypto/primitives.h"

namespace {

using namespace ravik;

constexpr int kParticipants = 8;

void BM_AudioPathPerParticipant(benchmark::State& state) {
  const Bytes base_key(16, 0x42);
  voice::SfuMediaShared shared;
  shared.key_ring = std::make_shared<rtc::KeyRing>();
  shared.key_ring->context = crypto::new_sframe_context(1, base_key);
  auto encoder = voice::opus_encoder_new();
  std::vector<voice::VoiceDecoder> decoders;  // one per remote track
  for (int p = 0; p < kParticipants - 1; ++p) {
    auto d = voice::opus_decoder_new();
    if (!d) break;
    decoders.push_back(std::move(*d));
  }
  if (!encoder || decoders.size() != kParticipants - 1) {
    state.SkipWithError("no Opus codec");
    return;
  }
  // The others' sealed packets, made once: what arrives from the SFU each frame.
  std::vector<common::Uuid> others;
  std::vector<std::vector<Bytes>> incoming(kParticipants - 1);
  for (int p = 0; p < kParticipants - 1; ++p) {
    others.push_back(crypto::random_uuid_v4());
    auto their_encoder = voice::opus_encoder_new();
    auto their_sender = crypto::new_sframe_sender();
    voice::SfuMediaShared theirs;
    theirs.key_ring = shared.key_ring;
    for (std::uint64_t k = 0; k < 50; ++k) {
      auto packet = voice::prepare_outgoing_frame(voice::test_tone_frame(k + p), false, *their_encoder, their_sender,
                                                  theirs);
      incoming[p].push_back(*packet);
    }
  }
  auto sender = crypto::new_sframe_sender();
  voice::PeerGains gains;
  std::uint64_t k = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto own = voice::prepare_outgoing_frame(voice::test_tone_frame(k), false, *encoder, sender, shared);
    benchmark::DoNotOptimize(own);
    for (int p = 0; p < kParticipants - 1; ++p) {
      benchmark::DoNotOptimize(voice::take_incoming_payload(incoming[p][k % 50], others[p], decoders[p], shared,
                                                            std::chrono::steady_clock::now()));
    }
    std::optional<Bytes> mixed;
    {
      auto guard = shared.mixer.mutex.lock();
      mixed = voice::mix_frames(shared.mixer.frames, false, gains);
    }
    benchmark::DoNotOptimize(mixed);
    ++k;
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  state.counters["core_fraction"] = spent.count() / (static_cast<double>(state.iterations()) * 0.020);
}
BENCHMARK(BM_AudioPathPerParticipant)->Unit(benchmark::kMicrosecond);

}  // namespace
