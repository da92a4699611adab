// Image decoding by content within its allocation limit, photo, thumbnail and avatar preparation,
// the Lanczos scaling, and the packing and naming of voice messages.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "core/voice/audio_format.h"
#include "core/voice/voice_message.h"
#include "gui/backend/files.h"
#include "gui/backend/media_prep.h"
#include "i18n/i18n.h"
#include "image_support.h"
#include "message_support.h"
#include "support/temp_dir.h"

namespace ravik::backend {
namespace media_prep_test {

using namespace image_support;

// The mean of one channel over a rectangle.
double mean_channel(const RgbaImage& img, int c, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                    std::uint32_t y1) {
  // The rectangle is half-open: x1 and y1 are excluded, so 0, 0, 37, 23 covers a whole 37 x 23
  // picture. It must not be empty, because the pixel count is the divisor.
  double sum = 0;
  for (std::uint32_t y = y0; y < y1; ++y) {
    // Pixels lie row by row, four bytes each, with c picking red, green, blue or alpha as 0 to 3.
    // In a picture 37 wide, alpha at x = 2, y = 1 is byte (37 + 2) * 4 + 3 = 159. Widening y first
    // keeps the product out of 32-bit arithmetic.
    for (std::uint32_t x = x0; x < x1; ++x) sum += img.pixels[(std::size_t{y} * img.width + x) * 4 + c];
  }
  return sum / (double(x1 - x0) * (y1 - y0));
}

// Throws instead of using ASSERT, which needs a function returning void. The exception fails the
// calling test with the decoder's own text.
RgbaImage decoded(const Bytes& bytes) {
  auto r = decode_image_rgba(bytes);
  if (!r.has_value()) throw std::runtime_error("not decoded: " + r.error().text());
  return *r;
}

TEST(DecodeImage, RecognisesEveryFormatByItsContent) {
  const RgbaImage source = solid(37, 23, 170, 36, 85);  // colours of the GIF palette
  // The tolerance follows the format: PNG is lossless and the colour is in the GIF palette, so
  // those two must match almost exactly, while JPEG and WebP are encoded lossily and may shift the
  // mean by a few levels.
  struct Case {
    const char* name;
    Bytes bytes;
    double tolerance;
  };
  const Case cases[] = {
      {"png", png_of(source), 0.5},
      {"jpeg", jpeg_of(source, 95), 4},
      {"webp", webp_of(source), 6},
      {"gif", gif_of(source), 0.5},
  };
  for (const auto& c : cases) {
    auto img = decode_image_rgba(c.bytes);
    ASSERT_TRUE(img.has_value()) << c.name << ": " << img.error().text();
    EXPECT_EQ(img->width, 37U) << c.name;
    EXPECT_EQ(img->height, 23U) << c.name;
    EXPECT_EQ(img->pixels.size(), std::size_t{37} * 23 * 4) << c.name;
    EXPECT_NEAR(mean_channel(*img, 0, 0, 0, 37, 23), 170, c.tolerance) << c.name;
    // The source is opaque, so alpha has to come back as 255 even from JPEG, which stores no
    // alpha.
    EXPECT_NEAR(mean_channel(*img, 3, 0, 0, 37, 23), 255, 0.5) << c.name;
  }
}

TEST(DecodeImage, RefusesBytesThatAreNoImage) {
  // The expected texts are English literals, so the language is pinned for the scope and restored
  // by the destructor.
  testing::EnglishTexts english;
  const std::vector<Bytes> cases = {
      {},
      Bytes{'h', 'e', 'l', 'l', 'o'},
      Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0},  // the signature and nothing else
  };
  for (const auto& c : cases) {
    auto img = decode_image_rgba(c);
    ASSERT_FALSE(img.has_value()) << c.size();
    EXPECT_TRUE(img.error().text().starts_with("the image cannot be decoded")) << img.error().text();
  }
}

// A file of a few dozen bytes that declares a picture beyond the allocation limit is refused
// from its header: the too-large text is only ever made before any pixel is decoded.
TEST(DecodeImage, RefusesADeclaredPictureBeyondTheAllocationLimitFromItsHeader) {
  testing::EnglishTexts english;
  struct Case {
    const char* name;
    Bytes bytes;
    std::string size;
  };
  const Case cases[] = {
      {"png", png_header_only(100000, 100000), "100000 × 100000"},
      {"jpeg", jpeg_header_only(65000, 65000), "65000 × 65000"},
      {"gif", gif_header_only(65535, 65535), "65535 × 65535"},
      {"webp", webp_header_only(16384, 16384), "16384 × 16384"},
  };
  for (const auto& c : cases) {
    // Keeps the inputs honest: so small a file cannot hold the pixels it declares, so the refusal
    // has to come from the declared size.
    ASSERT_LT(c.bytes.size(), 1024U) << c.name;
    auto header = read_image_header(c.bytes);
    ASSERT_TRUE(header.has_value()) << c.name << ": " << header.error().text();
    // The product needs 64 bits: 100000 * 100000 * 4 is 40,000,000,000. The WebP case is the
    // smallest here, at 16384 * 16384 * 4 = 1 GiB, twice the limit.
    EXPECT_GT(std::uint64_t{header->width} * header->height * 4, kDecodeAllocationLimit) << c.name;
    auto img = decode_image_rgba(c.bytes);
    ASSERT_FALSE(img.has_value()) << c.name;
    EXPECT_EQ(img.error().text(), "the image is too large to open (" + c.size + " pixels)") << c.name;
  }
  // Just within the limit: 11585 x 11585 x 4 bytes is below 512 MiB, so the header passes and
  // the missing pixel data is what fails.
  auto near = decode_image_rgba(png_header_only(11585, 11585));
  // 11585 is the largest square side that passes: 11585 * 11585 * 4 = 536,848,900 bytes against a
  // limit of 536,870,912, while a side of 11586 would need 536,941,584.
  ASSERT_FALSE(near.has_value());
  EXPECT_TRUE(near.error().text().starts_with("the image cannot be decoded")) << near.error().text();
}

// A picture of a sensible size whose compressed stream would inflate far past it: refused while
// inflating, before the decoder grows its buffer to match; the exact stream still decodes.
TEST(DecodeImage, RefusesAPngStreamThatInflatesPastItsPicture) {
  testing::EnglishTexts english;
  // In a PNG stream each row is one filter byte followed by its pixels, here 100 RGBA pixels: 100
  // * (1 + 400) = 40,100 bytes.
  const std::size_t exact = 100 * (1 + 100 * 4);
  auto fits = decode_image_rgba(png_with_stream(100, 100, exact));
  ASSERT_TRUE(fits.has_value()) << fits.error().text();
  EXPECT_EQ(fits->pixels, Bytes(std::size_t{100} * 100 * 4, 0));
  // 64 MiB is over 1,600 times the 40,100 bytes that the picture needs, yet it compresses to less
  // than 256 KiB, so the file's size gives no warning.
  const Bytes bomb = png_with_stream(100, 100, std::size_t{64} << 20);
  EXPECT_LT(bomb.size(), std::size_t{256} << 10);
  auto refused = decode_image_rgba(bomb);
  ASSERT_FALSE(refused.has_value());
  // The whole text is compared, since other decoding failures share its first half and would hide
  // a refusal for a different reason.
  EXPECT_EQ(refused.error().text(),
            "the image cannot be decoded: the compressed pixel data is longer than the picture");
}

TEST(Lanczos, KeepsAFlatColourAndGivesTheAskedSize) {
  const RgbaImage flat = solid(301, 199, 17, 130, 250);
  // Covers shrinking, an unchanged size, a single output pixel and enlarging. Lanczos weights are
  // partly negative, so a flat colour survives exactly only if the weights for each output pixel
  // are normalised to a sum of one, also at the borders where the kernel is cut off.
  for (auto [w, h] : {std::pair{64U, 40U}, {301U, 199U}, {1U, 1U}, {700U, 500U}}) {
    const RgbaImage out = resize_lanczos3(flat, w, h);
    ASSERT_EQ(out.width, w);
    ASSERT_EQ(out.height, h);
    ASSERT_EQ(out.pixels.size(), std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
      ASSERT_EQ(out.pixels[i], 17);
      ASSERT_EQ(out.pixels[i + 1], 130);
      ASSERT_EQ(out.pixels[i + 2], 250);
      ASSERT_EQ(out.pixels[i + 3], 255);
    }
  }
}

TEST(Lanczos, KeepsTheLeftAndRightHalvesApart) {
  RgbaImage img = solid(400, 100, 0, 0, 0);
  // Only red is raised in the right half, which leaves a hard edge at column 200.
  for (std::uint32_t y = 0; y < 100; ++y) {
    for (std::uint32_t x = 200; x < 400; ++x) img.pixels[(std::size_t{y} * 400 + x) * 4] = 255;
  }
  const RgbaImage out = resize_lanczos3(img, 100, 25);
  // At a quarter of the width the edge falls on output column 50. The kernel reaches three output
  // pixels to each side, so leaving out columns 45 to 54 keeps its blur and ringing out of both
  // means.
  EXPECT_LT(mean_channel(out, 0, 0, 0, 45, 25), 3);
  EXPECT_GT(mean_channel(out, 0, 55, 0, 100, 25), 252);
}

TEST(PreparePhoto, BoundsTheLargerSideAndKeepsSmallerPhotos) {
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  };
  // The scale is 2560 over the larger side. 4000 x 3000 gives 0.64, hence 1920 rows; 100 x 6000
  // gives 42.67 columns, rounded to 43. A side of exactly 2560 counts as within the bound.
  const Case cases[] = {{4000, 3000, 2560, 1920}, {1000, 800, 1000, 800}, {2560, 100, 2560, 100},
                        {100, 6000, 43, 2560}};
  for (const auto& c : cases) {
    auto photo = prepare_photo(gradient(c.w, c.h));
    ASSERT_TRUE(photo.has_value()) << c.w << "x" << c.h;
    auto header = read_image_header(photo->jpeg);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(header->height, c.want_h) << c.w << "x" << c.h;
    ASSERT_TRUE(photo->thumbnail.has_value());
    EXPECT_LE(photo->thumbnail->size(), kThumbnailMaxBytes);
    const RgbaImage thumb = decoded(*photo->thumbnail);
    // Equality, not an upper bound: the longer side has to fill the box even for the narrow
    // strips.
    EXPECT_EQ(std::max(thumb.width, thumb.height), kThumbnailBox) << c.w << "x" << c.h;
  }
}

