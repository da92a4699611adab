/*
 * Runs tables of JSON text through the key change recogniser and the voice mode parser, to fix
 * which bodies count as notes and which are plain messages. Voice mode notes are also written out,
 * compared character for character and read back, so writer and reader must change together. A
 * body that does not fit gives false or an empty optional.
 */
#include "core/wire/notes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ravik::wire {
namespace notes_test {

TEST(KeyChangeNote, FixedText) {
  // The compact object in the first case below has 29 characters: 2 braces, 6 for the quoted key,
  // 1 colon and 20 for the quoted value. That leaves no room for a space or a line end.
  EXPECT_EQ(kKeyChangeNote.size(), 29u);
  EXPECT_TRUE(is_key_change_note(kKeyChangeNote));
}

TEST(KeyChangeNote, Recognition) {
  struct Case {
    std::string body;
    bool note;
  };
  // Outer whitespace, extra members and the array form, which gives fields by position, are
  // accepted. The kind must match exactly: another version, a trailing space or a capital letter
  // fails. A repeated kind is refused even when both values agree.
  const Case cases[] = {
      {R"({"kind":"ravik.keychange.v1"})", true},
      {"{\"kind\":\"ravik.keychange.v1\"}\n", true},
      {R"({ "kind" : "ravik.keychange.v1", "extra": [1, {"a": null}] })", true},
      {R"(["ravik.keychange.v1"])", true},
      {R"({"kind":"ravik.keychange.v2"})", false},
      {R"({"kind":"ravik.keychange.v1 "})", false},
      {R"({"kind":"Ravik.keychange.v1"})", false},
      {R"({"kind":"ravik.keychange.v1"}x)", false},
      {R"({"kind":"ravik.keychange.v1","kind":"ravik.keychange.v1"})", false},
      {R"({"kind":null})", false},
      {R"({"type":"ravik.keychange.v1"})", false},
      {"ravik.keychange.v1", false},
      {"my key changed: {\"kind\":\"ravik.keychange.v1\"}", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_key_change_note(c.body), c.note) << c.body;
}

TEST(VoiceModeNote, WriteAndReadBack) {
  // The exact text fixes the member order, kind before encrypted, and the absence of spaces.
  EXPECT_EQ(voice_mode_note_json(voice_mode_note(true)), R"({"kind":"ravik.voicemode.v1","encrypted":true})");
  EXPECT_EQ(voice_mode_note_json(voice_mode_note(false)),
            R"({"kind":"ravik.voicemode.v1","encrypted":false})");
  for (bool on : {false, true}) {
    auto back = parse_voice_mode_note(voice_mode_note_json(voice_mode_note(on)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, voice_mode_note(on));
    EXPECT_EQ(back->kind, "ravik.voicemode.v1");
  }
}

TEST(VoiceModeNote, Reading) {
  struct Case {
    std::string body;
    std::optional<bool> encrypted;
  };
  // Members may come in either order, but both are needed, and encrypted must be a real boolean.
  // The v2 case carries the v1 text in another member, so finding that text somewhere in the body
  // is not enough.
  const Case cases[] = {
      {R"({"encrypted":false,"kind":"ravik.voicemode.v1"})", false},
      {R"({"kind":"ravik.voicemode.v1","encrypted":true,"by":"x"})", true},
      {R"(["ravik.voicemode.v1",true])", true},
      {R"({"kind":"ravik.voicemode.v1"})", std::nullopt},
      {R"(["ravik.voicemode.v1"])", std::nullopt},
      {R"({"kind":"ravik.voicemode.v1","encrypted":null})", std::nullopt},
      {R"({"kind":"ravik.voicemode.v1","encrypted":"true"})", std::nullopt},
      {R"({"kind":"ravik.voicemode.v2","encrypted":true,"x":"ravik.voicemode.v1"})", std::nullopt},
      {R"({"kind":"ravik.voicemode.v1","encrypted":true)", std::nullopt},
      {"calls now ravik.voicemode.v1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto n = parse_voice_mode_note(c.body);
    // Keeps a note that says false apart from no note: the first gives an optional holding false,
    // the second an empty one.
    EXPECT_EQ(n ? std::optional<bool>(n->encrypted) : std::nullopt, c.encrypted) << c.body;
  }
}

}  // namespace notes_test
}  // namespace ravik::wire
