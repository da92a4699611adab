#pragma once
// The link preview message: the record sent as a second message after a text with a link, its
// JSON form, its reader, and the search for the first web link in a text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravik::common {

inline constexpr std::string_view kPreviewKind = "ravik.preview.v1";

struct PreviewImage {
  std::string mime;
  std::string data;  // standard base64, kept as text
  friend bool operator==(const PreviewImage&, const PreviewImage&) = default;
};

struct Preview {
  std::string url;  // the link as written in the message
  std::string title;
  std::string description;
  std::string site;
  std::optional<PreviewImage> image;
  friend bool operator==(const Preview&, const Preview&) = default;
};

struct PreviewMarker {
  std::string kind;
  std::int64_t message_id = 0;  // the message whose text holds the link
  std::string url;
  std::string title;
  std::string description;
  std::string site;
  std::optional<PreviewImage> image;
  friend bool operator==(const PreviewMarker&, const PreviewMarker&) = default;
};

// The first "https://" or "http://" link in the text, without trailing punctuation; a view
// into `text`.
std::optional<std::string_view> find_link(std::string_view text);
PreviewMarker preview_message(const Preview& preview, std::int64_t message_id);
// Compact JSON with the keys in a fixed order; empty description and site and an absent image
// are left out.
std::string preview_json(const PreviewMarker& marker);
// The marker when the whole text is such a JSON object with the preview kind and a title.
std::optional<PreviewMarker> parse_preview_message(std::string_view text);

}  // namespace ravik::common
