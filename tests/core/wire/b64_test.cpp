#include "core/wire/b64.h"

#include <gtest/gtest.h>

#include <string>

#include "i18n/i18n.h"

namespace ravik::wire {
namespace b64_test {

TEST(B64, WritesStandardPaddedText) {
  // RFC 4648 section 10, plus bytes that use "+" and "/".
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_b64(as_bytes(c.bytes)), c.text) << c.text;
    auto back = from_b64(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(as_text(*back), c.bytes) << c.text;
  }
}

TEST(B64, ReadsBackEveryTextItWrites) {
  // Every length up to 70 (all three tail shapes many times) and every byte value.
  Bytes bytes;
  for (int n = 0; n < 70; ++n) {
    const std::string text = to_b64(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    auto back = from_b64(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, bytes);
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(from_b64(to_b64(all)), all);
}

TEST(B64, RefusesTextThatIsNotCanonical) {
  ASSERT_TRUE(i18n::set_language("en"));
  struct Case {
    std::string text;
    std::string fault;
  };
  const Case cases[] = {
      {"Zg", "invalid length 2"},       // padding missing
      {"Zm8", "invalid length 3"},      // padding missing
      {"Zm9vY", "invalid length 5"},    // no length is a multiple of four
      {"Zm9vYg=", "invalid length 7"},  // padding short
      {"Zg===", "invalid length 5"},    // padding long
      {"Zm8==", "invalid length 5"},
      {"Zm9v====", "invalid padding"},                     // a whole group of padding
      {"Z===", "invalid padding"},                         // one data character holds no byte
      {"Zm9=", "invalid last character '9' at offset 2"},  // leftover bits not zero
      {"Zh==", "invalid last character 'h' at offset 1"},
      {"Zg=a", "invalid padding"},  // padding inside the text
      {"Zg==Zm9v", "invalid padding"},
      {"=Zm9", "invalid padding"},
      {"Zm9v\n", "invalid character 0x0A at offset 4"},  // a valid text and a line break
      {"Zm9v\r\n", "invalid character 0x0D at offset 4"},
      {" Zm9v", "invalid character 0x20 at offset 0"},
      {"Zm 9v", "invalid character 0x20 at offset 2"},
      {"Zm\t9", "invalid character 0x09 at offset 2"},
      {"-_-_", "invalid character '-' at offset 0"},  // the URL-safe alphabet
      {"ab_c", "invalid character '_' at offset 2"},
      {"Zm9v.", "invalid character '.' at offset 4"},
      {std::string("Zm\0v", 4), "invalid character 0x00 at offset 2"},
      {"Zm\xc3\xa9", "invalid character 0xC3 at offset 2"},
  };
  for (const auto& c : cases) {
    auto r = from_b64(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), "not base64: " + c.fault) << c.text;
  }
}

TEST(B64, RefusalIsWordedInTheCurrentLanguage) {
  ASSERT_TRUE(i18n::set_language("ru"));
  auto r = from_b64("Zg");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "не base64: invalid length 2");
  ASSERT_TRUE(i18n::set_language("en"));
}

}  // namespace b64_test
}  // namespace ravik::wire
