// Renders the built-in reaction pictures: each emoji from a colour emoji font (the CBDT strike of
// Noto Color Emoji), shrunk to 72 x 72 by area averaging and written as an 8-bit palette PNG with
// transparency. Run by scripts/render-emoji.sh; its output is committed under
// src/gui/resources/emoji/.
//
//   emoji_art FONT OUTDIR
#include <ft2build.h>
#include FT_FREETYPE_H
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// Turns a fixed list of code points into square PNG files with sides of this many pixels. For each
// emoji, main passes the glyph through render, shrink and write_png. Pixels stay premultiplied
// floats until shrink has averaged them, then become straight-alpha bytes that write_png maps onto
// a palette. A picture that fails is reported and the rest are still made, with the failure kept
// in the exit status.
constexpr int kSide = 72;

struct Emoji {
  const char* file;
  char32_t code;
};
// The file names are the code points; the heart's picture serves the text with its variation
// selector.
constexpr Emoji kEmoji[] = {{"2764-fe0f.png", 0x2764},
                            {"1f44d.png", 0x1F44D},
                            {"1f602.png", 0x1F602},
                            {"1f62e.png", 0x1F62E},
                            {"1f622.png", 0x1F622},
                            {"1f642.png", 0x1F642}};

using Rgba = std::array<std::uint8_t, 4>;

// The glyph as premultiplied RGBA, centred on a square canvas.
std::vector<float> render(FT_Face face, char32_t code, int& side) {
  // Index 0 means the font lacks the character. Each failure returns an empty vector and leaves
  // `side` untouched, so the caller must test for empty first.
  FT_UInt glyph = FT_Get_Char_Index(face, code);
  if (glyph == 0 || FT_Load_Glyph(face, glyph, FT_LOAD_COLOR) != 0) return {};
  const FT_Bitmap& bm = face->glyph->bitmap;
  // FT_LOAD_COLOR asks for colour but does not guarantee it. FreeType's BGRA bitmaps are already
  // premultiplied, so the values can be copied without scaling.
  if (bm.pixel_mode != FT_PIXEL_MODE_BGRA) return {};
  int w = static_cast<int>(bm.width), h = static_cast<int>(bm.rows);
  side = std::max(w, h);
  std::vector<float> out(static_cast<std::size_t>(side * side * 4), 0.0F);
  // The shorter dimension gets the margin: a 136 x 128 glyph gives side 136, ox 0 and oy 4.
  int ox = (side - w) / 2, oy = (side - h) / 2;
  for (int y = 0; y < h; ++y) {
    // Rows are stepped by pitch, which may include padding beyond the w * 4 bytes of pixels and is
    // signed in FreeType.
    const std::uint8_t* row = bm.buffer + static_cast<std::ptrdiff_t>(y) * bm.pitch;
    for (int x = 0; x < w; ++x) {
      float* p = &out[static_cast<std::size_t>(((y + oy) * side + (x + ox)) * 4)];
      p[0] = row[x * 4 + 2];
      p[1] = row[x * 4 + 1];
      p[2] = row[x * 4 + 0];
      p[3] = row[x * 4 + 3];
    }
  }
  return out;
}

// Area averaging of premultiplied pixels, then back to straight alpha.
std::vector<Rgba> shrink(const std::vector<float>& src, int side) {
  std::vector<Rgba> out(kSide * kSide);
  double step = static_cast<double>(side) / kSide;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      double sum[4] = {0, 0, 0, 0}, area = 0;
      // The source area behind one output pixel. With side 136 the step is about 1.889, so x = 1
      // covers 1.889 to 3.778: 0.111 of column 1, all of column 2 and 0.778 of column 3.
      double x0 = x * step, x1 = (x + 1) * step, y0 = y * step, y1 = (y + 1) * step;
      // The + 1 takes in a partly covered last row. When y1 is a whole number that row has weight
      // zero and is skipped below; the min keeps it on the canvas.
      for (int sy = static_cast<int>(y0); sy < std::min(side, static_cast<int>(y1) + 1); ++sy) {
        double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
        if (wy <= 0) continue;
        for (int sx = static_cast<int>(x0); sx < std::min(side, static_cast<int>(x1) + 1); ++sx) {
          double wx = std::min<double>(sx + 1, x1) - std::max<double>(sx, x0);
          if (wx <= 0) continue;
          const float* p = &src[static_cast<std::size_t>((sy * side + sx) * 4)];
          for (int c = 0; c < 4; ++c) sum[c] += p[c] * wx * wy;
          area += wx * wy;
        }
      }
      Rgba& o = out[static_cast<std::size_t>(y * kSide + x)];
      double a = sum[3] / area;
      o[3] = static_cast<std::uint8_t>(std::clamp(a + 0.5, 0.0, 255.0));
      for (int c = 0; c < 3; ++c) {
        // Undoes the premultiplication. Opaque red beside an equal area of nothing averages to red
        // 127.5 and alpha 127.5, and 127.5 * 255 / 127.5 restores full red, so edges do not
        // darken. Below half a step of alpha the division is avoided.
        o[c] = a < 0.5 ? 0 : static_cast<std::uint8_t>(std::clamp(sum[c] / area * 255.0 / a + 0.5, 0.0, 255.0));
      }
      if (o[3] == 0) o = {0, 0, 0, 0};
    }
  }
  return out;
}

