/*
 * Checks finding a link in a message and carrying its preview as a JSON text. find_link is tested
 * on plain strings; the other tests build a marker with preview_message, write it with
 * preview_json and read it back with parse_preview_message. Writing is pinned to the exact bytes,
 * while reading accepts any member order and unknown members but is strict about the members it
 * knows.
 */
#include "common/link_preview.h"

#include <gtest/gtest.h>

#include <string>

namespace ravik::common {
namespace link_preview_test {

TEST(FindLink, FindsFirstLinkWithoutTrailingPunctuation) {
  struct Case {
    std::string text;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"see https://host/page.", "https://host/page"},
      {"(http://host/path)", "http://host/path"},
      {"http://host/a_(b)", "http://host/a_(b"},
      {"xhttps://host", "https://host"},
      {"HTTPS://HOST", std::nullopt},
      {"http://one then https://two", "http://one"},
      {"https://two then http://one", "https://two"},
      {"<https://host/a>", "https://host/a"},
      {"https://host/a<b", "https://host/a"},
      {"\"https://host/a\"", "https://host/a"},
      {"https://host/a\u00a0more", "https://host/a"},
      {"https://host/a\u3000more", "https://host/a"},
      {"https://host/a\tmore", "https://host/a"},
      {"https://", std::nullopt},
      {"http://a", std::nullopt},
      {"http://ab", "http://ab"},
      {"http://host/x.,;:!?)\u00bb next", "http://host/x"},
      {"http://host/x'\"", "http://host/x"},
      {"«https://host/путь»", "https://host/путь"},
      {"https://host/…", "https://host/…"},
      {"http://a.,;", std::nullopt},
      {"no link here", std::nullopt},
      {"", std::nullopt},
      {"https://host/\xff", "https://host/\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_link(c.text), c.want) << c.text;
}

// The result is a view into the argument and not a copy, so the text must outlive it. "go to " is
// six bytes long, which is where the link has to start.
TEST(FindLink, ResultIsPartOfTheArgument) {
  const std::string text = "go to https://host/x!";
  const auto link = find_link(text);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->data(), text.data() + 6);
}

// Fills every field and mixes in quotes, a backslash, a non-ASCII letter, control characters and a
// negative id. The exact JSON in the next test spells out these values, so both must change
// together.
PreviewMarker full_marker() {
  return preview_message(Preview{"https://host/a?b=1", "Title \"q\" \\ é",
                                 "line1\nline2\ttab\x01\x1f\b\f\r", "Site",
                                 PreviewImage{"image/png", "iVBORw0KGgo="}},
                         -42);
}

TEST(PreviewMessage, WritesExactJson) {
  EXPECT_EQ(preview_json(full_marker()),
            R"({"kind":"ravik.preview.v1","message_id":-42,"url":"https://host/a?b=1",)"
            R"("title":"Title \"q\" \\ é","description":"line1\nline2\ttab\u0001\u001f\b\f\r",)"
            R"("site":"Site","image":{"mime":"image/png","data":"iVBORw0KGgo="}})");
  // Empty description and site and an absent image are left out of the JSON. Reading must turn the
  // missing texts back into empty strings instead of refusing the message.
  const auto bare = preview_message(Preview{"http://x", "T", "", "", std::nullopt}, 7);
  EXPECT_EQ(preview_json(bare), R"({"kind":"ravik.preview.v1","message_id":7,"url":"http://x","title":"T"})");
  const auto back = parse_preview_message(preview_json(bare));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->description, "");
  EXPECT_EQ(back->site, "");
}

TEST(PreviewMessage, RoundTrips) {
  // The two extreme ids would not both survive a trip through a double, which holds only 53 bits
  // exactly. An image with empty fields must stay distinct from no image. No title is empty here,
  // because the reader refuses that.
  const PreviewMarker markers[] = {
      full_marker(),
      preview_message(Preview{"http://x", "T", "", "", std::nullopt}, 0),
      preview_message(Preview{"u", "Заголовок", "описание", "", std::nullopt}, INT64_MAX),
      preview_message(Preview{"", "t", "", "s", PreviewImage{"", ""}}, INT64_MIN),
  };
  for (const auto& m : markers) {
    EXPECT_EQ(m.kind, kPreviewKind);
    // A message that cannot be read gives an empty optional, which is unequal to any marker, so
    // this line catches that failure too.
    EXPECT_EQ(parse_preview_message(preview_json(m)), m) << preview_json(m);
  }
}

// kind, message_id, url and title are required, and the title must not be empty. The id has to be
// written as an integer within the signed 64-bit range: 1e2 is refused although it equals 100.
TEST(PreviewMessage, ReadsOnlyPreviews) {
  struct Case {
    std::string_view text;
    bool is_preview;
  };
  // Finding the kind string somewhere in the text is not enough; it must be the value of kind, in
  // the same case. A repeated name is refused within one object, but "a" in both x and y is fine.
  // A null image means no image, while a null description is an error. Whitespace may surround the
  // object, but a byte order mark or further text may not.
  const Case cases[] = {
      {R"({"kind":"ravik.preview.v1","message_id":1,"url":"u","title":"t"})", true},
      {"ravik.preview.v1", false},
      {"hello", false},
      {R"({"kind":"other","message_id":1,"url":"ravik.preview.v1","title":"t"})", false},
      {R"({"kind":"ravik.preview.v1","message_id":1,"url":"u","title":""})", false},
      {R"({"kind":"ravik.preview.v1","message_id":1.5,"url":"u","title":"t"})", false},
      {R"({"kind":"ravik.preview.v1","message_id":1e2,"url":"u","title":"t"})", false},
      {R"({"kind":"ravik.preview.v1","message_id":9223372036854775807,"url":"u","title":"t"})", true},
      {R"({"kind":"ravik.preview.v1","message_id":9223372036854775808,"url":"u","title":"t"})", false},
      {R"({"kind":"ravik.preview.v1","message_id":-9223372036854775808,"url":"u","title":"t"})", true},
      {R"({"kind":"ravik.preview.v1","message_id":-9223372036854775809,"url":"u","title":"t"})", false},
      {R"({"kind":"ravik.preview.v1","message_id":"1","url":"u","title":"t"})", false},
      {R"({"kind":"ravik.preview.v1","url":"u","title":"t"})", false},
      {R"({"kind":"ravik.preview.v1","message_id":1,"title":"t"})", false},
      {R"({"kind":"ravik.preview.v1","message_id":1,"url":"u","url":"v","title":"t"})", false},
      {R"({"kind":"ravik.preview.v1","message_id":1,"url":"u","title":"t","image":{"mime":"m","mime":"n","data":"d"}})", false},
      {R"({"kind":"ravik.preview.v1","message_id":1,"url":"u","title":"t","x":{"a":1},"y":{"a":2}})", true},
      {R"({"kind":"ravik.preview.v1","message_id":1,"url":"u","title":"t","description":null})", false},
      {R"({"kind":"ravik.preview.v1","message_id":1,"url":"u","title":"t","site":5})", false},
      {R"({"kind":"ravik.preview.v1","message_id":1,"url":"u","title":"t","image":null})", true},
      {R"({"kind":"ravik.preview.v1","message_id":1,"url":"u","title":"t","image":{"mime":"m"}})", false},
      {R"({"kind":"ravik.preview.v1","message_id":1,"url":"u","title":"t","image":"x"})", false},
      {R"({"kind":"ravik.preview.v1","message_id":1,"url":"u","title":"t","image":{"mime":"m","data":"d","w":1}})", true},
      {R"({"kind":"ravik.preview.v1","message_id":1,"url":"u","title":"t","extra":[1,2]})", true},
      {" \n{\"kind\":\"ravik.preview.v1\",\"message_id\":1,\"url\":\"u\",\"title\":\"t\"} \r\n\t", true},
      {R"({"kind":"ravik.preview.v1","message_id":1,"url":"u","title":"t"} x)", false},
      {R"({"kind":"ravik.preview.v1","message_id":1,"url":"u","title":"t"}{})", false},
      {"\xef\xbb\xbf{\"kind\":\"ravik.preview.v1\",\"message_id\":1,\"url\":\"u\",\"title\":\"t\"}", false},
      {R"(["ravik.preview.v1"])", false},
      {R"({"kind":"ravik.preview.v1","message_id":1,"url":"u","title":"t")", false},
      {R"({"kind":"Ravik.preview.v1","message_id":1,"url":"u","title":"t ravik.preview.v1"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_preview_message(c.text).has_value(), c.is_preview) << c.text;

  // The members come in reverse order, with kind last, so the reader cannot rely on seeing kind
  // first.
  const auto with_image = parse_preview_message(
      R"({"title":"t","image":{"data":"AA==","mime":"image/gif"},"url":"u","message_id":5,"kind":"ravik.preview.v1"})");
  ASSERT_TRUE(with_image);
  EXPECT_EQ(with_image->message_id, 5);
  // The extra parentheses keep the preprocessor from splitting the braces at their comma into two
  // macro arguments.
  EXPECT_EQ(with_image->image, (PreviewImage{"image/gif", "AA=="}));
}

}  // namespace link_preview_test
}  // namespace ravik::common
