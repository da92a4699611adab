/*
 * Checks how a message body is wrapped for forwarding and read back. forwarded() pairs a sender
 * name with an inner body, forwarded_json() writes the pair as JSON, and parse_forwarded() must
 * return an equal pair. body_file_ref() is checked on top of these: it finds a file reference in a
 * body directly or inside one wrapper. The tests share only a constant and sample_file(), so they
 * do not depend on their order.
 */
#include "core/wire/forward.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/wire/markers.h"

namespace ravik::wire {
namespace forward_test {

const common::Uuid kBlob = *common::parse_uuid("5f0e7a12-3b4c-4d5e-9f60-a1b2c3d4e5f6");

FileRef sample_file() {
  const Bytes key(32, 0x42);
  const Bytes thumb{1, 2, 3};
  return new_file_ref(kBlob, key, "photo.jpg", "image/jpeg", 12345, ByteView(thumb));
}

TEST(Forward, WriterEscapesAndKeepsTheInnerBodyAsText) {
  const Forwarded f = forwarded("Anna \"A\" Smith", R"({"kind":"ravik.reply.v1","reply_to":3,"text":"ok"})");
  EXPECT_EQ(f.kind, "ravik.forward.v1");
  EXPECT_EQ(forwarded_json(f),
            R"({"kind":"ravik.forward.v1","from":"Anna \"A\" Smith",)"
            R"("inner":"{\"kind\":\"ravik.reply.v1\",\"reply_to\":3,\"text\":\"ok\"}"})");
  EXPECT_EQ(parse_forwarded(forwarded_json(f)), f);
}

TEST(Forward, RoundTripOfEveryInnerKind) {
  const std::string inners[] = {
      "plain words",
      "",
      "line one\nline two\t\\ end",
      file_ref_json(sample_file()),
      reply_marker_json({.reply_to = 1, .text = "re"}),
      "{not json",
  };
  // The inner body is opaque text to the wrapper, so an empty one and broken JSON must survive as
  // well as real markers do.
  for (const auto& inner : inners) {
    auto back = parse_forwarded(forwarded_json(forwarded("bob", inner)));
    ASSERT_TRUE(back) << inner;
    EXPECT_EQ(back->from, "bob");
    EXPECT_EQ(back->inner, inner);
  }
}

TEST(Forward, Reading) {
  struct Case {
    std::string body;
    bool reads;
  };
  // Field order is free and extra fields are skipped, while the array form takes kind, from and
  // inner by position. The inner body must be a string, so an object or null is refused, and so is
  // a repeated field. The v2 case carries the v1 name in "from", which must not be taken for the
  // kind.
  const Case cases[] = {
      {R"({"kind":"ravik.forward.v1","from":"a","inner":"b"})", true},
      {R"({"inner":"b","from":"a","kind":"ravik.forward.v1","at":1})", true},
      {R"(["ravik.forward.v1","a","b"])", true},
      {R"({"kind":"ravik.forward.v1","from":"a"})", false},
      {R"(["ravik.forward.v1","a"])", false},
      {R"({"kind":"ravik.forward.v1","inner":"b"})", false},
      {R"({"kind":"ravik.forward.v1","from":"a","inner":{"kind":"ravik.file.v2"}})", false},
      {R"({"kind":"ravik.forward.v1","from":"a","inner":null})", false},
      {R"({"kind":"ravik.forward.v2","from":"ravik.forward.v1","inner":"b"})", false},
      {R"({"kind":"ravik.forward.v1","from":"a","from":"a","inner":"b"})", false},
      {"forwarded: ravik.forward.v1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_forwarded(c.body).has_value(), c.reads) << c.body;
}

TEST(Forward, BodyFileRefLooksOneLevelDeep) {
  const FileRef file = sample_file();
  const std::string direct = file_ref_json(file);
  const std::string once = forwarded_json(forwarded("a", direct));
  const std::string twice = forwarded_json(forwarded("b", once));
  EXPECT_EQ(body_file_ref(direct), file);
  EXPECT_EQ(body_file_ref(once), file);
  // One wrapper is opened and no more: the inner body of twice is itself a forward, so the file
  // two levels down is not reported.
  EXPECT_EQ(body_file_ref(twice), std::nullopt);
  EXPECT_EQ(body_file_ref(forwarded_json(forwarded("a", "just text"))), std::nullopt);
  EXPECT_EQ(body_file_ref("see ravik.file.v2 and ravik.forward.v1"), std::nullopt);
  // A forwarded file with a key of the wrong length is no attachment either.
  FileRef short_key = file;
  short_key.key = "QUJD";
  EXPECT_EQ(body_file_ref(forwarded_json(forwarded("a", file_ref_json(short_key)))), std::nullopt);
}

}  // namespace forward_test
}  // namespace ravik::wire
