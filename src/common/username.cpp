/*
 * Checks account names against fixed rules, maps a broken rule to its code or translated text
 * through one table, and cleans display names and typed lists of members. Account names are
 * expected in lower case, so normalize_username has to run before validate_username if capitals
 * are to be accepted. Display names follow looser rules: other scripts and inner spaces are
 * allowed, and length is counted in code points.
 */
#include "common/username.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/text.h"
#include "i18n/i18n.h"

namespace ravik::common {

namespace {

constexpr std::size_t kMinLength = 3;
constexpr std::size_t kMaxLength = 32;

constexpr std::array<std::string_view, 13> kReserved = {
    "root",     "help",     "info",     "null",      "admin",     "ravik",        "system",
    "support",  "deleted",  "security", "official",  "moderator", "administrator",
};

struct ErrorInfo {
  UsernameError error;
  std::string_view code;
  std::string_view message_id;
};

// info() indexes this table by the value of the enum, so the rows must stand in the order of
// UsernameError, and a new error needs its row at the same place.
constexpr std::array<ErrorInfo, 6> kErrors = {{
    {UsernameError::TooShort, "username_too_short", "common-username-message-1"},
    {UsernameError::TooLong, "username_too_long", "common-username-message-2"},
    {UsernameError::BadChar, "username_bad_char", "common-username-message-3"},
    {UsernameError::BadEdge, "username_bad_edge", "common-username-message-4"},
    {UsernameError::DoubleSeparator, "username_double_separator", "common-username-message-5"},
    {UsernameError::Forbidden, "username_forbidden", "common-username-message-6"},
}};

const ErrorInfo& info(UsernameError error) { return kErrors[static_cast<std::size_t>(error)]; }

bool is_separator(char c) { return c == '_' || c == '.' || c == '-'; }
bool is_allowed(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || is_separator(c); }

// Control, zero-width, bidirectional embedding and isolate characters and the byte order mark.
bool is_refused_in_display_name(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

std::optional<UsernameError> validate_username(std::string_view name) {
  if (name.empty()) return UsernameError::TooShort;
  // Characters come before length, so "a!" is reported as BadChar and not as TooShort.
  for (char c : name) {
    if (!is_allowed(c)) return UsernameError::BadChar;
  }
  // Only single-byte characters get past the loop, so from here on size() is the number of
  // characters.
  if (name.size() < kMinLength) return UsernameError::TooShort;
  if (name.size() > kMaxLength) return UsernameError::TooLong;
  if (is_separator(name.front()) || is_separator(name.back())) return UsernameError::BadEdge;
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (is_separator(name[i - 1]) && is_separator(name[i])) return UsernameError::DoubleSeparator;
  }
  for (auto reserved : kReserved) {
    if (name == reserved) return UsernameError::Forbidden;
  }
  // Refuses the whole family, such as "deleted-42"; the bare word is in kReserved.
  if (name.starts_with("deleted-")) return UsernameError::Forbidden;
  return std::nullopt;
}

std::string normalize_username(std::string_view text) { return ascii_lower(trim_unicode_space(text)); }

std::optional<UsernameError> username_error_from_code(std::string_view code) {
  for (const auto& e : kErrors) {
    if (e.code == code) return e.error;
  }
  return std::nullopt;
}

std::string_view username_error_code(UsernameError error) { return info(error).code; }

std::string message(UsernameError error) { return std::string(tr(info(error).message_id)); }

std::optional<std::string> hint(std::string_view typed) {
  const auto trimmed = trim_unicode_space(typed);
  if (trimmed.empty()) return std::nullopt;
  // The name is checked as typed, then in lower case. "bob" needs no hint, "Bob" fails only for
  // its capital and gets a hint offering "bob", and "B!" is still wrong as "b!" and gets the text
  // of that error.
  if (!validate_username(trimmed)) return std::nullopt;
  const std::string lower = ascii_lower(trimmed);
  if (const auto error = validate_username(lower)) return message(*error);
  const MessageArg args[] = {{"normalized", lower}};
  return format_message(i18n::current_language(), "common-username-hint-1", args);
}

DisplayNameResult display_name(std::string_view raw) {
  // Invalid UTF-8 becomes U+FFFD so that the name sent on is always text.
  const std::string valid = to_valid_utf8(raw);
  const std::string_view text = valid;
  std::string joined;
  std::size_t piece_start = std::string_view::npos;
  // Closes the piece that began at piece_start, if one is open, and puts a single space between
  // pieces, so "  Ann   Lee " becomes "Ann Lee".
  auto flush = [&](std::size_t end) {
    if (piece_start == std::string_view::npos) return;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(text.substr(piece_start, end - piece_start));
    piece_start = std::string_view::npos;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto d = decode_utf8(text, pos);
    if (is_white_space(d.code)) {
      flush(pos);
    } else if (piece_start == std::string_view::npos) {
      piece_start = pos;
    }
    pos += d.length;
  }
  // A name that does not end in white space still has its last piece open.
  flush(text.size());
  if (joined.empty()) return NoDisplayName{};

  std::size_t chars = 0;
  // The refused characters are looked for after joining, because tabs and line breaks are control
  // characters as well as white space: by now they have become plain spaces, while on the raw text
  // they would make the name an error.
  for (pos = 0; pos < joined.size();) {
    const auto d = decode_utf8(joined, pos);
    if (is_refused_in_display_name(d.code)) {
      return DisplayNameError{std::string(tr("common-username-display-name-1"))};
    }
    ++chars;
    pos += d.length;
  }
  if (chars > kMaxDisplayNameChars) return DisplayNameError{std::string(tr("common-username-display-name-2"))};
  return joined;
}

std::vector<std::string> typed_member_names(std::string_view text, std::string_view own_username) {
  // "@bob" and "Bob" name bob as "bob" does.
  auto same_user = [](std::string_view a, std::string_view b) {
    if (a.starts_with('@')) a.remove_prefix(1);
    if (b.starts_with('@')) b.remove_prefix(1);
    return common::ascii_iequals(a, b);
  };
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = text.find(',');
    std::string_view piece = common::trim_unicode_space(text.substr(0, comma));
    // Repeats are found without regard to "@" or ASCII case, but the first spelling is kept as
    // typed: "@bob, Bob" gives just "@bob".
    const bool repeated = std::ranges::any_of(out, [&](const std::string& kept) { return same_user(kept, piece); });
    if (!piece.empty() && !repeated) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // The size is taken after repeats are gone, so the user's own name typed twice counts as one
  // name and stays.
  if (out.size() > 1 && !own_username.empty()) {
    std::erase_if(out, [&](const std::string& name) { return same_user(name, own_username); });
  }
  return out;
}

}  // namespace ravik::common
