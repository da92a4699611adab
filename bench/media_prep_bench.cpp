// Photo preparation of a 24-megapixel JPEG (decode, bound to 2560 pixels, thumbnail, JPEG
// encode) against libjpeg-turbo's own decode of the same file at the DCT scale that still covers
// 2560 pixels (1/2 here), into a buffer reused from one repetition to the next: the least any
// preparation has to do. Printed as the ratio of the two, each repetition timing both; the whole
// decode and resize that every picture took before (and that other formats still take) is
// printed beside it, and so is the ratio with the process held to one core, since the preparation
// spreads its resize over up to four cores and the decode takes one. The peak memory figures come from a child process that runs the work once:
// the growth of its resident set from the fork to its peak.
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bench_ratio.h"
#include "gui/backend/media_prep.h"

namespace {

using ravik::Bytes;
using ravik::backend::RgbaImage;

constexpr int kRepetitions = 7;

Bytes photo_24mp() {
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
  if (photo->jpeg.empty()) throw std::runtime_error("no photo");
}

void prepare_from_whole_decode(const Bytes& jpeg) {
  auto img = ravik::backend::decode_image_rgba(jpeg);
  if (!img.has_value()) throw std::runtime_error(img.error().text());
  auto photo = ravik::backend::prepare_photo(*img);
  if (!photo.has_value()) throw std::runtime_error(photo.error().text());
}

// libjpeg-turbo alone: the scaled decode into a buffer that the caller keeps.
class ScaledDecode {
 public:
  explicit ScaledDecode(const Bytes& jpeg) : jpeg_(jpeg), tj_(tjInitDecompress()) {
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (tj_ == nullptr || tjDecompressHeader3(tj_, jpeg.data(), jpeg.size(), &w, &h, &subsamp, &colorspace) != 0) {
      throw std::runtime_error("not a JPEG");
    }
    int n = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&n);
    scale_ = {1, 1};
    for (int i = 0; i < n; ++i) {
      const tjscalingfactor f = factors[i];
      // The smallest scale whose picture still holds 2560 x 1707 (the bounded photo).
      if (f.num <= f.denom && TJSCALED(w, f) >= 2560 && TJSCALED(h, f) >= 1707 &&
          TJSCALED(w, f) < TJSCALED(w, scale_)) {
        scale_ = f;
      }
    }
    width_ = TJSCALED(w, scale_);
    height_ = TJSCALED(h, scale_);
    pixels_.resize(static_cast<std::size_t>(width_) * height_ * 4);
  }
  ~ScaledDecode() { tjDestroy(tj_); }
  void run() {
    if (tjDecompress2(tj_, jpeg_.data(), jpeg_.size(), pixels_.data(), width_, 0, height_, TJPF_RGBA, 0) != 0) {
      throw std::runtime_error(tjGetErrorStr2(tj_));
    }
  }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  const Bytes& jpeg_;
  tjhandle tj_;
  tjscalingfactor scale_{};
  int width_ = 0;
  int height_ = 0;
  std::vector<unsigned char> pixels_;
};

}  // namespace

int main() {
  const Bytes jpeg = photo_24mp();
  ScaledDecode baseline(jpeg);
  std::printf("24-megapixel JPEG of %zu bytes; libjpeg-turbo decodes it at %dx%d\n", jpeg.size(), baseline.width(),
              baseline.height());
  baseline.run();
  prepare(jpeg);  // both warm: the reused buffers exist
  std::vector<double> ours, theirs, whole;
  for (int i = 0; i < kRepetitions; ++i) {
    theirs.push_back(ravik::bench::seconds_of([&] { baseline.run(); }));
    ours.push_back(ravik::bench::seconds_of([&] { prepare(jpeg); }));
  }
  ravik::bench::print_ratio("photo preparation / scaled libjpeg-turbo decode", ours, theirs, "<= 3");
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (first < CPU_SETSIZE && sched_setaffinity(0, sizeof one, &one) == 0) {
      std::vector<double> ours_one, theirs_one;
      for (int i = 0; i < kRepetitions; ++i) {
        theirs_one.push_back(ravik::bench::seconds_of([&] { baseline.run(); }));
        ours_one.push_back(ravik::bench::seconds_of([&] { prepare(jpeg); }));
      }
      sched_setaffinity(0, sizeof allowed, &allowed);
      ravik::bench::print_ratio("the same on one core", ours_one, theirs_one, "for comparison");
    }
  }
  for (int i = 0; i < 5; ++i) whole.push_back(ravik::bench::seconds_of([&] { prepare_from_whole_decode(jpeg); }));
  ravik::bench::print_ratio("preparation from the whole decode (the path before) / scaled decode", whole,
                            std::vector<double>(theirs.begin(), theirs.begin() + 5), "for comparison");
  std::printf("peak growth: preparation %.1f MiB, from the whole decode %.1f MiB\n",
              peak_growth_mib([&] { prepare(jpeg); }), peak_growth_mib([&] { prepare_from_whole_decode(jpeg); }));
  return 0;
}
