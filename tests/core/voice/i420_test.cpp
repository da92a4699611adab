#include "core/voice/i420.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>

namespace ravik::voice {
namespace i420_test {

struct Rgb {
  std::uint8_t r, g, b;
};
struct Yuv {
  std::uint8_t y, u, v;
};

constexpr Rgb kBlack{0, 0, 0}, kWhite{255, 255, 255}, kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255};

// An RGBA picture whose pixel (x, y) is colour(x, y); alpha is set to a varying junk value,
// which the conversion must ignore.
Bytes picture(std::uint32_t w, std::uint32_t h,
              const std::function<Rgb(std::uint32_t, std::uint32_t)>& colour) {
  Bytes out;
  out.reserve(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const Rgb c = colour(x, y);
      out.insert(out.end(), {c.r, c.g, c.b, static_cast<std::uint8_t>(x * 31 + y)});
    }
  }
  return out;
}

void expect_planes(const I420Frame& f, std::size_t w, std::size_t h, Yuv want, const std::string& label) {
  ASSERT_EQ(f.width, w) << label;
  ASSERT_EQ(f.height, h) << label;
  ASSERT_EQ(f.y.size(), w * h) << label;
  ASSERT_EQ(f.u.size(), (w / 2) * (h / 2)) << label;
  ASSERT_EQ(f.v.size(), (w / 2) * (h / 2)) << label;
  for (std::size_t i = 0; i < f.y.size(); ++i) ASSERT_EQ(f.y[i], want.y) << label << " luma " << i;
  for (std::size_t i = 0; i < f.u.size(); ++i) ASSERT_EQ(f.u[i], want.u) << label << " U " << i;
  for (std::size_t i = 0; i < f.v.size(); ++i) ASSERT_EQ(f.v[i], want.v) << label << " V " << i;
}

// Values worked out by hand from the integer formulas; red and green have negative chroma sums
// whose shift must round down (red U is 90, not the 91 that truncation would give).
TEST(RgbaToI420, SolidColoursGiveExactPlanes) {
  struct Case {
    const char* name;
    Rgb in;
    Yuv want;
  };
  const Case cases[] = {
      {"black", kBlack, {16, 128, 128}}, {"white", kWhite, {235, 128, 128}}, {"red", kRed, {82, 90, 240}},
      {"green", kGreen, {144, 54, 34}},  {"blue", kBlue, {41, 240, 110}},
  };
  for (const auto& c : cases) {
    const Bytes rgba = picture(6, 4, [&](auto, auto) { return c.in; });
    const auto f = rgba_to_i420_scaled(6, 4, rgba, 640);
    ASSERT_TRUE(f) << c.name;
    expect_planes(*f, 6, 4, c.want, c.name);
  }
}

TEST(RgbaToI420, ChromaAveragesTheFourSamplesBeforeConverting) {
  // One 2 x 2 block: red, red / white, black. R = (255 + 255 + 255 + 0) >> 2 = 191,
  // G = B = 255 >> 2 = 63. U = ((-38*191 - 74*63 + 112*63 + 128) >> 8) + 128 = 109,
  // V = ((112*191 - 94*63 - 18*63 + 128) >> 8) + 128 = 184.
  const Rgb block[2][2] = {{kRed, kRed}, {kWhite, kBlack}};
  const Bytes rgba = picture(2, 2, [&](auto x, auto y) { return block[y][x]; });
  const auto f = rgba_to_i420_scaled(2, 2, rgba, 640);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->y, (Bytes{82, 82, 235, 16}));
  EXPECT_EQ(f->u, (Bytes{109}));
  EXPECT_EQ(f->v, (Bytes{184}));
}

// Every pixel that the step samples (luma and the four chroma samples) is red, every other one
// blue: any sample taken from a wrong place shows up as a blue value in the planes.
TEST(RgbaToI420, PointSamplesByTheWholeStepIncludingOddSizes) {
  struct Case {
    std::uint32_t w, h, limit;
    std::uint32_t step;
    std::size_t out_w, out_h;
  };
  const Case cases[] = {
      {1280, 720, 320, 4, 320, 180},
      {1280, 720, 640, 2, 640, 360},
      {1280, 720, 1280, 1, 1280, 720},
      {1920, 1080, 1280, 2, 960, 540},
      {330, 240, 320, 2, 164, 120},
      {331, 243, 320, 2, 164, 120},
      {5, 5, 320, 1, 4, 4},
      {7, 3, 640, 1, 6, 2},
      {9, 9, 3, 3, 2, 2},
      {6, 6, 1, 3, 2, 2},
      {6, 6, 0, 3, 2, 2},
  };
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.w) + "x" + std::to_string(c.h) + "/" + std::to_string(c.limit);
    const Bytes rgba = picture(c.w, c.h, [&](std::uint32_t x, std::uint32_t y) {
      return (x % c.step == 0 && y % c.step == 0) ? kRed : kBlue;
    });
    const auto f = rgba_to_i420_scaled(c.w, c.h, rgba, c.limit);
    ASSERT_TRUE(f) << label;
    expect_planes(*f, c.out_w, c.out_h, {82, 90, 240}, label);
  }
}

