#pragma once
// UUID values and their text: written lower-case hyphenated, read in the four standard forms.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravik::common {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  // 36 characters, lower case, 8-4-4-4-12.
  std::string to_string() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// 32 hexadecimal digits, the hyphenated form, the hyphenated form in braces or behind
// "urn:uuid:"; digits in either case.
std::optional<Uuid> parse_uuid(std::string_view text);

}  // namespace ravik::common
