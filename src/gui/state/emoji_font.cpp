#include "gui/state/emoji_font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "gui/state/fonts.h"

namespace ravik::gui {

namespace {

// Decodes one UTF-8 scalar at `i`, advancing it; U+FFFD for a broken sequence.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + static_cast<std::size_t>(n) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
  i += static_cast<std::size_t>(n);
  return cp;
}

// Above the toolkit's 16-bit characters, in the emoji blocks.
bool astral_emoji(char32_t cp) { return cp >= 0x1F000 && cp <= 0x1FAFF; }

struct EmojiFace {
  std::mutex mutex;
  bool tried = false;
  FT_Library library = nullptr;
  FT_Face face = nullptr;
};

EmojiFace& emoji_face() {
  static EmojiFace f;
  return f;
}

}  // namespace

bool has_emoji_runs(std::string_view text) {
  // Every emoji above U+FFFF is four bytes in UTF-8, led by 0xF0.
  if (text.find('\xF0') == std::string_view::npos) return false;
  for (const auto& run : split_emoji_runs(text)) {
    if (run.emoji) return true;
  }
  return false;
}

std::vector<TextRun> split_emoji_runs(std::string_view text) {
  std::vector<TextRun> runs;
  std::size_t i = 0;
  bool joined = false;  // the last emoji ended in a joiner: the next one belongs to it
  while (i < text.size()) {
    std::size_t start = i;
    char32_t cp = next_code_point(text, i);
    bool after_emoji = !runs.empty() && runs.back().emoji;
    if (cp == 0xFE0F) continue;  // the selector draws nothing itself
    if (cp == 0x200D && after_emoji) {
      runs.back().text.append(text.substr(start, i - start));
      joined = true;
      continue;
    }
    // Skin tones and joined emoji stay with the emoji before them: the font draws the first.
    if (after_emoji && ((cp >= 0x1F3FB && cp <= 0x1F3FF) || (joined && astral_emoji(cp)))) {
      runs.back().text.append(text.substr(start, i - start));
      joined = false;
      continue;
    }
    joined = false;
    if (astral_emoji(cp)) {
      runs.push_back({true, std::string(text.substr(start, i - start))});
      continue;
    }
    if (runs.empty() || runs.back().emoji) runs.push_back({false, {}});
    runs.back().text.append(text.substr(start, i - start));
  }
  return runs;
}

std::optional<backend::RgbaImage> render_emoji_picture(std::string_view emoji, int size) {
  if (emoji.empty() || size <= 0) return std::nullopt;
  std::size_t i = 0;
  char32_t cp = next_code_point(emoji, i);
  EmojiFace& f = emoji_face();
  std::lock_guard lock(f.mutex);
  if (!f.tried) {
    f.tried = true;
    // Without the colour font the match is another face with no colour strike: no pictures then.
    auto path = match_font("Noto Color Emoji");
    if (path && FT_Init_FreeType(&f.library) == 0 && FT_New_Face(f.library, path->c_str(), 0, &f.face) == 0 &&
        f.face->num_fixed_sizes > 0) {
      FT_Select_Size(f.face, 0);
    } else {
      f.face = nullptr;
    }
  }
  if (f.face == nullptr) return std::nullopt;
  FT_UInt glyph = FT_Get_Char_Index(f.face, cp);
  if (glyph == 0 || FT_Load_Glyph(f.face, glyph, FT_LOAD_COLOR) != 0) return std::nullopt;
  const FT_Bitmap& bm = f.face->glyph->bitmap;
  if (bm.pixel_mode != FT_PIXEL_MODE_BGRA || bm.width == 0 || bm.rows == 0) return std::nullopt;
  int w = static_cast<int>(bm.width), h = static_cast<int>(bm.rows);
  int side = std::max(w, h);
  auto out_size = static_cast<std::uint32_t>(size);
  backend::RgbaImage out{Bytes(static_cast<std::size_t>(size) * size * 4, 0), out_size, out_size};
  // Box filter over the glyph centred in a square, on premultiplied values, then unpremultiplied.
  double step = static_cast<double>(side) / size;
  int ox = (side - w) / 2, oy = (side - h) / 2;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double sum[4] = {0, 0, 0, 0};
      int count = 0;
      for (int sy = static_cast<int>(y * step); sy < static_cast<int>((y + 1) * step); ++sy) {
        for (int sx = static_cast<int>(x * step); sx < static_cast<int>((x + 1) * step); ++sx) {
          ++count;
          int gx = sx - ox, gy = sy - oy;
          if (gx < 0 || gy < 0 || gx >= w || gy >= h) continue;
          const unsigned char* p = bm.buffer + static_cast<std::ptrdiff_t>(gy) * bm.pitch + gx * 4;
          sum[0] += p[2];
          sum[1] += p[1];
          sum[2] += p[0];
          sum[3] += p[3];
        }
      }
      if (count == 0) continue;
      std::uint8_t* o = &out.pixels[(static_cast<std::size_t>(y) * size + x) * 4];
      double a = sum[3] / count;
      o[3] = static_cast<std::uint8_t>(std::clamp(a + 0.5, 0.0, 255.0));
      for (int c = 0; c < 3; ++c) {
        o[c] = a < 0.5 ? 0 : static_cast<std::uint8_t>(std::clamp(sum[c] / count * 255.0 / a + 0.5, 0.0, 255.0));
      }
    }
  }
  return out;
}

}  // namespace ravik::gui
