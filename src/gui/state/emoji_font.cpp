#include "gui/state/emoji_font.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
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
  hb_font_t* shaper = nullptr;
  // Faces of the fallback fonts by file, and the file found for each character (empty: none).
  std::map<std::string, FT_Face> text_faces;
  std::map<char32_t, std::string> file_of;
};

EmojiFace& emoji_face() {
  static EmojiFace f;
  return f;
}

// Called with the face locked. Without the colour font the match is another face with no colour
// strike: no pictures then.
bool open_emoji_face(EmojiFace& f) {
  if (!f.tried) {
    f.tried = true;
    if (FT_Init_FreeType(&f.library) != 0) f.library = nullptr;
    auto path = match_font("Noto Color Emoji");
    if (f.library != nullptr && path && FT_New_Face(f.library, path->c_str(), 0, &f.face) == 0 &&
        f.face->num_fixed_sizes > 0) {
      FT_Select_Size(f.face, 0);
      f.shaper = hb_ft_font_create_referenced(f.face);
    } else {
      f.face = nullptr;
    }
  }
  return f.face != nullptr;
}

// Premultiplied RGBA at the colour font's strike, with the baseline `top` rows below its top
// edge and the pen's advance.
struct Strike {
  std::vector<double> pixels;  // premultiplied, 0..255
  int width = 0, height = 0;
  int left = 0, top = 0, advance = 0;
};

// The grapheme shaped by the colour font: the glyphs it joins into, side by side. None when the
// font has a glyph for no part of it.
std::optional<Strike> shape_emoji(EmojiFace& f, std::string_view text) {
  hb_buffer_t* buffer = hb_buffer_create();
  hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), 0, static_cast<int>(text.size()));
  hb_buffer_guess_segment_properties(buffer);
  hb_shape(f.shaper, buffer, nullptr, 0);
  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
  struct Piece {
    std::vector<unsigned char> bgra;
    int w, h, pitch, x, top;
  };
  std::vector<Piece> pieces;
  int pen = 0;
  bool any = false;
  for (unsigned k = 0; k < count; ++k) {
    int advance = pos[k].x_advance / 64;
    if (info[k].codepoint != 0 && FT_Load_Glyph(f.face, info[k].codepoint, FT_LOAD_COLOR) == 0) {
      const FT_Bitmap& bm = f.face->glyph->bitmap;
      if (bm.pixel_mode == FT_PIXEL_MODE_BGRA && bm.width > 0 && bm.rows > 0) {
        Piece p{{}, static_cast<int>(bm.width), static_cast<int>(bm.rows), bm.pitch, pen + f.face->glyph->bitmap_left,
                f.face->glyph->bitmap_top};
        p.bgra.assign(bm.buffer, bm.buffer + static_cast<std::ptrdiff_t>(bm.rows) * bm.pitch);
        pieces.push_back(std::move(p));
        any = true;
      }
    }
    pen += advance;
  }
  hb_buffer_destroy(buffer);
  if (!any) return std::nullopt;
  int min_x = pieces[0].x, max_x = pieces[0].x + pieces[0].w, top = pieces[0].top, bottom = pieces[0].top - pieces[0].h;
  for (const auto& p : pieces) {
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x + p.w);
    top = std::max(top, p.top);
    bottom = std::min(bottom, p.top - p.h);
  }
  Strike s;
  s.width = max_x - min_x;
  s.height = top - bottom;
  s.left = min_x;
  s.top = top;
  s.advance = std::max(pen, max_x);
  s.pixels.assign(static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height) * 4, 0.0);
  for (const auto& p : pieces) {
    for (int y = 0; y < p.h; ++y) {
      for (int x = 0; x < p.w; ++x) {
        const unsigned char* src = p.bgra.data() + static_cast<std::ptrdiff_t>(y) * p.pitch + x * 4;
        auto at = (static_cast<std::size_t>(top - p.top + y) * static_cast<std::size_t>(s.width) +
                   static_cast<std::size_t>(p.x - min_x + x)) * 4;
        s.pixels[at] = src[2];
        s.pixels[at + 1] = src[1];
        s.pixels[at + 2] = src[0];
        s.pixels[at + 3] = src[3];
      }
    }
  }
  return s;
}

// Box filter of a premultiplied picture onto `dw` x `dh` pixels, unpremultiplied, with the source
// placed at (`ox`, `oy`) in a source canvas of `cw` x `ch`.
backend::RgbaImage resample(const Strike& s, int cw, int ch, int ox, int oy, int dw, int dh) {
  backend::RgbaImage out{Bytes(static_cast<std::size_t>(dw) * static_cast<std::size_t>(dh) * 4, 0),
                         static_cast<std::uint32_t>(dw), static_cast<std::uint32_t>(dh)};
  double step_x = static_cast<double>(cw) / dw, step_y = static_cast<double>(ch) / dh;
  for (int y = 0; y < dh; ++y) {
    int y0 = static_cast<int>(y * step_y), y1 = std::max(y0 + 1, static_cast<int>((y + 1) * step_y));
    for (int x = 0; x < dw; ++x) {
      int x0 = static_cast<int>(x * step_x), x1 = std::max(x0 + 1, static_cast<int>((x + 1) * step_x));
      double sum[4] = {0, 0, 0, 0};
      int count = 0;
      for (int sy = y0; sy < y1; ++sy) {
        for (int sx = x0; sx < x1; ++sx) {
          ++count;
          int gx = sx - ox, gy = sy - oy;
          if (gx < 0 || gy < 0 || gx >= s.width || gy >= s.height) continue;
          const double* p = &s.pixels[(static_cast<std::size_t>(gy) * static_cast<std::size_t>(s.width) +
                                       static_cast<std::size_t>(gx)) * 4];
          for (int c = 0; c < 4; ++c) sum[c] += p[c];
        }
      }
      std::uint8_t* o = &out.pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(dw) +
                                     static_cast<std::size_t>(x)) * 4];
      double a = sum[3] / count;
      o[3] = static_cast<std::uint8_t>(std::clamp(a + 0.5, 0.0, 255.0));
      for (int c = 0; c < 3; ++c) {
        o[c] = a < 0.5 ? 0 : static_cast<std::uint8_t>(std::clamp(sum[c] / count * 255.0 / a + 0.5, 0.0, 255.0));
      }
    }
  }
  return out;
}

