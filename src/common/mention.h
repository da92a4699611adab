#pragma once
// Mentions of a name or of everybody ("@everyone", "@here", "@все") in a message text.
#include <string_view>

namespace ravik::common {

// True when the text holds "@" anywhere.
bool contains_at(std::string_view text);
// True when "@" and the keyword occur (Unicode case ignored) and the occurrence is not followed
// by a word character; "-" or "." continue the word only before another word character.
bool mentions_keyword(std::string_view text, std::string_view keyword);
bool mentions_everyone(std::string_view text);

}  // namespace ravik::common
