#include "gui/backend/media_prep.h"

#include <stb_image.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <numbers>
#include <system_error>
#include <thread>
#include <vector>

#include "core/voice/voice_message.h"
#include "i18n/i18n.h"

namespace ravik::backend {

// Named, not anonymous: the library may be compiled as unity batches.
namespace media_prep_detail {

enum class ImageFormat { kPng, kJpeg, kGif, kWebp };

bool starts_with(ByteView bytes, std::string_view magic, std::size_t at = 0) {
  if (bytes.size() < at + magic.size()) return false;
  return std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

std::optional<ImageFormat> sniff_format(ByteView bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return ImageFormat::kPng;
  if (starts_with(bytes, "\xFF\xD8\xFF")) return ImageFormat::kJpeg;
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return ImageFormat::kGif;
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return ImageFormat::kWebp;
  return std::nullopt;
}

Error decode_error(std::string_view detail) {
  return Error(i18n::format_message(i18n::current_language(), "gui-media-decode-failed",
                                    {{"e", std::string(detail)}}));
}

struct TjHandle {
  tjhandle h = nullptr;
  explicit TjHandle(tjhandle handle) : h(handle) {}
  ~TjHandle() {
    if (h != nullptr) tjDestroy(h);
  }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
};

struct StbPixels {
  stbi_uc* p = nullptr;
  explicit StbPixels(stbi_uc* pixels) : p(pixels) {}
  ~StbPixels() {
    if (p != nullptr) stbi_image_free(p);
  }
  StbPixels(const StbPixels&) = delete;
  StbPixels& operator=(const StbPixels&) = delete;
};

std::uint32_t be32_at(ByteView b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

Result<ImageHeader> header_of(ByteView bytes, ImageFormat format) {
  switch (format) {
    case ImageFormat::kJpeg: {
      TjHandle tj(tjInitDecompress());
      if (tj.h == nullptr) return fail(decode_error("turbojpeg"));
      int w = 0;
      int h = 0;
      int subsamp = 0;
      int colorspace = 0;
      if (tjDecompressHeader3(tj.h, bytes.data(), static_cast<unsigned long>(bytes.size()), &w, &h, &subsamp,
                              &colorspace) != 0) {
        return fail(decode_error(tjGetErrorStr2(tj.h)));
      }
      if (w <= 0 || h <= 0) return fail(decode_error("JPEG"));
      return ImageHeader{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    }
    case ImageFormat::kWebp: {
      int w = 0;
      int h = 0;
      if (WebPGetInfo(bytes.data(), bytes.size(), &w, &h) == 0 || w <= 0 || h <= 0) {
        return fail(decode_error("WebP"));
      }
      return ImageHeader{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    }
    case ImageFormat::kPng: {
      // Read here rather than by stb, which refuses large sizes with a text of its own.
      if (bytes.size() < 24 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return fail(decode_error("PNG"));
      const std::uint32_t w = be32_at(bytes, 16);
      const std::uint32_t h = be32_at(bytes, 20);
      if (w == 0 || h == 0) return fail(decode_error("PNG"));
      return ImageHeader{w, h};
    }
    case ImageFormat::kGif: {
      if (bytes.size() < 10) return fail(decode_error("GIF"));
      const std::uint32_t w = bytes[6] | (std::uint32_t{bytes[7]} << 8);
      const std::uint32_t h = bytes[8] | (std::uint32_t{bytes[9]} << 8);
      if (w == 0 || h == 0) return fail(decode_error("GIF"));
      return ImageHeader{w, h};
    }
  }
  return fail(decode_error("format"));
}


// The filtered pixel bytes a PNG of this header inflates to, all seven passes when interlaced.
std::uint64_t png_raw_size(std::uint64_t w, std::uint64_t h, std::uint64_t bits_per_pixel, bool interlaced) {
  auto rows = [bits_per_pixel](std::uint64_t pw, std::uint64_t ph) -> std::uint64_t {
    if (pw == 0 || ph == 0) return 0;
    return ph * (1 + (pw * bits_per_pixel + 7) / 8);
  };
  if (!interlaced) return rows(w, h);
  static constexpr std::uint64_t kX0[7] = {0, 4, 0, 2, 0, 1, 0};
  static constexpr std::uint64_t kY0[7] = {0, 0, 4, 0, 2, 0, 1};
  static constexpr std::uint64_t kDx[7] = {8, 8, 4, 4, 2, 2, 1};
  static constexpr std::uint64_t kDy[7] = {8, 8, 8, 4, 4, 2, 2};
  std::uint64_t total = 0;
  for (int p = 0; p < 7; ++p) {
    const std::uint64_t pw = w > kX0[p] ? (w - kX0[p] + kDx[p] - 1) / kDx[p] : 0;
    const std::uint64_t ph = h > kY0[p] ? (h - kY0[p] + kDy[p] - 1) / kDy[p] : 0;
    total += rows(pw, ph);
  }
  return total;
}

// The PNG decoder grows its inflate buffer for as long as the compressed stream goes on, past
// the size the header implies; so the stream is inflated into a small scratch buffer first and
// refused once it passes that size. Damage of other kinds is left for the decoder to report.
Result<void> check_png_inflation(ByteView bytes) {
  std::uint64_t limit = 0;
  bool raw_deflate = false;
  z_stream zs{};
  bool started = false;
  std::array<std::uint8_t, 65536> sink{};
  std::uint64_t produced = 0;
  Result<void> verdict;
  for (std::size_t pos = 8; pos + 12 <= bytes.size();) {
    const std::uint32_t len = be32_at(bytes, pos);
    if (len > bytes.size() - pos - 12) break;
    const ByteView type = bytes.subspan(pos + 4, 4);
    const ByteView data = bytes.subspan(pos + 8, len);
    auto is = [&](std::string_view t) { return std::memcmp(type.data(), t.data(), 4) == 0; };
    if (is("CgBI")) raw_deflate = true;
    if (is("IHDR") && len >= 13) {
      static constexpr std::uint64_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
      const std::uint8_t colour = data[9];
      const std::uint64_t channels = colour < 7 ? kChannels[colour] : 4;
      limit = png_raw_size(be32_at(data, 0), be32_at(data, 4), std::max<std::uint64_t>(channels, 1) * data[8],
                           data[12] != 0) + 1024;
    }
    if (is("IDAT") && limit > 0) {
      if (!started) {
        if (inflateInit2(&zs, raw_deflate ? -15 : 15) != Z_OK) return {};
        started = true;
      }
      zs.next_in = const_cast<Bytef*>(data.data());
      zs.avail_in = len;
      bool ended = false;
      while (zs.avail_in > 0 && !ended) {
        zs.next_out = sink.data();
        zs.avail_out = static_cast<uInt>(sink.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        produced += sink.size() - zs.avail_out;
        if (produced > limit) {
          verdict = fail(decode_error("the compressed pixel data is longer than the picture"));
          ended = true;
        } else if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) {
          ended = true;
        } else if (rc == Z_BUF_ERROR && zs.avail_out != 0) {
          break;
        }
      }
      if (ended) break;
    }
    if (is("IEND")) break;
    pos += 12 + std::size_t{len};
  }
  if (started) inflateEnd(&zs);
  return verdict;
}

// Every output pixel's taps along one axis: `count` weights from source index `first[i]`, the
// same count for all (short ones padded with zeros), so the inner loops have a fixed shape.
struct TapTable {
  std::vector<std::uint32_t> first;
  std::vector<float> weights;  // count per output pixel
  std::size_t count = 1;
};

double lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

TapTable taps_for(std::uint32_t src, std::uint32_t dst) {
  const double scale = static_cast<double>(src) / dst;
  const double stretch = std::max(scale, 1.0);
  const double support = 3.0 * stretch;
  std::vector<std::uint32_t> firsts(dst);
  std::vector<std::vector<float>> each(dst);
  std::size_t count = 1;
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double center = (i + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::floor(center - support));
    const auto hi = static_cast<std::int64_t>(std::ceil(center + support));
    const std::int64_t first = std::max<std::int64_t>(lo, 0);
    const std::int64_t last = std::min<std::int64_t>(hi, src);  // exclusive
    firsts[i] = static_cast<std::uint32_t>(first);
    double sum = 0;
    std::vector<double> w;
    for (std::int64_t s = first; s < last; ++s) {
      const double v = lanczos3((static_cast<double>(s) + 0.5 - center) / stretch);
      w.push_back(v);
      sum += v;
    }
    if (w.empty() || std::abs(sum) < 1e-12) {
      // Cannot happen for a source of at least one pixel; keep the nearest pixel all the same.
      firsts[i] = static_cast<std::uint32_t>(std::min<std::int64_t>(static_cast<std::int64_t>(center), src - 1));
      each[i] = {1.0F};
      continue;
    }
    each[i].reserve(w.size());
    for (double v : w) each[i].push_back(static_cast<float>(v / sum));
    count = std::max(count, each[i].size());
  }
  count = std::min<std::size_t>(count, src);
  TapTable t;
  t.count = count;
  t.first.resize(dst);
  t.weights.assign(std::size_t{dst} * count, 0.0F);
  for (std::uint32_t i = 0; i < dst; ++i) {
    // A window that would run past the end starts earlier; the extra leading taps weigh nothing.
    const std::uint32_t start = std::min<std::uint32_t>(firsts[i], src - static_cast<std::uint32_t>(count));
    t.first[i] = start;
    const std::size_t shift = firsts[i] - start;
    std::copy(each[i].begin(), each[i].end(), t.weights.begin() + static_cast<std::ptrdiff_t>(std::size_t{i} * count + shift));
  }
  return t;
}

// A rectangle of an RGBA picture, rows `stride` bytes apart.
struct PixelView {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
};

// Four channels of one pixel as one vector: each tap is one vector multiply-add.
typedef float Pixel4 __attribute__((vector_size(16)));

[[gnu::always_inline]] inline Pixel4 load_floats(const float* p) {
  Pixel4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

typedef std::int32_t Int4 __attribute__((vector_size(16)));
typedef std::uint8_t Bytes4 __attribute__((vector_size(4)));
typedef std::uint8_t Bytes16 __attribute__((vector_size(16)));

// The four channels as bytes: each within 0..255, rounded half away from zero.
[[gnu::always_inline]] inline Bytes4 to_bytes(Pixel4 v) {
  v = v < 0.0F ? Pixel4{} : v;
  v = v > 255.0F ? Pixel4{255.0F, 255.0F, 255.0F, 255.0F} : v;
  // Each lane is within 0..255 now: its low byte is the whole value.
  const Bytes16 b = reinterpret_cast<Bytes16>(__builtin_convertvector(v + 0.5F, Int4));
  return __builtin_shufflevector(b, b, 0, 4, 8, 12);
}

// Output pixels of one row as sums of `hn` taps each; `Taps` is hn when it is known when compiling,
// 0 when not, so the loop over the taps unrolls for the common counts.
template <std::size_t Taps>
[[gnu::always_inline]] inline void scale_pixels(const TapTable& htaps, std::size_t hn, std::uint32_t width,
                                                const float* floats, Pixel4* row) {
  if constexpr (Taps != 0) hn = Taps;
  for (std::uint32_t x = 0; x < width; ++x) {
    const float* w = htaps.weights.data() + std::size_t{x} * hn;
    const float* p = floats + std::size_t{htaps.first[x]} * 4;
    // Four sums side by side: one alone would wait on each addition before the next.
    Pixel4 acc[4] = {};
    std::size_t k = 0;
    for (; k + 4 <= hn; k += 4) {
      for (std::size_t j = 0; j < 4; ++j) acc[j] += w[k + j] * load_floats(p + (k + j) * 4);
    }
    for (; k < hn; ++k) acc[0] += w[k] * load_floats(p + k * 4);
    row[x] = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  }
}

// Source row `y` scaled horizontally into `row`, by way of `floats` (the row widened to floats
// once, not once for every tap that reads a pixel).
[[gnu::always_inline]] inline void scale_row(const PixelView& src, const TapTable& htaps, std::uint32_t y,
                                             std::uint32_t width, float* floats, Pixel4* row) {
  const std::uint8_t* in = src.data + src.stride * y;
  const std::size_t n = std::size_t{src.width} * 4;
  for (std::size_t i = 0; i < n; ++i) floats[i] = in[i];
  // The counts of a photo shrunk by up to about a half.
  switch (htaps.count) {
    case 7: return scale_pixels<7>(htaps, 7, width, floats, row);
    case 8: return scale_pixels<8>(htaps, 8, width, floats, row);
    case 9: return scale_pixels<9>(htaps, 9, width, floats, row);
    case 10: return scale_pixels<10>(htaps, 10, width, floats, row);
    case 11: return scale_pixels<11>(htaps, 11, width, floats, row);
    case 12: return scale_pixels<12>(htaps, 12, width, floats, row);
    default: return scale_pixels<0>(htaps, htaps.count, width, floats, row);
  }
}

[[gnu::always_inline]] inline void resize_rows_body(const PixelView& src, const TapTable& htaps,
                                                    const TapTable& vtaps, std::uint32_t width,
                                                    std::uint32_t row_begin, std::uint32_t row_end,
                                                    std::uint8_t* out) {
  const std::size_t window = vtaps.count;
  std::vector<std::vector<Pixel4>> ring(window, std::vector<Pixel4>(width));
  std::vector<std::int64_t> ring_row(window, -1);
  std::vector<float> floats(std::size_t{src.width} * 4);
  std::vector<const Pixel4*> rows(window);
  std::vector<float> weights(window);
  for (std::uint32_t y = row_begin; y < row_end; ++y) {
    const float* w = vtaps.weights.data() + std::size_t{y} * window;
    std::size_t taps = 0;
    for (std::size_t k = 0; k < window; ++k) {
      if (w[k] == 0.0F) continue;
      const std::uint32_t sy = vtaps.first[y] + static_cast<std::uint32_t>(k);
      const std::size_t slot = sy % window;
      if (ring_row[slot] != static_cast<std::int64_t>(sy)) {
        scale_row(src, htaps, sy, width, floats.data(), ring[slot].data());
        ring_row[slot] = sy;
      }
      rows[taps] = ring[slot].data();
      weights[taps] = w[k];
      ++taps;
    }
    // Each pixel's sum stays in a register over all its taps, rather than going through memory
    // once for each.
    std::uint8_t* line = out + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      Pixel4 a0 = {}, a1 = {};
      std::size_t k = 0;
      for (; k + 2 <= taps; k += 2) {
        a0 += weights[k] * rows[k][x];
        a1 += weights[k + 1] * rows[k + 1][x];
      }
      if (k < taps) a0 += weights[k] * rows[k][x];
      const Bytes4 pixel = to_bytes(a0 + a1);
      std::memcpy(line + std::size_t{x} * 4, &pixel, sizeof pixel);
    }
  }
}

// Output rows [row_begin, row_end) of the resize. Rows are scaled horizontally on demand and
// kept only while the vertical window needs them, so the memory beside input and output is a few
// rows, not a whole intermediate picture. `out` holds width x height RGBA pixels. A second build
// for processors with AVX2 and FMA takes each tap's weight and multiply-add in one instruction.
__attribute__((target_clones("arch=x86-64-v3", "default"))) void resize_rows(
    const PixelView& src, const TapTable& htaps, const TapTable& vtaps, std::uint32_t width, std::uint32_t row_begin,
    std::uint32_t row_end, std::uint8_t* out) {
  resize_rows_body(src, htaps, vtaps, width, row_begin, row_end, out);
}

// The cores this thread may run on (a pinned process has fewer than the machine).
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
  return std::max(std::thread::hardware_concurrency(), 1U);
}

// Work on a thread of its own, or on the caller's at get() when no thread can be had. get()
// passes on what it threw; the future's destructor waits for it as well.
std::future<void> beside(std::function<void()> work) {
  try {
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(work));
  }
}

// A large picture is resized in bands of output rows on several cores: the user waits for the
// photo, and each band gives the same pixels as one pass would (every output row is computed
// alone). Each band scales the few source rows it shares with the next once more.
void resize_into(const PixelView& src, std::uint32_t width, std::uint32_t height, std::uint8_t* out) {
  const TapTable htaps = taps_for(src.width, width);
  const TapTable vtaps = taps_for(src.height, height);
  // Multiply-adds of the whole resize, roughly; below a few million a thread costs more than it saves.
  const std::uint64_t work = std::uint64_t{width} * (std::uint64_t{src.height} * htaps.count +
                                                     std::uint64_t{height} * vtaps.count);
  constexpr std::uint64_t kWorkPerBand = std::uint64_t{4} << 20;
  constexpr unsigned kMaxBands = 4;
  const auto bands = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      {std::max<std::uint64_t>(work / kWorkPerBand, 1), usable_cores(), kMaxBands, height}));
  auto rows = [&](std::uint32_t band) {
    resize_rows(src, htaps, vtaps, width, height * band / bands, height * (band + 1) / bands, out);
  };
  std::vector<std::future<void>> helpers;
  for (std::uint32_t b = 1; b < bands; ++b) helpers.push_back(beside([&rows, b] { rows(b); }));
  rows(0);
  for (auto& h : helpers) h.get();
}

RgbaImage resize_view(const PixelView& src, std::uint32_t width, std::uint32_t height) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  RgbaImage dst;
  dst.width = width;
  dst.height = height;
  dst.pixels.resize(std::size_t{width} * height * 4);
  resize_into(src, width, height, dst.pixels.data());
  return dst;
}

PixelView whole(const RgbaImage& image) {
  return PixelView{image.pixels.data(), image.width, image.height, std::size_t{image.width} * 4};
}

// Memory kept by a thread between preparations: a photo's pixels are tens of megabytes, and on
// this kind of machine touching fresh memory costs more than decoding into it. Only buffers up
// to a bound are kept, so one huge picture does not hold its memory for the rest of the session.
class Scratch {
 public:
  std::uint8_t* get(std::size_t size) {
    if (size > capacity_) {
      data_.reset();
      data_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
      capacity_ = size;
    }
    return data_.get();
  }
  void trim() {
    if (capacity_ > kKeptBytes) {
      data_.reset();
      capacity_ = 0;
    }
  }

