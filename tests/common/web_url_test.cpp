/*
 * Checks parsing of absolute addresses and resolving of references against a parsed base. Both
 * give an optional URL, and the tests compare its normalized text, so they pin the spelling as
 * well as success or failure.
 */
#include "common/web_url.h"

#include <gtest/gtest.h>

#include <string>

namespace ravik::common {
namespace web_url_test {

// Normalizing lowers the scheme and host, drops the scheme's default port, resolves dot segments
// and percent-encodes where needed. Success does not mean http or https: the data row parses, so a
// caller that wants only web schemes must check for them.
TEST(WebUrl, ParsesAbsoluteAddressesIntoNormalForm) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"https://host/dir/page", "https://host/dir/page"},
      {"HTTPS://Host.EXAMPLE:443/a", "https://host.example/a"},
      {"http://host:80", "http://host/"},
      {"http://host:8080/x?q=1#f", "http://host:8080/x?q=1#f"},
      {"  https://host/a b\t\n ", "https://host/a%20b"},
      {"https://host/a/./b/../c", "https://host/a/c"},
      {"https://host\\a\\b?x\\y", "https://host/a/b?x%5Cy"},
      {"https://пример.рф/путь", "https://xn--e1afmkfd.xn--p1ai/%D0%BF%D1%83%D1%82%D1%8C"},
      {"https://[::1]:8443/", "https://[::1]:8443/"},
      {"https://user@host/", "https://user@host/"},
      {"https://host/a#b#c", "https://host/a#b%23c"},
      {"https://host/%zz", "https://host/%25zz"},
      {"data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
      {"/relative", std::nullopt},
      {"", std::nullopt},
      {"not a url", std::nullopt},
      {"https://host:port/", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto u = parse_web_url(c.text);
    EXPECT_EQ(u ? std::optional<std::string>(u->buffer()) : std::nullopt, c.want) << c.text;
  }
}

// A relative path replaces the last segment, "page", and drops the base's query. "?y=2" replaces
// only the query, and "#top" or an empty reference keeps it.
TEST(WebUrl, ResolvesReferences) {
  const auto base = parse_web_url("https://host/dir/page?x=1");
  // The cases below dereference base, so the test must stop if it did not parse.
  ASSERT_TRUE(base);
  struct Case {
    std::string_view ref;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"/img/a.png", "https://host/img/a.png"},
      {"img/a.png", "https://host/dir/img/a.png"},
      {"../a.png", "https://host/a.png"},
      {"//cdn.host/a.png", "https://cdn.host/a.png"},
      {"http://Other:80/b", "http://other/b"},
      {"?y=2", "https://host/dir/page?y=2"},
      {"#top", "https://host/dir/page?x=1#top"},
      {"", "https://host/dir/page?x=1"},
      {"a b.png", "https://host/dir/a%20b.png"},
      {"ftp://files/x", "ftp://files/x"},
  };
  for (const auto& c : cases) {
    const auto u = resolve_web_url(c.ref, *base);
    EXPECT_EQ(u ? std::optional<std::string>(u->buffer()) : std::nullopt, c.want) << c.ref;
  }
}

}  // namespace web_url_test
}  // namespace ravik::common
