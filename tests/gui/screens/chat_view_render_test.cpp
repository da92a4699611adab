// The chat view drawn by the real renderer: a busy group conversation in English and Russian and
// a conversation showing every inline style; the pictures go to build/screenshots/.

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "core/wire/b64.h"
#include "core/wire/file_ref.h"
#include "gui/backend/files_state.h"
#include "gui/backend/media_prep.h"
#include "gui/screens/bubble_parts.h"
#include "i18n/i18n.h"
#include "support/attachment_support.h"
#include "support/picture_service.h"
#include "support/bubble_probe.h"
#include "support/local_time_text.h"
#include "support/rendered_app.h"
#include "support/test_pictures.h"

namespace ravik::gui {
namespace chat_view_render_test {

namespace ev = backend::event;
// Takes a day offset from today, then hour and minute: at_local(-1, 18, 2) is yesterday at 18:02
// local time. Offsets instead of fixed dates keep the day chips the same whenever the test runs.
constexpr auto at_local = testing::node_time_at_local;

// Ids are fixed by n, so a call with the same number names the same user, conversation or file
// throughout. Byte 15 holds n itself, which keeps ids distinct; byte 0 wraps at 256, so uid(7)
// starts with 259 - 256 = 3.
common::Uuid uid(std::uint8_t n) {
  common::Uuid u{};
  u.bytes[0] = static_cast<std::uint8_t>(n * 37);
  u.bytes[15] = n;
  return u;
}

// Most of the scene arrives as backend events, the rest is written straight into the chat state.
// Call sign_in() first, then busy() or msg(), then run frames so that the events are taken in and
// drawn.
struct ChatApp : testing::RenderedApp {
  // A failed assertion here returns from send() only: the test is marked failed, but the caller
  // carries on with its next event.
  void send(backend::BackendEvent e) { ASSERT_TRUE(events->send(std::move(e))); }
  // One stored message takes up to three events, since text, time and author travel separately and
  // are joined by conversation and message id. Own messages are marked by the "(вы) " prefix in
  // the text, which the bubble does not show.
  void msg(std::uint8_t conv, std::int64_t id, std::string text, std::optional<common::Uuid> author, std::string at) {
    send(ev::HistoryMessages{uid(conv), {{id, std::move(text)}}});
    send(ev::MessageTimes{uid(conv), {{id, std::move(at)}}});
    // Without an author the message simply has no author event; own messages can do without one
    // because of their prefix.
    if (author) send(ev::MessageAuthor{uid(conv), *author, id});
  }

  // Signs anna in with a group, uid(1), and a direct conversation with Bob, uid(2). She is the
  // group's owner, which the stray devices test relies on: a plain member would get the warning
  // without its buttons.
  void sign_in() {
    send(ev::SignedIn{{{uid(1), "bob, carol, dmitri"}, {uid(2), "bob"}}, "anna", "anna@node", uid(9)});
    frames(1);
    send(ev::UsernameDisplayNames{{{"bob", "Bob Stone"}}});
    send(ev::ConversationMembers{{{"bob", uid(7), "member"},
                                  {"carol", uid(8), "member"},
                                  {"dmitri", uid(6), "member"},
                                  {"anna", uid(9), "owner"}},
                                 uid(1)});
  }