 private:
  static constexpr std::size_t kKeptBytes = std::size_t{64} << 20;
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

struct PhotoScratch {
  Scratch decoded;
  Scratch bounded;
  Scratch encoded;
};

PhotoScratch& photo_scratch() {
  thread_local PhotoScratch scratch;
  return scratch;
}

Result<Bytes> encode_view(const PixelView& view, int quality, Scratch* buffer) {
  if (view.width == 0 || view.height == 0) return fail(decode_error("empty picture"));
  TjHandle tj(tjInitCompress());
  if (tj.h == nullptr) return fail(Error("turbojpeg"));
  unsigned long size = 0;
  int rc = 0;
  // RGBX reads the fourth byte as padding: the alpha channel is dropped.
  if (buffer != nullptr) {
    // Into the kept buffer, sized for the worst case, so the encoder never allocates.
    size = tjBufSize(static_cast<int>(view.width), static_cast<int>(view.height), TJSAMP_420);
    unsigned char* out = buffer->get(size);
    rc = tjCompress2(tj.h, view.data, static_cast<int>(view.width), static_cast<int>(view.stride),
                     static_cast<int>(view.height), TJPF_RGBX, &out, &size, TJSAMP_420, quality, TJFLAG_NOREALLOC);
    if (rc != 0) return fail(Error(tjGetErrorStr2(tj.h)));
    return Bytes(out, out + size);
  }
  unsigned char* out = nullptr;
  rc = tjCompress2(tj.h, view.data, static_cast<int>(view.width), static_cast<int>(view.stride),
                   static_cast<int>(view.height), TJPF_RGBX, &out, &size, TJSAMP_420, quality, 0);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(out, [](unsigned char* p) { tjFree(p); });
  if (rc != 0) return fail(Error(tjGetErrorStr2(tj.h)));
  return Bytes(out, out + size);
}

std::optional<Bytes> thumbnail_of_view(const PixelView& view) {
  if (view.width == 0 || view.height == 0) return std::nullopt;
  const auto [w, h] = fit_within(view.width, view.height, kThumbnailBox, kThumbnailBox);
  const RgbaImage small = resize_view(view, w, h);
  for (int quality : {70, 50, 30}) {
    Result<Bytes> jpeg = encode_view(whole(small), quality, nullptr);
    if (jpeg.has_value() && jpeg->size() <= kThumbnailMaxBytes) return std::move(*jpeg);
  }
  return std::nullopt;
}

// The bounded photo and its thumbnail from pixels already decoded.
Result<PreparedPhoto> prepare_view(const PixelView& view, PhotoScratch& scratch) {
  PreparedPhoto out;
  if (view.width > kPhotoMaxSide || view.height > kPhotoMaxSide) {
    const auto [w, h] = fit_within(view.width, view.height, kPhotoMaxSide, kPhotoMaxSide);
    std::uint8_t* pixels = scratch.bounded.get(std::size_t{w} * h * 4);
    resize_into(view, w, h, pixels);
    const PixelView bounded{pixels, w, h, std::size_t{w} * 4};
    // The thumbnail is made beside the photo's encoding: both only read the bounded pixels.
    std::future<void> thumbnailer = beside([&] { out.thumbnail = thumbnail_of_view(bounded); });
    Result<Bytes> jpeg = encode_view(bounded, kPhotoQuality, &scratch.encoded);
    thumbnailer.get();
    scratch.bounded.trim();
    scratch.encoded.trim();
    out.jpeg = TRY(std::move(jpeg));
    return out;
  }
  out.thumbnail = thumbnail_of_view(view);
  Result<Bytes> jpeg = encode_view(view, kPhotoQuality, &scratch.encoded);
  scratch.encoded.trim();
  out.jpeg = TRY(std::move(jpeg));
  return out;
}

// The scale of libjpeg-turbo's DCT scaling that decodes to the fewest pixels that still cover
// `want_w` x `want_h`; 1/1 when none smaller does.
tjscalingfactor covering_scale(int width, int height, std::uint32_t want_w, std::uint32_t want_h) {
  int n = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&n);
  tjscalingfactor best{1, 1};
  std::int64_t best_pixels = std::int64_t{width} * height;
  for (int i = 0; factors != nullptr && i < n; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num > f.denom) continue;
    const int sw = TJSCALED(width, f);
    const int sh = TJSCALED(height, f);
    if (sw < static_cast<int>(want_w) || sh < static_cast<int>(want_h)) continue;
    const std::int64_t pixels = std::int64_t{sw} * sh;
    if (pixels < best_pixels) {
      best = f;
      best_pixels = pixels;
    }
  }
  return best;
}

