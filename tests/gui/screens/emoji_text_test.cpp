// Every character the user enters reaches the commands byte for byte, on the logic tier: typed key
// by key, committed by an input method, pasted from the desktop's clipboard or picked in the
// emoji picker, across clicks out of the field and back in, and through the edit of a message.
#include <imgui.h>

#include <functional>

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/ui_driver.h"

namespace ravik::gui {
namespace emoji_text_test {

using testing::LogicDriver;
using testing::only;
namespace cmd = backend::command;
namespace ev = backend::event;

common::Uuid id(std::uint8_t n) { return testing::test_uuid(n); }

const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
const std::string kSkinTone = "\U0001F44D\U0001F3FD";
const std::string kFlag = "\U0001F1F7\U0001F1FA";
const std::string kRussian = "Привет, Боб";
const std::string kMixed = "hi \U0001F600 " + kFamily + " " + kSkinTone + " " + kFlag + " " + kRussian + " \u2764\uFE0F";

// The text cut into its code points, as a keyboard sends them one key at a time.
std::vector<std::string> code_points(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0xF0) {
      n = 4;
    } else if (b >= 0xE0) {
      n = 3;
    } else if (b >= 0xC0) {
      n = 2;
    }
    out.emplace_back(text.substr(i, n));
    i += n;
  }
  return out;
}

struct Window {
  explicit Window(std::string language = "en") { i18n::set_language(language); }
  LogicDriver driver;
  testing::AppFixture f;
  ChatState* s = nullptr;
  ChatState& open() {
    s = &f.sign_in("anna", {{id(1), "bob"}}, id(9));
    s->selected_conversation = id(1);
    frames();
    (void)f.commands();
    return *s;
  }
  void frames(int n = 3) {
    driver.run_frames(n, [&] {
      f.app().logic();
      f.app().ui();
    });
  }
  bool click(std::string_view label, std::optional<WidgetRole> role = std::nullopt) {
    frames(20);  // clicks in quick succession would read as a double click
    bool ok = driver.click(label, role);
    frames(4);
    return ok;
  }
  // A click on the empty message list above the composer: the field loses the keyboard.
  void click_out() {
    const RecordedItem* field = driver.recorder().find("composer", WidgetRole::TextField);
    ASSERT_NE(field, nullptr);
    RecordedItem above = *field;
    above.min_y = above.max_y = field->min_y - 120.0F;
    frames(20);
    driver.click_at(above);
    frames(4);
  }
  std::vector<std::string> sent_texts() {
    std::vector<std::string> out;
    for (const auto& c : only<cmd::SendText>(f.commands())) out.push_back(c.text);
    return out;
  }
};