// A photo-like picture: smooth gradients with sharp-edged shapes and some fine texture.
RgbaImage photo_like(std::uint32_t w, std::uint32_t h) {
  RgbaImage img = gradient(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.pixels.data() + (std::size_t{y} * w + x) * 4;
      // Inverts blue in blocks of 97 x 61 pixels, chosen where block column plus block row is a
      // multiple of three. Neither size is a multiple of 8, so the edges cut through JPEG blocks
      // at varying positions.
      if ((x / 97 + y / 61) % 3 == 0) p[2] = static_cast<std::uint8_t>(255 - p[2]);
      // The mask limits the texture to the low four bits, so green moves by at most 15; at x = 1,
      // y = 1 the pattern is 20 & 15 = 4.
      p[1] = static_cast<std::uint8_t>(p[1] ^ ((x * 7 + y * 13) & 0x0F));
    }
  }
  return img;
}

// Peak signal-to-noise ratio in dB of two pictures of one size, over the colour channels.
double psnr(const RgbaImage& a, const RgbaImage& b) {
  // Both pictures must have the same size, since b is read at the indexes of a. Callers assert the
  // sizes first.
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    // Alpha is 255 in both decoded JPEGs; counting it would add zero errors and raise the result.
    if (i % 4 == 3) continue;
    const double d = double(a.pixels[i]) - double(b.pixels[i]);
    sum += d * d;
    ++n;
  }
  // Identical pictures have no error to divide by, so a fixed value above the thresholds used here
  // stands in for infinity.
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

