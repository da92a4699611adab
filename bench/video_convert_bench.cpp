// Cost of turning one captured picture into the frame a source hands to the encoder. Only the
// sampled pixels are read, so a lower quality should cost roughly 1 / step^2 of the full size.
#include <benchmark/benchmark.h>

#include "core/voice/i420.h"
#include "core/voice/test_pattern.h"

namespace {

using namespace ravik;
using namespace ravik::voice;

void BM_RgbaToI420(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const auto limit = static_cast<std::uint32_t>(state.range(2));
  Bytes rgba(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7);
  for (auto _ : state) benchmark::DoNotOptimize(rgba_to_i420_scaled(width, height, rgba, limit));
}
// A 720p camera at low, medium and high; a 1080p screen at low and high.
BENCHMARK(BM_RgbaToI420)
    ->Args({1280, 720, 320})
    ->Args({1280, 720, 640})
    ->Args({1280, 720, 1280})
    ->Args({1920, 1080, 960})
    ->Args({1920, 1080, 1920});

void BM_DownscaleI420(benchmark::State& state) {
  const I420Frame frame = screen_test_pattern(0);
  const auto limit = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(downscale_i420(frame, limit));
}
BENCHMARK(BM_DownscaleI420)->Arg(320)->Arg(960);

}  // namespace
