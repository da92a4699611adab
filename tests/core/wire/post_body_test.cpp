/*
 * Compares the whole JSON text built for a posted message, where the ciphertext is base64 and the
 * two flags decide which extra member, if any, is written.
 */
#include "core/wire/post_body.h"

#include <gtest/gtest.h>

#include <string>

namespace ravik::wire {
namespace post_body_test {

TEST(MessagePostBody, OneOfThreeBodies) {
  struct Case {
    bool push;
    bool mention_everyone;
    std::string_view written;
  };
  const Case cases[] = {
      {true, false, R"({"ciphertext":"AQID/w=="})"},
      {true, true, R"({"ciphertext":"AQID/w==","mention_everyone":true})"},
      // Not visible: never a notification, so the mention flag is dropped.
      {false, false, R"({"ciphertext":"AQID/w==","push":false})"},
      {false, true, R"({"ciphertext":"AQID/w==","push":false})"},
  };
  // 1, 2, 3 encode to AQID and the lone 255 to /w==, so the cases cover both padding and the slash
  // of the standard alphabet.
  const Bytes ciphertext{1, 2, 3, 255};
  for (const auto& c : cases) {
    EXPECT_EQ(message_post_body(ciphertext, c.push, c.mention_everyone).dump(), c.written)
        << c.push << c.mention_everyone;
  }
}

TEST(MessagePostBody, EmptyCiphertextIsAnEmptyString) {
  EXPECT_EQ(message_post_body(Bytes{}, true, false).dump(), R"({"ciphertext":""})");
}

}  // namespace post_body_test
}  // namespace ravik::wire
