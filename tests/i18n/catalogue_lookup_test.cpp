// Lookups in the built-in catalogue: plural forms, fallbacks, attributes, the current language
// and the tr cache.
#include <cstdint>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "i18n/catalogue.h"
#include "i18n/i18n.h"

namespace ravik::i18n {
namespace catalogue_lookup_test {

// Restores the process-wide language whatever a test sets.
class LanguageGuard {
 public:
  LanguageGuard() : saved_(current_language()) {}
  // Runs also when a failed ASSERT leaves the test early, so the language set before the test
  // comes back.
  ~LanguageGuard() { set_language(saved_); }

 private:
  // A view without a copy is enough, as current_language() hands out the catalogue's own text.
  std::string_view saved_;
};

// Russian picks the form by the last digits: 1 and 21 take the singular, 3 and 22 the second form,
// 5 and 11 the third. 112 ends in 2 but its last two digits are 12, so it takes the third form as
// well. English has the singular for 1 alone, so 0 and 21 are plural.
TEST(CatalogueLookup, PluralFormsByLanguage) {
  struct Case {
    std::string_view lang;
    std::string_view id;
    double count;
    std::string want;
  };
  const Case cases[] = {
      {"en", "gui-members-count", 1, "1 member"},
      {"en", "gui-members-count", 3, "3 members"},
      {"en", "gui-members-count", 5, "5 members"},
      {"en", "gui-members-count", 11, "11 members"},
      {"en", "gui-members-count", 21, "21 members"},
      {"en", "gui-members-count", 112, "112 members"},
      {"en", "gui-members-count", 0, "0 members"},
      {"en", "test-messages", 1, "1 message"},
      {"en", "test-messages", 21, "21 messages"},
      {"ru", "gui-members-count", 1, "1 участник"},
      {"ru", "gui-members-count", 3, "3 участника"},
      {"ru", "gui-members-count", 5, "5 участников"},
      {"ru", "gui-members-count", 11, "11 участников"},
      {"ru", "gui-members-count", 21, "21 участник"},
      {"ru", "gui-members-count", 112, "112 участников"},
      {"ru", "gui-members-count", 22, "22 участника"},
      {"ru", "test-messages", 1, "1 сообщение"},
      {"ru", "test-messages", 3, "3 сообщения"},
      {"ru", "test-messages", 5, "5 сообщений"},
      {"ru", "test-messages", 11, "11 сообщений"},
      {"ru", "test-messages", 21, "21 сообщение"},
      {"ru", "test-messages", 112, "112 сообщений"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_message(c.lang, c.id, {{"count", c.count}}), c.want)
        << c.lang << " " << c.id << " " << c.count;
  }
}

TEST(CatalogueLookup, IntegerAndTextArgumentsNeedNoConversion) {
  const int count = 3;
  EXPECT_EQ(format_message("ru", "gui-members-count", {{"count", count}}), "3 участника");
  EXPECT_EQ(format_message("en", "gui-members-count", {{"count", std::uint64_t{1}}}), "1 member");
}

// A language that the catalogue lacks is looked up in Russian, and an id found nowhere comes back
// unchanged, with its attribute part: "de" gives "Русский" for language-name and
// "no-such-message.title" for an id that does not exist.
TEST(CatalogueLookup, FallsBackToRussianThenToTheId) {
  struct Case {
    std::string_view lang;
    std::string_view id;
    std::string want;
  };
  const Case cases[] = {
      {"de", "language-name", "Русский"},
      {"", "test-messages.title", "Сообщения"},
      {"EN", "language-name", "Русский"},  // codes are compared exactly
      {"en", "language-name", "English"},
      {"en", "no-such-message", "no-such-message"},
      {"de", "no-such-message.title", "no-such-message.title"},
      // Attributes.
      {"en", "test-messages.title", "Messages"},
      {"ru", "test-messages.title", "Сообщения"},
      {"en", "test-messages.nope", "test-messages.nope"},
      {"en", "html-btnCloseOpenInApp.aria-label", "Close"},
      {"ru", "html-btnCloseOpenInApp.title", "Закрыть"},
      // A message with attributes and no value.
      {"en", "html-btnCloseOpenInApp", "html-btnCloseOpenInApp"},
      // The id is split at its first ".", the rest is the attribute name.
      {"en", "test-messages.title.x", "test-messages.title.x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_plain(c.lang, c.id), c.want) << c.lang << " " << c.id;
  }
}

// The default variant is a plural one, "other" in English and "many" in Russian, so even the text
// "1" gives "1 members".
TEST(CatalogueLookup, FormattingFaultsStillGiveText) {
  // No $count: Fluent's fallback for the variable and the default variant.
  EXPECT_EQ(format_plain("en", "gui-members-count"), "{$count} members");
  EXPECT_EQ(format_plain("ru", "gui-members-count"), "{$count} участников");
  // A text selector matches no plural key and takes the default variant.
  EXPECT_EQ(format_message("en", "gui-members-count", {{"count", std::string("1")}}),
            "1 members");
}

TEST(CatalogueLookup, SetLanguageAcceptsExactCodesOnly) {
  LanguageGuard restore;
  // A known start, since the rows below depend on the language left by the row before.
  ASSERT_TRUE(set_language("ru"));
  // after is the language once the row has run. A refused code keeps the earlier one: "EN" leaves
  // "en", and "de" after "ru" leaves "ru".
  struct Case {
    std::string_view code;
    bool ok;
    std::string_view after;
  };
  const Case cases[] = {
      {"en", true, "en"},     {"EN", false, "en"}, {"ru", true, "ru"}, {"en-US", false, "ru"},
      {"de", false, "ru"},    {"", false, "ru"},   {"ru ", false, "ru"}, {"en", true, "en"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set_language(c.code), c.ok) << c.code;
    EXPECT_EQ(current_language(), c.after) << c.code;
  }
  // The catalogue's own texts are handed out, never the caller's copy.
  const std::string mine = "ru";
  ASSERT_TRUE(set_language(mine));
  EXPECT_NE(current_language().data(), mine.data());
  EXPECT_EQ(current_language().data(), languages()[1].data());
}

TEST(CatalogueLookup, LanguagesInCatalogueOrder) {
  const auto langs = languages();
  // Fatal, because the lines below index both entries.
  ASSERT_EQ(langs.size(), 2u);
  EXPECT_EQ(langs[0], "en");
  EXPECT_EQ(langs[1], "ru");
  EXPECT_EQ(format_plain(langs[0], "language-name"), "English");
  EXPECT_EQ(format_plain(langs[1], "language-name"), "Русский");
}

TEST(CatalogueLookup, NegotiatesLanguageFromLocaleList) {
  // The list is split at commas and its first known language wins, whatever the case of its
  // letters or the suffix after "_", "-" or ";". In "de,fr;q=0.8,RU-ru;q=0.5,en" de and fr are
  // unknown, RU-ru gives "ru", and en is not reached. "rus" shows that a mere prefix does not
  // match, and a list without a match gives "en".
  struct Case {
    std::string_view locales;
    std::string_view want;
  };
  const Case cases[] = {
      {"ru_RU.UTF-8", "ru"},
      {"de-DE,ru;q=0.9", "ru"},
      {"  EN-us  ", "en"},
      {"fr", "en"},
      {"rus", "en"},
      {"", "en"},
      {"C", "en"},
      {"de,fr;q=0.8,RU-ru;q=0.5,en", "ru"},
      {"ru;q=0.1,en", "ru"},  // order of the list, not the weights
      {"\tru\n", "ru"},
      {"r", "en"},
      {",,,", "en"},
      {"en_GB@euro", "en"},
      {";ru", "en"},  // the part before ";" is empty
  };
  for (const auto& c : cases) {
    const std::string_view got = negotiate_language(c.locales);
    EXPECT_EQ(got, c.want) << '"' << c.locales << '"';
    // Always the catalogue's own text.
    EXPECT_TRUE(got.data() == languages()[0].data() || got.data() == languages()[1].data());
  }
}

TEST(CatalogueLookup, TrCachesOneStoredTextPerLanguageAndId) {
  LanguageGuard restore;
  ASSERT_TRUE(set_language("ru"));
  // A missing id is stored too: the second call returns the same address, not a new copy of the
  // id.
  const std::string_view missing1 = tr("tr-test-no-such-id");
  const std::string_view missing2 = tr("tr-test-no-such-id");
  EXPECT_EQ(missing1, "tr-test-no-such-id");
  EXPECT_EQ(missing1.data(), missing2.data());

  const std::string_view ru_name = tr("language-name");
  EXPECT_EQ(ru_name, "Русский");
  EXPECT_EQ(tr("test-messages.title"), "Сообщения");
  EXPECT_EQ(tr("html-btnCloseOpenInApp"), "html-btnCloseOpenInApp");

  // Ids are compared by content, not by address.
  const std::string copy = "language-name";
  EXPECT_EQ(tr(copy).data(), ru_name.data());

  // Switching the language gives the same id a second stored text, so the Russian view above is
  // not overwritten.
  ASSERT_TRUE(set_language("en"));
  const std::string_view en_name = tr("language-name");
  EXPECT_EQ(en_name, "English");
  EXPECT_EQ(tr("test-messages.title"), "Messages");
  // Texts obtained earlier keep their language and stay valid.
  EXPECT_EQ(ru_name, "Русский");
  EXPECT_NE(ru_name.data(), en_name.data());
}

TEST(CatalogueLookup, TrFromManyThreadsGivesTheSameStoredTexts) {
  const std::string_view ids[] = {"language-name", "test-messages.title", "gui-members-count",
                                  "tr-test-threads-missing", "html-btnCloseOpenInApp.title"};
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  // Sized before the threads start, so that no element moves and a thread writes to its own list
  // without a lock.
  std::vector<std::vector<std::string_view>> seen(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      // Waits until the eight threads are running, so that their first lookups of an id can
      // overlap.
      while (ready.load() < kThreads) {
      }
      for (int r = 0; r < kRounds; ++r) {
        for (std::size_t n = 0; n < std::size(ids); ++n) {
          const std::string_view text = tr(ids[n]);
          // The first round records the five views; the other 199 compare their addresses with
          // them.
          if (r == 0) seen[t].push_back(text);
          // A changed address would grow the list and fail the size check below.
          if (text.data() != seen[t][n].data()) seen[t].push_back({});
        }
      }
    });
  }
  // seen is read after the join, when no thread writes to it.
  for (auto& th : threads) th.join();
  const std::string_view lang = current_language();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), std::size(ids)) << "thread " << t << " saw a different text";
    for (std::size_t n = 0; n < std::size(ids); ++n) {
      // One stored text serves the whole process: the other threads must hold the same address as
      // thread 0.
      EXPECT_EQ(seen[t][n].data(), seen[0][n].data());
      EXPECT_EQ(seen[t][n], format_plain(lang, ids[n]));
    }
  }
}

