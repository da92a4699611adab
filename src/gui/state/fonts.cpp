#include "gui/state/fonts.h"

#include <fontconfig/fontconfig.h>
#include <imgui.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/embedded.h"
#include "gui/state/emoji_font.h"
#include "gui/state/palette.h"
#include "gui/state/toolkit_text.h"

namespace ravik::embedded {
std::span<const EmbeddedFile> gui_fonts();
}  // namespace ravik::embedded

namespace ravik::gui {

namespace {

Fonts g_fonts;

// Every character of the basic plane: each built-in file covers one script range, and the atlas
// takes from a file only the characters it has.
const ImWchar kWholePlane[] = {0x0020, 0xFFFF, 0};

// What the last fallback of the proportional faces may give: Latin, Cyrillic and the symbols.
const ImWchar kHackRanges[] = {0x0020, 0x024F, 0x0400, 0x052F, 0x2000, 0x206F, 0x2100, 0x214F, 0x2190, 0x22FF,
                               0x2300, 0x23FF, 0x2500, 0x27BF, 0x2B00, 0x2BFF, 0};

// Symbols of the basic plane that the sans-serif face lacks (arrows, mathematical signs such as
// the menu's "≡", the numero sign of Russian texts, pencils, triangles, crosses).
const ImWchar kSymbolRanges[] = {0x2000, 0x206F, 0x2100, 0x214F, 0x2190, 0x22FF, 0x2300,
                                 0x23FF, 0x2500, 0x27BF, 0x2B00, 0x2BFF, 0};

// The glyph every face draws for a character it has no glyph for yet: a blank one line wide.
constexpr ImWchar kPending = kLastStandIn;

struct PlacedGlyph {
  ImFont* font = nullptr;
  ImWchar code = 0;
  GlyphPicture picture;
  int rect = -1;
};

// What each atlas was given beyond its faces' own glyphs, so that a rebuild can paint them again.
struct AtlasGlyphs {
  std::size_t stand_ins = 0;
  std::size_t basic = 0;
  std::vector<PlacedGlyph> glyphs;
};

std::mutex g_atlas_mutex;
std::map<const ImFontAtlas*, AtlasGlyphs> g_atlases;

GlyphPicture blank_picture(float advance) {
  return {{Bytes(4, 0), 1, 1}, 0, 0, advance, false};
}

// An empty box for a character that no font on the system has.
GlyphPicture box_picture(float line_height) {
  auto w = static_cast<std::uint32_t>(std::max(3.0F, std::round(line_height * 0.5F)));
  auto h = static_cast<std::uint32_t>(std::max(3.0F, std::round(line_height * 0.7F)));
  GlyphPicture g{{Bytes(static_cast<std::size_t>(w) * h * 4, 0), w, h}, std::round(line_height * 0.08F),
                 static_cast<float>(h), static_cast<float>(w) + std::round(line_height * 0.16F), false};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      if (x != 0 && y != 0 && x + 1 != w && y + 1 != h) continue;
      std::uint8_t* o = &g.image.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
      o[0] = o[1] = o[2] = o[3] = 255;
    }
  }
  return g;
}

