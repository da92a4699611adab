#pragma once
// Reading a fetched page's title, description, site name and preview picture from its meta tags
// and title element. A small linear scanner, not an HTML parser.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ravik::common {

struct PageMeta {
  std::string title;                     // not empty, at most 200 characters
  std::string description;               // at most 300 characters
  std::string site;                      // at most 80 characters
  std::optional<std::string> image_url;  // absolute http(s) address in normal form
  friend bool operator==(const PageMeta&, const PageMeta&) = default;
};

inline constexpr std::size_t kMaxTitleChars = 200;
inline constexpr std::size_t kMaxDescriptionChars = 300;
inline constexpr std::size_t kMaxSiteChars = 80;

// `address` is where the page was finally fetched from; it resolves a relative picture address
// and names the site when the page does not. None when the page has no usable title.
std::optional<PageMeta> parse_html_meta(std::string_view page, std::string_view address);
// Replaces the named references of a small fixed set and numeric references; others stay.
std::string decode_entities(std::string_view text);
// Runs of Unicode white space become one space; none at either end.
std::string collapse_whitespace(std::string_view text);
// At most n characters; a longer text keeps n - 1 of them followed by "…".
std::string truncate_chars(std::string_view text, std::size_t n);

}  // namespace ravik::common
