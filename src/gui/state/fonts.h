#pragma once
// The faces of the interface: a Latin and Cyrillic sans-serif family from the system's fonts (regular,
// bold, italic) with symbols merged in, and a monospace face.
#include <optional>
#include <string>

struct ImFont;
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
// Points fonts() at faces that install_fonts put in an atlas earlier (one that several toolkit
// contexts share).
void use_fonts(const Fonts& faces);

}  // namespace ravik::gui