// Median cut over RGBA down to at most 256 colours.
std::vector<Rgba> palette_of(const std::vector<Rgba>& pixels) {
  std::vector<std::vector<Rgba>> boxes{pixels};
  // Returns the largest range among the four channels and reports which one it was. The box must
  // not be empty, since both iterators are dereferenced.
  auto spread = [](const std::vector<Rgba>& b, int& channel) {
    int best = -1;
    for (int c = 0; c < 4; ++c) {
      auto [lo, hi] = std::minmax_element(b.begin(), b.end(), [c](const Rgba& p, const Rgba& q) { return p[c] < q[c]; });
      int s = (*hi)[c] - (*lo)[c];
      if (s > best) best = s, channel = c;
    }
    return best;
  };
  while (boxes.size() < 256) {
    int pick = -1, channel = 0, widest = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      int c = 0;
      int s = boxes[i].size() > 1 ? spread(boxes[i], c) : 0;
      if (s > widest) widest = s, pick = static_cast<int>(i), channel = c;
    }
    // Nothing was picked, so each box holds a single colour and further cuts would gain nothing.
    if (pick < 0) break;
    auto& box = boxes[static_cast<std::size_t>(pick)];
    std::sort(box.begin(), box.end(), [channel](const Rgba& p, const Rgba& q) { return p[channel] < q[channel]; });
    // Cuts by pixel count, not by value: five pixels leave two below and three above. A picked box
    // has at least two, so neither half is empty. The upper half is pushed last because push_back
    // may move the boxes and invalidate `box`.
    std::vector<Rgba> upper(box.begin() + static_cast<std::ptrdiff_t>(box.size() / 2), box.end());
    box.resize(box.size() / 2);
    boxes.push_back(std::move(upper));
  }
  std::vector<Rgba> out;
  for (const auto& b : boxes) {
    double sum[4] = {0, 0, 0, 0};
    for (const auto& p : b) {
      for (int c = 0; c < 4; ++c) sum[c] += p[c];
    }
    Rgba m{};
    for (int c = 0; c < 4; ++c) m[c] = static_cast<std::uint8_t>(sum[c] / static_cast<double>(b.size()) + 0.5);
    out.push_back(m);
  }
  return out;
}

// Smallest squared distance over colour and alpha alike; the first entry wins a tie. The index
// fits a byte because the palette stops at 256 entries.
std::uint8_t nearest(const std::vector<Rgba>& palette, const Rgba& p) {
  int best = 0;
  long best_d = -1;
  for (std::size_t i = 0; i < palette.size(); ++i) {
    long d = 0;
    for (int c = 0; c < 4; ++c) {
      long e = static_cast<long>(palette[i][c]) - p[c];
      d += e * e;
    }
    if (best_d < 0 || d < best_d) best_d = d, best = static_cast<int>(i);
  }
  return static_cast<std::uint8_t>(best);
}

// Big-endian, as PNG wants: 72 becomes 00 00 00 48.
void put32(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (i * 8)) & 0xFF));
}

// The length counts the data alone, while the checksum covers the type and the data. The type must
// have four characters.
void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  put32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

bool write_png(const std::string& path, const std::vector<Rgba>& pixels) {
  std::vector<Rgba> palette = palette_of(pixels);
  std::string raw;
  for (int y = 0; y < kSide; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < kSide; ++x) raw.push_back(static_cast<char>(nearest(palette, pixels[static_cast<std::size_t>(y * kSide + x)])));
  }
  // Starts as the worst-case size for the buffer; compress2 overwrites it with the real one, which
  // the resize then uses.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK) {
    return false;
  }
  packed.resize(packed_size);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put32(header, kSide);
  put32(header, kSide);
  // The length is given because the literal contains zero bytes, at which a plain C string would
  // end.
  header += std::string("\x08\x03\x00\x00\x00", 5);  // 8-bit, palette
  chunk(png, "IHDR", header);
  // Entry i of one belongs to entry i of the other. PNG requires PLTE before tRNS and both before
  // IDAT.
  std::string plte, trns;
  for (const auto& c : palette) {
    plte += {static_cast<char>(c[0]), static_cast<char>(c[1]), static_cast<char>(c[2])};
    trns.push_back(static_cast<char>(c[3]));
  }
  chunk(png, "PLTE", plte);
  chunk(png, "tRNS", trns);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  std::ofstream f(path, std::ios::binary);
  f << png;
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: emoji_art FONT OUTDIR\n");
    return 2;
  }
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  if (FT_Init_FreeType(&lib) != 0 || FT_New_Face(lib, argv[1], 0, &face) != 0) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  if (face->num_fixed_sizes < 1 || FT_Select_Size(face, 0) != 0) {
    std::fprintf(stderr, "%s has no bitmap strike\n", argv[1]);
    return 1;
  }
  int status = 0;
  for (const auto& e : kEmoji) {
    int side = 0;
    std::vector<float> big = render(face, e.code, side);
    std::string path = std::string(argv[2]) + "/" + e.file;
    // The test for empty must come first: shrink would divide by a zero area if side were 0.
    if (big.empty() || !write_png(path, shrink(big, side))) {
      std::fprintf(stderr, "failed: %s\n", e.file);
      status = 1;
    }
  }
  // The face goes first, since FT_Done_FreeType also destroys faces still open in the library.
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
  return status;
}
