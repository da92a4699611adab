// Emoji drawn by the real renderer wherever the window draws text, in English and Russian: bubbles,
// list previews, a private channel's row, the search hint, member rows and the composer while it is
// being edited; the pictures go to build/screenshots/.
#include <imgui.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "support/rendered_app.h"

namespace ravik::gui {
namespace emoji_render_test {

namespace ev = backend::event;

// Byte 15 holds n itself, so two different n never give the same id, even though byte 0 is cut to
// eight bits: 9 * 29 = 261 is stored as 5.
common::Uuid uid(std::uint8_t n) {
  common::Uuid u{};
  u.bytes[0] = static_cast<std::uint8_t>(n * 29);
  u.bytes[15] = n;
  return u;
}

// Four people joined by three U+200D joiners: seven code points and 25 UTF-8 bytes that are meant
// to be drawn as a single picture.
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";

struct EmojiApp : testing::RenderedApp {
  // A failed ASSERT_TRUE returns from this helper only; the caller goes on with its next step.
  void send(backend::BackendEvent e) { ASSERT_TRUE(events->send(std::move(e))); }
  // One message takes three events, for text, time and author, tied together by the same
  // conversation and message id.
  void msg(std::uint8_t c, std::int64_t id, std::string text, std::string at, std::uint8_t author) {
    send(ev::HistoryMessages{uid(c), {{id, std::move(text)}}});
    send(ev::MessageTimes{uid(c), {{id, std::move(at)}}});
    send(ev::MessageAuthor{uid(c), uid(author), id});
  }
  void populate(bool ru) {
    // Both texts are built before one is picked. The views may point at temporaries such as "..."
    // + kFamily, so the chosen one is copied into a string before the statement ends.
    auto t = [&](std::string_view en, std::string_view r) { return std::string(ru ? r : en); };
    send(ev::SignedIn{{{uid(1), "bob, carol, dmitri"}, {uid(2), "carol"}, {uid(3), "dmitri"}, {uid(20), "general"},
                       {uid(21), "plans"}},
                      "anna", "anna@node", uid(9)});
    frames(1);
    send(ev::UsernameDisplayNames{{{"bob", "Bob \U0001F3B8"}, {"carol", "Carol \U0001F338"}, {"dmitri", "Дмитрий ⚓"}}});
    msg(1, 1, t("Tickets are bought \U0001F389 for the whole " + kFamily, "Билеты куплены \U0001F389 на всю " + kFamily),
        "2026-12-16T08:10:00Z", 7);
    // The "(вы) " prefix stays the same in both languages and goes with author 9, the id anna
    // signed in with. The thumb with its skin tone and the flag are two code points each.
    msg(1, 2, t("(вы) Great \U0001F44D\U0001F3FD see you in \U0001F1EB\U0001F1F7",
                "(вы) Отлично \U0001F44D\U0001F3FD до встречи во \U0001F1EB\U0001F1F7"),
        "2026-12-16T08:12:00Z", 9);
    // These cover other encodings: U+2615 takes three bytes in UTF-8 rather than four, and U+FE0F
    // asks for the colour form of the heart.
    msg(1, 3, t("I'll bring \u2615 and \U0001F950 \u2764\uFE0F", "Я возьму \u2615 и \U0001F950 \u2764\uFE0F"),
        "2026-12-16T08:15:00Z", 8);
    msg(2, 4, t("Photos from the walk \U0001F4F8\U0001F333", "Фото с прогулки \U0001F4F8\U0001F333"),
        "2026-12-15T19:00:00Z", 8);
    msg(3, 5, t("Call me \U0001F4DE when you can", "Позвони \U0001F4DE, когда сможешь"), "2026-12-14T10:00:00Z", 6);
    send(ev::ConversationMembers{{{"anna", uid(9), "owner"},
                                  {"bob", uid(7), "member"},
                                  {"carol", uid(8), "moderator"},
                                  {"dmitri", uid(6), "member"}},
                                 uid(1)});
    send(ev::Servers{{{uid(50), t("Book club \U0001F4DA", "Книжный клуб \U0001F4DA"), "member", false, true}}});
    send(ev::ServerChannels{{{uid(20), "general", false}, {uid(21), t("plans", "планы"), true}}, uid(50)});
    // This goes to channel 21, the one whose flag is true in the list above.
    send(ev::NewMessages{uid(21), {{7, t("meeting moved to Friday \U0001F4C5", "встреча в пятницу \U0001F4C5")}}});
    frames(3);
    // These names are keyed by user id, while the event sent earlier keys them by username.
    chat().display_names[uid(7)] = "Bob \U0001F3B8";
    chat().display_names[uid(8)] = "Carol \U0001F338";
    chat().display_names[uid(6)] = "Дмитрий ⚓";
    chat().selected_conversation = uid(1);
    frames(2);
  }
};

// Each language gets a fresh window that goes through three views in turn: chat, members, server.
// The checks cover the composer's text and the padlock label; the drawing itself goes into one
// picture per view.
TEST(EmojiRender, BubblesPreviewsChannelsSearchMembersAndTheEditedComposerShowPictures) {
  for (std::string_view lang : {"en", "ru"}) {
    SCOPED_TRACE(std::string(lang));
    EmojiApp r;
    ASSERT_TRUE(r.driver.ok());
    i18n::set_language(lang);
    r.populate(lang == "ru");
    ChatState& s = r.chat();

    // The search bar open with its hint, and the composer being edited with emoji in it.
    s.search_open = true;
    r.frames(3);
    s.composer_text = lang == "en" ? "On my way \U0001F697 " : "Уже еду \U0001F697 ";
    r.frames(2);
    ASSERT_TRUE(r.driver.click("composer", WidgetRole::TextField));
    r.frames(4);
    // End puts the caret after the seeded text wherever the click left it, so the typed emoji are
    // appended, as the comparison below expects.
    r.driver.press_key(ImGuiKey_End);
    r.frames(2);
    r.driver.type(kFamily + " \U0001F1FA\U0001F1E6 \U0001F44B\U0001F3FF");
    r.frames(4);
    // The comparison is byte for byte, so a joiner or skin tone lost in editing fails it.
    EXPECT_EQ(s.composer_text, std::string(lang == "en" ? "On my way \U0001F697 " : "Уже еду \U0001F697 ") + kFamily +
                                   " \U0001F1FA\U0001F1E6 \U0001F44B\U0001F3FF");
    r.shot(fmt::format("emoji-chat-{}", lang));

    // The members of the group: rows with their names and buttons.
    s.search_open = false;
    s.members_panel = MembersPanel{uid(1), {}, {}, {}};
    r.send(ev::ConversationMembers{{{"anna", uid(9), "owner"},
                                    {"bob", uid(7), "member"},
                                    {"carol", uid(8), "moderator"},
                                    {"dmitri", uid(6), "member"}},
                                   uid(1)});
    r.frames(8);
    r.shot(fmt::format("emoji-members-{}", lang));

    // The server's channels: the private one marked with its padlock.
    s.members_panel.reset();
    s.open_server = uid(50);
    s.selected_conversation = uid(20);
    r.frames(4);
    bool padlock = false;
    for (const auto& item : r.driver.recorder().items()) {
      // Only the start of the label is compared, so whatever follows the channel name does not
      // matter.
      padlock = padlock || item.label.starts_with("\U0001F512 " + std::string(lang == "en" ? "plans" : "планы"));
    }
    EXPECT_TRUE(padlock);
    r.shot(fmt::format("emoji-server-{}", lang));
  }
}

}  // namespace emoji_render_test
}  // namespace ravik::gui