// A large JPEG is decoded at a reduced DCT scale before the resize; the photo and its thumbnail
// still look like those of the full decode and resize (the path of every other picture).
TEST(PreparePhoto, AScaledJpegDecodeGivesTheSamePhotoAsTheFullDecode) {
  struct Case {
    std::uint32_t w, h;  // 7/8, 1/2 and 1/2 of the size cover the bound
  };
  // The scale is the smallest number of eighths that still covers 2560: 3000 * 7/8 = 2625, whereas
  // 6/8 gives 2250; 5200 / 2 = 2600 and 6000 / 2 = 3000, whereas 3/8 falls short for both.
  const Case cases[] = {{3000, 1000}, {5200, 600}, {700, 6000}};
  for (const auto& c : cases) {
    const Bytes jpeg = jpeg_of(photo_like(c.w, c.h), 90);
    // The encoded bytes let the reduced decode happen. The other call gets pixels that are already
    // fully decoded, so it can only resize and serves as the reference.
    auto scaled = prepare_photo_bytes(jpeg);
    auto full = prepare_photo(decoded(jpeg));
    ASSERT_TRUE(scaled.has_value() && full.has_value()) << c.w << "x" << c.h;
    const RgbaImage a = decoded(scaled->jpeg);
    const RgbaImage b = decoded(full->jpeg);
    ASSERT_EQ(a.width, b.width) << c.w << "x" << c.h;
    ASSERT_EQ(a.height, b.height) << c.w << "x" << c.h;
    EXPECT_EQ(std::max(a.width, a.height), kPhotoMaxSide);
    // 38 dB corresponds to a mean squared error of about 10.3, or roughly three levels per
    // channel.
    EXPECT_GE(psnr(a, b), 38.0) << c.w << "x" << c.h;
    ASSERT_TRUE(scaled->thumbnail.has_value() && full->thumbnail.has_value());
    const RgbaImage ta = decoded(*scaled->thumbnail);
    const RgbaImage tb = decoded(*full->thumbnail);
    ASSERT_EQ(ta.width, tb.width);
    ASSERT_EQ(ta.height, tb.height);
    EXPECT_GE(psnr(ta, tb), 38.0) << c.w << "x" << c.h;
  }
  // One prepared after another reuses the kept buffers and gives the same bytes again.
  const Bytes jpeg = jpeg_of(photo_like(3000, 1000), 90);
  // A much smaller photo goes in between, so a buffer that keeps its old size or contents would
  // change the second result for the large one.
  const Bytes small = jpeg_of(photo_like(200, 100), 90);
  auto first = prepare_photo_bytes(jpeg);
  ASSERT_TRUE(prepare_photo_bytes(small).has_value());
  auto again = prepare_photo_bytes(jpeg);
  ASSERT_TRUE(first.has_value() && again.has_value());
  EXPECT_EQ(first->jpeg, again->jpeg);
  EXPECT_EQ(first->thumbnail, again->thumbnail);
}

