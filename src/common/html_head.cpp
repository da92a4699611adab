/*
 * Scans a page for meta tags, then for its title element, and turns the values found into a
 * PageMeta. Tags are located in a lowered copy, while values are cut from the unlowered text at
 * the same offsets. read_attributes splits a tag, slot_for picks the slot its key feeds, and the
 * first non-blank value keeps that slot. Page texts are decoded first, then collapsed, then
 * truncated, so white space produced by references collapses too and the limits count final
 * characters. Without a usable title there is no result.
 */
#include "common/html_head.h"

#include <array>
#include <cstdint>
#include <vector>

#include "common/text.h"
#include "common/web_url.h"

namespace ravik::common {

namespace {

// True for an empty text as well, which is how an empty content attribute gets passed over.
bool is_all_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = decode_utf8(text, pos);
    if (!is_white_space(d.code)) return false;
    pos += d.length;
  }
  return true;
}

struct Attribute {
  std::string name;  // lower case
  std::string_view value;
};

// The attributes of one tag text ("<meta ..." up to, not including, its ">").
std::vector<Attribute> read_attributes(std::string_view tag) {
  // The values are views into the tag text, so the page must outlive the result; names are owned
  // because lowering makes a copy.
  std::vector<Attribute> out;
  // The tag name runs up to the first white space character.
  std::size_t pos = 0;
  while (pos < tag.size()) {
    const auto d = decode_utf8(tag, pos);
    if (is_white_space(d.code)) break;
    pos += d.length;
  }
  while (pos < tag.size()) {
    while (pos < tag.size() && (is_ascii_space(tag[pos]) || tag[pos] == '/')) ++pos;
    if (pos >= tag.size()) break;
    // A stray "=" gives an empty name here, but the "=" itself is consumed further down, so each
    // turn of the loop moves forward; the nameless value is then dropped.
    const std::size_t name_start = pos;
    while (pos < tag.size() && !is_ascii_space(tag[pos]) && tag[pos] != '/' && tag[pos] != '=') ++pos;
    std::string name = ascii_lower(tag.substr(name_start, pos - name_start));
    while (pos < tag.size() && is_ascii_space(tag[pos])) ++pos;
    std::string_view value;
    if (pos < tag.size() && tag[pos] == '=') {
      ++pos;
      while (pos < tag.size() && is_ascii_space(tag[pos])) ++pos;
      if (pos < tag.size() && (tag[pos] == '"' || tag[pos] == '\'')) {
        const char quote = tag[pos++];
        const auto close = tag.find(quote, pos);
        // An unclosed quote takes the rest of the tag as its value, which ends the scan.
        const std::size_t end = close == std::string_view::npos ? tag.size() : close;
        value = tag.substr(pos, end - pos);
        pos = close == std::string_view::npos ? tag.size() : close + 1;
      } else {
        // An unquoted value ends only at white space, so the slashes of an address stay in it.
        const std::size_t start = pos;
        while (pos < tag.size() && !is_ascii_space(tag[pos])) ++pos;
        value = tag.substr(start, pos - start);
      }
    }
    if (!name.empty()) out.push_back({std::move(name), value});
  }
  return out;
}

// The first of several equal names counts. The result points into the vector and is valid only
// while that lives unchanged.
const Attribute* first_named(const std::vector<Attribute>& attributes, std::string_view name) {
  for (const auto& a : attributes) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// Slots index an array of kSlotCount entries. The two descriptions are kept apart so that
// "og:description" or "twitter:description" beats a plain "description" wherever each stands in
// the page.
enum Slot : std::size_t { kMetaTitle, kMetaDescription, kPlainDescription, kSiteName, kImage, kSlotCount };

// Keys that share a slot compete by page order, not table order: a "twitter:title" ahead of an
// "og:title" wins.
std::optional<Slot> slot_for(std::string_view key) {
  struct Entry {
    std::string_view key;
    Slot slot;
  };
  static constexpr std::array<Entry, 10> kKeys = {{
      {"og:title", kMetaTitle},
      {"twitter:title", kMetaTitle},
      {"og:description", kMetaDescription},
      {"twitter:description", kMetaDescription},
      {"description", kPlainDescription},
      {"og:site_name", kSiteName},
      {"og:image", kImage},
      {"og:image:url", kImage},
      {"og:image:secure_url", kImage},
      {"twitter:image", kImage},
  }};
  for (const auto& e : kKeys) {
    if (e.key == key) return e.slot;
  }
  return std::nullopt;
}

// The value of a numeric reference name ("#65", "#x41"); nothing unless it is a scalar value.
std::optional<char32_t> numeric_reference(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  unsigned base = 10;
  std::string_view digits = name.substr(1);
  if (digits[0] == 'x' || digits[0] == 'X') {
    base = 16;
    digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
  }
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * base + d;
    // Checked after each digit, so the next step starts from at most 0xFFFFFFFF and cannot
    // overflow 64 bits, however many digits follow.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  // Surrogates and values beyond the Unicode range are not scalar values and have no valid UTF-8
  // form.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

// Matching is case-sensitive. An empty result means unknown, which works because no entry has an
// empty text.
std::string_view named_reference(std::string_view name) {
  struct Entry {
    std::string_view name, text;
  };
  static constexpr std::array<Entry, 11> kNames = {{
      {"amp", "&"},
      {"lt", "<"},
      {"gt", ">"},
      {"quot", "\""},
      {"apos", "'"},
      {"#39", "'"},
      {"nbsp", " "},
      {"mdash", "\u2014"},
      {"ndash", "\u2013"},
      {"laquo", "\u00ab"},
      {"raquo", "\u00bb"},
  }};
  for (const auto& e : kNames) {
    if (e.name == name) return e.text;
  }
  return {};
}

std::string site_from_address(const std::optional<boost::urls::url>& address) {
  if (!address || !address->has_authority()) return {};
  std::string_view host = address->encoded_host();
  while (host.starts_with("www.")) host.remove_prefix(4);
  return std::string(host);
}

}  // namespace

std::string decode_entities(std::string_view text) {
  constexpr std::size_t kSearchChars = 11;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, amp - pos));
    // A ";" among the next 11 characters; each step looks at one character, so this is bounded.
    std::size_t semicolon = std::string_view::npos;
    std::size_t scan = amp + 1;
    for (std::size_t n = 0; n < kSearchChars && scan < text.size(); ++n) {
      if (text[scan] == ';') {
        semicolon = scan;
        break;
      }
      scan += decode_utf8(text, scan).length;
    }
    if (semicolon != std::string_view::npos) {
      // For "&#x41;" the name is "#x41", which is 4 * 16 + 1 = 65, "A". Scanning resumes behind
      // the ";", so output is not decoded again: "&amp;lt;" becomes "&lt;".
      const auto name = text.substr(amp + 1, semicolon - amp - 1);
      if (const auto replacement = named_reference(name); !replacement.empty()) {
        out.append(replacement);
        pos = semicolon + 1;
        continue;
      }
      if (const auto code = numeric_reference(name)) {
        append_utf8(out, *code);
        pos = semicolon + 1;
        continue;
      }
    }
    // Only the "&" is passed over, so a reference that starts inside the tried name is still
    // found: "&x&amp;" becomes "&x&".
    out.push_back('&');
    pos = amp + 1;
  }
  return out;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = decode_utf8(text, pos);
    if (is_white_space(d.code)) {
      // A run is only remembered here and written before the next visible character, so a trailing
      // run vanishes; a leading run is not remembered because nothing has been written yet.
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(pos, d.length));
    }
    pos += d.length;
  }
  return out;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  std::size_t cut = 0;  // byte offset after the first n - 1 characters
  for (std::size_t pos = 0; pos < text.size();) {
    // With n = 3 and "abcd", cut becomes 2 at the third character; the fourth pushes chars past n,
    // and the result is "ab" plus the ellipsis. A text of exactly n characters comes back whole.
    if (n > 0 && chars == n - 1) cut = pos;
    pos += decode_utf8(text, pos).length;
    ++chars;
    if (chars > n) {
      if (n == 0) return {};
      std::string out(text.substr(0, cut));
      out += "\u2026";
      return out;
    }
  }
  return std::string(text);
}

