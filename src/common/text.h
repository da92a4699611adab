#pragma once
// Small text helpers shared by the common rules: ASCII case, UTF-8 decoding and Unicode classes.
#include <cstddef>
#include <string>
#include <string_view>

namespace ravik::common {

std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view text, std::string_view prefix);

bool is_valid_utf8(std::string_view text);
// The text with each invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// One decoded scalar value and the byte length it took; an invalid sequence decodes as U+FFFD
// of length 1 (or of the maximal invalid prefix).
struct Decoded {
  char32_t code;
  std::size_t length;
};
Decoded decode_utf8(std::string_view text, std::size_t pos);
void append_utf8(std::string& out, char32_t code);
std::size_t count_chars(std::string_view text);

// Unicode White_Space and Alphabetic properties; numeric means general category N.
bool is_white_space(char32_t code);
bool is_alphabetic(char32_t code);
bool is_numeric(char32_t code);

// ASCII blanks: space, tab, CR, LF and form feed.
bool is_ascii_space(char c);
// The text without ASCII blanks at either end.
std::string_view trim_ascii_space(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

// Full Unicode lower-casing (locale-independent).
std::string unicode_lower(std::string_view text);
// Full Unicode upper-casing (locale-independent); one character may become several.
std::string unicode_upper(std::string_view text);

// Text from outside (names, identities, error texts that quote a reply) made safe for one line
// of the console log: a backslash is doubled, control characters, line and paragraph separators
// and the marks that reorder text on screen become \xNN or \uNNNN, and bytes that are not
// UTF-8 become \xNN. Everything else stays as it is.
std::string escape_for_log(std::string_view text);

}  // namespace ravik::common
