#pragma once
// A Fluent (FTL) parser and formatter for the subset the built-in catalogue uses: messages with
// values and attributes, variable, string and number placeables, select expressions on plural
// categories or exact numbers, comments and multi-line patterns.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "i18n/i18n.h"

namespace ravik::i18n::fluent {

struct Expression;

// A run of literal text, or a placeable when `placeable` is set.
struct Element {
  std::string text;
  std::shared_ptr<const Expression> placeable;
};
using Pattern = std::vector<Element>;

struct Variant {
  bool numeric = false;  // key is a number literal such as [0]
  std::string name;      // the identifier or the literal as written
  double number = 0;
  Pattern value;
};

struct Expression {
  enum class Kind { kVariable, kString, kNumber, kNested, kSelect };
  Kind kind = Kind::kString;
  std::string text;  // variable name, string value, or number literal as written
  double number = 0;
  std::shared_ptr<const Expression> inner;  // kNested: the inner placeable; kSelect: selector
  std::vector<Variant> variants;            // kSelect
  std::size_t default_variant = 0;          // kSelect
};

struct Attribute {
  std::string name;
  Pattern value;
};

struct Message {
  std::string id;
  std::size_t line = 0;  // 1-based line of the id
  std::optional<Pattern> value;
  std::vector<Attribute> attributes;

  const Pattern* attribute(std::string_view name) const;
};

struct ParseError {
  std::size_t line = 0;  // 1-based
  std::string text;
};

struct Resource {
  std::vector<Message> messages;  // in file order, duplicates included
  std::vector<ParseError> errors;
};

// Parses FTL text. Faulty entries are skipped up to the next entry and reported with their line.
// Runs in time linear in the input.
Resource parse_ftl(std::string_view text);

// "line N: text; line M: text" for a fatal diagnostic.
std::string join_errors(std::span<const ParseError> errors);

class PluralRules;

// Hashes string keys so that maps keyed by std::string can be searched with a string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The messages of one locale, with that locale's plural rules.
class Bundle {
 public:
  // `locale` must be a valid language identifier (see is_language_identifier).
  explicit Bundle(std::string_view locale);

  // Adds the resource's messages. An id the bundle already holds is not replaced; every such id
  // is returned as an error.
  std::vector<ParseError> add_resource(Resource resource);

  const Message* message(std::string_view id) const;

  // The pattern resolved with `args`. Faults (a missing variable, a text where a number selects)
  // are appended to `errors` when given; the output then carries Fluent's fallback text.
  std::string format_pattern(const Pattern& pattern, std::span<const MessageArg> args,
                             std::vector<std::string>* errors = nullptr) const;

  // The plural category ("one", "few", "many", "other"...) of `n` in this locale.
  std::string plural_category(double n) const;

 private:
  std::shared_ptr<const PluralRules> plural_;
  std::unordered_map<std::string, Message, TextHash, std::equal_to<>> messages_;
};

// True when `code` is a well-formed language identifier ("en", "ru", "pt-BR").
bool is_language_identifier(std::string_view code);

// Decimal text of a Fluent number with default options: the shortest digits that read back as
// the same value, without exponent or grouping; integers without a fraction.
std::string format_number(double n);

}  // namespace ravik::i18n::fluent
