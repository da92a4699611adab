#pragma once
// The catalogue: one Fluent bundle per language, built from FTL resources and checked.
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "i18n/fluent.h"
#include "i18n/i18n.h"

namespace ravik::i18n {

struct ResourceText {
  std::string_view file_name;  // "gui.ftl"
  std::string_view text;
};

struct LanguageResources {
  std::string_view code;  // "en"
  std::vector<ResourceText> resources;
};

class Catalogue {
 public:
  // The bundle of `code`, or null.
  const fluent::Bundle* bundle(std::string_view code) const;

  // The message or "message.attribute" of `language`, then of "ru", then the id itself.
  std::string format(std::string_view language, std::string_view id,
                     std::span<const MessageArg> args) const;

 private:
  friend Result<Catalogue> build_catalogue(std::span<const LanguageResources> languages);
  std::unordered_map<std::string, fluent::Bundle, fluent::TextHash, std::equal_to<>> bundles_;
};

// The catalogue of `languages`. A bad language code, an FTL parse error or a repeated message id
// fails with the text that the program stops with.
Result<Catalogue> build_catalogue(std::span<const LanguageResources> languages);

// The built-in resources, languages in catalogue order and files in table order.
std::vector<LanguageResources> builtin_resources();

// Builds the catalogue of `languages`; a fault is printed to stderr and aborts the program.
Catalogue load_catalogue(std::span<const LanguageResources> languages);
// The same for the built-in resources.
Catalogue load_catalogue();

}  // namespace ravik::i18n
