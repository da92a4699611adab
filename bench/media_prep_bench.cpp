// Photo preparation of a 24-megapixel JPEG (decode, bound to 2560 pixels, thumbnail, JPEG
// encode) against the plain decode and Lanczos resize of the same code, in time and in peak
// memory. Each memory figure comes from a child process that runs the work once: the growth of
// its resident set from the fork to its peak.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>

#include "gui/backend/media_prep.h"

namespace {

using ravik::Bytes;
using ravik::backend::RgbaImage;

const Bytes& photo_24mp() {
  static const Bytes jpeg = [] {
    RgbaImage img;
    img.width = 6000;
    img.height = 4000;
    img.pixels.resize(std::size_t{6000} * 4000 * 4);
    for (std::uint32_t y = 0; y < img.height; ++y) {
      for (std::uint32_t x = 0; x < img.width; ++x) {
        std::uint8_t* p = img.pixels.data() + (std::size_t{y} * img.width + x) * 4;
        p[0] = static_cast<std::uint8_t>(x / 24);
        p[1] = static_cast<std::uint8_t>(y / 16);
        p[2] = static_cast<std::uint8_t>((x ^ y) & 0xFF);
        p[3] = 255;
      }
    }
    auto r = ravik::backend::encode_jpeg(img, 90);
    if (!r.has_value()) throw std::runtime_error("JPEG not written");
    return *r;
  }();
  return jpeg;
}

long resident_kib() {
  long pages = 0;
  long resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The peak growth in MiB of one run of `work` in a child process.
double peak_growth_mib(const std::function<void()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const long before = resident_kib();
    work();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const long growth = usage.ru_maxrss - before;
    (void)!write(fds[1], &growth, sizeof growth);
    _exit(0);
  }
  close(fds[1]);
  long growth = -1;
  if (read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return static_cast<double>(growth) / 1024.0;
}

void prepare(const Bytes& jpeg) {
  auto photo = ravik::backend::prepare_photo_bytes(jpeg);
  if (!photo.has_value()) throw std::runtime_error(photo.error().text());
  benchmark::DoNotOptimize(photo->jpeg.data());
}

void decode_and_resize(const Bytes& jpeg) {
  auto img = ravik::backend::decode_image_rgba(jpeg);
  if (!img.has_value()) throw std::runtime_error(img.error().text());
  const auto [w, h] = ravik::backend::fit_within(img->width, img->height, 2560, 2560);
  RgbaImage small = ravik::backend::resize_lanczos3(*img, w, h);
  benchmark::DoNotOptimize(small.pixels.data());
}

void BM_PhotoPreparation24MP(benchmark::State& state) {
  const Bytes& jpeg = photo_24mp();
  for (auto _ : state) prepare(jpeg);
  state.counters["peak_MiB"] = peak_growth_mib([&] { prepare(jpeg); });
}
BENCHMARK(BM_PhotoPreparation24MP)->Unit(benchmark::kMillisecond)->Iterations(3);

// The baseline: the same decoder and the same Lanczos resize, nothing else.
void BM_DecodeAndLanczosResize24MP(benchmark::State& state) {
  const Bytes& jpeg = photo_24mp();
  for (auto _ : state) decode_and_resize(jpeg);
  state.counters["peak_MiB"] = peak_growth_mib([&] { decode_and_resize(jpeg); });
}
BENCHMARK(BM_DecodeAndLanczosResize24MP)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
