#pragma once
// Inline styling of message texts and the one-line preview of a stored message.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ravik::gui {

enum class InlineStyle : std::uint8_t { Plain = 0, Spoiler = 1, Bold = 2, Italic = 3, Code = 4 };

// A slice of the text it was parsed from (markers of styled runs left out).
struct InlineRun {
  InlineStyle style = InlineStyle::Plain;
  std::string_view text;
  friend bool operator==(const InlineRun&, const InlineRun&) = default;
};

std::vector<InlineRun> parse_inline_markup(std::string_view text);

// The line shown for a message in lists, bars and notifications.
std::string message_preview(std::string_view text);

}  // namespace ravik::gui
