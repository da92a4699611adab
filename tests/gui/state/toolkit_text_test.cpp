// The mapping of text into the toolkit's 16-bit characters and back, and the glyphs the font
// atlas gets for what it maps to.
#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/state/fonts.h"
#include "gui/state/toolkit_text.h"

namespace ravik::gui {
namespace toolkit_text_test {

const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";

// The text as the toolkit itself holds it: converted to its 16-bit characters and back.
std::string through_toolkit(const std::string& utf8) {
  std::vector<ImWchar> wide(utf8.size() + 1);
  ImTextStrFromUtf8(wide.data(), static_cast<int>(wide.size()), utf8.data(), utf8.data() + utf8.size());
  std::string back(utf8.size() * 3 + 1, '\0');
  int n = ImTextStrToUtf8(back.data(), static_cast<int>(back.size()), wide.data(), nullptr);
  back.resize(static_cast<std::size_t>(n));
  return back;
}

std::vector<ImWchar> toolkit_chars(const std::string& utf8) {
  std::vector<ImWchar> wide(utf8.size() + 1);
  int n = ImTextStrFromUtf8(wide.data(), static_cast<int>(wide.size()), utf8.data(), utf8.data() + utf8.size());
  wide.resize(static_cast<std::size_t>(n));
  return wide;
}

TEST(ToolkitText, EveryByteStringComesBackFromTheToolkitUnchanged) {
  const std::string cases[] = {
      "",
      "hello",
      "Привет, Боб! ✏ ≡ ×",
      "hi \U0001F600",
      kFamily,
      "\U0001F44D\U0001F3FD",
      "\U0001F1F7\U0001F1FA\U0001F1E9\U0001F1EA",
      "1\uFE0F\u20E3 #\uFE0F\u20E3",
      "\u2764\uFE0F \u270F\uFE0E",
      "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F",
      "\U0001D54F \U00010348 \U00020000",
      "\uE000\uE001\uF8FF private use",
      "\xFF\xC3( \x80 \xC0\xAF \xED\xA0\x80 \xF0\x9F\x98",
      "\uFFFD stays",
  };
  for (const auto& text : cases) {
    std::string mapped = to_toolkit(text);
    EXPECT_EQ(from_toolkit(mapped), text) << text;
    EXPECT_EQ(from_toolkit(through_toolkit(mapped)), text) << text;
    if (text.find("\uFFFD") == std::string::npos) {
      for (ImWchar c : toolkit_chars(mapped)) EXPECT_NE(c, 0xFFFD) << text;
    }
  }
}

TEST(ToolkitText, AnEmojiGraphemeIsOneCharacterAndPlainTextPassesAsItIs) {
  struct Case {
    std::string text;
    std::size_t chars;
    bool unchanged;
  };
  const Case cases[] = {
      {"\U0001F600", 1, false},
      {kFamily, 1, false},
      {"\U0001F44D\U0001F3FD", 1, false},
      {"\U0001F1F7\U0001F1FA", 1, false},
      {"\U0001F1F7\U0001F1FA\U0001F1E9\U0001F1EA", 2, false},
      {"1\uFE0F\u20E3", 1, false},
      {"\u2764\uFE0F", 1, false},
      {"\u23F3", 1, false},  // shown as a picture by default
      {"a\U0001F600b", 3, false},
      {"Привет", 6, true},
      {"\u270F \u2261 \u00D7 \u2026", 7, true},
      {"12 #", 4, true},
  };
  for (const auto& c : cases) {
    std::string mapped = to_toolkit(c.text);
    EXPECT_EQ(toolkit_chars(mapped).size(), c.chars) << c.text;
    EXPECT_EQ(mapped == c.text, c.unchanged) << c.text;
  }
  // The same grapheme is the same character for the whole process.
  EXPECT_EQ(to_toolkit(kFamily), to_toolkit(kFamily));
  EXPECT_NE(to_toolkit("\U0001F600"), to_toolkit("\U0001F601"));
  auto kind_of = [](const std::string& text) {
    auto chars = toolkit_chars(to_toolkit(text));
    return stand_in(static_cast<char16_t>(chars.at(0)))->kind;
  };
  EXPECT_EQ(kind_of(kFamily), StandInKind::Emoji);
  EXPECT_EQ(kind_of("\U0001D54F"), StandInKind::Character);
  EXPECT_EQ(kind_of("\uE000"), StandInKind::Character);
  EXPECT_EQ(kind_of("\xFF"), StandInKind::Bytes);
}

// A toolkit context with an atlas of its own, built by install_fonts; the faces of the process
// are given back afterwards.
struct OwnAtlas {
  Fonts before = fonts();
  ImGuiContext* context = ImGui::CreateContext();
  OwnAtlas() {
    ImGui::SetCurrentContext(context);
    install_fonts(ImGui::GetIO());
  }
  ~OwnAtlas() {
    ImGui::DestroyContext(context);
    use_fonts(before);
  }
  ImFontAtlas& atlas() { return *ImGui::GetIO().Fonts; }
};

TEST(FontAtlas, EmojiGetColourGlyphsAndMissingSymbolsAGlyphOfAFallbackFont) {
  OwnAtlas own;
  // Greek and a mathematical operator lie outside the faces' loaded ranges.
  std::string mapped = to_toolkit("\U0001F9D1\u200D\U0001F680 \U0001F1FA\U0001F1E6 \u03C9 \u2A0C \u4E2D");
  auto chars = toolkit_chars(mapped);
  ImFont* body = own.atlas().Fonts[0];
  // Until the next sync a new character draws as a blank, never as "?".
  for (ImWchar c : chars) {
    if (c == ' ') continue;
    const ImFontGlyph* shown = body->FindGlyph(c);
    EXPECT_NE(shown->Codepoint, static_cast<unsigned>('?')) << c;
  }
  EXPECT_TRUE(font_atlas_behind(own.atlas()));
  EXPECT_TRUE(sync_font_atlas(own.atlas()));
  EXPECT_FALSE(font_atlas_behind(own.atlas()));
  EXPECT_FALSE(sync_font_atlas(own.atlas())) << "nothing new: no rebuild";

  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  own.atlas().GetTexDataAsRGBA32(&pixels, &width, &height);
  // Whether some pixel of the glyph has colour (its channels apart) and some is opaque.
  auto look = [&](const ImFontGlyph* g, bool& coloured, bool& opaque) {
    coloured = opaque = false;
    for (int y = static_cast<int>(g->V0 * height); y < static_cast<int>(g->V1 * height); ++y) {
      for (int x = static_cast<int>(g->U0 * width); x < static_cast<int>(g->U1 * width); ++x) {
        const unsigned char* p = pixels + (static_cast<std::size_t>(y) * width + x) * 4;
        coloured = coloured || (p[3] > 128 && (p[0] != p[1] || p[1] != p[2]));
        opaque = opaque || p[3] > 128;
      }
    }
  };
  for (ImFont* font : own.atlas().Fonts) {
    for (std::size_t k = 0; k < chars.size(); ++k) {
      ImWchar c = chars[k];
      if (c == ' ') continue;
      const ImFontGlyph* g = font->FindGlyphNoFallback(c);
      ASSERT_NE(g, nullptr) << "character " << k;
      bool coloured = false, opaque = false;
      look(g, coloured, opaque);
      bool emoji = k < 3;  // the astronaut and the flag
      EXPECT_EQ(g->Colored != 0, emoji) << "character " << k;
      EXPECT_EQ(coloured, emoji) << "character " << k;
      EXPECT_TRUE(opaque) << "character " << k;
      if (emoji) {
        // One line high and standing on the line: the picture lies within the line's height.
        EXPECT_NEAR(g->Y1 - g->Y0, font->FontSize, font->FontSize * 0.2F);
        EXPECT_GE(g->Y0, -1.0F);
        EXPECT_LE(g->Y1, font->FontSize + 2.0F);
      }
    }
  }
}

// The sources of a face, in the order the atlas takes glyphs from them.
std::vector<std::string> sources_of(const ImFont* font) {
  std::vector<std::string> out;
  for (int i = 0; i < font->ConfigDataCount; ++i) out.emplace_back(font->ConfigData[i].Name);
  return out;
}

TEST(FontAtlas, ProportionalFacesAreTheBuiltInGolosWithHackAsTheirLastFallback) {
  OwnAtlas own;
  const Fonts& f = fonts();
  for (const ImFont* face : {f.body, f.bold, f.small, f.heading}) {
    auto sources = sources_of(face);
    ASSERT_GE(sources.size(), 5U);
    EXPECT_EQ(sources.front(), "Golos");
    EXPECT_TRUE(sources.back().starts_with("Hack-Regular")) << sources.back();
    // Latin, the Latin additions and Cyrillic all come from Golos itself.
    for (ImWchar c : {ImWchar('a'), ImWchar(0x0151), ImWchar(0x0416), ImWchar(0x0463)}) {
      EXPECT_NE(face->FindGlyphNoFallback(c), nullptr) << c;
    }
  }
  // Regular and bold are two weights of it: the same letter is wider in bold.
  EXPECT_GT(f.bold->FindGlyphNoFallback('W')->AdvanceX, f.body->FindGlyphNoFallback('W')->AdvanceX);
  // The monospace face stays the system's.
  EXPECT_NE(sources_of(f.mono).front(), "Golos");
}

}  // namespace toolkit_text_test
}  // namespace ravik::gui
