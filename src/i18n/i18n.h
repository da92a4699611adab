#pragma once
// The built-in message catalogue (English and Russian) and its lookup by message id.
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ravik::i18n {

// One named argument of format_message: text, or a number (a number selects plural forms).
struct MessageArg {
  MessageArg(std::string_view n, std::string text) : name(n), value(std::move(text)) {}
  MessageArg(std::string_view n, std::string_view text) : name(n), value(std::string(text)) {}
  MessageArg(std::string_view n, const char* text) : name(n), value(std::string(text)) {}
  // Any arithmetic value is a Fluent number, so {"count", 3} selects a plural form.
  template <class N>
    requires std::is_arithmetic_v<N>
  MessageArg(std::string_view n, N number) : name(n), value(static_cast<double>(number)) {}

  std::string_view name;  // the variable's name without "$"; a literal
  std::variant<std::string, double> value;
};

// The message `id` in the current language, without arguments. `id` must live for the whole
// program (a literal): the cache keeps a reference to it. The returned text lives as long.
std::string_view tr(std::string_view id);

// The message (or "id.attribute") in `language` with named arguments; falls back to Russian,
// then to the id itself.
std::string format_message(std::string_view language, std::string_view id,
                           std::span<const MessageArg> args = {});
std::string format_message(std::string_view language, std::string_view id,
                           std::initializer_list<MessageArg> args);
std::string format_plain(std::string_view language, std::string_view id);

// "en" or "ru"; "ru" until set.
std::string_view current_language();
// True when `code` is exactly "en" or "ru", which then becomes current.
bool set_language(std::string_view code);
// "en", "ru".
std::span<const std::string_view> languages();
// The first of "en"/"ru" named by a locale list such as "de-DE,ru;q=0.9"; "en" otherwise.
std::string_view negotiate_language(std::string_view locales);

}  // namespace ravik::i18n

namespace ravik {
using i18n::format_message;
using i18n::MessageArg;
using i18n::tr;
}  // namespace ravik