std::optional<PageMeta> parse_html_meta(std::string_view raw_page, std::string_view address) {
  // Work on valid text so that every value taken from the page is valid UTF-8.
  const std::string valid = to_valid_utf8(raw_page);
  const std::string_view page = valid;
  // Offsets found in the lowered copy are applied to the page, so lowering must keep the byte
  // length and positions.
  const std::string lower = ascii_lower(page);
  const std::string_view copy = lower;

  std::array<std::optional<std::string>, kSlotCount> slots;
  std::size_t from = 0;
  while (true) {
    const auto open = copy.find("<meta", from);
    if (open == std::string_view::npos) break;
    const auto close = copy.find('>', open + 5);
    if (close == std::string_view::npos) break;
    // Advanced before the continue statements below, which would otherwise meet the same tag
    // forever.
    from = close + 1;

    const auto attributes = read_attributes(page.substr(open, close - open));
    const Attribute* key_attr = first_named(attributes, "property");
    if (key_attr == nullptr) key_attr = first_named(attributes, "name");
    const std::string key = key_attr != nullptr ? ascii_lower(key_attr->value) : std::string();
    const Attribute* content = first_named(attributes, "content");
    if (content == nullptr) continue;
    const auto slot = slot_for(key);
    if (!slot || slots[*slot]) continue;
    std::string decoded = decode_entities(content->value);
    // A blank value leaves the slot open for a later tag.
    if (is_all_white_space(decoded)) continue;
    slots[*slot] = std::move(decoded);
  }

  std::optional<std::string> title_text;
  if (const auto open = copy.find("<title"); open != std::string_view::npos) {
    if (const auto gt = copy.find('>', open); gt != std::string_view::npos) {
      if (const auto end = copy.find("</title", gt + 1); end != std::string_view::npos) {
        title_text = decode_entities(page.substr(gt + 1, end - gt - 1));
      }
    }
  }

  const auto& raw_title = slots[kMetaTitle] ? slots[kMetaTitle] : title_text;
  if (!raw_title) return std::nullopt;
  PageMeta meta;
  meta.title = truncate_chars(collapse_whitespace(*raw_title), kMaxTitleChars);
  // A blank title element ends here; a meta title was already checked for visible text.
  if (meta.title.empty()) return std::nullopt;

  const auto base = parse_web_url(address);
  const std::string description = slots[kMetaDescription]   ? *slots[kMetaDescription]
                                  : slots[kPlainDescription] ? *slots[kPlainDescription]
                                                             : std::string();
  meta.description = truncate_chars(collapse_whitespace(description), kMaxDescriptionChars);
  const std::string site = slots[kSiteName] ? *slots[kSiteName] : site_from_address(base);
  meta.site = truncate_chars(collapse_whitespace(site), kMaxSiteChars);

  if (slots[kImage]) {
    const auto reference = trim_unicode_space(*slots[kImage]);
    // Without a parsed page address there is nothing to resolve against, so the picture reference
    // must then be a full address itself.
    const auto image = base ? resolve_web_url(reference, *base) : parse_web_url(reference);
    if (image && (image->scheme() == "http" || image->scheme() == "https")) meta.image_url = std::string(image->buffer());
  }
  return meta;
}

}  // namespace ravik::common
