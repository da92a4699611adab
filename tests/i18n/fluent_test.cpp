// The FTL parser and formatter on given texts, and the fatal checks of catalogue building.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "i18n/catalogue.h"
#include "i18n/fluent.h"

namespace ravik::i18n::fluent {
namespace fluent_test {

// The value (or "id.attr" attribute) of `id` in `ftl`, formatted in `locale` with `args`;
// "<parse errors>" when the text does not parse, "<missing>" when there is no such pattern.
std::string render(std::string_view ftl, std::string_view id, std::vector<MessageArg> args = {},
                   std::string_view locale = "en") {
  // The resource is parsed on its own before any bundle exists, and a faulty text returns at once
  // with its joined errors, so a failing table row prints the parser's messages next to the wanted
  // text.
  Resource res = parse_ftl(ftl);
  if (!res.errors.empty()) return "<parse errors: " + join_errors(res.errors) + ">";
  Bundle bundle(locale);
  // add_resource hands back the clashes it found, and an empty result means the entries went in.
  // The resource is moved from here, so later lookups must go through the bundle and not through
  // res.
  if (!bundle.add_resource(std::move(res)).empty()) return "<duplicate>";
  // For "a.title" the dot is at 1, giving message "a" and attribute "title". Without a dot, find
  // gives npos, and substr(0, npos) is the whole id.
  const std::size_t dot = id.find('.');
  const Message* m = bundle.message(id.substr(0, dot));
  if (!m) return "<missing>";
  // A message may carry only attributes, so its value is optional and is tested before its address
  // is taken. Both branches end in a pointer that is null when there is no such pattern.
  const Pattern* p = dot == std::string_view::npos ? (m->value ? &*m->value : nullptr)
                                                    : m->attribute(id.substr(dot + 1));
  if (!p) return "<missing>";
  return bundle.format_pattern(*p, args);
}

// Each row goes through render, so parsing, adding to a bundle and formatting are checked together
// and compared as one final string.
TEST(Fluent, FormatsPatterns) {
  struct Case {
    std::string_view name;
    std::string_view ftl;
    std::string_view id;
    std::vector<MessageArg> args;
    // An owning string, because the huge-number row builds its expectation at run time: -1.5e300
    // is -15 followed by 299 zeros.
    std::string want;
    // Kept last with a default so that rows can leave it out; only the Russian plural row sets it,
    // where 22 must select [few].
    std::string_view locale = "en";
  };
  // Dedenting removes the smallest indent among the continuation lines: indents of 4, 6 and 4
  // leave 0, 2 and 0 blanks. Text that starts on the line of the equals sign does not count, so
  // "first" followed by indents 4 and 8 leaves 0 and 4. In selects an exact number is tried as
  // well as the plural category: 0 takes [0] although English puts it in "other".
  const std::vector<Case> cases = {
      {"plain value", "a = Hello\n", "a", {}, "Hello"},
      {"no final newline", "a = Hello", "a", {}, "Hello"},
      {"blanks around = and at the end", "a   =    Hello there   \n", "a", {}, "Hello there"},
      {"variable text", "a = Hi, { $username }!\n", "a", {{"username", std::string("ann")}},
       "Hi, ann!"},
      {"variable number", "a = { $n } s\n", "a", {{"n", 2.5}}, "2.5 s"},
      {"integer number has no fraction", "a = {$n}\n", "a", {{"n", 1e6}}, "1000000"},
      {"small number without exponent", "a = {$n}\n", "a", {{"n", 0.0001}}, "0.0001"},
      {"large integer", "a = {$n}\n", "a", {{"n", 1e15}}, "1000000000000000"},
      {"huge number in shortest digits", "a = {$n}\n", "a", {{"n", -1.5e300}},
       "-15" + std::string(299, '0')},
      {"tiny number", "a = {$n}\n", "a", {{"n", 1.25e-7}}, "0.000000125"},
      {"fraction", "a = {$n}\n", "a", {{"n", 123.456}}, "123.456"},
      {"negative zero", "a = {$n}\n", "a", {{"n", -0.0}}, "0"},
      {"two variables", "a = {$field} and {$field2}\n", "a",
       {{"field2", std::string("B")}, {"field", std::string("A")}}, "A and B"},
      {"missing variable", "a = x { $e } y\n", "a", {}, "x {$e} y"},
      {"leading blank literal", "a = {\" \"}padded\n", "a", {}, " padded"},
      {"trailing blank literal", "a = padded{\" \"}\n", "a", {}, "padded "},
      {"line-initial bracket", "a =\n    {\"[\"}note]\n", "a", {}, "[note]"},
      {"line break escape", "a = one{\"\\u000A\"}two\n", "a", {}, "one\ntwo"},
      {"quote and backslash escapes", R"(a = {"say \"hi\" \\ bye"})", "a", {},
       "say \"hi\" \\ bye"},
      {"six-digit escape", R"(a = {"\U01F600"})", "a", {}, "\xF0\x9F\x98\x80"},
      {"surrogate escape", R"(a = {"\uD800"})", "a", {}, "\xEF\xBF\xBD"},
      {"number literal", "a = {-12.50}\n", "a", {}, "-12.5"},
      {"nested placeable", "a = {{ $x }}\n", "a", {{"x", std::string("in")}}, "in"},
      {"multi-line value dedented", "a =\n    first\n      second\n    third\n", "a", {},
       "first\n  second\nthird"},
      {"inline start keeps later indent relative",
       "a = first\n    second\n        third\n", "a", {}, "first\nsecond\n    third"},
      {"blank lines inside and at the end", "a =\n    one\n\n    two\n\n\n", "a", {},
       "one\n\ntwo"},
      {"crlf line ends", "a =\r\n    one\r\n    two\r\n", "a", {}, "one\ntwo"},
      {"block placeable at column zero continues", "a = x\n{\"y\"}\n", "a", {}, "x\ny"},
      {"comments are skipped", "# c\n## group\n### file\n#\na = v\n# after\n", "a", {}, "v"},
      {"attribute", "a = v\n    .title = T\n", "a.title", {}, "T"},
      {"attribute with hyphen", "a =\n    .aria-label = Close\n", "a.aria-label", {}, "Close"},
      {"attribute after blank line", "a = v\n\n    .title = T\n", "a.title", {}, "T"},
      {"multi-line attribute", "a =\n    .t =\n        x\n        y\n", "a.t", {}, "x\ny"},
      {"message with only attributes has no value", "a =\n    .t = x\n", "a", {}, "<missing>"},
      {"missing attribute", "a = v\n    .t = x\n", "a.u", {}, "<missing>"},
      {"select on plural category",
       "a = { $n ->\n    [one] one\n   *[other] many\n}\n", "a", {{"n", 1.0}}, "one"},
      {"select default", "a = { $n ->\n    [one] one\n   *[other] many\n}\n", "a", {{"n", 2.0}},
       "many"},
      {"select exact number before category",
       "a = { $n ->\n    [0] none\n    [one] one\n   *[other] some\n}\n", "a", {{"n", 0.0}},
       "none"},
      {"select exact fractional number",
       "a = { $n ->\n    [1.5] one and a half\n   *[other] x\n}\n", "a", {{"n", 1.5}},
       "one and a half"},
      {"select on text", "a = { $g ->\n    [f] she\n   *[m] he\n}\n", "a",
       {{"g", std::string("f")}}, "she"},
      {"select missing variable takes default",
       "a = { $n ->\n   *[other] x\n    [one] y\n}\n", "a", {}, "x"},
      {"select on a number literal", "a = { 1 ->\n    [one] single\n   *[other] x\n}\n", "a",
       {}, "single"},
      {"select within text", "a = You have { $n ->\n  [one] a file\n *[other] { $n } files\n} now\n",
       "a", {{"n", 4.0}}, "You have 4 files now"},
      {"multi-line variant",
       "a = { $n ->\n    [one]\n        x\n        y\n   *[other] z\n}\n", "a", {{"n", 1.0}},
       "x\ny"},
      {"nested select",
       "a = { $n ->\n  [one] { $g ->\n    [f] F1\n   *[m] M1\n  }\n *[other] O\n}\n", "a",
       {{"n", 1.0}, {"g", std::string("f")}}, "F1"},
      {"Russian plural rules", "a = { $n ->\n [one] о\n [few] н\n *[many] м\n}\n", "a",
       {{"n", 22.0}}, "н", "ru"},
      {"no isolation marks", "a = <{ $x }>\n", "a", {{"x", std::string("y")}}, "<y>"},
  };
  for (const auto& c : cases) {
    // The row name is added to the failure output, since all rows share this one check.
    EXPECT_EQ(render(c.ftl, c.id, c.args, c.locale), c.want) << c.name;
  }
}