// A JPEG photo larger than the bound is decoded only as far as the bound needs: at the DCT scale
// that still covers it, into the thread's kept buffer, then resized from there.
Result<PreparedPhoto> prepare_jpeg(ByteView bytes, const ImageHeader& header) {
  const auto [want_w, want_h] = fit_within(header.width, header.height, kPhotoMaxSide, kPhotoMaxSide);
  const tjscalingfactor scale =
      covering_scale(static_cast<int>(header.width), static_cast<int>(header.height), want_w, want_h);
  const int sw = TJSCALED(static_cast<int>(header.width), scale);
  const int sh = TJSCALED(static_cast<int>(header.height), scale);
  PhotoScratch& scratch = photo_scratch();
  TjHandle tj(tjInitDecompress());
  if (tj.h == nullptr) return fail(decode_error("turbojpeg"));
  const std::size_t stride = static_cast<std::size_t>(sw) * 4;
  std::uint8_t* pixels = scratch.decoded.get(stride * static_cast<std::size_t>(sh));
  if (tjDecompress2(tj.h, bytes.data(), static_cast<unsigned long>(bytes.size()), pixels, sw,
                    static_cast<int>(stride), sh, TJPF_RGBA, 0) != 0 &&
      tjGetErrorCode(tj.h) == TJERR_FATAL) {
    return fail(decode_error(tjGetErrorStr2(tj.h)));
  }
  const PixelView decoded{pixels, static_cast<std::uint32_t>(sw), static_cast<std::uint32_t>(sh), stride};
  Result<PreparedPhoto> out = prepare_view(decoded, scratch);
  scratch.decoded.trim();
  return out;
}

}  // namespace media_prep_detail