TEST(CatalogueLookup, LanguageChangesWhileOtherThreadsLookUp) {
  LanguageGuard restore;
  // format_plain takes the language as an argument, so these texts do not depend on the current
  // one.
  const std::string en = format_plain("en", "test-messages.title");
  const std::string ru = format_plain("ru", "test-messages.title");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string_view lang = current_language();
        const std::string_view text = tr("test-messages.title");
        // The language may change between the two reads, so lang and text need not match; a reader
        // checks that both are one of the two known values.
        if ((lang != "en" && lang != "ru") || (text != en && text != ru)) bad.fetch_add(1);
      }
    });
  }
  for (int n = 0; n < 2000; ++n) EXPECT_TRUE(set_language(n % 2 == 0 ? "en" : "ru"));
  // The readers loop until they see this, so it has to come before the joins.
  stop.store(true);
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(CatalogueLookup, BuiltInResourcesAreInTableOrder) {
  const auto langs = builtin_resources();
  ASSERT_EQ(langs.size(), 2u);
  // The names are sorted by their bytes, which puts "android-rs.ftl" before "android.ftl", because
  // "-" sorts before ".". Both languages must list the same ten.
  const std::string_view files[] = {"android-rs.ftl", "android.ftl", "core.ftl",
                                    "gui.ftl",        "meta.ftl",    "shared.ftl",
                                    "test.ftl",       "web-html.ftl", "web-js.ftl",
                                    "web-rs.ftl"};
  for (const auto& lang : langs) {
    ASSERT_EQ(lang.resources.size(), std::size(files)) << lang.code;
    for (std::size_t n = 0; n < std::size(files); ++n) {
      EXPECT_EQ(lang.resources[n].file_name, files[n]);
    }
  }
  EXPECT_EQ(langs[0].code, "en");
  EXPECT_EQ(langs[1].code, "ru");
  // The built-in data passes every check.
  EXPECT_TRUE(build_catalogue(langs).has_value());
}

}  // namespace catalogue_lookup_test
}  // namespace ravik::i18n
