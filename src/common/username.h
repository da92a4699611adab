#pragma once
// Account names (the identity in addresses and links) and free-text display names.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ravik::common {

enum class UsernameError { TooShort, TooLong, BadChar, BadEdge, DoubleSeparator, Forbidden };

// The first rule the name breaks, or nothing when it is a valid account name.
std::optional<UsernameError> validate_username(std::string_view name);
// Trimmed of Unicode white space, ASCII capitals made small; validates nothing.
std::string normalize_username(std::string_view text);
// The node's error code ("username_too_short", ...), compared exactly.
std::optional<UsernameError> username_error_from_code(std::string_view code);
std::string_view username_error_code(UsernameError error);
// The error's text in the current language.
std::string message(UsernameError error);
// The text to show under a name being typed, if any.
std::optional<std::string> hint(std::string_view typed);

// Result of display_name: the cleaned name, no name (only white space), or an error text.
struct NoDisplayName {
  friend bool operator==(NoDisplayName, NoDisplayName) = default;
};
struct DisplayNameError {
  std::string text;
  friend bool operator==(const DisplayNameError&, const DisplayNameError&) = default;
};
using DisplayNameResult = std::variant<std::string, NoDisplayName, DisplayNameError>;

inline constexpr std::size_t kMaxDisplayNameChars = 32;
DisplayNameResult display_name(std::string_view text);

// The typed member names of a new conversation: split at commas, blanks around each trimmed,
// empty pieces left out, a name given twice kept once (the first time). The user's own name is
// left out of a list that names someone else: one is a member of one's own group anyway, while
// one's own name alone opens one's notes.
std::vector<std::string> typed_member_names(std::string_view text, std::string_view own_username = {});

}  // namespace ravik::common
