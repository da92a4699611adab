/*
 * Turns FTL texts into one Fluent bundle per language and looks messages up in them.
 * builtin_resources pairs the language and file tables with the embedded texts, build_catalogue
 * checks and parses them into bundles, and load_catalogue stops the program if that fails. After
 * that the catalogue is only read: format tries the asked language, then the fallback language,
 * then shows the id itself, so a missing translation never fails a caller.
 */
#include "i18n/catalogue.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/embedded.h"

namespace ravik::embedded {
std::span<const EmbeddedFile> i18n_locales();
}  // namespace ravik::embedded

namespace ravik::i18n {
namespace {

constexpr std::string_view kFallbackLanguage = "ru";
constexpr std::string_view kCatalogueLanguages[] = {"en", "ru"};
constexpr std::string_view kFileOrder[] = {
    "android-rs.ftl", "android.ftl", "core.ftl",     "gui.ftl",    "meta.ftl",
    "shared.ftl",     "test.ftl",    "web-html.ftl", "web-js.ftl", "web-rs.ftl",
};

// Step 4 of a lookup in one bundle: nothing when the message, the attribute or the value is not
// there.
std::optional<std::string> format_in(const fluent::Bundle* bundle, std::string_view message_id,
                                     std::optional<std::string_view> attribute,
                                     std::span<const MessageArg> args) {
  // A null bundle means the language is not in the catalogue; it counts as a miss, so format goes
  // on to the fallback.
  if (!bundle) return std::nullopt;
  const fluent::Message* m = bundle->message(message_id);
  if (!m) return std::nullopt;
  const fluent::Pattern* pattern = nullptr;
  if (attribute) {
    // An asked attribute that is absent is a miss as well; the message's own value does not stand
    // in for it.
    pattern = m->attribute(*attribute);
  } else if (m->value) {
    pattern = &*m->value;
  }
  if (!pattern) return std::nullopt;
  // Formatting faults never fail a lookup: the text with Fluent's fallbacks is what is shown.
  return bundle->format_pattern(*pattern, args);
}

}  // namespace

const fluent::Bundle* Catalogue::bundle(std::string_view code) const {
  const auto it = bundles_.find(code);
  return it == bundles_.end() ? nullptr : &it->second;
}

std::string Catalogue::format(std::string_view language, std::string_view id,
                              std::span<const MessageArg> args) const {
  std::string_view message_id = id;
  std::optional<std::string_view> attribute;
  // Only the first dot splits: "login.title" asks for the attribute "title" of the message
  // "login", and "a.b.c" for the attribute "b.c" of "a".
  if (const auto dot = id.find('.'); dot != std::string_view::npos) {
    message_id = id.substr(0, dot);
    attribute = id.substr(dot + 1);
  }
  if (auto text = format_in(bundle(language), message_id, attribute, args)) return *text;
  if (auto text = format_in(bundle(kFallbackLanguage), message_id, attribute, args)) return *text;
  return std::string(id);
}

Result<Catalogue> build_catalogue(std::span<const LanguageResources> languages) {
  Catalogue c;
  c.bundles_.reserve(languages.size());
  for (const auto& lang : languages) {
    if (!fluent::is_language_identifier(lang.code)) {
      return fail("язык каталога «" + std::string(lang.code) + "» — не идентификатор языка");
    }
    fluent::Bundle bundle(lang.code);
    for (const auto& res : lang.resources) {
      const std::string where = std::string(lang.code) + "/" + std::string(res.file_name);
      fluent::Resource parsed = fluent::parse_ftl(res.text);
      if (!parsed.errors.empty()) {
        return fail(where + ": ошибка Fluent: " + fluent::join_errors(parsed.errors));
      }
      // All files of a language share one bundle, so an id repeated in two of its files is caught
      // here too, and the fault names the later file.
      const auto dups = bundle.add_resource(std::move(parsed));
      if (!dups.empty()) return fail(where + ": повтор ключей: " + fluent::join_errors(dups));
    }
    c.bundles_.insert_or_assign(std::string(lang.code), std::move(bundle));
  }
  return c;
}

std::vector<LanguageResources> builtin_resources() {
  const auto files = embedded::i18n_locales();
  std::vector<LanguageResources> out;
  for (const std::string_view code : kCatalogueLanguages) {
    LanguageResources lang{code, {}};
    for (const std::string_view file : kFileOrder) {
      std::string name = std::string(code) + "/" + std::string(file);
      std::string_view text;
      for (const auto& f : files) {
        // The text stays empty when no embedded file has this name; an empty text parses to no
        // messages and no errors.
        if (f.name == name) text = f.data;
      }
      lang.resources.push_back(ResourceText{file, text});
    }
    out.push_back(std::move(lang));
  }
  return out;
}

Catalogue load_catalogue() { return load_catalogue(builtin_resources()); }

Catalogue load_catalogue(std::span<const LanguageResources> languages) {
  auto c = build_catalogue(languages);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().text().c_str());
    // abort does not promise to flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
  }
  return std::move(*c);
}

}  // namespace ravik::i18n