TEST(UserText, TypedCommittedOrPastedTextIsSentByteExact) {
  struct Case {
    std::string name;
    std::function<void(Window&, const std::string&)> enter;
  };
  const Case cases[] = {
      {"typed key by key",
       [](Window& w, const std::string& text) {
         for (const auto& c : code_points(text)) w.driver.type(c);
       }},
      {"committed by the input method", [](Window& w, const std::string& text) { w.driver.type(text); }},
      {"pasted from the clipboard",
       [](Window& w, const std::string& text) {
         w.driver.system_clipboard() = text;
         w.driver.press_key_with(ImGuiKey_V, true, false);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    ChatState& s = w.open();
    ASSERT_TRUE(w.click("composer", WidgetRole::TextField));
    c.enter(w, kMixed);
    w.frames(static_cast<int>(code_points(kMixed).size()) + 3);
    EXPECT_EQ(s.composer_text, kMixed);
    w.driver.press_key(ImGuiKey_Enter);
    w.frames(3);
    EXPECT_EQ(w.sent_texts(), std::vector<std::string>{kMixed});
  }
}

TEST(UserText, ClicksOutOfTheComposerAndBackInKeepEveryCharacter) {
  Window w;
  ChatState& s = w.open();
  std::string expected;
  for (const std::string& part : {std::string("hi \U0001F600"), " " + kFamily, " " + kSkinTone + kFlag, " " + kRussian}) {
    ASSERT_TRUE(w.click("composer", WidgetRole::TextField));
    w.driver.type(part);
    w.frames(3);
    expected += part;
    ASSERT_NO_FATAL_FAILURE(w.click_out());
    EXPECT_EQ(s.composer_text, expected);
    // Clicked into again with nothing typed, the field gives the same bytes back.
    ASSERT_TRUE(w.click("composer", WidgetRole::TextField));
    EXPECT_EQ(s.composer_text, expected);
    ASSERT_NO_FATAL_FAILURE(w.click_out());
  }
  // Copied out of the field and pasted back: the clipboard held the user's bytes.
  ASSERT_TRUE(w.click("composer", WidgetRole::TextField));
  w.driver.press_key_with(ImGuiKey_A, true, false);
  w.frames(2);
  w.driver.press_key_with(ImGuiKey_C, true, false);
  w.frames(2);
  EXPECT_EQ(w.driver.system_clipboard(), expected);
  w.driver.press_key(ImGuiKey_End);
  w.frames(2);
  w.driver.press_key_with(ImGuiKey_V, true, false);
  w.frames(2);
  EXPECT_EQ(s.composer_text, expected + expected);
  w.driver.press_key(ImGuiKey_Enter);
  w.frames(3);
  EXPECT_EQ(w.sent_texts(), std::vector<std::string>{expected + expected});
}

TEST(UserText, BackspaceTakesAWholeEmojiGraphemeAndTheCaretStepsOverIt) {
  Window w;
  ChatState& s = w.open();
  ASSERT_TRUE(w.click("composer", WidgetRole::TextField));
  // The flag's two letters come one key at a time, as a keyboard sends them.
  for (const std::string& key : {"a" + kFamily, std::string("\U0001F1F7"), std::string("\U0001F1FA"), std::string("b")}) {
    w.driver.type(key);
    w.frames(2);
  }
  w.driver.press_key(ImGuiKey_Backspace);  // b
  w.frames(2);
  w.driver.press_key(ImGuiKey_Backspace);  // the flag
  w.frames(2);
  EXPECT_EQ(s.composer_text, "a" + kFamily);
  w.driver.press_key(ImGuiKey_LeftArrow);  // before the family
  w.frames(2);
  w.driver.type("x");
  w.frames(2);
  EXPECT_EQ(s.composer_text, "ax" + kFamily);
}

TEST(UserText, PickedEmojiSurviveAClickBackIntoTheComposer) {
  Window w;
  ChatState& s = w.open();
  ASSERT_TRUE(w.click("😀", WidgetRole::Button));
  ASSERT_TRUE(s.picker_open);
  w.frames();
  for (std::string_view e : {"👍", "🔥", "😀"}) ASSERT_TRUE(w.click(e, WidgetRole::Button)) << e;
  EXPECT_EQ(s.composer_text, "👍🔥😀");
  ASSERT_TRUE(w.click("composer", WidgetRole::TextField));
  w.driver.press_key(ImGuiKey_End);
  w.frames(2);
  w.driver.type(" " + kRussian);
  w.frames(2);
  EXPECT_EQ(s.composer_text, "👍🔥😀 " + kRussian);
  w.driver.press_key(ImGuiKey_Enter);
  w.frames(3);
  EXPECT_EQ(w.sent_texts(), std::vector<std::string>{"👍🔥😀 " + kRussian});
}

TEST(UserText, AnEditOfAnOwnMessageKeepsItsEmojiAndSavesWhatWasTyped) {
  Window w;
  ChatState& s = w.open();
  const std::string own = "mine " + kFamily + " " + kFlag;
  w.f.send(ev::HistoryMessages{id(1), {{2, std::string(backend::kOwnMessagePrefix) + own}}});
  w.f.send(ev::MessageAuthor{id(1), id(9), 2});
  w.frames();
  s.edit_target = std::pair{id(1), std::int64_t{2}};
  s.edit_text = own;
  w.frames();
  ASSERT_TRUE(w.click("edit_message", WidgetRole::TextField));
  EXPECT_EQ(s.edit_text, own) << "a click into the edit box changes nothing";
  w.driver.press_key(ImGuiKey_End);
  w.frames(2);
  w.driver.type(" " + kSkinTone + " ещё");
  w.frames(2);
  ASSERT_TRUE(w.click(tr("gui-app-render-home-menu-3"), WidgetRole::Button));
  auto edits = only<cmd::EditMessage>(w.f.commands());
  ASSERT_EQ(edits.size(), 1U);
  EXPECT_EQ(edits[0].text, own + " " + kSkinTone + " ещё");
}

TEST(UserText, ADisplayNameAndASearchKeepTheirEmoji) {
  Window w;
  ChatState& s = w.open();
  // The display name of the home menu: clicked into, typed at its end, saved.
  ASSERT_TRUE(w.click(tr("gui-app-render-home-sidebar-1"), WidgetRole::Button));
  s.display_name_edit = "Анна " + kFlag;
  w.frames();
  ASSERT_TRUE(w.click(tr("gui-app-render-home-menu-2"), WidgetRole::TextField));
  w.driver.press_key(ImGuiKey_End);
  w.frames(2);
  w.driver.type(kSkinTone);
  w.frames(2);
  EXPECT_EQ(*s.display_name_edit, "Анна " + kFlag + kSkinTone);
  ASSERT_TRUE(w.click(tr("gui-app-render-home-menu-3"), WidgetRole::Button));
  auto names = only<cmd::SetDisplayName>(w.f.commands());
  ASSERT_EQ(names.size(), 1U);
  EXPECT_EQ(names[0].name, "Анна " + kFlag + kSkinTone);
  // The conversation search of the sidebar.
  RecordedItem away;
  away.min_x = away.max_x = 900;
  away.min_y = away.max_y = 400;
  w.frames(20);
  w.driver.click_at(away);
  w.frames(4);
  ASSERT_TRUE(w.click("conversation_search", WidgetRole::TextField));
  w.driver.type("😀 бо");
  w.frames(3);
  EXPECT_EQ(s.conversation_search, "😀 бо");
}

}  // namespace emoji_text_test
}  // namespace ravik::gui
