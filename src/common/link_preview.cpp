/*
 * Finds the first web link in a text and carries a page preview as a JSON message. preview_message
 * fills a PreviewMarker, preview_json writes it in a fixed member order, and parse_preview_message
 * reads one back, giving nullopt for a text that is not a well-formed marker. Writer and reader
 * agree that an empty description, an empty site or an absent picture is simply left out. Keys and
 * texts go through write_string, which does the escaping.
 */
#include "common/link_preview.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <set>
#include <vector>

#include "base/json_bounded.h"
#include "common/text.h"

namespace ravik::common {

namespace {

using nlohmann::json;

bool is_trailing_punctuation(char32_t c) {
  switch (c) {
    case U'.': case U',': case U';': case U':': case U'!': case U'?': case U')': case U'\u00bb':
    case U'"': case U'\'':
      return true;
    default:
      return false;
  }
}

// The start of the last scalar value of a non-empty text.
std::size_t last_char_start(std::string_view text) {
  // The text must not be empty, or size() - 1 wraps around. The walk back passes at most 3
  // continuation bytes, the longest tail in UTF-8: for a final U+00BB (bytes C2 BB) it moves from
  // BB to C2, and the decoded length 2 matches the 2 bytes left.
  std::size_t pos = text.size() - 1;
  while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80 && text.size() - pos < 4) --pos;
  // A continuation byte run that does not decode as one character is taken byte by byte.
  if (decode_utf8(text, pos).length != text.size() - pos) return text.size() - 1;
  return pos;
}

void write_string(std::string& out, std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Texts are written as valid UTF-8 whatever they held.
  const std::string text = to_valid_utf8(raw);
  out.push_back('"');
  for (char ch : text) {
    // Unsigned, because where char is signed a byte from 0x80 up is negative and would pass the
    // control character test below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // Byte 0x1F splits into 1 and 15, which gives the last two digits "1f".
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0f]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Writes the comma first, so another member must already stand in the object.
void write_member(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(',');
  write_string(out, key);
  out.push_back(':');
  write_string(out, value);
}

// A missing optional member leaves out unchanged; a member of another type, null included, fails
// even when it is optional.
bool read_string(const json& object, const char* key, std::string& out, bool required) {
  const auto it = object.find(key);
  if (it == object.end()) return !required;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Parses one JSON value, refusing an object that holds the same key twice.
std::optional<json> parse_strict(std::string_view text) {
  // One key set per open object, so {"a":{"a":1}} passes while {"a":1,"a":2} is refused.
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  auto watch = [&](JsonEvent event, const std::string* key) {
    switch (event) {
      case JsonEvent::kObjectStart:
        keys.emplace_back();
        break;
      case JsonEvent::kObjectEnd:
        if (!keys.empty()) keys.pop_back();
        break;
      case JsonEvent::kKey:
        if (!keys.empty() && !keys.back().insert(*key).second) duplicate = true;
        break;
      default:
        break;
    }
  };
  // A message from a peer: no deeper, and no costlier for its size, than any other body.
  json value = parse_json_bounded(text, watch);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string_view> find_link(std::string_view text) {
  const auto https = text.find("https://");
  const auto http = text.find("http://");
  // npos is the largest size_t, so the minimum is the earlier match, or npos when there is
  // neither.
  const auto start = std::min(https, http);
  if (start == std::string_view::npos) return std::nullopt;

  std::size_t end = start;
  while (end < text.size()) {
    const auto d = decode_utf8(text, end);
    if (is_white_space(d.code) || d.code == U'"' || d.code == U'<' || d.code == U'>') break;
    end += d.length;
  }
  auto link = text.substr(start, end - start);
  // Sentence punctuation is peeled off one character at a time: a link ending in "page)." loses
  // the "." and then the ")".
  while (!link.empty()) {
    const auto last = last_char_start(link);
    if (!is_trailing_punctuation(decode_utf8(link, last).code)) break;
    link = link.substr(0, last);
  }
  if (link.size() < 9) return std::nullopt;
  return link;
}

PreviewMarker preview_message(const Preview& preview, std::int64_t message_id) {
  return PreviewMarker{std::string(kPreviewKind), message_id,  preview.url, preview.title,
                       preview.description,        preview.site, preview.image};
}

std::string preview_json(const PreviewMarker& marker) {
  std::string out = "{";
  write_string(out, "kind");
  out.push_back(':');
  write_string(out, marker.kind);
  out += ",\"message_id\":";
  out += std::to_string(marker.message_id);
  write_member(out, "url", marker.url);
  write_member(out, "title", marker.title);
  if (!marker.description.empty()) write_member(out, "description", marker.description);
  if (!marker.site.empty()) write_member(out, "site", marker.site);
  if (marker.image) {
    out += ",\"image\":{";
    write_string(out, "mime");
    out.push_back(':');
    write_string(out, marker.image->mime);
    write_member(out, "data", marker.image->data);
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

std::optional<PreviewMarker> parse_preview_message(std::string_view text) {
  // A cheap filter that lets ordinary messages leave before any JSON parsing. It matches anywhere
  // in the text, so the kind member itself is still compared at the end.
  if (text.find(kPreviewKind) == std::string_view::npos) return std::nullopt;
  // Only JSON white space may stand before the object (the reader would also skip a BOM).
  const auto first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || text[first] != '{') return std::nullopt;
  const auto parsed = parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& object = *parsed;

  PreviewMarker marker;
  if (!read_string(object, "kind", marker.kind, true)) return std::nullopt;
  const auto id = object.find("message_id");
  if (id == object.end()) return std::nullopt;
  // is_number_integer also holds for unsigned numbers, so this branch must come first to check
  // their range: 9223372036854775808 is refused instead of turning into a negative id. Negative
  // ids take the second branch, and floating-point numbers are refused.
  if (id->is_number_unsigned()) {
    const auto value = id->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    marker.message_id = static_cast<std::int64_t>(value);
  } else if (id->is_number_integer()) {
    marker.message_id = id->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  if (!read_string(object, "url", marker.url, true) || !read_string(object, "title", marker.title, true) ||
      !read_string(object, "description", marker.description, false) ||
      !read_string(object, "site", marker.site, false)) {
    return std::nullopt;
  }
  // A null picture counts as absent, but one of the wrong shape refuses the whole message.
  if (const auto image = object.find("image"); image != object.end() && !image->is_null()) {
    if (!image->is_object()) return std::nullopt;
    PreviewImage picture;
    if (!read_string(*image, "mime", picture.mime, true) || !read_string(*image, "data", picture.data, true)) {
      return std::nullopt;
    }
    marker.image = std::move(picture);
  }
  if (marker.kind != kPreviewKind || marker.title.empty()) return std::nullopt;
  return marker;
}

}  // namespace ravik::common
