// The chat view's bubbles on the logic tier: the message menu opened by a secondary click on a
// bubble, the reaction chips, and what a bubble shows for a file, a photo and a sticker.
#include <chrono>

#include <fmt/core.h>
#include <imgui.h>

#include <gtest/gtest.h>

#include "core/wire/file_ref.h"
#include "core/wire/sticker.h"
#include "gui/backend/media_prep.h"
#include "gui/screens/bubble_attachment.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/bubble_probe.h"
#include "support/ui_driver.h"

namespace ravik::gui {
namespace chat_view_menu_test {

using testing::only;
namespace cmd = backend::command;
namespace ev = backend::event;

common::Uuid id(std::uint8_t n) { return testing::test_uuid(n); }

const common::Uuid kBob = id(7), kMe = id(9), kDirect = id(1), kCarl = id(2), kDora = id(3);
const std::string kThumbsUp = "\U0001F44D";

struct MenuWindow {
  MenuWindow() { i18n::set_language("en"); }
  testing::LogicDriver driver;
  testing::AppFixture f;
  ChatState* s = nullptr;
  ChatState& open() {
    s = &f.sign_in("anna", {{kDirect, "bob"}, {kCarl, "carl"}, {kDora, "dora"}}, kMe);
    s->clock = f.clock().fn();
    s->selected_conversation = kDirect;
    f.send(ev::HistoryMessages{kDirect, {{1, "hello"}, {2, "(вы) mine"}}});
    f.send(ev::MessageAuthor{kDirect, kBob, 1});
    f.send(ev::MessageAuthor{kDirect, kMe, 2});
    frames();
    (void)f.commands();
    return *s;
  }
  void frames(int n = 4) {
    driver.run_frames(n, [&] {
      f.app().logic();
      f.app().ui();
    });
  }
  const RecordedItem* find(std::string_view label) const { return driver.recorder().find(label); }
  void open_menu(std::string_view text) {
    const RecordedItem* bubble = testing::in_message_list(driver.recorder(), text);
    ASSERT_NE(bubble, nullptr) << text;
    driver.secondary_click_at(*bubble);
    frames();
  }
  // A secondary click on the bubble that shows `text`, then a click on the menu's item.
  void pick(std::string_view text, std::string_view item) {
    ASSERT_NO_FATAL_FAILURE(open_menu(text));

    ASSERT_TRUE(driver.click(item)) << item;
    frames();
    EXPECT_EQ(find(tr("gui-app-render-message-bubble-3")), nullptr) << "the menu closes after " << item;
  }
};

// After Reply the answer is typed at once: the composer has the keyboard, no click needed.
TEST(ChatViewMenu, ReplyGivesTheComposerTheKeyboard) {
  MenuWindow w;
  ChatState& s = w.open();
  ASSERT_NO_FATAL_FAILURE(w.pick("hello", tr("gui-app-render-message-bubble-3")));
  w.driver.type("my answer");
  w.frames(2);
  EXPECT_EQ(s.composer_text, "my answer");
  w.driver.press_key_with(ImGuiKey_Enter, false, false);
  w.frames(3);
  auto sent = only<cmd::SendText>(w.f.commands());
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].text, "my answer");
  EXPECT_EQ(sent[0].reply_to, 1);
}

// The composer holds the keyboard while a draft is typed, and after Reply: a secondary click on
// a bubble still opens that bubble's menu, whose items work.
TEST(ChatViewMenu, ASecondaryClickOpensTheBubbleMenuWhileTheComposerHasTheKeyboard) {
  MenuWindow w;
  ChatState& s = w.open();
  ASSERT_TRUE(w.driver.click("composer", WidgetRole::TextField));
  w.frames();
  w.driver.type("draft");
  w.frames(2);
  ASSERT_EQ(s.composer_text, "draft");
  ASSERT_NO_FATAL_FAILURE(w.pick("hello", tr("gui-app-render-message-bubble-3")));
  EXPECT_EQ(s.reply_target, (std::pair{kDirect, std::int64_t{1}}));

  // Reply gave the composer the keyboard again; the other bubble's menu opens as well.
  w.driver.type(" more");
  w.frames(2);
  ASSERT_EQ(s.composer_text, "draft more");
  ASSERT_NO_FATAL_FAILURE(w.pick("mine", tr("gui-app-render-message-bubble-7")));
  EXPECT_EQ(s.edit_target, (std::pair{kDirect, std::int64_t{2}}));
  EXPECT_EQ(s.composer_text, "draft more") << "the draft is kept";
}