// The thumbnail is the first of the three qualities that fits, or none.
TEST(PhotoThumbnail, TakesTheFirstQualityThatFitsTheLimit) {
  for (std::uint32_t seed : {1U, 2U, 3U}) {
    const RgbaImage busy = noise(320, 320, seed);
    // Repeats by hand the reduction that photo_thumbnail has to make from 320 to 160, so that the
    // results can be compared byte for byte.
    const RgbaImage small = resize_lanczos3(busy, 160, 160);
    // Stays empty when none of the qualities fits, and then photo_thumbnail must return nothing as
    // well.
    std::optional<Bytes> want;
    for (int q : {70, 50, 30}) {
      auto jpeg = encode_jpeg(small, q);
      ASSERT_TRUE(jpeg.has_value());
      if (jpeg->size() <= kThumbnailMaxBytes) {
        want = *jpeg;
        break;
      }
    }
    EXPECT_EQ(photo_thumbnail(busy), want) << seed;
  }
  // Noise right at the 160-pixel size does not fit at quality 70: a lower quality is used.
  const RgbaImage raw = noise(160, 160, 9);
  auto q70 = encode_jpeg(raw, 70);
  ASSERT_TRUE(q70.has_value());
  auto thumb = photo_thumbnail(raw);
  if (q70->size() > kThumbnailMaxBytes) {
    // No thumbnail is also a valid outcome here, because noise may exceed the limit at the lower
    // qualities too.
    if (thumb) {
      EXPECT_LT(thumb->size(), q70->size());
      EXPECT_LE(thumb->size(), kThumbnailMaxBytes);
    }
  } else {
    // At 160 x 160 no resize may alter the pixels, so the result must equal the direct encoding.
    EXPECT_EQ(thumb, q70);
  }
}

