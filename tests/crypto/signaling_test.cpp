/*
 * Pins down three rules: the exact JSON text of a call signal, the UUID derived from a 16-byte
 * name, and which message bodies are shown to the user. Encoder output is compared with literal
 * strings and then fed back to the decoder, while further bodies written by hand probe what the
 * decoder tolerates and what it refuses. The halves meet at the end, where an encoded signal must
 * itself count as not visible. The expected strings repeat the UUID constants literally, so a
 * change to a constant has to be made in the strings too.
 */
#include "crypto/signaling.h"

#include <gtest/gtest.h>

#include <string>

namespace ravik::crypto {
namespace signaling_test {

// Runs while the constants below are initialised, before any test body. Text that does not parse
// yields a value-initialised Uuid, so the empty optional is never dereferenced.
Uuid uuid(std::string_view text) {
  auto u = common::parse_uuid(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.value_or(Uuid{});
}

const Uuid kCall = uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
const Uuid kAlice = uuid("7c9e6679-7425-40de-944b-e07fc1f90ae7");
const Uuid kBob = uuid("550e8400-e29b-41d4-a716-446655440000");

// Strings are compared whole, so member order and the absence of spaces are part of the format. A
// signal writes only the members it has: a leave stops after "from", and a presence has no
// "call_id" either.
TEST(CallSignal, EncodesCompactlyInFieldOrder) {
  struct Case {
    CallSignal signal;
    std::string text;
  };
  // The expected texts are raw literals, so their \r\n is four characters, while the invite's own
  // sdp ends in a real CR and LF; the quotes in the answer check escaping the same way. The answer
  // runs from Bob to Alice, the reverse of the invite, so exchanged "from" and "to" fields would
  // show.
  const Case cases[] = {
      {CallSignal{CallSignal::Invite{kCall, kAlice, kBob, "v=0\r\n"}},
       R"({"kind":"ravik.call.v1","signal":{"type":"invite","call_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
       R"("from":"7c9e6679-7425-40de-944b-e07fc1f90ae7","to":"550e8400-e29b-41d4-a716-446655440000",)"
       R"("sdp":"v=0\r\n"}})"},
      {CallSignal{CallSignal::Answer{kCall, kBob, kAlice, "a=\"x\""}},
       R"({"kind":"ravik.call.v1","signal":{"type":"answer","call_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
       R"("from":"550e8400-e29b-41d4-a716-446655440000","to":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
       R"("sdp":"a=\"x\""}})"},
      {CallSignal{CallSignal::Leave{kCall, kAlice}},
       R"({"kind":"ravik.call.v1","signal":{"type":"leave","call_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
       R"("from":"7c9e6679-7425-40de-944b-e07fc1f90ae7"}})"},
      {CallSignal{CallSignal::Presence{kBob}},
       R"({"kind":"ravik.call.v1","signal":{"type":"presence","from":"550e8400-e29b-41d4-a716-446655440000"}})"},
  };
  for (const auto& c : cases) {
    const std::string text = encode_call_signal(c.signal);
    EXPECT_EQ(text, c.text);
    // Decoding the encoder's own output must restore an equal signal, kind included. The ASSERT
    // stops the test before an empty result is dereferenced.
    auto back = decode_call_signal(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, c.signal) << text;
  }
}

// Three spellings of a UUID are read here: upper case in braces, with a urn:uuid: prefix, and 32
// digits without hyphens. The repeated "a" sits inside an ignored member and does no harm, unlike
// a repeated "kind" or "type", which the next test expects to be refused.
TEST(CallSignal, ReadsMembersInAnyOrderWithExtrasAndUuidForms) {
  const std::string body =
      R"( {"extra":[1,{"a":1,"a":2}],"signal":{"sdp":"o=-","to":"{550E8400-E29B-41D4-A716-446655440000}",)"
      R"("unknown":null,"from":"urn:uuid:7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
      R"("call_id":"0f8fad5bd9cb469fa16570867728950e","type":"invite"},"kind":"ravik.call.v1"} )"
      "\n\t";
  auto s = decode_call_signal(body);
  ASSERT_TRUE(s.has_value());
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*s, (CallSignal{CallSignal::Invite{kCall, kAlice, kBob, "o=-"}}));
  // A leave may carry an answer's fields; they are ignored.
  auto leave = decode_call_signal(
      R"({"kind":"ravik.call.v1","signal":{"type":"leave","call_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
      R"("from":"7c9e6679-7425-40de-944b-e07fc1f90ae7","sdp":"x"}})");
  ASSERT_TRUE(leave.has_value());
  EXPECT_EQ(*leave, (CallSignal{CallSignal::Leave{kCall, kAlice}}));
}

