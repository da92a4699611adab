#pragma once
// The faces of the interface: the built-in Golos Text (regular and bold; the system's sans-serif
// italic, as Golos has none) with symbols and, last, Hack merged in, and the system's monospace face.
#include <optional>
#include <string>

struct ImFont;
struct ImFontAtlas;
struct ImGuiIO;

namespace ravik::gui {

struct Fonts {
  ImFont* body = nullptr;
  ImFont* bold = nullptr;
  ImFont* italic = nullptr;
  ImFont* mono = nullptr;
  ImFont* small = nullptr;
  ImFont* heading = nullptr;
};

// The file of the system font that best matches a fontconfig pattern ("sans-serif:lang=ru").
std::optional<std::string> match_font(const char* pattern);

// Adds the faces to the atlas (the toolkit's own face stands in for any that is missing).
void install_fonts(ImGuiIO& io);
const Fonts& fonts();
// Gives the atlas a glyph for every stand-in character that to_toolkit has given out and for
// every character of the basic plane it saw that the faces lack (from a fallback font, or an
// empty box when no font has it), rebuilding the atlas when there are new ones. Call between
// frames; true when the atlas was rebuilt and its texture must be made again. Until then such a
// character is drawn as a blank of its width, never as "?".
bool sync_font_atlas(ImFontAtlas& atlas);
// Whether characters were given out that the atlas has no glyph for yet (another frame is due).
bool font_atlas_behind(const ImFontAtlas& atlas);

// Points fonts() at faces that install_fonts put in an atlas earlier (one that several toolkit
// contexts share).
void use_fonts(const Fonts& faces);

}  // namespace ravik::gui
