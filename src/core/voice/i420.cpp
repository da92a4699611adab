/*
 * Shrinks pictures by a whole step and produces I420 planes, from RGBA or from a frame that is
 * I420 already. Both paths derive one step from the width alone and use it for rows and columns,
 * so the aspect ratio holds up to rounding. They differ in chroma: the RGBA path averages four
 * sampled pixels, the I420 path picks single samples. Sizes are checked before a plane is read, so
 * the loops index without further checks.
 */
#include "core/voice/i420.h"

#include <utility>

namespace ravik::voice {
namespace {

// Limits 0, 1 and 2 all divide by 2: no division by zero, and the step still leaves 2 columns.
std::uint64_t divisor_for(std::uint32_t width_limit) { return width_limit >= 3 ? width_limit : 2; }

// Rounds up so the reduced width never exceeds the limit: 1281 over 640 gives (1281 + 639) / 640 =
// 3, where plain division would give 2 and leave 640 + columns at risk. `b` must not be 0, which
// divisor_for ensures.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// Adding 128 before the shift rounds to nearest. White gives (56100 + 128) >> 8 = 219, plus 16 is
// 235; black gives 16, so the cast never wraps.
std::uint8_t luma(int r, int g, int b) {
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

// Right shifts of negative ints are arithmetic in C++20, which is the rounding the formulas want.
std::uint8_t chroma_u(int r, int g, int b) {
  // The weights sum to 0, so any grey lands on 128. Pure blue gives 112 + 128 = 240 and pure
  // yellow -112 + 128 = 16.
  return static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
std::uint8_t chroma_v(int r, int g, int b) {
  return static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

// size >= a * b without overflowing.
bool holds(std::size_t size, std::size_t a, std::size_t b) { return b == 0 || a <= size / b; }

}  // namespace

bool I420Frame::planes_fit() const {
  return holds(y.size(), width, height) && holds(u.size(), width / 2, height / 2) &&
         holds(v.size(), width / 2, height / 2);
}

std::optional<I420Frame> rgba_to_i420_scaled(std::uint32_t width, std::uint32_t height, ByteView rgba,
                                             std::uint32_t width_limit) {
  if (width < 2 || height < 2) return std::nullopt;
  // width * height fits 64 bits; times 4 might not, so compare against the buffer's pixel count.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  // Dividing the buffer size rounds down, so a trailing partial pixel does not count; a longer
  // buffer is accepted.
  if (pixels > rgba.size() / 4) return std::nullopt;

  const std::uint64_t step = ceil_div(width, divisor_for(width_limit));  // >= 1 as width >= 2
  const std::uint64_t reduced_w = width / step;
  const std::uint64_t reduced_h = height / step;
  if (reduced_w < 2 || reduced_h < 2) return std::nullopt;

  I420Frame out;
  // Clearing the low bit makes the size even: 1366 columns with a limit of 640 give step 3, then
  // 455, then 454.
  out.width = static_cast<std::size_t>(reduced_w & ~std::uint64_t{1});
  out.height = static_cast<std::size_t>(reduced_h & ~std::uint64_t{1});
  const std::size_t w = out.width;
  const std::size_t h = out.height;
  const std::size_t f = static_cast<std::size_t>(step);
  // Rows are addressed by the full source width, so columns dropped by the reduction do not shift
  // later rows.
  const std::size_t stride = std::size_t{width} * 4;
  auto at = [&](std::size_t col, std::size_t row) { return rgba.data() + row * stride + col * 4; };

  out.y.resize(w * h);
  for (std::size_t i = 0; i < h; ++i) {
    for (std::size_t j = 0; j < w; ++j) {
      const std::uint8_t* p = at(j * f, i * f);
      out.y[i * w + j] = luma(p[0], p[1], p[2]);
    }
  }

  const std::size_t cw = w / 2;
  const std::size_t ch = h / 2;
  out.u.resize(cw * ch);
  out.v.resize(cw * ch);
  for (std::size_t i = 0; i < ch; ++i) {
    for (std::size_t k = 0; k < cw; ++k) {
      const std::size_t col = 2 * k * f;
      const std::size_t row = 2 * i * f;
      // These are the same four source pixels that the matching 2 x 2 luma block sampled. As w and
      // h are even, col + f and row + f stay inside the picture.
      const std::uint8_t* quad[4] = {at(col, row), at(col + f, row), at(col, row + f), at(col + f, row + f)};
      int r = 0, g = 0, b = 0;
      for (const std::uint8_t* p : quad) {
        r += p[0];
        g += p[1];
        b += p[2];
      }
      r >>= 2;
      g >>= 2;
      b >>= 2;
      out.u[i * cw + k] = chroma_u(r, g, b);
      out.v[i * cw + k] = chroma_v(r, g, b);
    }
  }
  return out;
}

I420Frame downscale_i420(I420Frame frame, std::uint32_t width_limit) {
  if (!frame.planes_fit()) return frame;
  const std::uint64_t step = ceil_div(frame.width, divisor_for(width_limit));
  if (step <= 1) return frame;
  const std::size_t t = static_cast<std::size_t>(step);
  const std::size_t reduced_w = frame.width / t;
  const std::size_t reduced_h = frame.height / t;
  if (reduced_w <= 1 || reduced_h <= 1) return frame;

  I420Frame out;
  out.width = reduced_w & ~std::size_t{1};
  out.height = reduced_h & ~std::size_t{1};
  out.y.resize(out.width * out.height);
  for (std::size_t i = 0; i < out.height; ++i) {
    for (std::size_t j = 0; j < out.width; ++j)
      out.y[i * out.width + j] = frame.y[i * t * frame.width + j * t];
  }

  // Halving the odd or the evened width gives the same result, so these match out.width / 2 and
  // out.height / 2.
  const std::size_t cw = reduced_w / 2;
  const std::size_t ch = reduced_h / 2;
  const std::size_t src_cw = frame.width / 2;
  out.u.resize(cw * ch);
  out.v.resize(cw * ch);
  for (std::size_t i = 0; i < ch; ++i) {
    for (std::size_t k = 0; k < cw; ++k) {
      // The luma step also applies inside the chroma planes, since both are halved alike; (cw - 1)
      // * t stays below src_cw.
      out.u[i * cw + k] = frame.u[i * t * src_cw + k * t];
      out.v[i * cw + k] = frame.v[i * t * src_cw + k * t];
    }
  }
  return out;
}

}  // namespace ravik::voice
