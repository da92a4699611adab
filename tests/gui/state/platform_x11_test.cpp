// The desktop services on a display of the test's own.
#include "gui/state/platform.h"

#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/x11_clipboard_owner.h"
#include "support/x11_session.h"

// Declared by hand with C linkage, so the parameters must stay the same as in the definition: the
// linker matches the name alone. The buffer it returns comes from the heap and belongs to the
// caller.
extern "C" unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes, int x, int y, int n,
                                                int* out_len);

namespace ravik::gui {
namespace platform_x11_test {

using namespace std::chrono_literals;

// Expects w * h * 4 bytes in rows without padding, hence the stride of w * 4. The encoded bytes
// are copied so that the C buffer can be freed here.
std::vector<std::uint8_t> png_of(const std::vector<std::uint8_t>& rgba, int w, int h) {
  int len = 0;
  unsigned char* mem = stbi_write_png_to_mem(rgba.data(), w * 4, w, h, 4, &len);
  std::vector<std::uint8_t> out(mem, mem + len);
  std::free(mem);
  return out;
}

// The condition is tested before the clock, so one that already holds succeeds even with a
// deadline of zero.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ClipboardX11, PictureIsReadWholeDirectAndIncremental) {
  testing::X11Session x;
  if (!x.missing().empty()) GTEST_SKIP() << "X11 tier: " << x.missing();
  ::setenv("DISPLAY", x.display().c_str(), 1);
  // Noise, so the PNG stays large and the INCR path is taken for the big picture.
  struct Case {
    int w, h;
    std::size_t chunk;
  };
  // The 4 by 3 picture has 48 bytes of pixels and fits one chunk of 1 MiB; the 200 by 150 one has
  // 120000 and is offered in chunks of 4096.
  for (const Case& c : {Case{4, 3, 1 << 20}, Case{200, 150, 4096}}) {
    SCOPED_TRACE(c.w);
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(c.w * c.h * 4));
    std::uint32_t seed = 12345;
    for (auto& b : rgba) {
      // The fixed seed gives the same noise on each run. Bits 16 to 23 are taken because the low
      // bits of such a generator repeat after a few steps.
      seed = seed * 1103515245 + 12345;
      b = static_cast<std::uint8_t>(seed >> 16);
    }
    for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
    auto png = png_of(rgba, c.w, c.h);
    if (c.chunk < (1 << 20)) {
      // Were the PNG to fit one chunk, the second case would pass without testing the incremental
      // transfer.
      ASSERT_GT(png.size(), c.chunk);
    }
    testing::X11ClipboardOwner owner(x.display(), png, c.chunk);
    // Reading before the selection is owned could find no owner and fail for the wrong reason.
    ASSERT_TRUE(wait_until([&] { return owner.ready(); }, 5s));
    auto img = read_x11_clipboard_image(5s);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, static_cast<std::uint32_t>(c.w));
    EXPECT_EQ(img->height, static_cast<std::uint32_t>(c.h));
    EXPECT_EQ(img->pixels, rgba);
  }
}

// A small real picture whose header is rewritten to declare other dimensions.
std::vector<std::uint8_t> png_declaring(std::uint32_t w, std::uint32_t h) {
  // Only the eight size bytes change below; the pixel data still belongs to a 2 by 2 picture.
  auto png = png_of(std::vector<std::uint8_t>(2 * 2 * 4, 200), 2, 2);
  // The signature (8 bytes), then the IHDR chunk: length, type, width, height, ...
  for (int i = 0; i < 4; ++i) {
    // PNG numbers are big-endian: 30000 is 0x7530 and becomes 00 00 75 30. Width starts at 8 + 4 +
    // 4 = 16, height four bytes later.
    png[16 + i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
    png[20 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
  }
  return png;
}

TEST(ClipboardPicture, DecodesWithinItsBoundsAndRefusesALargerHeader) {
  auto small = decode_clipboard_picture(png_of(std::vector<std::uint8_t>(3 * 2 * 4, 9), 3, 2));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, 3U);
  EXPECT_EQ(small->pixels.size(), 24U);
  // Refused from the header alone: decoding would allocate 3.6 GB of pixels first.
  EXPECT_FALSE(decode_clipboard_picture(png_declaring(30000, 30000)));
  // One pixel high, so the area is small: the limit has to hold for each side by itself.
  EXPECT_FALSE(decode_clipboard_picture(png_declaring(kMaxClipboardSide + 1, 1)));
  EXPECT_FALSE(decode_clipboard_picture(std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(decode_clipboard_picture({}));
}

TEST(ClipboardX11, AHugeDeclaredPictureIsRefused) {
  testing::X11Session x;
  if (!x.missing().empty()) GTEST_SKIP() << "X11 tier: " << x.missing();
  ::setenv("DISPLAY", x.display().c_str(), 1);
  testing::X11ClipboardOwner owner(x.display(), png_declaring(30000, 30000), 1 << 20);
  ASSERT_TRUE(wait_until([&] { return owner.ready(); }, 5s));
  EXPECT_FALSE(read_x11_clipboard_image(5s));
}

TEST(ClipboardX11, NoOwnerGivesNoPicture) {
  testing::X11Session x;
  if (!x.missing().empty()) GTEST_SKIP() << "X11 tier: " << x.missing();
  ::setenv("DISPLAY", x.display().c_str(), 1);
  // With nobody owning the selection, the call must come back empty instead of waiting for a
  // picture.
  EXPECT_FALSE(read_x11_clipboard_image(300ms));
}

TEST(DesktopOpener, RefusesTargetsThatReadAsOptions) {
  EXPECT_FALSE(open_with_desktop("--help"));
  EXPECT_FALSE(open_with_desktop(""));
}

}  // namespace platform_x11_test
}  // namespace ravik::gui
