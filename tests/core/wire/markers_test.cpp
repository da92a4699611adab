/*
 * Pins both directions of the marker code: the exact text the four writers give, and which bodies
 * their parsers take. A parser returns an empty optional unless the whole body is one marker of
 * its own kind, written as an object with named members or as an array read by position. Refusal
 * carries no reason, so the tables can only check whether a body reads and what values come out.
 * The tests share no state and may run in any order.
 */
#include "core/wire/markers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ravik::wire {
namespace markers_test {

// Whole strings are compared, so a changed member order or an added space fails here even though
// the JSON would mean the same.
TEST(Markers, WritersUseTheRecordOrderCompactly) {
  EXPECT_EQ(edit_marker_json({.message_id = 5, .text = "new"}),
            R"({"kind":"ravik.edit.v1","message_id":5,"text":"new"})");
  EXPECT_EQ(reply_marker_json({.reply_to = 3, .text = "ok"}),
            R"({"kind":"ravik.reply.v1","reply_to":3,"text":"ok"})");
  // moderated is left out when false and written only when true, so an ordinary deletion carries
  // just its kind and id.
  EXPECT_EQ(delete_marker_json({.message_id = 9}), R"({"kind":"ravik.delete.v1","message_id":9})");
  EXPECT_EQ(delete_marker_json({.message_id = 9, .moderated = true}),
            R"({"kind":"ravik.delete.v1","message_id":9,"moderated":true})");
  // Unlike moderated, add is written even when false, because the reaction parser has no default
  // for it. The negative id shows that the sign is kept.
  EXPECT_EQ(reaction_marker_json({.message_id = -2, .emoji = "👍", .add = false}),
            R"({"kind":"ravik.reaction.v1","message_id":-2,"emoji":"👍","add":false})");
}

TEST(Markers, RoundTripsKeepEveryField) {
  // Quotes, a backslash, control characters and a complete marker inside the text all need
  // escaping. An unescaped inner quote would end the string early and spill the embedded kind into
  // the outer object.
  const std::string awkward = "say \"hi\"\\\n\t\x01 {\"kind\":\"ravik.edit.v1\"} ёж";
  // The extreme ids show that no step goes through a double, which would round INT64_MAX up to
  // 2^63.
  const EditMarker edit{.message_id = INT64_MAX, .text = awkward};
  EXPECT_EQ(parse_edit_marker(edit_marker_json(edit)), edit);
  const ReplyMarker reply{.reply_to = INT64_MIN, .text = awkward};
  EXPECT_EQ(parse_reply_marker(reply_marker_json(reply)), reply);
  // For false the writer leaves the member out, so equality here also proves that the parser fills
  // in false when it is absent.
  for (bool moderated : {false, true}) {
    const DeleteMarker del{.message_id = 42, .moderated = moderated};
    EXPECT_EQ(parse_delete_marker(delete_marker_json(del)), del);
  }
  for (bool add : {false, true}) {
    const ReactionMarker r{.message_id = 7, .emoji = "❤️", .add = add};
    EXPECT_EQ(parse_reaction_marker(reaction_marker_json(r)), r);
  }
}

TEST(Markers, TextThatIsNotUtf8IsWrittenReadably) {
  // The literal is split because b is a hex digit: "\xffb" would be read as one oversized escape
  // instead of the byte 0xFF followed by b.
  const std::string written = edit_marker_json({.message_id = 1, .text = "a\xff" "b"});
  auto back = parse_edit_marker(written);
  ASSERT_TRUE(back);
  // EF BF BD is U+FFFD in UTF-8. The one bad byte becomes one replacement character and its
  // neighbours stay, so such text does not come back equal to what was passed in.
  EXPECT_EQ(back->text, "a\xEF\xBF\xBD" "b");
}

TEST(Markers, DeletionReading) {
  struct Case {
    std::string body;
    std::optional<DeleteMarker> want;
  };
  // Member order is free and unknown members are skipped, whatever they nest. In an array the
  // third place is an optional moderated, but a fourth element is refused. A moderated that is
  // present must be a boolean, so null does not count as absent. A repeated member is refused even
  // when both values agree, and kind must match in case and version.
  const Case cases[] = {
      {R"({"kind":"ravik.delete.v1","message_id":5})", DeleteMarker{.message_id = 5}},
      {R"({"message_id":5,"kind":"ravik.delete.v1","moderated":true})",
       DeleteMarker{.message_id = 5, .moderated = true}},
      {R"({"kind":"ravik.delete.v1","message_id":5,"extra":{"deep":[1,2,null]}})",
       DeleteMarker{.message_id = 5}},
      {R"(["ravik.delete.v1",5])", DeleteMarker{.message_id = 5}},
      {R"(["ravik.delete.v1",5,true])", DeleteMarker{.message_id = 5, .moderated = true}},
      {R"(["ravik.delete.v1",5,true,1])", std::nullopt},
      {R"(["ravik.delete.v1"])", std::nullopt},
      {R"({"kind":"ravik.delete.v1","message_id":5,"moderated":"yes"})", std::nullopt},
      {R"({"kind":"ravik.delete.v1","message_id":5,"moderated":null})", std::nullopt},
      {R"({"kind":"ravik.delete.v1"})", std::nullopt},
      {R"({"kind":"ravik.delete.v1","message_id":5,"message_id":5})", std::nullopt},
      {R"({"kind":"ravik.delete.v2","message_id":5})", std::nullopt},
      {R"({"kind":"Ravik.delete.v1","message_id":5})", std::nullopt},
      {R"({"kind":"ravik.edit.v1","message_id":5})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_delete_marker(c.body), c.want) << c.body;
}

TEST(Markers, EditIdsMustBeSignedIntegers) {
  struct Case {
    std::string id;
    std::optional<std::int64_t> want;
  };
  // The range ends are accepted and one past INT64_MAX is refused rather than wrapped. 5.0 and 5e0
  // equal 5 but are written as floating point numbers, so they are refused too.
  const Case cases[] = {
      {"5", 5},
      {"-5", -5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"1.5", std::nullopt},
      {"5.0", std::nullopt},
      {"5e0", std::nullopt},
      {"\"5\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    // The id goes in without quotes, so each case decides its own JSON type; the string case
    // brings its quotes along.
    const std::string body = R"({"kind":"ravik.edit.v1","message_id":)" + c.id + R"(,"text":"t"})";
    auto m = parse_edit_marker(body);
    if (c.want) {
      // ASSERT stops the test here, so the next line never dereferences an empty optional.
      ASSERT_TRUE(m) << body;
      EXPECT_EQ(m->message_id, *c.want) << body;
    } else {
      EXPECT_FALSE(m) << body;
    }
  }
}

TEST(Markers, WhatFollowsTheValue) {
  const std::string body = R"({"kind":"ravik.edit.v1","message_id":1,"text":"t"})";
  struct Case {
    std::string tail;
    bool reads;
  };
  // Only the four JSON whitespace characters may follow the value. A vertical tab is not one of
  // them, and a second value or a comma makes the whole body unreadable.
  const Case cases[] = {
      {"", true},  {" \n", true}, {"\t\r\n ", true}, {"x", false},
      {"{}", false}, {",", false}, {"\v", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_edit_marker(body + c.tail).has_value(), c.reads) << "tail: " << c.tail;
    // Whitespace in front must not change the outcome, whichever way the tail decides it.
    EXPECT_EQ(parse_edit_marker(" \n" + body + c.tail).has_value(), c.reads) << "tail: " << c.tail;
  }
}

TEST(Markers, ReactionNeedsEveryMember) {
  struct Case {
    std::string body;
    bool reads;
  };
  // No member has a default, so the array form needs all four places. The number 1 is not taken as
  // true.
  const Case cases[] = {
      {R"({"kind":"ravik.reaction.v1","message_id":9,"emoji":"x","add":true})", true},
      {R"({"kind":"ravik.reaction.v1","message_id":9,"emoji":"x"})", false},
      {R"({"kind":"ravik.reaction.v1","message_id":9,"add":true})", false},
      {R"({"kind":"ravik.reaction.v1","emoji":"x","add":true})", false},
      {R"({"message_id":9,"emoji":"x","add":true})", false},
      {R"({"kind":"ravik.reaction.v1","message_id":9,"emoji":"x","add":1})", false},
      {R"(["ravik.reaction.v1",9,"x",false])", true},
      {R"(["ravik.reaction.v1",9,"x"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_reaction_marker(c.body).has_value(), c.reads) << c.body;
}

TEST(Markers, BodiesThatAreNotMarkers) {
  // Some of these are broken JSON, some are valid JSON of the wrong shape. The 200 nested brackets
  // must give an ordinary refusal however deep they go, and a marker quoted inside a sentence must
  // stay plain text.
  const std::string bodies[] = {
      "",
      "hello",
      "{hello}",
      "{\"kind\":\"ravik.reply.v1\",",
      R"({"kind":"ravik.reply.v1","reply_to":3,"text":"ok")",
      "[]",
      "null",
      "\"ravik.reply.v1\"",
      "3",
      R"({"kind":3,"reply_to":3,"text":"ok"})",
      R"({"kind":"ravik.reply.v1","reply_to":3,"text":null})",
      std::string(200, '[') + std::string(200, ']'),
      "I wrote {\"kind\":\"ravik.reply.v1\",\"reply_to\":3,\"text\":\"ok\"} yesterday",
  };
  // Every body goes through all four parsers, so a near miss for one kind cannot slip in as
  // another.
  for (const auto& b : bodies) {
    EXPECT_FALSE(parse_reply_marker(b)) << b;
    EXPECT_FALSE(parse_edit_marker(b)) << b;
    EXPECT_FALSE(parse_delete_marker(b)) << b;
    EXPECT_FALSE(parse_reaction_marker(b)) << b;
  }
}

TEST(Markers, KindOnlyReadsJustTheKind) {
  struct Case {
    std::string body;
    std::optional<std::string> kind;
  };
  // The kind may be any string here, known or not. An object may carry more members, but an array
  // must hold the kind alone: ["ravik.x.v1",1] is refused.
  const Case cases[] = {
      {R"({"kind":"ravik.keychange.v1"})", "ravik.keychange.v1"},
      {R"({"kind":"anything","more":[1]})", "anything"},
      {R"(["ravik.x.v1"])", "ravik.x.v1"},
      {R"(["ravik.x.v1",1])", std::nullopt},
      {R"({"kind":null})", std::nullopt},
      {R"({"kind":"a","kind":"a"})", std::nullopt},
      {R"({})", std::nullopt},
      {"plain words", std::nullopt},
  };
  for (const auto& c : cases) {
    auto k = parse_kind_only(c.body);
    // The kind is read only when there is a result; otherwise nullopt stands in, so one comparison
    // covers both outcomes.
    EXPECT_EQ(k ? std::optional<std::string>(k->kind) : std::nullopt, c.kind) << c.body;
  }
}

}  // namespace markers_test
}  // namespace ravik::wire
