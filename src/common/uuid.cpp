/*
 * Picks the form of a UUID text by its length and reduces it to 32 bare digits, which a single
 * parser turns into bytes.
 */
#include "common/uuid.h"

#include "base/bytes.h"
#include "common/text.h"

namespace ravik::common {

namespace {

std::optional<Uuid> parse_plain(std::string_view digits) {
  if (digits.size() != 32) return std::nullopt;
  Uuid out;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "7f" gives 7 * 16 + 15 = 127.
    out.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::optional<Uuid> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails both for a hyphen out of place and for another character where a hyphen belongs, so
    // exactly 36 - 4 = 32 characters go on to parse_plain.
    if (hyphen_place != (text[i] == '-')) return std::nullopt;
    if (!hyphen_place) digits.push_back(text[i]);
  }
  return parse_plain(digits);
}

}  // namespace

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Two digits per byte put these hyphens after 8, 12, 16 and 20 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  // Braces add 2 to the 36 characters of the hyphenated form, and the "urn:uuid:" prefix adds 9.
  switch (text.size()) {
    case 32:
      return parse_plain(text);
    case 36:
      return parse_hyphenated(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_hyphenated(text.substr(1, 36));
    case 45:
      if (!ascii_istarts_with(text, "urn:uuid:")) return std::nullopt;
      return parse_hyphenated(text.substr(9));
    default:
      return std::nullopt;
  }
}

}  // namespace ravik::common