TEST(Fluent, ReportsSyntaxErrorsWithLines) {
  struct Case {
    std::string_view name;
    std::string_view ftl;
    std::vector<std::size_t> lines;  // lines of the errors, in order
  };
  const std::vector<Case> cases = {
      {"no equals sign", "a = ok\nb ok\n", {2}},
      {"no value and no attributes", "a =\nb = x\n", {1}},
      {"empty attribute", "a = x\n    .t =\n", {2}},
      {"unclosed placeable", "a = { $x\n", {2}},
      {"closing brace in text", "a = x } y\n", {1}},
      {"unclosed string", "a = {\"abc\n", {1}},
      {"bad escape", "a = {\"\\n\"}\n", {1}},
      {"short unicode escape", "a = {\"\\u12\"}\n", {1}},
      {"comment without blank", "#comment\na = x\n", {1}},
      {"term", "-brand = R\na = x\n", {1}},
      {"message reference", "a = { b }\n", {1}},
      {"function call", "a = { NUMBER($n) }\n", {1}},
      {"select without default", "a = { $n ->\n  [one] x\n  [other] y\n}\n", {3}},
      {"two defaults", "a = { $n ->\n *[one] x\n *[other] y\n}\n", {3}},
      {"variant without value", "a = { $n ->\n *[one]\n}\n", {2}},
      {"variants on the selector line", "a = { $n -> *[one] x }\n", {1}},
      {"entry indented", "  a = x\n", {1}},
      {"bad identifier start", "1a = x\n", {1}},
      {"variable without name", "a = { $ }\n", {1}},
      {"placeable as selector", "a = { { $n } ->\n *[x] y\n}\n", {1}},
      // Recovery: each faulty entry is skipped to the next entry and the good ones kept.
      {"errors on several entries", "a = {\nb = fine\nc\n  more junk\nd = also fine\n}\n",
       {2, 3, 6}},
  };
  for (const auto& c : cases) {
    const Resource res = parse_ftl(c.ftl);
    std::vector<std::size_t> got;
    for (const auto& e : res.errors) {
      got.push_back(e.line);
      // Only the presence of a message is required here; exact wording is checked for a few errors
      // in the catalogue tests below.
      EXPECT_FALSE(e.text.empty()) << c.name;
    }
    // Comparing whole vectors also catches an extra error, a lost one or a changed order.
    EXPECT_EQ(got, c.lines) << c.name << ": " << join_errors(res.errors);
  }
}