Result<ImageHeader> read_image_header(ByteView bytes) {
  if (bytes.size() > kMaxEncodedImageBytes || bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
    return fail(media_prep_detail::decode_error("too many bytes"));
  }
  std::optional<media_prep_detail::ImageFormat> format = media_prep_detail::sniff_format(bytes);
  if (!format) return fail(media_prep_detail::decode_error("not a PNG, JPEG, WebP or GIF image"));
  return media_prep_detail::header_of(bytes, *format);
}

Result<RgbaImage> decode_image_rgba(ByteView bytes, DecodeLimits limits, std::uint32_t at_least_w,
                                    std::uint32_t at_least_h) {
  if (bytes.size() > limits.max_bytes) return fail(media_prep_detail::decode_error("too many bytes"));
  ImageHeader header = TRY(read_image_header(bytes));
  const std::uint64_t pixels = std::uint64_t{header.width} * header.height;
  const std::uint64_t need = pixels * 4;
  if (need > kDecodeAllocationLimit || pixels > limits.max_pixels) {
    return fail(Error(i18n::format_message(i18n::current_language(), "gui-media-image-too-large",
                                           {{"w", std::to_string(header.width)},
                                            {"h", std::to_string(header.height)}})));
  }
  const media_prep_detail::ImageFormat format = *media_prep_detail::sniff_format(bytes);
  RgbaImage image;
  image.width = header.width;
  image.height = header.height;
  switch (format) {
    case media_prep_detail::ImageFormat::kJpeg: {
      media_prep_detail::TjHandle tj(tjInitDecompress());
      if (tj.h == nullptr) return fail(media_prep_detail::decode_error("turbojpeg"));
      if (at_least_w != 0 && at_least_h != 0) {
        // The smallest of the decoder's scalings that still holds the size asked for.
        int count = 0;
        const tjscalingfactor* factors = tjGetScalingFactors(&count);
        for (int i = 0; factors != nullptr && i < count; ++i) {
          const auto w = static_cast<std::uint32_t>(TJSCALED(static_cast<int>(header.width), factors[i]));
          const auto h = static_cast<std::uint32_t>(TJSCALED(static_cast<int>(header.height), factors[i]));
          if (w >= at_least_w && h >= at_least_h && std::uint64_t{w} * h < std::uint64_t{image.width} * image.height) {
            image.width = w;
            image.height = h;
          }
        }
      }
      image.pixels.resize(std::size_t{image.width} * image.height * 4);
      if (tjDecompress2(tj.h, bytes.data(), static_cast<unsigned long>(bytes.size()), image.pixels.data(),
                        static_cast<int>(image.width), 0, static_cast<int>(image.height), TJPF_RGBA, 0) != 0 &&
          tjGetErrorCode(tj.h) == TJERR_FATAL) {
        return fail(media_prep_detail::decode_error(tjGetErrorStr2(tj.h)));
      }
      return image;
    }
    case media_prep_detail::ImageFormat::kWebp: {
      image.pixels.resize(need);
      if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(),
                             static_cast<int>(header.width) * 4) == nullptr) {
        return fail(media_prep_detail::decode_error("WebP"));
      }
      return image;
    }
    case media_prep_detail::ImageFormat::kPng:
    case media_prep_detail::ImageFormat::kGif: {
      if (format == media_prep_detail::ImageFormat::kPng) {
        Result<void> bounded = media_prep_detail::check_png_inflation(bytes);
        if (!bounded.has_value()) return fail(std::move(bounded).error());
      }
      int w = 0;
      int h = 0;
      int comp = 0;
      media_prep_detail::StbPixels px(stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &comp, 4));
      if (px.p == nullptr) {
        const char* why = stbi_failure_reason();
        return fail(media_prep_detail::decode_error(why != nullptr ? why : "PNG/GIF"));
      }
      if (static_cast<std::uint32_t>(w) != header.width || static_cast<std::uint32_t>(h) != header.height) {
        return fail(media_prep_detail::decode_error("size differs from the header"));
      }
      image.pixels.assign(px.p, px.p + need);
      return image;
    }
  }
  return fail(media_prep_detail::decode_error("format"));
}

