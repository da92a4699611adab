/*
 * Plain ASCII helpers stand beside Unicode ones built on ICU. The loops that count, trim, repair
 * and escape text go through decode_utf8 and advance by the length it returns, so broken input
 * still moves them forward. The trimming functions return views into the caller's text, which must
 * outlive them, while the case and escape functions build new strings.
 */
#include "common/text.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace ravik::common {

namespace {
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// The position must lie below text.size(), since U8_NEXT reads a byte at once. ICU reports a
// broken sequence as a negative value, which becomes U+FFFD here; a caller that has to tell it
// from a real U+FFFD must look at the bytes, as escape_for_log does.
Decoded decode_utf8(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(pos);
  UChar32 c = 0;
  U8_NEXT(s, i, length, c);
  if (c < 0) c = 0xFFFD;
  return {static_cast<char32_t>(c), static_cast<std::size_t>(i) - pos};
}

// Uses U8_NEXT directly, because decode_utf8 would hide the difference between a broken sequence
// and a U+FFFD that really stands in the text.
bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto i = static_cast<std::int32_t>(pos);
    UChar32 c = 0;
    U8_NEXT(s, i, static_cast<std::int32_t>(text.size()), c);
    if (c < 0) return false;
    pos = static_cast<std::size_t>(i);
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A single bad byte grows into the three bytes of U+FFFD, so the result can be longer than the
  // input.
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto d = decode_utf8(bytes, pos);
    append_utf8(out, d.code);
    pos += d.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += decode_utf8(text, pos).length) ++n;
  return n;
}

bool is_white_space(char32_t code) { return u_hasBinaryProperty(static_cast<UChar32>(code), UCHAR_WHITE_SPACE); }
bool is_alphabetic(char32_t code) { return u_hasBinaryProperty(static_cast<UChar32>(code), UCHAR_ALPHABETIC); }
bool is_numeric(char32_t code) {
  // Decimal digits, letter numbers and other numbers.
  return (U_GET_GC_MASK(static_cast<UChar32>(code)) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto d = decode_utf8(text, begin);
    if (!is_white_space(d.code)) break;
    begin += d.length;
  }
  // The end is found by walking forward too, since decode_utf8 cannot step backwards: it stays
  // just after the last character that is not white space, so inner blanks are kept. For a text of
  // blanks alone, begin reaches the size and the view is empty.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    const auto d = decode_utf8(text, pos);
    pos += d.length;
    if (!is_white_space(d.code)) end = pos;
  }
  return text.substr(begin, end - begin);
}

namespace {

std::string icu_case_mapped(std::string_view text, bool upper) {
  std::string out;
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  if (upper) {
    // The root locale keeps the result independent of the machine's settings; Turkish rules, for
    // instance, would lower "I" to a dotless i.
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view text) { return icu_case_mapped(text, false); }
std::string unicode_upper(std::string_view text) { return icu_case_mapped(text, true); }

namespace {

// Characters that would end the line, hide what follows or make it read in another order.
bool unsafe_in_log(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Writes the highest digit first and pads with zeros: 0x1B with two digits is shifted by 4, then
// by 0, and gives "1b".
void append_hex(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Decoded d = decode_utf8(text, pos);
    const std::string_view piece = text.substr(pos, d.length);
    pos += d.length;
    // A real U+FFFD is the bytes EF BF BD and stays as text. Another piece with this code was
    // broken input, and its bytes are written one by one, so FF becomes "\xff".
    if (d.code == 0xFFFD && piece != "\xEF\xBF\xBD") {
      for (char byte : piece) append_hex(out, "\\x", static_cast<unsigned char>(byte), 2);
    } else if (d.code == '\\') {
      // Doubling keeps a backslash typed in the text apart from the escapes written here.
      out += "\\\\";
    } else if (d.code < 0x80 && unsafe_in_log(d.code)) {
      append_hex(out, "\\x", d.code, 2);
    } else if (unsafe_in_log(d.code)) {
      // Four digits are enough, as unsafe_in_log names nothing above U+2069.
      append_hex(out, "\\u", d.code, 4);
    } else {
      out += piece;
    }
  }
  return out;
}

}  // namespace ravik::common