TEST(ClipboardPhoto, ChecksTheByteCountAgainstTheSize) {
  testing::EnglishTexts english;
  const RgbaImage img = solid(10, 10, 1, 2, 3);
  // 10 x 10 pixels need 400 bytes. One byte fewer is refused, while one surplus byte is accepted.
  Bytes short_bytes(img.pixels.begin(), img.pixels.end() - 1);
  Bytes long_bytes = img.pixels;
  long_bytes.push_back(0);
  auto refused = prepare_clipboard_photo(short_bytes, 10, 10);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "the clipboard image is corrupted");
  EXPECT_TRUE(prepare_clipboard_photo(long_bytes, 10, 10).has_value());
  // Computed in 32 bits, this width times height wraps to 1 pixel, or 4 bytes, and the 401 bytes
  // supplied would pass. The size check therefore has to notice overflow.
  auto overflow = prepare_clipboard_photo(long_bytes, 0xFFFFFFFFU, 0xFFFFFFFFU);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().text(), "the clipboard image is corrupted");
}

TEST(ThumbnailForFile, OnlyForImageTypesThatDecode) {
  const Bytes png = png_of(gradient(300, 200));
  EXPECT_TRUE(thumbnail_for_file(png, "image/png").has_value());
  EXPECT_TRUE(thumbnail_for_file(png, "image/jpeg").has_value());  // the content decides
  // The bare prefix names no image type, so it is refused although the bytes would decode.
  EXPECT_FALSE(thumbnail_for_file(png, "image/").has_value());
  EXPECT_FALSE(thumbnail_for_file(png, "text/plain").has_value());
  // The first third still begins with the PNG signature, but the pixel data breaks off, so
  // recognising the format is not enough.
  Bytes damaged(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 3));
  EXPECT_FALSE(thumbnail_for_file(damaged, "image/png").has_value());
}

// Three bands: the centred square of a 300 x 200 picture starts at column 50 and holds only
// the middle band.
TEST(PrepareAvatar, ScalesTheCentredSquareTo256) {
  // x0 is the left edge of the centred square, (w - h) / 2: 50 for 300 x 200 and 200 for 1000 x
  // 600. The first square is enlarged to 256, the second reduced.
  struct Case {
    std::uint32_t w, h, x0;
  };
  for (const Case& c : {Case{300, 200, 50}, Case{1000, 600, 200}}) {
    RgbaImage img = solid(c.w, c.h, 0, 255, 0);
    for (std::uint32_t y = 0; y < c.h; ++y) {
      for (std::uint32_t x = 0; x < c.w; ++x) {
        std::uint8_t* p = img.pixels.data() + (std::size_t{y} * c.w + x) * 4;
        // Red fills the columns left of the square and blue those right of it, leaving green
        // inside. A crop that is off centre, or a squeeze of the full width, brings one of them
        // into the avatar.
        if (x < c.x0) p[0] = 255, p[1] = 0;
        if (x >= c.x0 + c.h) p[2] = 255, p[1] = 0;
      }
    }
    auto jpeg = prepare_avatar(png_of(img));
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error().text();
    const RgbaImage avatar = decoded(*jpeg);
    ASSERT_EQ(avatar.width, 256U);
    ASSERT_EQ(avatar.height, 256U);
    // The allowance of 12 covers JPEG loss; a red band reaching these four columns would push the
    // mean far above it.
    EXPECT_LT(mean_channel(avatar, 0, 0, 0, 4, 256), 12) << c.w;    // no red from the left band
    EXPECT_LT(mean_channel(avatar, 2, 252, 0, 256, 256), 12) << c.w;  // no blue from the right
    EXPECT_GT(mean_channel(avatar, 1, 0, 0, 256, 256), 240) << c.w;
  }
  EXPECT_FALSE(prepare_avatar(Bytes{'n', 'o'}).has_value());
}

