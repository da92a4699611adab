#pragma once
// Text on its way into and out of the toolkit. Its characters are 16 bits wide, so every emoji
// grapheme (a ZWJ family, a skin tone, a flag, an emoji presentation sequence), every other
// character above U+FFFF, every private-use character and every byte that is no UTF-8 becomes one
// private-use character of the basic plane on the way in, given out on first use for the process,
// and is turned back into its own bytes on the way out. The font atlas draws each of them (see
// fonts.h), the caret steps over each as one character, and from_toolkit(to_toolkit(t)) == t for
// every byte string t.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ImGuiIO;

namespace ravik::gui {

enum class StandInKind : std::uint8_t {
  Emoji,      // an emoji grapheme: drawn as a colour picture
  Character,  // one character above U+FFFF that is no emoji, or a private-use character
  Bytes,      // bytes that are no UTF-8
};

struct StandIn {
  char16_t code = 0;
  StandInKind kind = StandInKind::Emoji;
  std::string text;  // the bytes it stands for
};

inline constexpr char16_t kFirstStandIn = 0xE000;
inline constexpr char16_t kLastStandIn = 0xF8FF;

// The text as the toolkit can hold it. Plain text (ASCII, Cyrillic, symbols of the basic plane)
// passes unchanged; the text holds no NUL past its end.
std::string to_toolkit(std::string_view text);
// The reverse, for what a text field or the clipboard hands back.
std::string from_toolkit(std::string_view text);
// The text as the visible part of a toolkit label, which the toolkit cuts at "##" (the start of a
// hidden id) and at "###" (a replacement id): mapped as by to_toolkit, and every "#" that is
// followed by another or ends the text is a stand-in the font draws as "#", so the text shows
// whole whatever follows it. from_toolkit gives the text back.
std::string to_toolkit_label(std::string_view text);

// What a given-out character stands for; none for a code that was not given out.
std::optional<StandIn> stand_in(char16_t code);
// The stand-ins given out so far, from number `from` on, in the order they were given out.
std::vector<StandIn> stand_ins_since(std::size_t from);
std::size_t stand_in_count();

// Characters of the basic plane that passed through to_toolkit, from number `from` on, each once
// in the order first seen (ASCII left out): the font atlas checks that it can draw them.
std::vector<char16_t> basic_chars_since(std::size_t from);
std::size_t basic_char_count();

// Typed or committed text (a key, the input method) into the toolkit's input queue, mapped.
void add_toolkit_input(ImGuiIO& io, std::string_view text);
// What was typed before this frame that the active text field must insert itself (mapped): the
// toolkit drops private-use characters that come from the keyboard. Taken once.
std::string take_toolkit_input();
// Makes the toolkit's own clipboard calls (a text field's copy, cut and paste) pass through the
// mapping: what it copies leaves as the user's bytes, what it pastes comes in mapped. Code of ours
// that copies a text calls copy_to_clipboard. Installing it twice changes nothing.
void map_toolkit_clipboard(ImGuiIO& io);
void copy_to_clipboard(std::string_view text);

// Whether the code point is drawn as an emoji picture on its own (Emoji_Presentation).
bool is_emoji_presentation(char32_t code);

}  // namespace ravik::gui
