/*
 * Checks how a web page is turned into preview data. The small text helpers for entities,
 * whitespace and length are tested on their own first, and then parse_html_meta is run on whole
 * pages and its full PageMeta is compared with the expected one. The page tests lean on the same
 * text rules, since titles, descriptions and site names are expected decoded, squeezed and cut.
 * The page's address matters too: it supplies the site name when no tag does, and the base for
 * relative images.
 */
#include "common/html_head.h"

#include <gtest/gtest.h>

#include <string>

namespace ravik::common {
namespace html_head_test {

// Appends whole copies of s, so a multi-byte character such as "ж" is never split, and n = 0 gives
// an empty string. The count is in copies, not bytes: 250 copies of "ж" take 500 bytes.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Text is decoded in a single pass and the output is not read again: "&amp;lt;" must become "&lt;"
// and not "<". A reference that is not recognised stays exactly as written, which covers unknown
// names, names in the wrong case such as "&AMP;", and references without a ";".
TEST(HtmlHead, DecodesEntities) {
  struct Case {
    std::string_view text, want;
  };
  // Numeric references accept a plus sign but not a minus, in decimal and in hex. A surrogate such
  // as D800 and anything above 0x10FFFF stay as text; 1114112 is the first value past that end.
  // "&#0;" gives a real NUL byte, so the expected view carries an explicit length of 1, because a
  // plain literal would stop at the NUL and compare as empty. An "&" that starts nothing is copied
  // alone and reading goes on right behind it, so "&&amp;" still decodes its second half.
  const Case cases[] = {
      {"&laquo;News&raquo;", "«News»"},
      {"&amp;amp;", "&amp;"},
      {"&amp;lt;", "&lt;"},
      {"&lt;b&gt; &quot;q&quot; &apos;a&#39;", "<b> \"q\" 'a'"},
      {"a&nbsp;b", "a b"},
      {"&mdash;&ndash;", "\u2014\u2013"},
      {"&#x41;&#X41;&#65;&#+65;&#x+41;", "AAAAA"},
      {"&#xD800;", "&#xD800;"},
      {"&#1114112;", "&#1114112;"},
      {"&#x10FFFF;", "\U0010FFFF"},
      {"&#0;", std::string_view("\0", 1)},
      {"&#-65;", "&#-65;"},
      {"&#+;", "&#+;"},
      {"&#x;", "&#x;"},
      {"&#;", "&#;"},
      {"&#6a;", "&#6a;"},
      {"&#xFFFFFFFFF;", "&#xFFFFFFFFF;"},
      {"&copy; 2024", "&copy; 2024"},
      {"&AMP;", "&AMP;"},
      {"a & b", "a & b"},
      {"&;", "&;"},
      {"&", "&"},
      {"&amp", "&amp"},
      {"&abcdefghij;", "&abcdefghij;"},    // a ten-character name is looked at and not known
      {"&#000000065;", "A"},               // ten characters between "&" and ";"
      {"&#0000000065;", "&#0000000065;"},  // eleven: the ";" is out of reach
      {"&&amp;", "&&"},
      {"&ёжик;&amp;", "&ёжик;&"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_entities(c.text), c.want) << c.text;
}

// Whitespace includes Unicode spaces such as U+00A0, U+3000 and U+2028; a run of them becomes one
// space, and the ends are trimmed. The truncation limit counts the ellipsis as well, so a limit of
// 1 leaves room for "…" alone and a limit of 0 for nothing.
TEST(HtmlHead, CollapsesAndTruncates) {
  EXPECT_EQ(collapse_whitespace("  a \t\n b\u00a0\u3000c  "), "a b c");
  EXPECT_EQ(collapse_whitespace(" \u2028 "), "");
  EXPECT_EQ(collapse_whitespace("x"), "x");

  // The limit is in characters, not bytes. These 250 letters must come out as 199 whole letters
  // plus "…", which is 200 characters; a cut at 200 bytes would keep only 100 letters.
  const std::string cyr250 = repeat("ж", 250);
  const std::string t = truncate_chars(cyr250, 200);
  EXPECT_EQ(t, repeat("ж", 199) + "…");
  // A text of exactly the limit stays whole. One character more costs two of the original, because
  // the ellipsis needs a place: 201 becomes 199 plus "…".
  EXPECT_EQ(truncate_chars(repeat("a", 200), 200), repeat("a", 200));
  EXPECT_EQ(truncate_chars(repeat("a", 201), 200), repeat("a", 199) + "…");
  EXPECT_EQ(truncate_chars("abc", 1), "…");
  EXPECT_EQ(truncate_chars("abc", 0), "");
  EXPECT_EQ(truncate_chars("", 0), "");
}

// One page with the address it was loaded from. An empty want means that the page gives no preview
// at all, which in these cases happens when no usable title is found.
struct PageCase {
  std::string name;
  std::string page;
  std::string address;
  std::optional<PageMeta> want;
};

// Fills PageMeta by position, so the order here has to follow its fields; the first three are all
// strings and a swap would still compile. A missing description or site is expected as an empty
// string, a missing image as nullopt.
PageMeta meta(std::string title, std::string description, std::string site,
              std::optional<std::string> image = std::nullopt) {
  return PageMeta{std::move(title), std::move(description), std::move(site), std::move(image)};
}

TEST(HtmlHead, ReadsRealLookingPages) {
  const std::string news = R"(<!DOCTYPE html>
<html lang="en"><head>
  <meta charset="utf-8">
  <title>Fallback title | News</title>
  <meta name="description" content="Plain description">
  <meta property="og:title" content="  Big   story
     today ">
  <meta property="og:description" content="What &quot;happened&quot; &mdash; in short">
  <meta property="og:site_name" content="The News">
  <meta property="og:image" content="/img/a.png">
  <meta name="twitter:title" content="Twitter title">
</head><body><p>text</p></body></html>)";

  // A ">" ends a tag even inside quotes. With content="a > b" written before the property, the tag
  // is cut before its key is seen and the title element is used; with the property first, the
  // title is just "a". When a tag has both property and name, only property counts, even if its
  // key is of no use. An image that cannot be used, such as a data or ftp address, drops the image
  // only and leaves the rest of the result.
  const PageCase cases[] = {
      {"open graph wins over title element", news, "https://www.host.example/dir/page",
       meta("Big story today", "What \"happened\" \u2014 in short", "The News", "https://www.host.example/img/a.png")},
      {"twitter first in page wins",
       R"(<meta name="twitter:title" content="T1"><meta property="og:title" content="O1"><title>X</title>)",
       "https://host/", meta("T1", "", "host")},
      {"title element alone, site from host without www", "<TITLE>Hello &laquo;News&raquo;</TITLE>",
       "https://www.www.host.example/a", meta("Hello «News»", "", "host.example")},
      {"plain description used when no meta description",
       R"(<title>T</title><meta name="description" content="plain">)", "https://host/", meta("T", "plain", "host")},
      {"meta description over plain description",
       R"(<title>T</title><meta name="description" content="plain"><meta name="twitter:description" content="tw">)",
       "https://host/", meta("T", "tw", "host")},
      {"tag wholly in capitals", R"(<META PROPERTY="OG:TITLE" CONTENT="Mixed Case">)", "https://host/",
       meta("Mixed Case", "", "host")},
      {"property wins over name even outside the table",
       R"(<meta property="og:type" name="og:title" content="article"><title>Real</title>)", "https://host/",
       meta("Real", "", "host")},
      {"name og:title works like property",
       R"(<meta name="og:title" content="By name"><meta property="description" content="By property">)",
       "https://host/", meta("By name", "By property", "host")},
      {"blank content leaves the slot for a later tag",
       R"(<meta property="og:title" content="   "><meta property="og:title" content="Second"><meta property="og:title" content="Third">)",
       "https://host/", meta("Second", "", "host")},
      {"entity-only blank content is blank too",
       R"(<meta property="og:title" content="&nbsp;"><meta property="og:title" content="Next">)", "https://host/",
       meta("Next", "", "host")},
      {"no title at all", R"(<meta property="og:description" content="d">)", "https://host/", std::nullopt},
      {"title empty after squeezing", "<title>  \n </title>", "https://host/", std::nullopt},
      {"title without end tag", "<title>Never closed", "https://host/", std::nullopt},
      {"unquoted values", "<meta property=og:title content=Hello>", "https://host/", meta("Hello", "", "host")},
      {"unquoted value before self-closing slash", "<meta property=og:title content=x/>", "https://host/",
       meta("x/", "", "host")},
      {"single quotes and spaces around =", "<meta property = 'og:title' content = 'It&#39;s \"fine\"'>",
       "https://host/", meta("It's \"fine\"", "", "host")},
      {"> inside quotes ends the tag",
       R"(<meta content="a > b" property="og:title"><title>Element</title>)", "https://host/",
       meta("Element", "", "host")},
      {"> inside quotes cuts the content", R"(<meta property="og:title" content="a > b">)", "https://host/",
       meta("a", "", "host")},
      {"attribute order does not matter", R"(<meta content="C first" property="og:title"/>)", "https://host/",
       meta("C first", "", "host")},
      {"first of repeated attributes counts",
       R"(<meta property="og:title" property="og:description" content="one" content="two">)", "https://host/",
       meta("one", "", "host")},
      {"meta after the head and in comments counts",
       R"(<title>T</title><body><!-- <meta property="og:site_name" content="Commented"> --></body>)",
       "https://host/", meta("T", "", "Commented")},
      {"meta without content contributes nothing",
       R"(<meta property="og:title"><meta property="og:title" content="Later">)", "https://host/",
       meta("Later", "", "host")},
      {"meta without attributes", "<meta><title>T</title>", "https://host/", meta("T", "", "host")},
      {"unterminated meta ends the scan", R"(<title>T</title><meta property="og:title" content="never)",
       "https://host/", meta("T", "", "host")},
      {"tags inside the title stay", "<title>a <b>bold</b> one</title>", "https://host/",
       meta("a <b>bold</b> one", "", "host")},
      {"protocol-relative image", R"(<title>T</title><meta property="og:image" content=" //cdn.host/a.png ">)",
       "https://host/dir/page", meta("T", "", "host", "https://cdn.host/a.png")},
      {"data image refused", R"(<title>T</title><meta property="og:image" content="data:image/png;base64,AAAA">)",
       "https://host/", meta("T", "", "host")},
      {"ftp image refused", R"(<title>T</title><meta property="twitter:image" content="ftp://host/a.png">)",
       "https://host/", meta("T", "", "host")},
      {"image first key wins",
       R"(<title>T</title><meta property="og:image:secure_url" content="https://a/1.png"><meta property="og:image" content="https://a/2.png">)",
       "https://host/", meta("T", "", "host", "https://a/1.png")},
      {"relative image without a readable address", R"(<title>T</title><meta property="og:image" content="/a.png">)",
       "not an address", meta("T", "", "")},
      {"absolute image without a readable address",
       R"(<title>T</title><meta property="og:image" content="HTTP://CDN/a.png">)", "", meta("T", "", "", "http://cdn/a.png")},
      {"site from an address with a port", "<title>T</title>", "http://www.Host:8080/x", meta("T", "", "host")},
      {"site name squeezed", R"(<title>T</title><meta property="og:site_name" content=" A   B ">)", "https://h/",
       meta("T", "", "A B")},
  };
  // The whole PageMeta is compared, so every row also proves that the slots it does not mention
  // stay empty. The name is printed on failure because the pages are too long to tell apart.
  for (const auto& c : cases) EXPECT_EQ(parse_html_meta(c.page, c.address), c.want) << c.name;
}

// The limits are 200 characters for the title, 300 for the description and 80 for the site name,
// each with the ellipsis included: 400 letters "d" come out as 299 plus "…".
TEST(HtmlHead, BoundsTexts) {
  const std::string page = "<title>" + repeat("t", 250) + "</title><meta name=description content=\"" +
                           repeat("d", 400) + "\"><meta property=og:site_name content=\"" + repeat("s", 100) + "\">";
  const auto m = parse_html_meta(page, "https://host/");
  // Stops the test here when there is no result, because the next lines read through the optional.
  ASSERT_TRUE(m);
  EXPECT_EQ(m->title, repeat("t", 199) + "…");
  EXPECT_EQ(m->description, repeat("d", 299) + "…");
  EXPECT_EQ(m->site, repeat("s", 79) + "…");

  // These 200 letters are 400 bytes, yet exactly at the title limit, so nothing may be cut.
  const auto exact = parse_html_meta("<title>" + repeat("я", 200) + "</title>", "https://host/");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->title, repeat("я", 200));
}

TEST(HtmlHead, InvalidBytesBecomeReplacementCharacters) {
  // The literal is split because a hex escape takes every hex digit that follows: "\xffb" would be
  // read as one number too large for a char. The byte 0xFF cannot occur in UTF-8, so it must
  // become U+FFFD while the letters around it survive.
  const auto m = parse_html_meta("<title>a\xff" "b</title>", "https://host/");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->title, "a\uFFFDb");
}

}  // namespace html_head_test
}  // namespace ravik::common
