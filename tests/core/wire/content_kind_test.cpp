/*
 * Checks how the "kind" label of a message body decides what the body is read as. The tests go up
 * in layers: the label table, then body_kind, which judges the label alone, then read_content,
 * which also reads the record behind it. A body ends up as a typed record, a bare label, an
 * unreadable known kind, an unknown kind or plain text. The last test holds this reader against
 * the crypto layer's own. A label added to the table also needs an entry in the first test's set
 * and a case in the routing test, or both fail.
 */
#include "core/wire/content_kind.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

namespace ravik::wire {
namespace content_kind_test {

// The label is pasted in without escaping, so it must not contain quotes or backslashes.
std::string kind_body(std::string_view label) {
  return R"({"kind":")" + std::string(label) + R"("})";
}

// The parse result is dereferenced unchecked, so pass valid UUID text only.
Uuid uuid(std::string_view text) { return *common::parse_uuid(text); }

FileRef sample_file() {
  // The key has to be 32 bytes long; with another length the body would come back as Unreadable
  // instead of as this file.
  return new_file_ref(uuid("0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b"), Bytes(32, 7), "a.txt",
                      "text/plain", 3);
}

crypto::CallSignal sample_signal() {
  return crypto::CallSignal{crypto::CallSignal::Leave{
      uuid("11111111-2222-4333-8444-555555555555"), uuid("66666666-7777-4888-9999-aaaaaaaaaaaa")}};
}

common::PreviewMarker sample_preview() {
  return common::preview_message(
      common::Preview{"https://example.org/a", "A title", "", "", std::nullopt}, 42);
}

// "ravik." + lower-case word with "_" + ".v" + decimal version.
bool has_label_form(std::string_view label) {
  // For "ravik.file.v2" the prefix of six characters goes first, leaving "file.v2". The last ".v"
  // is at 4, so the word is "file" and the version "2".
  if (!label.starts_with("ravik.")) return false;
  label.remove_prefix(6);
  const auto dot = label.rfind(".v");
  // Refuses a missing ".v", an empty word before it and an empty version after it. The digit loop
  // below would accept an empty version, since it would have nothing to check.
  if (dot == std::string_view::npos || dot == 0 || dot + 2 == label.size()) return false;
  for (char c : label.substr(0, dot)) {
    // The cast matters because the <cctype> functions have undefined behaviour for negative char
    // values.
    if (!(std::islower(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  for (char c : label.substr(dot + 2)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

TEST(ContentKinds, TableOfLabels) {
  // The labels are written out again here instead of being taken from the table, so a renamed,
  // added or lost label makes the final comparison fail.
  const std::set<std::string_view> want = {
      "ravik.file.v2",     "ravik.file.v1",      "ravik.image.v1",        "ravik.forward.v1",
      "ravik.sticker.v1",  "ravik.reply.v1",     "ravik.edit.v1",         "ravik.delete.v1",
      "ravik.reaction.v1", "ravik.keychange.v1", "ravik.voicemode.v1",    "ravik.preview.v1",
      "ravik.call.v1",     "ravik.camera.v1",    "ravik.screen_share.v1", "ravik.ring.v1",
  };
  std::set<std::string_view> seen;
  for (const auto& k : content_kinds()) {
    EXPECT_TRUE(has_label_form(k.label)) << k.label;
    // `second` is false when the label was already in the set, which catches two rows with the
    // same label.
    EXPECT_TRUE(seen.insert(k.label).second) << k.label;
    // Label and kind must map to each other in both directions, so no two kinds can share a row's
    // label.
    EXPECT_EQ(kind_label(k.kind), k.label);
    EXPECT_EQ(kind_from_label(k.label), k.kind) << k.label;
    // The visible column is the verdict that decides the push flag.
    EXPECT_EQ(k.visible, crypto::is_visible_content(kind_body(k.label))) << k.label;
  }
  EXPECT_EQ(seen, want);
  // Lookup is by exact text: a change of case, a trailing space, another version or a bare prefix
  // finds nothing. "ravik.history.v1" has the right form but is not in the table.
  for (std::string_view label : {"RAVIK.FILE.V2", "ravik.File.v2", "ravik.file.v2 ",
                                 "ravik.file.v3", "ravik.history.v1", "ravik.", ""}) {
    EXPECT_EQ(kind_from_label(label), std::nullopt) << label;
  }
}

TEST(ContentKinds, BodyKind) {
  struct Case {
    std::string body;
    BodyKind want;
  };
  // Plain text is the fallback for whatever is not one whole JSON object with a single string
  // "kind" that starts with "ravik.". A repeated "kind" or words after the object therefore give
  // PlainText, while a trailing line break is allowed. The dot counts: "ravik" is plain text,
  // "ravik." is an unknown kind.
  const Case cases[] = {
      {"hello", PlainText{}},
      {"", PlainText{}},
      {"{not json", PlainText{}},
      {"{}", PlainText{}},
      {R"({"text":"ravik.file.v2"})", PlainText{}},
      {R"({"kind":5})", PlainText{}},
      {R"({"kind":null})", PlainText{}},
      {R"(["ravik.file.v2"])", PlainText{}},
      {R"("ravik.file.v2")", PlainText{}},
      {R"({"kind":"other.file.v2"})", PlainText{}},
      {R"({"kind":"ravik"})", PlainText{}},
      {R"({"kind":"Ravik.file.v2"})", PlainText{}},
      {R"({"kind":"ravik.file.v2","kind":"ravik.file.v2"})", PlainText{}},
      {R"({"kind":"ravik.edit.v1"} and more)", PlainText{}},
      {R"({"kind":"ravik.file.v2","size":1})", ContentKind::File},
      {"{\"kind\":\"ravik.edit.v1\"}\r\n", ContentKind::Edit},
      {R"({"kind":"ravik.screen_share.v1","sharing":true})", ContentKind::ScreenShare},
      // Labels of the family that this client does not know: later versions, other kinds, and
      // documents that never travel as message bodies.
      {R"({"kind":"ravik.file.v3"})", UnknownKind{"ravik.file.v3"}},
      {R"({"kind":"ravik.call.v2"})", UnknownKind{"ravik.call.v2"}},
      {R"({"kind":"ravik.poll.v1"})", UnknownKind{"ravik.poll.v1"}},
      {R"({"kind":"ravik.File.v2"})", UnknownKind{"ravik.File.v2"}},
      {R"({"kind":"ravik."})", UnknownKind{"ravik."}},
      {R"({"kind":"ravik.history.v1"})", UnknownKind{"ravik.history.v1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(body_kind(c.body), c.want) << c.body;
  // A body with nothing but its label already has a kind, because body_kind does not look at the
  // other members.
  for (const auto& k : content_kinds())
    EXPECT_EQ(body_kind(kind_body(k.label)), BodyKind(k.kind)) << k.label;
}

TEST(ContentKinds, EveryLabelRoutedToItsReader) {
  // Two different ids are needed because sticker_body takes the server first while StickerRef
  // holds the sticker first; equal ids would hide a swap.
  const Uuid sticker_id = uuid("11111111-2222-4333-8444-555555555555");
  const Uuid server_id = uuid("66666666-7777-4888-9999-aaaaaaaaaaaa");
  // The markers get different message numbers, 3 to 6, so a value that ends up in the wrong record
  // shows.
  EditMarker edit;
  edit.message_id = 3;
  edit.text = "fixed";
  ReplyMarker reply;
  reply.reply_to = 4;
  reply.text = "ok";
  DeleteMarker deletion;
  deletion.message_id = 5;
  deletion.moderated = true;
  ReactionMarker reaction;
  reaction.message_id = 6;
  reaction.emoji = "👍";
  reaction.add = false;
  struct Case {
    std::string body;
    Content want;
  };
  // The first group writes bodies with the real writers where there is one and expects the same
  // record back. The last group has known labels with a bad record: "AQID" is a key of three
  // bytes, reply_to is a string, message_id is 1.5, the reaction lacks "add". These must keep
  // their kind as Unreadable and not fall back to plain text, which would show raw JSON as a
  // message.
  const Case cases[] = {
      {file_ref_json(sample_file()), sample_file()},
      {file_ref_value(sample_file()).dump(), sample_file()},
      {kind_body("ravik.file.v1"), LegacyAttachment{ContentKind::LegacyFile}},
      {kind_body("ravik.image.v1"), LegacyAttachment{ContentKind::LegacyImage}},
      {forwarded_json(forwarded("Bob", "hi")), forwarded("Bob", "hi")},
      {sticker_body(server_id, sticker_id, "cat"), StickerRef{sticker_id, server_id, "cat"}},
      {reply_marker_json(reply), reply},
      {edit_marker_json(edit), edit},
      {delete_marker_json(deletion), deletion},
      {reaction_marker_json(reaction), reaction},
      {std::string(kKeyChangeNote), LabelOnly{ContentKind::KeyChange}},
      {voice_mode_note_json(voice_mode_note(true)), voice_mode_note(true)},
      {common::preview_json(sample_preview()), sample_preview()},
      {crypto::encode_call_signal(sample_signal()), sample_signal()},
      {R"({"kind":"ravik.camera.v1","on":true})", LabelOnly{ContentKind::Camera}},
      {R"({"kind":"ravik.screen_share.v1","sharing":false})", LabelOnly{ContentKind::ScreenShare}},
      {kind_body("ravik.ring.v1"), LabelOnly{ContentKind::Ring}},
      // Plain text, and labels this client does not know.
      {"see ravik.file.v2", PlainText{}},
      {R"({"kind":"chat.text"})", PlainText{}},
      {R"({"kind":"ravik.file.v3","blob_id":"x"})", UnknownKind{"ravik.file.v3"}},
      {R"({"kind":"ravik.unknown.v1"})", UnknownKind{"ravik.unknown.v1"}},
      // A known label whose record does not read: no reader can use it.
      {R"({"kind":"ravik.file.v2","blob_id":"0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b",)"
       R"("key":"AQID","name":"a","mime":"m","size":1})",
       Unreadable{ContentKind::File}},
      {kind_body("ravik.file.v2"), Unreadable{ContentKind::File}},
      {R"({"kind":"ravik.forward.v1","from":"Bob"})", Unreadable{ContentKind::Forward}},
      {R"({"kind":"ravik.sticker.v1","id":"nope"})", Unreadable{ContentKind::Sticker}},
      {R"({"kind":"ravik.reply.v1","reply_to":"4","text":"ok"})", Unreadable{ContentKind::Reply}},
      {R"({"kind":"ravik.edit.v1","message_id":1.5,"text":"x"})", Unreadable{ContentKind::Edit}},
      {R"({"kind":"ravik.delete.v1"})", Unreadable{ContentKind::Delete}},
      {R"({"kind":"ravik.reaction.v1","message_id":6,"emoji":"x"})",
       Unreadable{ContentKind::Reaction}},
      {kind_body("ravik.voicemode.v1"), Unreadable{ContentKind::VoiceMode}},
      {R"({"kind":"ravik.call.v1","signal":{"type":"wave"}})", Unreadable{ContentKind::Call}},
      {R"({"kind":"ravik.preview.v1","message_id":1,"url":"https://example.org"})",
       Unreadable{ContentKind::Preview}},
  };
  // Collects the known kinds that occur in the cases. Being a set, it counts a kind once even when
  // it has both a good and an unreadable body.
  std::set<ContentKind> routed;
  for (const auto& c : cases) {
    const Content got = read_content(c.body);
    EXPECT_EQ(got, c.want) << c.body;
    // Plain text and unknown kinds hold another alternative of the variant and are left out of the
    // count.
    if (const auto which = body_kind(c.body); std::holds_alternative<ContentKind>(which)) {
      routed.insert(std::get<ContentKind>(which));
    }
  }
  EXPECT_EQ(routed.size(), content_kinds().size());  // no label left out of the table above
}

// The crypto layer reads call envelopes and visibility with a reader of its own; both readers
// must see the same bodies as JSON, or a body could be text to one and a control message to the
// other.
TEST(ContentKinds, BothReadersAgreeOnByteOrderMarksAndNesting) {
  const std::string envelope = crypto::encode_call_signal(sample_signal());
  // The unchanged envelope must read as a call first, or the refusals below would prove nothing.
  ASSERT_TRUE(std::holds_alternative<crypto::CallSignal>(read_content(envelope)));
  // One extra member nested `depth` levels deep beside the signal.
  auto with_depth = [&](std::size_t depth) {
    std::string nest = std::string(depth, '[') + std::string(depth, ']');
    // Cuts the closing brace, adds the member and closes the object again. A depth of 2 appends
    // ,"x":[[]]} to the signal.
    return envelope.substr(0, envelope.size() - 1) + R"(,"x":)" + nest + "}";
  };
  struct Case {
    std::string body;
    bool call;
  };
  // The envelope is one level itself, so 126 nested arrays make 127 levels and still read, while
  // 127 make 128 and are refused. A byte order mark in front is refused as well.
  const Case cases[] = {
      {"\xEF\xBB\xBF" + envelope, false},
      {with_depth(126), true},  // 127 levels with the envelope itself
      {with_depth(127), false},
  };
  // The four checks tie both layers together: a body is either a call to both readers and not
  // visible, or plain text here, no call there, and visible. The size is printed instead of the
  // body, which is long.
  for (const auto& c : cases) {
    const Content content = read_content(c.body);
    EXPECT_EQ(std::holds_alternative<crypto::CallSignal>(content), c.call) << c.body.size();
    EXPECT_EQ(std::holds_alternative<PlainText>(content), !c.call) << c.body.size();
    EXPECT_EQ(crypto::decode_call_signal(c.body).has_value(), c.call) << c.body.size();
    EXPECT_EQ(crypto::is_visible_content(c.body), !c.call) << c.body.size();
  }
}

}  // namespace content_kind_test
}  // namespace ravik::wire