std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t box_w,
                                                   std::uint32_t box_h) {
  const double ratio = std::min(static_cast<double>(box_w) / width, static_cast<double>(box_h) / height);
  const auto w = static_cast<std::uint32_t>(std::max(1.0, std::round(width * ratio)));
  const auto h = static_cast<std::uint32_t>(std::max(1.0, std::round(height * ratio)));
  return {std::min(w, box_w), std::min(h, box_h)};
}

RgbaImage resize_lanczos3(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  return media_prep_detail::resize_view(media_prep_detail::whole(image), width, height);
}

Result<Bytes> encode_jpeg(const RgbaImage& image, int quality) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() < std::size_t{image.width} * image.height * 4) {
    return fail(media_prep_detail::decode_error("empty picture"));
  }
  return media_prep_detail::encode_view(media_prep_detail::whole(image), quality, nullptr);
}

std::optional<Bytes> photo_thumbnail(const RgbaImage& image) {
  return media_prep_detail::thumbnail_of_view(media_prep_detail::whole(image));
}

Result<PreparedPhoto> prepare_photo(const RgbaImage& image) {
  return media_prep_detail::prepare_view(media_prep_detail::whole(image), media_prep_detail::photo_scratch());
}

Result<PreparedPhoto> prepare_photo_bytes(ByteView bytes) {
  const ImageHeader header = TRY(read_image_header(bytes));
  if (media_prep_detail::sniff_format(bytes) == media_prep_detail::ImageFormat::kJpeg &&
      (header.width > kPhotoMaxSide || header.height > kPhotoMaxSide)) {
    const std::uint64_t need = std::uint64_t{header.width} * header.height * 4;
    // The same limit as a whole decode, though the scaled decode needs less.
    if (need > kDecodeAllocationLimit) {
      return fail(Error(i18n::format_message(i18n::current_language(), "gui-media-image-too-large",
                                             {{"w", std::to_string(header.width)},
                                              {"h", std::to_string(header.height)}})));
    }
    return media_prep_detail::prepare_jpeg(bytes, header);
  }
  const RgbaImage image = TRY(decode_image_rgba(bytes));
  return prepare_photo(image);
}

