// The message text inside a bubble: markup runs turned into drawn pieces, custom emoji short
// codes, mentions, and spoilers that uncover on a click.
#include "gui/screens/message_text.h"

#include <imgui.h>

#include <gtest/gtest.h>

#include "support/app_fixture.h"
#include "support/ui_driver.h"

namespace ravik::gui {
namespace message_text_test {

using Kind = TextPiece::Kind;
using S = InlineStyle;

// The same number gives the same id on each call, so the last test can name the "wave" emoji again
// as uid(1).
common::Uuid uid(std::uint8_t n) { return testing::test_uuid(n); }

const std::vector<backend::NamedId> kEmoji = {{uid(1), "wave"}, {uid(2), "party_parrot"}};

// Kind, style and text of each piece.
struct Shown {
  Kind kind;
  S style;
  std::string text;
  friend bool operator==(const Shown&, const Shown&) = default;
};
// Keeps kind, style and text of each piece and drops the rest, so a failed comparison shows just
// these. The callback ignores the spoiler's index: one flag covers or uncovers every spoiler in
// the text.
std::vector<Shown> shown(std::string_view text, bool revealed = false) {
  std::vector<Shown> out;
  for (const auto& p : message_text_pieces(text, kEmoji, [&](std::size_t) { return revealed; })) {
    out.push_back({p.kind, p.style, p.text});
  }
  return out;
}

TEST(MessageText, MarkupRunsBecomePiecesInTheirFormats) {
  struct Case {
    std::string_view text;
    std::vector<Shown> want;
  };
  const Case cases[] = {
      {"a **b** c", {{Kind::Text, S::Plain, "a "}, {Kind::Text, S::Bold, "b"}, {Kind::Text, S::Plain, " c"}}},
      {"*it* `co**de`", {{Kind::Text, S::Italic, "it"}, {Kind::Text, S::Plain, " "}, {Kind::Text, S::Code, "co**de"}}},
      // Markers never nest: the inner ones stay in the text of the outer run.
      {"**a *b* c**", {{Kind::Text, S::Bold, "a *b* c"}}},
      // A run never spans a line break: the opening marker stays text.
      {"**a\nb**", {{Kind::Text, S::Plain, "**"}, {Kind::Text, S::Plain, "a\nb**"}}},
      // Unclosed markers and empty content stay as written.
      {"2 * 3", {{Kind::Text, S::Plain, "2 *"}, {Kind::Text, S::Plain, " 3"}}},
      {"||||", {{Kind::Text, S::Plain, "||"}, {Kind::Text, S::Plain, "||"}}},
      {"||a||", {{Kind::HiddenSpoiler, S::Spoiler, "▒▒▒"}}},
      {"||secret text||", {{Kind::HiddenSpoiler, S::Spoiler, "▒▒▒▒▒▒▒▒▒▒▒"}}},
  };
  // A hidden spoiler shows one block per character but at least three: "secret text" gives 11
  // blocks, "a" gives 3 rather than 1.
  for (const auto& c : cases) EXPECT_EQ(shown(c.text), c.want) << c.text;
  // Once revealed, the piece is ordinary text in the plain style, with no trace of the spoiler
  // style left.
  EXPECT_EQ(shown("||secret text||", true), (std::vector<Shown>{{Kind::Text, S::Plain, "secret text"}}));
}

TEST(MessageText, EmojiShortCodesNeedAKnownNameOfTwoToThirtyTwoBytes) {
  auto known = [](std::string_view name) { return name == "ok" || name == "wave" || name == std::string(32, 'x'); };
  using K = Segment::Kind;
  struct Case {
    std::string_view text;
    std::vector<Segment> want;
  };
  // Named variables, since the table holds views into them: a temporary string would be gone
  // before the loop reads it. The expected emoji name is cut out with substr(1, 32), which skips
  // the opening colon and stops before the closing one.
  const std::string long_ok = ":" + std::string(32, 'x') + ":";
  const std::string too_long = ":" + std::string(33, 'x') + ":";
  const Case cases[] = {
      {"hi :wave:", {{K::Text, "hi "}, {K::Emoji, "wave"}}},
      {"::wave::", {{K::Text, ":"}, {K::Emoji, "wave"}, {K::Text, ":"}}},
      {":Wave: :o: :nope:", {{K::Text, ":Wave: :o: :nope:"}}},
      {":ok::ok:", {{K::Emoji, "ok"}, {K::Emoji, "ok"}}},
      {long_ok, {{K::Emoji, std::string_view(long_ok).substr(1, 32)}}},
      {too_long, {{K::Text, too_long}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_emoji_shortcodes(c.text, known), c.want) << c.text;
}

TEST(MessageText, MentionNamesTakeLettersDigitsAndSingleSeparators) {
  struct Case {
    std::string_view text;
    std::size_t want;
  };
  // Lengths are in bytes, so the four Cyrillic letters count 8. A separator counts when a letter
  // or digit follows it: "a.b-c" is taken whole, "anna." stops at 4, and "a..b" stops at 1 because
  // a second dot follows the first. A leading dot passes by the same rule, so ".x" gives 2.
  const Case cases[] = {
      {"anna rest", 4},   {"anna.", 4},      {"a.b-c", 5},   {"a..b", 1},  {".x", 2},
      {"-", 0},           {" anna", 0},      {"Дима!", 8},   {"x_1", 3},   {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(mention_name_len(c.text), c.want) << c.text;

  std::vector<TextPiece> out;
  append_text_with_mentions(out, "hi @anna@node.example and @ alone", S::Plain, 0);
  // The style is left out of the comparison. The mention takes in the node's name after the second
  // "@", while an "@" with no name behind it becomes a text piece of its own.
  std::vector<std::pair<Kind, std::string>> got;
  for (const auto& p : out) got.emplace_back(p.kind, p.text);
  EXPECT_EQ(got, (std::vector<std::pair<Kind, std::string>>{{Kind::Text, "hi "},
                                                             {Kind::Mention, "@anna@node.example"},
                                                             {Kind::Text, " and "},
                                                             {Kind::Text, "@"},
                                                             {Kind::Text, " alone"}}));
}

TEST(MessageText, CodeKeepsShortCodesAndMentionsAsTheyAre) {
  EXPECT_EQ(shown("`:wave: @anna`"), (std::vector<Shown>{{Kind::Text, S::Code, ":wave: @anna"}}));
  // A mention takes over the format of the run around it. The emoji piece keeps the colons in its
  // text, unlike the segments of split_emoji_shortcodes, which hold the bare name.
  EXPECT_EQ(shown("**@anna** :wave:"), (std::vector<Shown>{{Kind::Mention, S::Bold, "@anna"},
                                                           {Kind::Text, S::Plain, " "},
                                                           {Kind::Emoji, S::Plain, ":wave:"}}));
}

// Drawn on the logic tier: the spoiler is a button that uncovers the text, and a custom emoji
// picture is asked for once however often it is drawn.
TEST(MessageText, ASpoilerUncoversOnAClickAndAnEmojiPictureIsAskedForOnce) {
  testing::LogicDriver driver;
  auto [tx, rx] = make_channel<backend::BackendCommand>();
  // The test never puts a picture in here, so each draw of ":wave:" meets a missing picture.
  UuidMap<TextureId> pictures;
  UuidSet requested;
  // The context holds pointers to these locals, so they must outlive every frame. The set of
  // requested ids carries over from one frame to the next.
  EmojiContext emoji{kEmoji, &pictures, &requested, &tx};
  TextLook look;
  // Both texts use ":wave:", so a repeat within one frame is covered as well as one across frames.
  auto frame = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(600, 400));
    ImGui::Begin("text_host");
    render_bubble_content_text("see ||the end|| :wave:", look, emoji, 300);
    render_bubble_content_text("again :wave:", look, emoji, 300);
    ImGui::End();
  };
  driver.run_frames(2, frame);
  ASSERT_NE(driver.recorder().find("▒▒▒▒▒▒▒", WidgetRole::Button), nullptr);
  // The whole text is recorded as one item too, with the blocks in place of the spoiler and the
  // emoji as its short code.
  EXPECT_NE(driver.recorder().find("see ▒▒▒▒▒▒▒ :wave:"), nullptr);
  // Draining empties the channel, so the check at the end sees just what was sent after this
  // point.
  auto sent = testing::only<backend::command::FetchEmoji>(rx.drain());
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].emoji_id, uid(1));

  ASSERT_TRUE(driver.click("▒▒▒▒▒▒▒", WidgetRole::Button));
  // The extra frames let the click take effect and the text be drawn again uncovered.
  driver.run_frames(4, frame);
  EXPECT_NE(driver.recorder().find("see the end :wave:"), nullptr);
  EXPECT_EQ(driver.recorder().find("▒▒▒▒▒▒▒", WidgetRole::Button), nullptr);
  EXPECT_TRUE(rx.drain().empty());
}

}  // namespace message_text_test
}  // namespace ravik::gui