TEST(Fluent, KeepsGoodEntriesAroundFaultyOnes) {
  const Resource res = parse_ftl("a = one\nb = { oops\nc = three\n-t = x\nd = four\n");
  std::vector<std::string> ids;
  for (const auto& m : res.messages) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "d"}));
  // Fatal, because the next checks index into the errors.
  ASSERT_EQ(res.errors.size(), 2u);
  EXPECT_EQ(res.errors[0].line, 2u);
  EXPECT_EQ(res.errors[1].line, 4u);
  EXPECT_EQ(res.messages[2].line, 5u);
}

TEST(Fluent, RefusesDeepNestingWithoutExhaustingTheStack) {
  std::string deep = "a = ";
  for (int n = 0; n < 100000; ++n) deep += '{';
  const Resource res = parse_ftl(deep);
  // One error for 100000 braces shows that the parser gives up on the whole entry instead of
  // reporting each level. A parser that recursed for every brace without a limit could crash the
  // test program here.
  ASSERT_EQ(res.errors.size(), 1u);
  EXPECT_TRUE(res.messages.empty());

  // The counterpart to the refusal: 20 levels must still parse, so a nesting limit may not be set
  // below that. The innermost literal passes out through all levels unchanged.
  std::string fine = "a = ";
  for (int n = 0; n < 20; ++n) fine += '{';
  fine += "\"x\"";
  for (int n = 0; n < 20; ++n) fine += '}';
  EXPECT_EQ(render(fine, "a"), "x");
}

TEST(Fluent, ChecksLanguageIdentifiers) {
  struct Case {
    std::string_view code;
    bool ok;
  };
  // The first subtag is held to tighter rules than later ones: "abcd" is refused, while the
  // four-letter "Hant" is accepted after "zh". A trailing or doubled hyphen fails because it
  // leaves an empty subtag.
  const Case cases[] = {{"en", true},    {"ru", true},   {"pt-BR", true}, {"zh-Hant-TW", true},
                        {"", false},     {"e", false},   {"en-", false},  {"1en", false},
                        {"en us", false}, {"-en", false}, {"abcd", false}, {"en--US", false}};
  for (const auto& c : cases) EXPECT_EQ(is_language_identifier(c.code), c.ok) << c.code;
}