TEST(CallSignal, RejectsEverythingElse) {
  // Acceptable in itself, so most bodies built from it have a single reason to be refused: with
  // "ravik.call.v2" in front, only the kind is wrong.
  const std::string presence = R"("signal":{"type":"presence","from":"550e8400-e29b-41d4-a716-446655440000"})";
  // The rows go from the outside in: no object at all, a missing or inexact kind (case and a
  // trailing space count), repeated members, text after the object, then faults within the signal.
  // One UUID there has 11 digits in its last group instead of 12.
  const std::string bodies[] = {
      "",
      "hello",
      "null",
      "[]",
      R"({"kind":"ravik.call.v1"})",
      "{" + presence + "}",
      R"({"kind":"ravik.call.v2",)" + presence + "}",
      R"({"kind":"Ravik.call.v1",)" + presence + "}",
      R"({"kind":"ravik.call.v1 ",)" + presence + "}",
      R"({"kind":"ravik.CALL.v1",)" + presence + "}",
      R"({"kind":1,)" + presence + "}",
      R"({"kind":"ravik.call.v1",)" + presence + R"(,"kind":"ravik.call.v1"})",
      R"({"kind":"ravik.call.v1",)" + presence + "," + presence + "}",
      R"({"kind":"ravik.call.v1",)" + presence + "} x",
      R"({"kind":"ravik.call.v1",)" + presence + "}{}",
      R"({"kind":"ravik.call.v1","signal":{"type":"ring","from":"550e8400-e29b-41d4-a716-446655440000"}})",
      R"({"kind":"ravik.call.v1","signal":{"type":"Presence","from":"550e8400-e29b-41d4-a716-446655440000"}})",
      R"({"kind":"ravik.call.v1","signal":{"from":"550e8400-e29b-41d4-a716-446655440000"}})",
      R"({"kind":"ravik.call.v1","signal":{"type":"presence","from":"550e8400-e29b-41d4-a716-44665544000"}})",
      R"({"kind":"ravik.call.v1","signal":{"type":"presence","from":"not a uuid"}})",
      R"({"kind":"ravik.call.v1","signal":{"type":"presence","from":null}})",
      R"({"kind":"ravik.call.v1","signal":{"type":"presence","from":"550e8400-e29b-41d4-a716-446655440000",)"
      R"("type":"presence"}})",
      R"({"kind":"ravik.call.v1","signal":"presence"})",
      // An invite without "to".
      R"({"kind":"ravik.call.v1","signal":{"type":"invite","call_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
      R"("from":"7c9e6679-7425-40de-944b-e07fc1f90ae7","sdp":"x"}})",
      // An answer whose description is not a string.
      R"({"kind":"ravik.call.v1","signal":{"type":"answer","call_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
      R"("from":"7c9e6679-7425-40de-944b-e07fc1f90ae7","to":"550e8400-e29b-41d4-a716-446655440000","sdp":5}})",
      // A leave without its call.
      R"({"kind":"ravik.call.v1","signal":{"type":"leave","from":"7c9e6679-7425-40de-944b-e07fc1f90ae7"}})",
  };
  for (const auto& body : bodies) EXPECT_FALSE(decode_call_signal(body).has_value()) << body;
}