Result<PreparedPhoto> prepare_clipboard_photo(ByteView rgba, std::uint32_t width, std::uint32_t height) {
  std::uint64_t need = 0;
  const bool overflow = __builtin_mul_overflow(std::uint64_t{width}, std::uint64_t{height}, &need) ||
                        __builtin_mul_overflow(need, std::uint64_t{4}, &need);
  if (overflow || need > rgba.size() || width == 0 || height == 0) {
    return fail(Error(std::string(i18n::tr("gui-backend-prepare-clipboard-photo-1"))));
  }
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.assign(rgba.begin(), rgba.begin() + static_cast<std::ptrdiff_t>(need));
  return prepare_photo(image);
}

std::optional<Bytes> thumbnail_for_file(ByteView bytes, std::string_view mime) {
  if (mime.size() <= 6 || !mime.starts_with("image/")) return std::nullopt;
  Result<RgbaImage> image = decode_image_rgba(bytes);
  if (!image.has_value()) return std::nullopt;
  return photo_thumbnail(*image);
}

Result<Bytes> prepare_avatar(ByteView file_bytes) {
  const RgbaImage image = TRY(decode_image_rgba(file_bytes));
  const std::uint32_t side = std::min(image.width, image.height);
  const std::uint32_t x = (image.width - side) / 2;
  const std::uint32_t y = (image.height - side) / 2;
  const std::size_t stride = std::size_t{image.width} * 4;
  const media_prep_detail::PixelView square{image.pixels.data() + stride * y + std::size_t{x} * 4, side, side, stride};
  const RgbaImage avatar = media_prep_detail::resize_view(square, kAvatarSide, kAvatarSide);
  return encode_jpeg(avatar, kAvatarQuality);
}

Result<PreparedVoiceMessage> prepare_voice_message(std::span<const std::int16_t> samples) {
  PreparedVoiceMessage out;
  out.data = TRY(voice::write_voice_webm(samples));
  out.name = i18n::format_message(i18n::current_language(), "gui-backend-prepare-voice-message-1",
                                  {{"ravik_client_core", voice::format_voice_duration(samples.size())}});
  return out;
}

Result<Bytes> read_image_file(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return fail(Error(ec.message()));
  if (size > kMaxEncodedImageBytes) return fail(media_prep_detail::decode_error("too many bytes"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error(std::strerror(errno)));
  Bytes bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) return fail(Error("short read"));
  return bytes;
}

}  // namespace ravik::backend