TEST(VoiceMessage, IsAWebmFileNamedByItsLengthRoundedUp) {
  testing::EnglishTexts english;
  struct Case {
    std::size_t samples;
    const char* name;
  };
  // At 48000 samples a second, 9600 extra samples make 61.2 seconds, which rounds up to 1:02.
  // Whole seconds stay as they are: 48000 samples give 0:01, not 0:02.
  const Case cases[] = {{65 * 48000, "Voice message (1:05).webm"},
                        {61 * 48000 + 9600, "Voice message (1:02).webm"},
                        {48000, "Voice message (0:01).webm"}};
  for (const auto& c : cases) {
    std::vector<std::int16_t> samples;
    samples.reserve(c.samples);
    for (std::uint64_t k = 0; samples.size() < c.samples; ++k) {
      for (std::int16_t s : voice::samples_of(voice::test_tone_frame(k))) {
        // Checked for each sample, since the wanted count may end inside a tone frame.
        if (samples.size() < c.samples) samples.push_back(s);
      }
    }
    auto voice_message = prepare_voice_message(samples);
    ASSERT_TRUE(voice_message.has_value());
    EXPECT_EQ(voice_message->name, c.name);
    auto back = voice::decode_voice(voice_message->data);
    ASSERT_TRUE(back.has_value());
    // The codec works in frames, so the decoded length may differ a little; 960 samples are 20 ms
    // at this rate.
    EXPECT_NEAR(double(back->size()), double(c.samples), 960.0);
  }
}

TEST(MimeForPath, GoesByTheExtensionInAnyCase) {
  struct Case {
    const char* path;
    const char* mime;
  };
  // Only the last extension counts, so r.tar.gz is looked up as gz and gets the general type. A
  // trailing slash leaves no file name, so dir.png/ does too.
  const Case cases[] = {
      {"a.jpg", "image/jpeg"},       {"/x/B.JPG", "image/jpeg"},      {"c.jpeg", "image/jpeg"},
      {"d.png", "image/png"},        {"e.gif", "image/gif"},          {"f.WebP", "image/webp"},
      {"g.mp4", "video/mp4"},        {"h.m4v", "video/mp4"},          {"i.mov", "video/quicktime"},
      {"j.webm", "video/webm"},      {"k.mp3", "audio/mpeg"},         {"l.ogg", "audio/ogg"},
      {"m.opus", "audio/ogg"},       {"n.m4a", "audio/mp4"},          {"o.pdf", "application/pdf"},
      {"p.txt", "text/plain"},       {"q.zip", "application/zip"},    {"r.tar.gz", "application/octet-stream"},
      {"noext", "application/octet-stream"}, {"dir.png/", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_for_path(c.path), c.mime) << c.path;
}

TEST(FileName, IsTheLastComponentOrTheFallback) {
  EXPECT_EQ(file_name_or_default("/home/u/report.pdf", "file"), "report.pdf");
  EXPECT_EQ(file_name_or_default("/home/u/", "file"), "file");
  EXPECT_EQ(file_name_or_default("", "file"), "file");
  // 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, encoded as EF BF BD. The literals are
  // split because b is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(file_name_or_default("/tmp/a\xFF" "b.txt", "file"), "a\xEF\xBF\xBD" "b.txt");
}

TEST(ReadImageFile, RefusesAMissingFile) {
  ravik::testing::TempDir dir;
  EXPECT_FALSE(read_image_file((dir.path() / "missing.png").string()).has_value());
  const Bytes png = png_of(gradient(4, 4));
  // The .bin name shows that reading does not depend on the extension.
  write_bytes(dir.path() / "x.bin", png);
  auto read = read_image_file((dir.path() / "x.bin").string());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, png);
}

}  // namespace media_prep_test
}  // namespace ravik::backend