TEST(ChatViewMenu, EachItemOfTheBubbleMenuDoesItsPart) {
  MenuWindow w;
  ChatState& s = w.open();

  // A reaction: sent at once, and its chip stands under the bubble.
  ASSERT_NO_FATAL_FAILURE(w.pick("hello", kThumbsUp));
  auto reacted = only<cmd::React>(w.f.commands());
  ASSERT_EQ(reacted.size(), 1U);
  EXPECT_EQ(reacted[0].emoji, kThumbsUp);
  EXPECT_EQ(reacted[0].conversation_id, kDirect);
  EXPECT_EQ(reacted[0].message_id, 1);
  EXPECT_TRUE(reacted[0].add);
  EXPECT_NE(w.find(kThumbsUp + " 1"), nullptr);

  // Reply: the composer's reply target, and the keyboard, which Escape gives back.
  ASSERT_NO_FATAL_FAILURE(w.pick("hello", tr("gui-app-render-message-bubble-3")));
  EXPECT_EQ(s.reply_target, (std::pair{kDirect, std::int64_t{1}}));
  w.driver.press_key(ImGuiKey_Escape);
  w.frames();

  // Forward to two conversations: one command per chosen conversation.
  ASSERT_NO_FATAL_FAILURE(w.pick("hello", tr("gui-app-render-message-bubble-4")));
  ASSERT_TRUE(w.driver.click("carl", WidgetRole::Checkbox));
  w.frames();
  ASSERT_TRUE(w.driver.click("dora", WidgetRole::Checkbox));
  w.frames();
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-forward-dialog-2"), WidgetRole::Button));
  w.frames();
  auto forwarded = only<cmd::ForwardMessage>(w.f.commands());
  ASSERT_EQ(forwarded.size(), 2U);
  EXPECT_EQ(forwarded[0].body, "hello");
  EXPECT_EQ(forwarded[0].target_conversation_id, kCarl);
  EXPECT_EQ(forwarded[1].target_conversation_id, kDora);
  EXPECT_FALSE(s.forward_dialog.message.has_value());

  // Pin, then the pinned bubble's menu offers Unpin.
  ASSERT_NO_FATAL_FAILURE(w.pick("hello", tr("gui-app-render-message-bubble-9")));
  auto pins = only<cmd::PinMessage>(w.f.commands());
  ASSERT_EQ(pins.size(), 1U);
  EXPECT_EQ(pins[0].message_id, 1);
  w.f.send(ev::PinnedMessage{1, kDirect});
  w.frames();
  ASSERT_NO_FATAL_FAILURE(w.pick("hello", tr("gui-app-render-message-bubble-8")));
  EXPECT_EQ(only<cmd::UnpinMessage>(w.f.commands()).size(), 1U);

  // Edit of the own message: the bubble's editor, whose Save sends the new text.
  ASSERT_NO_FATAL_FAILURE(w.pick("mine", tr("gui-app-render-message-bubble-7")));
  EXPECT_EQ(s.edit_target, (std::pair{kDirect, std::int64_t{2}}));
  EXPECT_EQ(s.edit_text, "mine");
  s.edit_text = "mine, fixed";
  w.frames();  // the own bubble settles to the editor's width
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-home-menu-3"), WidgetRole::Button));
  w.frames();
  auto edits = only<cmd::EditMessage>(w.f.commands());
  ASSERT_EQ(edits.size(), 1U);
  EXPECT_EQ(edits[0].text, "mine, fixed");
  EXPECT_EQ(edits[0].message_id, 2);
  EXPECT_NE(w.find("mine, fixed"), nullptr);

  w.frames();  // the own bubble settles to its new width
  // Report of the other's message: the dialog, whose Send reports the preview.
  ASSERT_NO_FATAL_FAILURE(w.pick("hello", tr("gui-app-render-message-bubble-12")));
  ASSERT_TRUE(s.report_dialog.has_value());
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-report-dialog-5"), WidgetRole::Button));
  w.frames();
  auto reports = only<cmd::ReportMessage>(w.f.commands());
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0].message_id, 1);
  EXPECT_EQ(reports[0].conversation_id, kDirect);

  // Delete of the own message: gone from the list at once, and the command sent.
  ASSERT_NO_FATAL_FAILURE(w.pick("mine, fixed", tr("gui-app-render-message-bubble-10")));
  auto deletions = only<cmd::DeleteMessage>(w.f.commands());
  ASSERT_EQ(deletions.size(), 1U);
  EXPECT_EQ(deletions[0].message_id, 2);
  EXPECT_EQ(w.find("mine, fixed"), nullptr);
  EXPECT_NE(w.find(tr("gui-app-render-message-bubble-1")), nullptr);
  // A deleted message has no menu.
  ASSERT_NO_FATAL_FAILURE(w.open_menu(tr("gui-app-render-message-bubble-1")));
  EXPECT_EQ(w.find(tr("gui-app-render-message-bubble-3")), nullptr);
}

