// Every content reader against the bodies of every kind: each body is taken by its own reader
// and by no other, and nothing that is not a whole body is taken at all.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "core/wire/forward.h"
#include "core/wire/markers.h"
#include "core/wire/notes.h"
#include "core/wire/sticker.h"

namespace ravik::wire {
namespace content_readers_test {

enum Reader { kFile, kForward, kSticker, kReply, kEdit, kDelete, kReaction, kKeyChange, kVoiceMode, kReaders };

std::array<bool, kReaders> taken_by(std::string_view body) {
  return {
      parse_file_ref(body).has_value(),
      parse_forwarded(body).has_value(),
      parse_sticker_body(body).has_value(),
      parse_reply_marker(body).has_value(),
      parse_edit_marker(body).has_value(),
      parse_delete_marker(body).has_value(),
      parse_reaction_marker(body).has_value(),
      is_key_change_note(body),
      parse_voice_mode_note(body).has_value(),
  };
}

std::array<bool, kReaders> only(int reader) {
  std::array<bool, kReaders> out{};
  if (reader >= 0) out[static_cast<std::size_t>(reader)] = true;
  return out;
}

struct Body {
  std::string text;
  int reader;  // -1: no reader takes it
};

std::vector<Body> bodies() {
  const common::Uuid id = *common::parse_uuid("5f0e7a12-3b4c-4d5e-9f60-a1b2c3d4e5f6");
  const std::string file = file_ref_json(new_file_ref(id, Bytes(32, 1), "a.txt", "text/plain", 5));
  return {
      {file, kFile},
      {forwarded_json(forwarded("Anna", file)), kForward},
      {sticker_body(id, id, "cat"), kSticker},
      {reply_marker_json({.reply_to = 1, .text = "re"}), kReply},
      {edit_marker_json({.message_id = 1, .text = "ed"}), kEdit},
      {delete_marker_json({.message_id = 1}), kDelete},
      {reaction_marker_json({.message_id = 1, .emoji = "x", .add = true}), kReaction},
      {std::string(kKeyChangeNote), kKeyChange},
      {voice_mode_note_json(voice_mode_note(true)), kVoiceMode},
      // Later versions and unknown kinds are no record this client reads.
      {R"({"kind":"ravik.edit.v2","message_id":1,"text":"ed"})", -1},
      {R"({"kind":"ravik.forward.v2","from":"a","inner":"b"})", -1},
      {R"({"kind":"ravik.keychange.v2"})", -1},
      {R"({"kind":"ravik.camera.v1","on":true})", -1},
      {R"({"kind":"ravik.unheard.v1","text":"?"})", -1},
      // Text, text that looks like JSON, and broken JSON.
      {"hello", -1},
      {"{hello: world}", -1},
      {R"({"kind": "ravik.reply.v1", "reply_to": 1, "text": "re"} and more words)", -1},
      {R"({"kind":"ravik.reply.v1","reply_to":1,"text":"re")", -1},
      {R"({"kind":"ravik.reply.v1",'reply_to':1,"text":"re"})", -1},
      {"\xff\xfe{\"kind\":\"ravik.keychange.v1\"}", -1},
      {"{\"kind\":\"ravik.keychange.v1\",\"x\":\"\xff\"}", -1},
      {"", -1},
  };
}

TEST(ContentReaders, EachBodyIsTakenByItsOwnReaderAlone) {
  for (const auto& b : bodies()) EXPECT_EQ(taken_by(b.text), only(b.reader)) << b.text;
}

TEST(ContentReaders, NoProperPrefixOfABodyIsTaken) {
  for (const auto& b : bodies()) {
    if (b.reader < 0) continue;
    for (std::size_t n = 0; n < b.text.size(); ++n) {
      EXPECT_EQ(taken_by(std::string_view(b.text).substr(0, n)), only(-1)) << b.text.substr(0, n);
    }
  }
}

TEST(ContentReaders, ABodyInsideAnotherIsNotTaken) {
  // A body quoted inside text, or nested as a value, belongs to no reader.
  for (const auto& b : bodies()) {
    if (b.reader < 0) continue;
    EXPECT_EQ(taken_by("> " + b.text), only(-1)) << b.text;
    EXPECT_EQ(taken_by("[" + b.text + "]"), only(-1)) << b.text;
    EXPECT_EQ(taken_by(R"({"wrapped":)" + b.text + "}"), only(-1)) << b.text;
  }
}

}  // namespace content_readers_test
}  // namespace ravik::wire
