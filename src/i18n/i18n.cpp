/*
 * Turns message ids into text in one of two languages and holds the current language. Calls that
 * name a language go straight to the shared catalogue; tr() reads the current language, looks in a
 * cache and formats only on a miss. Catalogue, language state and cache are each built on first
 * use and never destroyed. Language and cache have separate locks, and tr() has let go of the
 * first before taking the second.
 */
#include "i18n/i18n.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "i18n/catalogue.h"

namespace ravik::i18n {
namespace {

// The order matters: the first entry is what negotiation falls back to, the second is current at
// start.
constexpr std::string_view kLanguages[] = {"en", "ru"};

// Built by the first user; concurrent first users wait for it. Never destroyed, so lookups from
// other objects' destructors at exit still work.
const Catalogue& catalogue() {
  static const Catalogue* const c = new Catalogue(load_catalogue());
  return *c;
}

struct LanguageState {
  std::shared_mutex lock;
  std::string_view code = kLanguages[1];
};
LanguageState& language_state() {
  static LanguageState* const s = new LanguageState;
  return *s;
}

// Owns neither text: the language views kLanguages, the id views the caller's literal. Comparison
// is by characters, so equal ids from different literals share an entry.
struct CacheKey {
  std::string_view language;
  std::string_view id;
  bool operator==(const CacheKey&) const = default;
};
struct CacheKeyHash {
  std::size_t operator()(const CacheKey& k) const {
    const std::size_t a = std::hash<std::string_view>{}(k.language);
    const std::size_t b = std::hash<std::string_view>{}(k.id);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};
struct Cache {
  std::mutex lock;
  std::unordered_map<CacheKey, std::string_view, CacheKeyHash> texts;
};
Cache& cache() {
  static Cache* const c = new Cache;
  return *c;
}

// Exactly `text.size()` bytes that live to the end of the program; an empty text takes none.
std::string_view keep_forever(const std::string& text) {
  if (text.empty()) return {};
  char* storage = new char[text.size()];
  std::memcpy(storage, text.data(), text.size());
  return {storage, text.size()};
}

}  // namespace

std::string_view tr(std::string_view id) {
  const std::string_view language = current_language();
  Cache& c = cache();
  // Held through formatting too, so threads missing the same id keep only one permanent copy. The
  // mutex is not recursive: formatting must not call tr().
  const std::lock_guard guard(c.lock);
  const CacheKey key{language, id};
  if (const auto it = c.texts.find(key); it != c.texts.end()) return it->second;
  const std::string_view text = keep_forever(format_message(language, id));
  c.texts.emplace(key, text);
  return text;
}

std::string format_message(std::string_view language, std::string_view id,
                           std::span<const MessageArg> args) {
  return catalogue().format(language, id, args);
}

std::string format_message(std::string_view language, std::string_view id,
                           std::initializer_list<MessageArg> args) {
  // The explicit span selects the other overload; passing `args` itself would call this one again.
  return format_message(language, id, std::span<const MessageArg>(args.begin(), args.size()));
}

std::string format_plain(std::string_view language, std::string_view id) {
  return format_message(language, id, std::span<const MessageArg>{});
}

std::string_view current_language() {
  LanguageState& s = language_state();
  const std::shared_lock guard(s.lock);
  return s.code;
}

bool set_language(std::string_view code) {
  for (const std::string_view lang : kLanguages) {
    if (code == lang) {
      LanguageState& s = language_state();
      const std::unique_lock guard(s.lock);
      // Stores the table's view, not `code`, whose characters may not outlive the call.
      s.code = lang;
      return true;
    }
  }
  return false;
}

std::span<const std::string_view> languages() { return kLanguages; }

// Items are tried in list order and weights are cut off unread. In "de-DE,ru;q=0.9", "de" matches
// nothing, then "ru" is returned.
std::string_view negotiate_language(std::string_view locales) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = locales.find(',', start);
    std::string_view item = locales.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    item = item.substr(0, item.find(';'));
    const std::size_t first = item.find_first_not_of(kSpace);
    // A blank item becomes empty here, since substr would throw on a start of npos.
    item = first == std::string_view::npos
               ? std::string_view{}
               : item.substr(first, item.find_last_not_of(kSpace) - first + 1);
    const std::string_view primary = item.substr(0, item.find_first_of("-_"));
    // Keeps the indexing below in range and stops "eng" from matching as "en".
    if (primary.size() == 2) {
      const auto lower = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      };
      for (const std::string_view lang : kLanguages) {
        if (lower(primary[0]) == lang[0] && lower(primary[1]) == lang[1]) return lang;
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return kLanguages[0];
}

}  // namespace ravik::i18n