// A malformed resource stops the program with these texts; they are checked here on given
// resources, since the built-in ones are sound.
TEST(Fluent, CatalogueFaultsGiveTheFatalTexts) {
  struct Case {
    std::string_view name;
    // Each element pairs a language code with its resources, given as name and FTL text. Code and
    // name together form the prefix of an error, as in "ru/gui.ftl".
    std::vector<LanguageResources> langs;
    std::string want;  // empty: the catalogue builds
  };
  const std::vector<Case> cases = {
      {"sound", {{"en", {{"a.ftl", "x = 1\n"}}}, {"ru", {{"a.ftl", "x = 2\n"}}}}, ""},
      {"bad code", {{"en", {}}, {"r u", {{"a.ftl", "x = 1\n"}}}},
       "язык каталога «r u» — не идентификатор языка"},
      {"parse errors",
       {{"en", {{"a.ftl", "x = 1\n"}}}, {"ru", {{"a.ftl", "x = 1\n"}, {"gui.ftl", "y = {\nz\n"}}}},
       "ru/gui.ftl: ошибка Fluent: строка 2: ссылки на сообщения и функции не поддерживаются; "
       "строка 2: "
       "ожидалось «=» после идентификатора сообщения"},
      {"duplicate in one resource", {{"en", {{"core.ftl", "x = 1\ny = 2\nx = 3\n"}}}},
       "en/core.ftl: повтор ключей: строка 3: сообщение «x» уже есть"},
      {"duplicate across resources",
       {{"en", {{"core.ftl", "x = 1\n"}, {"gui.ftl", "y = 1\nx =\n  .t = 2\n"}}}},
       "en/gui.ftl: повтор ключей: строка 2: сообщение «x» уже есть"},
      {"same id in two languages is fine",
       {{"en", {{"core.ftl", "x = 1\n"}}}, {"ru", {{"core.ftl", "x = 1\n"}}}}, ""},
  };
  for (const auto& c : cases) {
    const auto built = build_catalogue(c.langs);
    if (c.want.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // catalogue that was built.
      EXPECT_TRUE(built.has_value()) << c.name << ": " << built.error().text();
    } else {
      // Fatal, since error() may be read only when there is no value. It leaves the whole test, so
      // later rows do not run.
      ASSERT_FALSE(built.has_value()) << c.name;
      EXPECT_EQ(built.error().text(), c.want) << c.name;
    }
  }
}

TEST(FluentDeathTest, FaultyCatalogueStopsTheProgramWithItsText) {
  const std::vector<LanguageResources> langs = {{"en", {{"meta.ftl", "x = 1\nx = 2\n"}}}};
  // The statement runs in a child process, which must die with stderr matching this text as a
  // regular expression. build_catalogue returns the same kind of fault as a value, whereas
  // load_catalogue ends the program.
  EXPECT_DEATH(load_catalogue(langs),
               "en/meta.ftl: повтор ключей: строка 2: сообщение «x» уже есть");
}

TEST(Fluent, CatalogueFallsBackToRussian) {
  const std::vector<LanguageResources> langs = {
      {"en", {{"a.ftl", "only-en = E\nboth = BE\n"}}},
      {"ru", {{"a.ftl", "both = BR\nonly-ru = R\nattr =\n    .t = RT\n"}}},
  };
  const auto c = build_catalogue(langs);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  struct Case {
    std::string_view lang, id, want;
  };
  // Lookup tries the asked language, then Russian, then gives back the id itself. The fallback
  // runs one way: "only-en" asked for in Russian stays "only-en". An unknown language such as "de"
  // goes straight to Russian, and "attr", which has an attribute but no value, comes back as its
  // id.
  const Case cases[] = {
      {"en", "both", "BE"},     {"en", "only-ru", "R"},   {"ru", "only-en", "only-en"},
      {"de", "both", "BR"},     {"en", "attr.t", "RT"},   {"en", "attr", "attr"},
      {"en", "both.t", "both.t"}, {"en", "", ""},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c->format(k.lang, k.id, {}), k.want) << k.lang << " " << k.id;
  }
}

}  // namespace fluent_test
}  // namespace ravik::i18n::fluent