char32_t first_code(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(p, i, static_cast<std::int32_t>(text.size()), c);
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

GlyphPicture picture_of(const StandIn& s, float line_height) {
  if (s.kind == StandInKind::Emoji) {
    if (auto g = render_emoji_glyph(s.text, line_height)) return *g;
  }
  if (s.kind != StandInKind::Bytes) {
    if (auto g = render_fallback_glyph(first_code(s.text), line_height)) return *g;
  }
  return box_picture(line_height);
}

GlyphPicture picture_of(char16_t code, float line_height) {
  // Joiners, selectors and other marks that draw nothing take no room either.
  if (u_hasBinaryProperty(code, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) != 0) return blank_picture(0);
  if (auto g = render_fallback_glyph(code, line_height)) return *g;
  return box_picture(line_height);
}

// The files merged into a face after its own: symbols, then the last fallback.
struct FontFiles {
  std::optional<std::string> symbols;
  std::optional<std::string> hack;
};

float line_height_of(const ImFont* font) {
  if (font->FontSize > 0) return font->FontSize;
  return font->ConfigData != nullptr ? font->ConfigData->SizePixels : 13.0F;
}

// Builds the atlas with every placed glyph painted into its texture; a face falls back to the
// blank for what it lacks.
void build_atlas(ImFontAtlas& atlas, AtlasGlyphs& placed) {
  for (auto& g : placed.glyphs) {
    if (g.rect >= 0) continue;
    float top = std::round(g.font->Ascent) - g.picture.top;
    g.rect = atlas.AddCustomRectFontGlyph(g.font, g.code, static_cast<int>(g.picture.image.width),
                                          static_cast<int>(g.picture.image.height), g.picture.advance,
                                          ImVec2(g.picture.left, top));
  }
  atlas.Build();
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
  for (const auto& g : placed.glyphs) {
    const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(g.rect);
    if (r == nullptr || !r->IsPacked()) continue;
    for (std::uint32_t y = 0; y < g.picture.image.height; ++y) {
      std::memcpy(pixels + (static_cast<std::size_t>(r->Y + y) * static_cast<std::size_t>(width) + r->X) * 4,
                  g.picture.image.pixels.data() + static_cast<std::size_t>(y) * g.picture.image.width * 4,
                  static_cast<std::size_t>(g.picture.image.width) * 4);
    }
    // A colour picture keeps its colours whatever the text colour (only its opacity applies).
    if (g.picture.coloured) {
      if (const ImFontGlyph* glyph = g.font->FindGlyphNoFallback(g.code)) const_cast<ImFontGlyph*>(glyph)->Colored = 1;
    }
  }
  for (ImFont* font : atlas.Fonts) {
    const ImFontGlyph* pending = font->FindGlyphNoFallback(kPending);
    if (pending == nullptr) continue;
    font->FallbackChar = kPending;
    font->FallbackGlyph = pending;
    font->FallbackAdvanceX = pending->AdvanceX;
    for (int c = 0; c < font->IndexLookup.Size; ++c) {
      if (font->IndexLookup[c] == static_cast<ImWchar>(-1)) font->IndexAdvanceX[c] = pending->AdvanceX;
    }
  }
}

// The file fontconfig matches to `pattern_text`; given a `family`, only a match that really is of
// it (fontconfig answers with another family when the asked one is missing).
std::optional<std::string> fontconfig_file(const char* pattern_text, std::optional<std::string_view> family) {
  if (FcInit() == FcFalse) return std::nullopt;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(pattern_text));
  if (pattern == nullptr) return std::nullopt;
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  std::optional<std::string> path;
  FcChar8* file = nullptr;
  FcChar8* name = nullptr;
  const bool of_family =
      !family || (match != nullptr && FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch &&
                  *family == reinterpret_cast<const char*>(name));
  if (match != nullptr && of_family && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
    path = reinterpret_cast<const char*>(file);
  }
  if (match != nullptr) FcPatternDestroy(match);
  FcPatternDestroy(pattern);
  return path;
}

// The built-in Golos Text files of one weight ("400", "700"), one per script range.
std::vector<std::string_view> golos_files(std::string_view weight) {
  std::vector<std::string_view> out;
  for (std::string_view range : {"latin", "latin-ext", "cyrillic", "cyrillic-ext"}) {
    const std::string name = "golos-text-" + std::string(range) + "-" + std::string(weight) + "-normal.ttf";
    for (const auto& f : embedded::gui_fonts()) {
      if (f.name == name) out.push_back(f.data);
    }
  }
  return out;
}

// The fallbacks every face shares: the symbols the sans-serif face lacks and, last, Hack.
void merge_fallbacks(ImGuiIO& io, float size, const FontFiles& files) {
  ImFontConfig merge;
  merge.MergeMode = true;
  if (files.symbols) io.Fonts->AddFontFromFileTTF(files.symbols->c_str(), size, &merge, kSymbolRanges);
  if (files.hack) io.Fonts->AddFontFromFileTTF(files.hack->c_str(), size, &merge, kHackRanges);
}

ImFont* add_face(ImGuiIO& io, const std::optional<std::string>& path, float size, const FontFiles& files) {
  ImFontConfig cfg;
  ImFont* font = nullptr;
  if (path) font = io.Fonts->AddFontFromFileTTF(path->c_str(), size, &cfg, io.Fonts->GetGlyphRangesCyrillic());
  if (font == nullptr) {
    ImFontConfig fallback;
    fallback.SizePixels = size;
    return io.Fonts->AddFontDefault(&fallback);
  }
  merge_fallbacks(io, size, files);
  return font;
}