// The file of the first system font (in fontconfig's order for sans-serif) that has the
// character and draws it in outlines; empty when there is none.
std::string file_with(char32_t code) {
  std::string found;
  if (FcInit() == FcFalse) return found;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
  if (pattern == nullptr) return found;
  FcCharSet* wanted = FcCharSetCreate();
  FcCharSetAddChar(wanted, code);
  FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcFontSet* set = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result);
  for (int k = 0; set != nullptr && k < set->nfont && found.empty(); ++k) {
    FcCharSet* chars = nullptr;
    FcBool colour = FcFalse;
    FcChar8* file = nullptr;
    if (FcPatternGetCharSet(set->fonts[k], FC_CHARSET, 0, &chars) != FcResultMatch ||
        FcCharSetHasChar(chars, code) == FcFalse) {
      continue;
    }
    if (FcPatternGetBool(set->fonts[k], FC_COLOR, 0, &colour) == FcResultMatch && colour == FcTrue) continue;
    if (FcPatternGetString(set->fonts[k], FC_FILE, 0, &file) == FcResultMatch) found = reinterpret_cast<const char*>(file);
  }
  if (set != nullptr) FcFontSetDestroy(set);
  FcCharSetDestroy(wanted);
  FcPatternDestroy(pattern);
  return found;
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
  EmojiFace& f = emoji_face();
  std::lock_guard lock(f.mutex);
  if (!open_emoji_face(f)) return std::nullopt;
  auto strike = shape_emoji(f, emoji);
  if (!strike) return std::nullopt;
  // Centred in a square; a grapheme drawn as several glyphs shrinks to fit.
  int side = std::max(strike->width, strike->height);
  return resample(*strike, side, side, (side - strike->width) / 2, (side - strike->height) / 2, size, size);
}

std::optional<GlyphPicture> render_emoji_glyph(std::string_view emoji, float line_height) {
  if (emoji.empty() || line_height <= 0) return std::nullopt;
  EmojiFace& f = emoji_face();
  std::lock_guard lock(f.mutex);
  if (!open_emoji_face(f)) return std::nullopt;
  auto strike = shape_emoji(f, emoji);
  if (!strike) return std::nullopt;
  // The strike's full height is one line of text.
  double scale = line_height / std::max<double>(1.0, f.face->available_sizes[0].height);
  int w = std::max(1, static_cast<int>(std::lround(strike->width * scale)));
  int h = std::max(1, static_cast<int>(std::lround(strike->height * scale)));
  GlyphPicture g;
  g.image = resample(*strike, strike->width, strike->height, 0, 0, w, h);
  g.left = static_cast<float>(std::round(strike->left * scale));
  g.top = static_cast<float>(std::round(strike->top * scale));
  g.advance = static_cast<float>(std::ceil(strike->advance * scale));
  g.coloured = true;
  return g;
}

std::optional<GlyphPicture> render_fallback_glyph(char32_t code, float line_height) {
  if (line_height <= 0) return std::nullopt;
  EmojiFace& f = emoji_face();
  std::lock_guard lock(f.mutex);
  (void)open_emoji_face(f);
  if (f.library == nullptr) return std::nullopt;
  auto known = f.file_of.find(code);
  if (known == f.file_of.end()) known = f.file_of.emplace(code, file_with(code)).first;
  if (known->second.empty()) return std::nullopt;
  FT_Face& face = f.text_faces[known->second];
  if (face == nullptr && FT_New_Face(f.library, known->second.c_str(), 0, &face) != 0) {
    face = nullptr;
    return std::nullopt;
  }
  // The toolkit sizes its faces by the height from ascender to descender; so is this one.
  FT_Size_RequestRec request{FT_SIZE_REQUEST_TYPE_REAL_DIM, 0, static_cast<FT_Long>(std::lround(line_height * 64)), 0, 0};
  FT_UInt glyph = FT_Get_Char_Index(face, code);
  if (glyph == 0 || FT_Request_Size(face, &request) != 0 || FT_Load_Glyph(face, glyph, FT_LOAD_RENDER) != 0) {
    return std::nullopt;
  }
  const FT_Bitmap& bm = face->glyph->bitmap;
  GlyphPicture g;
  g.left = static_cast<float>(face->glyph->bitmap_left);
  g.top = static_cast<float>(face->glyph->bitmap_top);
  g.advance = static_cast<float>(face->glyph->advance.x) / 64.0F;
  auto w = std::max(1U, bm.width), h = std::max(1U, bm.rows);
  g.image = {Bytes(static_cast<std::size_t>(w) * h * 4, 0), w, h};
  if (bm.pixel_mode != FT_PIXEL_MODE_GRAY) return g;
  for (unsigned y = 0; y < bm.rows; ++y) {
    for (unsigned x = 0; x < bm.width; ++x) {
      std::uint8_t* o = &g.image.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
      o[0] = o[1] = o[2] = 255;
      o[3] = bm.buffer[static_cast<std::ptrdiff_t>(y) * bm.pitch + x];
    }
  }
  return g;
}

}  // namespace ravik::gui