// The two fixed results tie the function to exact bytes, so a change in the namespace, the hash
// input or the byte order shows up even if the version bits stay right.
TEST(CallSignal, CallUuidIsNameBasedVersion5) {
  std::array<std::uint8_t, 16> name{};
  // The name becomes the bytes 00, 01 and so on up to 0f.
  for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<std::uint8_t>(i);
  // SHA-1 of the OID namespace and the name, computed independently.
  EXPECT_EQ(call_uuid(name).to_string(), "64d2b844-b9c7-590a-ad87-a7eece00a851");
  EXPECT_EQ(call_uuid(name), call_uuid(name));
  const std::string text_name = "abcdefghijklmnop";
  // The text has exactly 16 letters and fills the array; a longer one would make the copy write
  // past its end.
  std::array<std::uint8_t, 16> ascii{};
  std::copy(text_name.begin(), text_name.end(), ascii.begin());
  const Uuid u = call_uuid(ascii);
  EXPECT_EQ(u.to_string(), "4e18d1a8-641f-549d-a451-108f1dc88386");
  // The version is the high half of byte 6 and the variant the top two bits of byte 8. Here byte 6
  // is 0x54, giving 5, and byte 8 is 0xa4, which masked with 0xC0 gives 0x80.
  EXPECT_EQ(u.bytes[6] >> 4, 5);
  EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
  EXPECT_NE(call_uuid(ascii), call_uuid(name));
}

TEST(VisibleContent, TellsMessagesFromControlBodies) {
  struct Case {
    std::string body;
    bool visible;
  };
  // A body is hidden only if all of it parses as an object whose own "kind" is a string starting
  // with "ravik." and is not one of the kinds meant for display. Unknown kinds under that prefix
  // are therefore hidden: "ravik.ring.v1" is shown, "ravik.ring.v2" is not. The dot counts, so
  // "ravik" is shown and "ravik." is hidden, and a "kind" inside a nested object has no say.
  const Case cases[] = {
      {"hello", true},
      {"", true},
      {"{not json", true},
      {"{\"text\":\"hi\"}", true},
      {"[\"ravik.edit.v1\"]", true},
      {R"({"kind":5})", true},
      {R"({"kind":null})", true},
      {R"({"kind":"ravik.edit.v1"} trailing)", true},
      {R"({"kind":"ravik.edit.v1"})", false},
      {R"({"kind":"ravik.reaction.v1","emoji":"+"})", false},
      {R"({"kind":"ravik.call.v1","signal":{}})", false},
      {R"({"kind":"ravik.unknown.v9"})", false},
      {R"({"kind":"ravik."})", false},
      {R"({"kind":"ravik"})", true},
      {R"({"kind":"rav"})", true},
      {R"({"kind":"Ravik.edit.v1"})", true},
      {R"({"kind":"other.edit.v1"})", true},
      {R"({"kind":"ravik.file.v2","name":"a.txt","key":"x","nested":{"kind":"ravik.edit.v1"}})", true},
      {R"({"kind":"ravik.file.v1"})", true},
      {R"({"kind":"ravik.image.v1"})", true},
      {R"({"kind":"ravik.reply.v1"})", true},
      {R"({"kind":"ravik.forward.v1"})", true},
      {R"({"kind":"ravik.sticker.v1"})", true},
      {R"({"kind":"ravik.ring.v1"})", true},
      {R"({"kind":"ravik.ring.v2"})", false},
      {R"(  {"kind":"ravik.edit.v1"}  )", false},
      // A kind given twice does not read as a marker.
      {R"({"kind":"ravik.edit.v1","kind":"ravik.edit.v1"})", true},
      {R"({"kind":"ravik.edit.v1","x":1,"x":2})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_visible_content(c.body), c.visible) << c.body;
  // Ties the encoder to this rule: a call signal travels as a body and must not appear as text.
  EXPECT_FALSE(is_visible_content(encode_call_signal(CallSignal{CallSignal::Presence{kBob}})));
}

}  // namespace signaling_test
}  // namespace ravik::crypto
