#include "gui/state/fonts.h"

#include <fontconfig/fontconfig.h>
#include <imgui.h>

#include <optional>
#include <string>

#include "gui/state/palette.h"

namespace ravik::gui {

namespace {

Fonts g_fonts;

// Symbols of the basic plane that the sans-serif face lacks (arrows, mathematical signs such as
// the menu's "≡", the numero sign of Russian texts, pencils, triangles, crosses).
const ImWchar kSymbolRanges[] = {0x2000, 0x206F, 0x2100, 0x214F, 0x2190, 0x22FF, 0x2300,
                                 0x23FF, 0x2500, 0x27BF, 0x2B00, 0x2BFF, 0};

ImFont* add_face(ImGuiIO& io, const std::optional<std::string>& path, float size,
                 const std::optional<std::string>& symbols) {
  ImFontConfig cfg;
  ImFont* font = nullptr;
  if (path) font = io.Fonts->AddFontFromFileTTF(path->c_str(), size, &cfg, io.Fonts->GetGlyphRangesCyrillic());
  if (font == nullptr) {
    ImFontConfig fallback;
    fallback.SizePixels = size;
    return io.Fonts->AddFontDefault(&fallback);
  }
  if (symbols) {
    ImFontConfig merge;
    merge.MergeMode = true;
    io.Fonts->AddFontFromFileTTF(symbols->c_str(), size, &merge, kSymbolRanges);
  }
  return font;
}

}  // namespace

std::optional<std::string> match_font(const char* pattern_text) {
  if (FcInit() == FcFalse) return std::nullopt;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(pattern_text));
  if (pattern == nullptr) return std::nullopt;
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  std::optional<std::string> path;
  FcChar8* file = nullptr;
  if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
    path = reinterpret_cast<const char*>(file);
  }
  if (match != nullptr) FcPatternDestroy(match);
  FcPatternDestroy(pattern);
  return path;
}

void install_fonts(ImGuiIO& io) {
  io.Fonts->Clear();
  auto regular = match_font("sans-serif:lang=ru");
  auto bold = match_font("sans-serif:lang=ru:weight=bold");
  auto italic = match_font("sans-serif:lang=ru:slant=italic");
  auto mono = match_font("monospace:lang=ru");
  auto symbols = match_font("DejaVu Sans");
  g_fonts.body = add_face(io, regular, kBodyTextSize, symbols);
  g_fonts.bold = add_face(io, bold, kBodyTextSize, symbols);
  g_fonts.italic = add_face(io, italic, kBodyTextSize, symbols);
  g_fonts.mono = add_face(io, mono, kBodyTextSize, std::nullopt);
  g_fonts.small = add_face(io, regular, kSmallTextSize, symbols);
  g_fonts.heading = add_face(io, bold, kHeadingTextSize, symbols);
  io.FontDefault = g_fonts.body;
  io.Fonts->Build();
}

const Fonts& fonts() { return g_fonts; }

void use_fonts(const Fonts& faces) { g_fonts = faces; }

}  // namespace ravik::gui