TEST(ChatViewMenu, AReactionChipTogglesTheOwnReaction) {
  MenuWindow w;
  ChatState& s = w.open();
  s.reactions[kDirect][1][kThumbsUp] = {kMe, kBob};
  s.reactions[kDirect][1]["\U0001F389"] = {kBob};  // not a quick reaction: no chip
  w.frames();
  EXPECT_EQ(w.find("\U0001F389 1"), nullptr);
  ASSERT_TRUE(w.driver.click(kThumbsUp + " 2"));
  w.frames();
  auto reacted = only<cmd::React>(w.f.commands());
  ASSERT_EQ(reacted.size(), 1U);
  EXPECT_FALSE(reacted[0].add);
  EXPECT_EQ(reacted[0].message_id, 1);
}

std::string file_body(std::string name, std::string mime, std::uint64_t size,
                      std::optional<Bytes> thumb = std::nullopt) {
  Bytes key(32, 7);
  auto ref = wire::new_file_ref(id(40 + static_cast<std::uint8_t>(size % 50)), key, std::move(name), std::move(mime),
                                size, thumb ? std::optional<ByteView>(*thumb) : std::nullopt);
  return wire::file_ref_json(ref);
}

TEST(ChatViewMenu, AttachmentsShowTheirRowsInTheBubble) {
  MenuWindow w;
  ChatState& s = w.open();
  backend::RgbaImage small{Bytes(30 * 20 * 4, 180), 30, 20};
  auto thumb = backend::encode_jpeg(small, 80);
  ASSERT_TRUE(thumb.has_value());
  w.f.send(ev::HistoryMessages{kDirect,
                               {{1, "hello"},
                                {3, file_body("minutes.txt", "text/plain", 1536)},
                                {4, file_body("view.jpg", "image/jpeg", 2 * 1024 * 1024, *thumb)},
                                {5, wire::sticker_body(id(60), id(61), "cat")}}});
  w.frames();
  // The file: name, size in its units, and the download state while it is not here.
  EXPECT_NE(w.find("minutes.txt"), nullptr);
  EXPECT_NE(w.find("1.5 KB"), nullptr);
  EXPECT_NE(w.find(tr("gui-app-render-file-status-5")), nullptr);
  EXPECT_EQ(w.find(tr("gui-app-render-home-menu-3")), nullptr) << "no Save before the file is here";
  // The photo: its thumbnail picture at twice its size, and its download state.
  auto thumbs = s.message_images.find(kDirect);
  ASSERT_NE(thumbs, s.message_images.end());
  EXPECT_TRUE(thumbs->second.contains(thumbnail_picture_key(4)));
  // The sticker is asked for once and stands by its name until its picture comes.
  EXPECT_NE(w.find("🖼 :cat:"), nullptr);
  w.frames();
  EXPECT_EQ(only<cmd::FetchSticker>(w.f.commands()).size(), 1U);
  // A file's menu offers saving it, not copying text.
  ASSERT_NO_FATAL_FAILURE(w.open_menu("minutes.txt"));
  EXPECT_NE(w.find(tr("gui-app-render-message-bubble-5")), nullptr);
  EXPECT_EQ(w.find(tr("gui-app-render-message-bubble-6")), nullptr);
}

}  // namespace chat_view_menu_test
}  // namespace ravik::gui