// A proportional face: Golos of the weight first, then the fallbacks. Without the built-in files
// (they are part of every build) the system's face stands in.
ImFont* add_proportional(ImGuiIO& io, std::string_view weight, const std::optional<std::string>& system, float size,
                         const FontFiles& files) {
  ImFont* font = nullptr;
  for (std::string_view data : golos_files(weight)) {
    ImFontConfig cfg;
    cfg.MergeMode = font != nullptr;
    // The bytes are the program's own and stay; the atlas must not free them.
    cfg.FontDataOwnedByAtlas = false;
    std::snprintf(cfg.Name, sizeof(cfg.Name), "Golos");
    ImFont* added = io.Fonts->AddFontFromMemoryTTF(const_cast<char*>(data.data()), static_cast<int>(data.size()),
                                                   size, &cfg, kWholePlane);
    if (font == nullptr) font = added;
  }
  if (font == nullptr) return add_face(io, system, size, files);
  merge_fallbacks(io, size, files);
  return font;
}

}  // namespace

std::optional<std::string> match_font(const char* pattern_text) { return fontconfig_file(pattern_text, std::nullopt); }

void install_fonts(ImGuiIO& io) {
  io.Fonts->Clear();
  auto regular = match_font("sans-serif:lang=ru");
  auto bold = match_font("sans-serif:lang=ru:weight=bold");
  auto italic = match_font("sans-serif:lang=ru:slant=italic");
  auto mono = match_font("monospace:lang=ru");
  const FontFiles proportional{match_font("DejaVu Sans"), fontconfig_file("Hack", "Hack")};
  g_fonts.body = add_proportional(io, "400", regular, kBodyTextSize, proportional);
  g_fonts.bold = add_proportional(io, "700", bold, kBodyTextSize, proportional);
  // Golos has no italic: the system's italic keeps emphasis visible.
  g_fonts.italic = add_face(io, italic, kBodyTextSize, proportional);
  g_fonts.mono = add_face(io, mono, kBodyTextSize, FontFiles{});
  g_fonts.small = add_proportional(io, "400", regular, kSmallTextSize, proportional);
  g_fonts.heading = add_proportional(io, "700", bold, kHeadingTextSize, proportional);
  io.FontDefault = g_fonts.body;
  {
    std::lock_guard lock(g_atlas_mutex);
    AtlasGlyphs& placed = g_atlases[io.Fonts];
    placed = {};
    for (ImFont* font : io.Fonts->Fonts) {
      placed.glyphs.push_back({font, kPending, blank_picture(line_height_of(font)), -1});
    }
    build_atlas(*io.Fonts, placed);
  }
  (void)sync_font_atlas(*io.Fonts);
}

bool sync_font_atlas(ImFontAtlas& atlas) {
  std::lock_guard lock(g_atlas_mutex);
  auto found = g_atlases.find(&atlas);
  if (found == g_atlases.end() || atlas.Fonts.empty()) return false;
  AtlasGlyphs& placed = found->second;
  auto stand_ins = stand_ins_since(placed.stand_ins);
  auto basic = basic_chars_since(placed.basic);
  placed.stand_ins += stand_ins.size();
  placed.basic += basic.size();
  std::size_t before = placed.glyphs.size();
  // Faces of one size share each picture.
  std::map<std::pair<int, char16_t>, GlyphPicture> made;
  auto picture = [&](const ImFont* font, char16_t code, const auto& make) {
    auto key = std::pair(static_cast<int>(std::lround(line_height_of(font) * 64)), code);
    auto it = made.find(key);
    if (it == made.end()) it = made.emplace(key, make(line_height_of(font))).first;
    return it->second;
  };
  for (ImFont* font : atlas.Fonts) {
    for (const auto& s : stand_ins) {
      placed.glyphs.push_back({font, s.code, picture(font, s.code, [&](float h) { return picture_of(s, h); }), -1});
    }
    for (char16_t c : basic) {
      if (font->FindGlyphNoFallback(c) != nullptr) continue;
      placed.glyphs.push_back({font, c, picture(font, c, [&](float h) { return picture_of(c, h); }), -1});
    }
  }
  if (placed.glyphs.size() == before) return false;
  build_atlas(atlas, placed);
  return true;
}

bool font_atlas_behind(const ImFontAtlas& atlas) {
  std::lock_guard lock(g_atlas_mutex);
  auto found = g_atlases.find(&atlas);
  if (found == g_atlases.end()) return false;
  return stand_in_count() > found->second.stand_ins || basic_char_count() > found->second.basic;
}

const Fonts& fonts() { return g_fonts; }

void use_fonts(const Fonts& faces) { g_fonts = faces; }

}  // namespace ravik::gui