TEST(RgbaToI420, RefusesTooSmallPicturesAndShortBuffers) {
  struct Case {
    std::uint32_t w, h, limit;
    std::size_t buffer;  // bytes handed in
  };
  const Case cases[] = {
      {1, 1, 640, 4},
      {2, 1, 640, 8},
      {1, 2, 640, 8},
      {0, 0, 640, 0},
      {4, 4, 640, 4 * 4 * 4 - 1},    // one byte short
      {4, 4, 640, 0},                // empty
      {7, 3, 2, 7 * 3 * 4},          // step 4 leaves 1 column
      {6, 4, 0, 6 * 4 * 4},          // step 3 leaves 1 row
      {1000, 3, 320, 1000 * 3 * 4},  // step 4 leaves no row
      {65536, 65536, 640, 64},       // far too big for the buffer
      {std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max(), 640, 64},
  };
  for (const auto& c : cases) {
    Bytes rgba(c.buffer, 0x80);
    EXPECT_FALSE(rgba_to_i420_scaled(c.w, c.h, rgba, c.limit)) << c.w << "x" << c.h << " " << c.buffer;
  }
  // A longer buffer than needed is fine: only the first width * height * 4 bytes count.
  Bytes longer = picture(4, 4, [](auto, auto) { return kWhite; });
  longer.resize(longer.size() + 7, 0);
  EXPECT_TRUE(rgba_to_i420_scaled(4, 4, longer, 640));
}

// An I420 frame whose sampled luma and chroma positions hold `hit` and all others `miss`.
I420Frame marked_frame(std::size_t w, std::size_t h, std::size_t step) {
  I420Frame f;
  f.width = w;
  f.height = h;
  for (std::size_t r = 0; r < h; ++r) {
    for (std::size_t c = 0; c < w; ++c) f.y.push_back(r % step == 0 && c % step == 0 ? 200 : 10);
  }
  for (std::size_t r = 0; r < h / 2; ++r) {
    for (std::size_t c = 0; c < w / 2; ++c) {
      const bool hit = r % step == 0 && c % step == 0;
      f.u.push_back(hit ? 70 : 11);
      f.v.push_back(hit ? 180 : 12);
    }
  }
  return f;
}

TEST(DownscaleI420, SamplesEveryPlaneByTheWholeStep) {
  struct Case {
    std::size_t w, h;
    std::uint32_t limit;
    std::size_t step, out_w, out_h;
  };
  const Case cases[] = {
      {1280, 720, 640, 2, 640, 360},
      {1280, 720, 320, 4, 320, 180},
      {330, 240, 320, 2, 164, 120},
      {642, 482, 320, 3, 214, 160},
      {8, 8, 2, 4, 2, 2},
  };
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.w) + "x" + std::to_string(c.h) + "/" + std::to_string(c.limit);
    const I420Frame f = downscale_i420(marked_frame(c.w, c.h, c.step), c.limit);
    expect_planes(f, c.out_w, c.out_h, {200, 70, 180}, label);
  }
}

TEST(DownscaleI420, ReturnsTheFrameUnchangedWhenItCannotOrNeedNotShrink) {
  struct Case {
    const char* name;
    I420Frame frame;
    std::uint32_t limit;
  };
  I420Frame short_planes = marked_frame(1280, 720, 1);
  short_planes.y.resize(100);
  const Case cases[] = {
      {"fits the limit", marked_frame(320, 240, 1), 320},
      {"fits the largest limit", marked_frame(640, 360, 1), 1920},
      {"would be 1 row", marked_frame(8, 2, 1), 2},
      {"planes short of the size", short_planes, 320},
  };
  for (const auto& c : cases) EXPECT_EQ(downscale_i420(c.frame, c.limit), c.frame) << c.name;
}

}  // namespace i420_test
}  // namespace ravik::voice