  // A trip being planned over two days: three senders and the user, a reply, an edit, a
  // deletion, a pinned message and a note.
  void busy(std::string_view lang) {
    const bool ru = lang == "ru";
    // Picks the text by the language passed in, not by the interface language, so the caller has
    // to set both to the same one.
    auto t = [&](std::string_view en, std::string_view r) { return std::string(ru ? r : en); };
    std::optional<common::Uuid> me = uid(9), bob = uid(7), carol = uid(8), dmitri = uid(6);
    msg(1, 1, t("Who is coming on Saturday?", "Кто едет в субботу?"), bob, at_local(-1, 18, 2));
    msg(1, 2, t("Me! I'll bring the **tent**", "Я! Возьму **палатку**"), carol, at_local(-1, 18, 4));
    // The own-message prefix is the same in both languages: it is part of the message data, not
    // interface text.
    msg(1, 3, t("(вы) Count me in", "(вы) Я тоже"), me, at_local(-1, 18, 10));
    msg(1, 4, t("(вы) The train leaves at `07:45` from platform 3",
                "(вы) Поезд уходит в `07:45` с третьей платформы"),
        me, at_local(-1, 18, 11));
    msg(1, 5, t("wrong chat, sorry", "не тот чат"), dmitri, at_local(-1, 19, 0));
    msg(1, 6, t("Good morning! Tickets are bought ✓", "Доброе утро! Билеты куплены ✓"), bob, at_local(0, 8, 15));
    msg(1, 7, t("(вы) Great, *thank you*", "(вы) Отлично, *спасибо*"), me, at_local(0, 8, 20));
    msg(1, 8, t("The gift for Oleg is ||a kayak|| @anna", "Подарок Олегу — ||байдарка|| @anna"), carol,
        at_local(0, 9, 41));
    msg(1, 9, t("Weather looks fine for both days", "Погода хорошая на оба дня"), dmitri, at_local(0, 9, 50));
    // The reply comes first in the arguments: message 7 quotes message 6. The edit of 6 follows,
    // so the quote has a changed original to show.
    send(ev::ReplyTo{uid(1), 7, 6});
    send(ev::MessageEdited{t("Good morning! Tickets for all four are bought ✓", "Доброе утро! Билеты на четверых куплены ✓"),
                           uid(1), 6, uid(7)});
    // Message 5 keeps its place in the list but shows as deleted. The id named before it is that
    // of its sender.
    send(ev::MessageDeleted{uid(1), uid(6), 5});
    // The events are taken in before the state is written by hand below, so the direct writes come
    // last.
    frames(2);
    chat().display_names[uid(7)] = "Bob Stone";
    chat().display_names[uid(8)] = "Carol Diaz";
    chat().display_names[uid(6)] = ru ? "Дмитрий Орлов" : "Dmitri Orlov";
    chat().pinned_messages[uid(1)] = 4;
    // A note's number is a position among message ids: 5 puts it after message 5, yesterday's
    // last, and before message 6, today's first.
    chat().conversation_notes[uid(1)] = {{5, {t("Dmitri Orlov joined the conversation", "Дмитрий Орлов присоединился к беседе"), {}}}};
    chat().selected_conversation = uid(1);
  }
};

// Each language gets its own ChatApp, so no messages or state carry over. The language is set
// before any frame runs, and tr() in the checks then looks up the same language the window was
// drawn in.
TEST(ChatViewRender, ABusyConversationInBothLanguages) {
  for (std::string_view lang : {"en", "ru"}) {
    SCOPED_TRACE(std::string(lang));
    ChatApp r;
    ASSERT_TRUE(r.driver.ok());
    i18n::set_language(lang);
    r.sign_in();
    r.busy(lang);
    r.frames(6);
    // Messages 1 to 5 are from yesterday and 6 to 9 from today, so both day chips must be there.
    // The next two checks look for the pinned message's bar and the deleted message's bubble.
    ASSERT_NE(r.driver.recorder().find(tr("gui-chat-style-date-chip-1")), nullptr);
    ASSERT_NE(r.driver.recorder().find(tr("gui-chat-style-date-chip-2")), nullptr);
    ASSERT_NE(r.driver.recorder().find(tr("gui-app-render-chat-30")), nullptr);
    ASSERT_NE(r.driver.recorder().find(tr("gui-app-render-message-bubble-1")), nullptr);
    // The language is part of the name, so the second round does not overwrite the first round's
    // picture.
    r.shot(fmt::format("chat-{}", lang));
  }
}

TEST(ChatViewRender, ReactionsTypingAndCallsWithoutEncryptionInBothLanguages) {
  for (std::string_view lang : {"en", "ru"}) {
    SCOPED_TRACE(std::string(lang));
    ChatApp r;
    ASSERT_TRUE(r.driver.ok());
    i18n::set_language(lang);
    r.sign_in();
    r.busy(lang);
    // Calls of the group and of the direct conversation with Bob go without encryption.
    r.send(ev::VoiceUnencryptedConversations{{uid(1), uid(2)}});
    // Two users give message 7 the same emoji, which makes one chip counting 2. Message 9 gets two
    // different emojis from one user each, the first of them the signed-in user's own, so it shows
    // two chips.
    r.send(ev::Reaction{"\U0001F44D", uid(1), 7, uid(7), true});
    r.send(ev::Reaction{"\U0001F44D", uid(1), 7, uid(8), true});
    r.send(ev::Reaction{"\U0001F602", uid(1), 9, uid(9), true});
    r.send(ev::Reaction{"\u2764\uFE0F", uid(1), 9, uid(7), true});
    r.send(ev::TypingUsers{{uid(8), uid(6)}, uid(1)});
    r.frames(6);
    EXPECT_TRUE(r.chat().voice_unencrypted.contains(uid(1)));
    // Indexing adds an empty entry when the conversation has none, so a lost event fails this
    // check instead of throwing. The same holds for the typing users below.
    ASSERT_FALSE(r.chat().reactions[uid(1)].empty());
    ASSERT_FALSE(r.chat().typing_users[uid(1)].empty());
    r.shot(fmt::format("chat-reactions-typing-unencrypted-{}", lang));
  }
}

TEST(ChatViewRender, TheStrayDevicesWarningInBothLanguages) {
  for (std::string_view lang : {"en", "ru"}) {
    SCOPED_TRACE(std::string(lang));
    ChatApp r;
    ASSERT_TRUE(r.driver.ok());
    i18n::set_language(lang);
    r.sign_in();
    r.busy(lang);
    r.send(ev::StrayMembers{uid(1), {"erin", "frank"}});
    r.frames(6);
    // The names are joined in the order the event gave them. The button checked next is offered
    // only to those who may manage members.
    ASSERT_NE(r.driver.recorder().find(format_message(lang, "gui-app-render-chat-54", {{"usernames", "erin, frank"}})),
              nullptr);
    ASSERT_NE(r.driver.recorder().find(tr("gui-app-render-chat-56")), nullptr);
    r.shot(fmt::format("chat-stray-devices-{}", lang));
  }
}

TEST(ChatViewRender, EachInlineStyle) {
  ChatApp r;
  ASSERT_TRUE(r.driver.ok());
  i18n::set_language("en");
  r.sign_in();
  std::optional<common::Uuid> bob = uid(7);
  r.msg(2, 1, "plain, **bold**, *italic*, `code`, ||spoiler|| and @anna", bob, at_local(0, 9, 0));
  r.msg(2, 2, "**bold *not italic inside* still bold**", bob, at_local(0, 9, 1));
  // A marker has to close on its own line, so the asterisks on both lines stay visible as typed.
  r.msg(2, 3, "**no closing marker on this line\nso both lines stay plain**", bob, at_local(0, 9, 2));
  // Markers with no partner or nothing between them are kept as plain characters. There is no
  // author event; the prefix alone makes the message an own one.
  r.msg(2, 4, "(вы) a lone * star, an empty `` pair and ||||", std::nullopt, at_local(0, 9, 3));
  r.msg(2, 5, "(вы) revealed: ||the ending||", std::nullopt, at_local(0, 9, 4));
  r.msg(2, 6,
        "A long line that has to wrap inside its bubble because it is far wider than seventy per cent of the list, "
        "with **bold** and `code` on the way",
        bob, at_local(0, 9, 5));
  r.frames(2);
  r.chat().selected_conversation = uid(2);
  r.frames(6);
  // A hidden spoiler is a button with one block per character: ten for "the ending", seven for
  // "spoiler" in message 1. The differing lengths make this label match message 5 only.
  ASSERT_TRUE(r.driver.click("▒▒▒▒▒▒▒▒▒▒", WidgetRole::Button));
  r.frames(4);
  ASSERT_NE(r.driver.recorder().find("revealed: the ending"), nullptr);
  // Revealing one spoiler must leave the one in the other message hidden.
  ASSERT_NE(r.driver.recorder().find("▒▒▒▒▒▒▒"), nullptr);
  r.shot("chat-markup-en");
}

// What bubbles carry besides text: a link preview card, reactions, a reply, a file, a photo
// and a voice message; then the message menu open over a bubble.
TEST(ChatViewRender, BubbleContentsAndTheMessageMenuInBothLanguages) {
  for (std::string_view lang : {"en", "ru"}) {
    SCOPED_TRACE(std::string(lang));
    ChatApp r;
    ASSERT_TRUE(r.driver.ok());
    i18n::set_language(lang);
    // This state is reached through a global function and not through the app, so it outlives r.
    // It is pointed at this round's directory here and cleared at the end of the round.
    backend::files_state().set_files_dir(r.dir.path());
    r.sign_in();
    const bool ru = lang == "ru";
    auto t = [&](std::string_view en, std::string_view other) { return std::string(ru ? other : en); };
    std::optional<common::Uuid> me = uid(9), bob = uid(7);
    const common::Uuid c = uid(2);
    // The last argument is the size the message declares, about 2.4 MiB. The local copy stored
    // below has four bytes, so the size looked for later can only come from this reference.
    auto file = testing::test_file_ref(uid(30), t("route-map.pdf", "карта-маршрута.pdf"), "application/pdf", 2516582);
    auto photo = testing::test_file_ref(uid(31), "valley.jpg", "image/jpeg", 48211);
    auto voice = testing::test_file_ref(uid(32), t("Voice message (0:07).webm", "Голосовое сообщение (0:07).webm"),
                                        "audio/webm", 41200);
    auto jpeg = backend::encode_jpeg(testing::landscape(200, 120), 85);
    ASSERT_TRUE(jpeg.has_value());
    // An assertion inside the helper would only leave the helper; the wrapper makes its failure
    // end the test too.
    ASSERT_NO_FATAL_FAILURE(testing::store_local_copy(r.dir.path(), file, "%PDF"));
    ASSERT_NO_FATAL_FAILURE(
        testing::store_local_copy(r.dir.path(), photo, std::string(jpeg->begin(), jpeg->end())));
    ASSERT_NO_FATAL_FAILURE(testing::store_local_copy(r.dir.path(), voice, "voice"));
    r.msg(2, 1, t("Look at this route: https://example.org/trip", "Глянь маршрут: https://example.org/trip"), bob,
          at_local(0, 9, 0));
    r.msg(2, 2, t("(вы) Looks great!", "(вы) Выглядит отлично!"), me, at_local(0, 9, 2));
    r.msg(2, 3, wire::file_ref_json(file), bob, at_local(0, 9, 5));
    r.msg(2, 4, wire::file_ref_json(photo), bob, at_local(0, 9, 6));
    // Attachments travel as JSON in the message text, so the own-message prefix goes in front of
    // the JSON.
    r.msg(2, 5, "(вы) " + wire::file_ref_json(voice), me, at_local(0, 9, 8));
    r.send(ev::ReplyTo{c, 2, 1});
    r.frames(2);
    auto preview_picture = backend::encode_jpeg(testing::landscape(400, 240), 80);
    ASSERT_TRUE(preview_picture.has_value());
    // Previews are kept by conversation and message id, here message 1, whose text holds the link.
    // The picture is carried as base64 of a real JPEG, because it is going to be decoded.
    r.chat().link_previews[c][1] = common::Preview{
        "https://example.org/trip", t("Mountain trails for the weekend", "Горные тропы на выходные"),
        t("Twelve routes with maps, heights and where to stay overnight.",
          "Двенадцать маршрутов с картами, высотами и ночёвками."),
        "example.org", common::PreviewImage{"image/jpeg", wire::to_b64(*preview_picture)}};
    r.chat().reactions[c][1]["\U0001F44D"] = {uid(7), uid(9)};
    r.chat().reactions[c][1]["\u2764\uFE0F"] = {uid(7)};
    r.chat().reactions[c][2]["\U0001F602"] = {uid(7)};
    r.chat().selected_conversation = c;
    // The photo and the preview's picture, asked for by the frames, come from the backend's decode.
    testing::PictureService pictures;
    // Each round lets the frames send their requests and then answers them; the answers are taken
    // in by the next round's frames. Several rounds leave room for a request that is made only
    // after the first drawing.
    for (int round = 0; round < 4; ++round) {
      r.frames(2);
      (void)pictures.serve(*r.commands);
    }
    // Exactly two over all the rounds: the photo and the preview's picture, each asked for once
    // and not again with each frame.
    EXPECT_EQ(pictures.served(), 2);
    r.frames(2);
    const auto& rec = r.driver.recorder();
    EXPECT_NE(rec.find("\U0001F44D 2"), nullptr);
    EXPECT_NE(rec.find(t("Mountain trails for the weekend", "Горные тропы на выходные")), nullptr);
    EXPECT_NE(rec.find(tr("gui-app-render-bubble-content-2")), nullptr);
    EXPECT_NE(rec.find(tr("gui-app-render-voice-row-2")), nullptr);
    EXPECT_NE(rec.find(format_file_size(2516582)), nullptr);
    EXPECT_TRUE(r.chat().message_images[c].contains(4));
    r.shot(fmt::format("chat-contents-{}", lang));

    // The search is limited to the message list, and the label is the text without its prefix, as
    // the bubble shows it.
    const RecordedItem* bubble = testing::in_message_list(rec, t("Looks great!", "Выглядит отлично!"));
    ASSERT_NE(bubble, nullptr);
    r.driver.secondary_click_at(*bubble);
    r.frames(4);
    EXPECT_NE(r.driver.recorder().find(tr("gui-app-render-message-bubble-7")), nullptr);
    // The menu's items stand inside its padding: none against its border.
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // The last entry is the innermost open popup. An empty stack means the click opened no menu,
    // and back() must not be called on it; the entry's window can also be null until the popup has
    // been drawn.
    ASSERT_FALSE(g.OpenPopupStack.empty());
    const ImGuiWindow* menu = g.OpenPopupStack.back().Window;
    ASSERT_NE(menu, nullptr);
    // The starting values lie beyond any real item, so the first item of the menu replaces both.
    float item_left = 1e9F, item_bottom = 0;
    for (const auto& item : r.driver.recorder().items()) {
      if (item.window != menu->Name) continue;
      item_left = std::min(item_left, item.min_x);
      item_bottom = std::max(item_bottom, item.max_y);
    }
    // Guards the two checks below: with no item found, item_left would still be 1e9 and
    // item_bottom 0, and both would pass without having measured anything.
    ASSERT_GT(item_bottom, 0.0F);
    // A selectable reaches half the item spacing into the padding.
    EXPECT_GE(item_left - menu->Pos.x, 2.0F);
    EXPECT_GE(menu->Pos.y + menu->Size.y - item_bottom, 2.0F);
    r.shot(fmt::format("chat-message-menu-{}", lang));
    // Cleared while r still exists, so the global state does not go on naming a directory that
    // belongs to it.
    backend::files_state().set_files_dir(std::nullopt);
  }
}

}  // namespace chat_view_render_test
}  // namespace ravik::gui
