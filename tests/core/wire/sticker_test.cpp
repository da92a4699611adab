/*
 * Checks the JSON text written for a sticker reference, its way back through the parser, and which
 * other bodies still count as a sticker. The parser gives an empty optional when a body does not
 * qualify, but it forgives some faults in the server member, so the two outcomes need separate
 * cases.
 */
#include "core/wire/sticker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ravik::wire {
namespace sticker_test {

using common::parse_uuid;
using common::Uuid;

// Both are dereferenced without a check while the program starts, so the literals must stay valid
// UUID text.
const Uuid kServer = *parse_uuid("0b9d5a86-6c1f-4f4e-9a55-3c2d1e0f9a01");
const Uuid kSticker = *parse_uuid("7e2c0f4a-1b3d-4c5e-8f60-718293a4b5c6");

TEST(Sticker, BodyHasSortedKeysAndLowerCaseIds) {
  // Keys come out in alphabetical order, id, kind, name, server, and quotes inside the name are
  // escaped.
  EXPECT_EQ(sticker_body(kServer, kSticker, "Cat \"grin\""),
            R"({"id":"7e2c0f4a-1b3d-4c5e-8f60-718293a4b5c6","kind":"ravik.sticker.v1",)"
            R"("name":"Cat \"grin\"","server":"0b9d5a86-6c1f-4f4e-9a55-3c2d1e0f9a01"})");
}

TEST(Sticker, RoundTrip) {
  // A name outside ASCII must come back unchanged.
  auto back = parse_sticker_body(sticker_body(kServer, kSticker, "кот"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (StickerRef{.id = kSticker, .server = kServer, .name = "кот"}));
}

TEST(Sticker, Reading) {
  const std::string id = R"("id":"7e2c0f4a-1b3d-4c5e-8f60-718293a4b5c6")";
  const std::string kind = R"("kind":"ravik.sticker.v1")";
  struct Case {
    std::string body;
    std::optional<StickerRef> want;
  };
  // The server is optional: absent, null or unparsable text gives none and keeps the sticker, but
  // a number rejects the body. An absent name becomes empty, while null rejects. The id must
  // parse, in hyphenated, bare or urn form. The array form gives id, kind and name by position. A
  // repeated id is refused, and the kind text counts only in the kind member.
  const Case cases[] = {
      {"{" + id + "," + kind + R"(,"name":"n","server":null})", StickerRef{kSticker, std::nullopt, "n"}},
      {"{" + id + "," + kind + R"(,"name":"n"})", StickerRef{kSticker, std::nullopt, "n"}},
      {"{" + id + "," + kind + R"(,"name":"n","server":"not-a-uuid"})", StickerRef{kSticker, std::nullopt, "n"}},
      {"{" + id + "," + kind + R"(,"server":"{0B9D5A86-6C1F-4F4E-9A55-3C2D1E0F9A01}"})",
       StickerRef{kSticker, kServer, ""}},
      {R"({"id":"7E2C0F4A1B3D4C5E8F60718293A4B5C6",)" + kind + "}", StickerRef{kSticker, std::nullopt, ""}},
      {R"({"id":"urn:uuid:7e2c0f4a-1b3d-4c5e-8f60-718293a4b5c6",)" + kind + "}",
       StickerRef{kSticker, std::nullopt, ""}},
      {R"(["7e2c0f4a-1b3d-4c5e-8f60-718293a4b5c6","ravik.sticker.v1","n"])",
       StickerRef{kSticker, std::nullopt, "n"}},
      {R"({"id":"sticker-7",)" + kind + "}", std::nullopt},
      {"{" + kind + R"(,"name":"n"})", std::nullopt},
      {"{" + id + R"(,"name":"ravik.sticker.v1"})", std::nullopt},
      {"{" + id + R"(,"kind":"ravik.sticker.v2","name":"ravik.sticker.v1"})", std::nullopt},
      {"{" + id + "," + kind + R"(,"name":null})", std::nullopt},
      {"{" + id + "," + kind + R"(,"server":5})", std::nullopt},
      {"{" + id + "," + id + "," + kind + "}", std::nullopt},
      {"{" + id + "," + kind, std::nullopt},
      {"look at ravik.sticker.v1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sticker_body(c.body), c.want) << c.body;
}

}  // namespace sticker_test
}  // namespace ravik::wire
