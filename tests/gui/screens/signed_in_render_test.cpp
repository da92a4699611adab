// The signed-in window drawn by the real renderer with a few conversations and a server, in
// English and in Russian; the pictures go to build/screenshots/.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "support/rendered_app.h"

namespace ravik::gui {
namespace signed_in_render_test {

namespace ev = backend::event;

// Byte 15 alone already keeps ids of different numbers apart. The first byte varies as well, cut
// to eight bits: uid(7) starts with 259 mod 256 = 3 and ends with 7.
common::Uuid uid(std::uint8_t n) {
  common::Uuid u{};
  u.bytes[0] = static_cast<std::uint8_t>(n * 37);
  u.bytes[15] = n;
  return u;
}

struct SignedInApp : testing::RenderedApp {
  // A fatal assertion in a helper returns from that helper alone, so a refused event marks the
  // test as failed while populate() still runs on.
  void send(backend::BackendEvent e) { ASSERT_TRUE(events->send(std::move(e))); }

  // Five conversations with messages of different ages, one with unread messages, a server.
  void populate() {
    // The list mixes direct conversations and channels. uid(20) to uid(22) become channels of the
    // server once ServerChannels below names them.
    send(ev::SignedIn{{{uid(1), "bob"},
                       {uid(2), "anna"},
                       {uid(3), "carol"},
                       {uid(4), "team"},
                       {uid(5), "dmitri"},
                       {uid(20), "general"},
                       {uid(21), "plans"},
                       {uid(22), "lounge"}},
                      "anna",
                      "anna@node",
                      uid(9)});
    frames(1);
    send(ev::UsernameDisplayNames{{{"bob", "Bob Stone"}, {"carol", "Carol Diaz"}, {"dmitri", "Дмитрий Орлов"}}});
    // Text and time travel as separate events and meet through the same conversation and message
    // id, so both sends must use the same pair.
    auto msg = [&](std::uint8_t c, std::int64_t id, std::string text, std::string at) {
      send(ev::HistoryMessages{uid(c), {{id, std::move(text)}}});
      send(ev::MessageTimes{uid(c), {{id, std::move(at)}}});
    };
    msg(1, 1, "See you at the station at *nine*", "2026-12-16T08:12:00Z");
    msg(2, 2, "(вы) passport numbers for the trip", "2026-12-11T19:40:00Z");
    msg(3, 3, "(вы) Thanks, the photos arrived", "2026-12-15T21:05:00Z");
    msg(4, 4, "Who brings the projector?", "2026-11-02T10:00:00Z");
    // Message 4 gets its author by user id. The member list that follows ties uid(7) to "zoe",
    // which gives the group message a name to show.
    send(ev::MessageAuthor{uid(4), uid(7), 4});
    send(ev::ConversationMembers{{{"zoe", uid(7), "member"}, {"anna", uid(9), "owner"}, {"bob", uid(8), "member"}}, uid(4)});
    // Sent as new messages rather than history, because new arrivals are what raises the unread
    // count.
    send(ev::NewMessages{uid(5), {{5, "Привет! Ты завтра свободна?"}, {6, "Позвони, когда сможешь"}}});
    send(ev::Servers{{{uid(50), "Book club", "member", false, true}, {uid(51), "Photo walks", "", true, true}}});
    send(ev::ServerChannels{{{uid(20), "general", false}, {uid(21), "plans", true}, {uid(22), "lounge", false}},
                            uid(50)});
    // The layout maps a channel to its category. Just the lounge is placed, so the picture shows
    // channels both outside and inside a category.
    UuidMap<Uuid> layout;
    layout[uid(22)] = uid(60);
    send(ev::ServerCategories{{{uid(60), "Voice rooms"}}, layout, uid(50)});
    send(ev::NewMessages{uid(21), {{7, "meeting moved to Friday"}}});
    frames(3);
    // The draft belongs to a conversation that is not open, so it can appear in that
    // conversation's row.
    chat().unsent_texts[uid(3)] = "I'll bring the";
    chat().voice_unencrypted.insert(uid(1));
  }
};

TEST(SignedInRender, HomeAndServerModesAndDialogsInBothLanguages) {
  for (std::string_view lang : {"en", "ru"}) {
    SCOPED_TRACE(std::string(lang));
    // A fresh application per language keeps dialogs, selection and texts of the English round out
    // of the Russian pictures.
    SignedInApp r;
    ASSERT_TRUE(r.driver.ok());
    i18n::set_language(lang);
    r.populate();
    r.send(ev::ErrorText{format_message(lang, "gui-app-render-chat-1", {{"e", "timeout"}})});
    r.frames(4);
    // Each recorder check before a picture proves that the expected widget was drawn, since the
    // picture itself is not compared here.
    ASSERT_NE(r.driver.recorder().find(r.chat().status_text), nullptr);
    r.shot(fmt::format("signed-in-home-{}", lang));

    r.chat().open_server = uid(50);
    r.chat().selected_conversation = uid(20);
    r.send(ev::InfoText{format_message(lang, "gui-app-new-1", {{"username", "anna"}})});
    r.frames(4);
    ASSERT_NE(r.driver.recorder().find("# general"), nullptr);
    r.shot(fmt::format("signed-in-server-{}", lang));

    r.chat().open_server.reset();
    r.chat().selected_conversation = uid(1);
    r.chat().new_own_device = true;
    // An offer holding false is still an open question and shows the banner. Resetting it, as done
    // further down, is what takes the banner away.
    r.chat().history_offer = false;
    r.chat().help_open = true;
    r.frames(4);
    r.shot(fmt::format("signed-in-banners-help-{}", lang));

    r.chat().help_open = false;
    r.chat().new_own_device = false;
    r.chat().history_offer.reset();
    // The pair is conversation and message id: message 1 from populate(), which must exist or the
    // dialog would close itself.
    r.chat().forward_dialog.message = std::pair{uid(1), std::int64_t{1}};
    r.frames(4);
    ASSERT_NE(r.driver.recorder().find(tr("gui-app-render-forward-dialog-1")), nullptr);
    r.shot(fmt::format("signed-in-forward-{}", lang));

    // The report dialog open as well: the forward dialog stands above it, both drawn.
    r.chat().report_dialog = std::pair{uid(1), std::int64_t{1}};
    r.frames(4);
    ASSERT_NE(r.driver.recorder().find(tr("gui-app-render-forward-dialog-1")), nullptr);
    ASSERT_NE(r.driver.recorder().find(tr("gui-app-render-report-dialog-3")), nullptr);
    r.shot(fmt::format("signed-in-two-dialogs-{}", lang));
    r.chat().report_dialog.reset();
    r.chat().forward_dialog = {};

    // Settings with the pointer resting on a group, whose text takes the strong colour; then
    // the server settings over them.
    r.chat().settings_open = true;
    r.frames(4);
    ASSERT_TRUE(r.driver.click(tr("gui-settings-group-appearance"), WidgetRole::Selectable));
    r.frames(6);
    r.shot(fmt::format("signed-in-settings-hovered-{}", lang));
    // The panel is filled in and opened directly in the state, while the settings window stays
    // open beneath it.
    ServerSettingsPanel panel;
    panel.server_id = uid(50);
    panel.open = true;
    r.chat().server_settings = panel;
    r.frames(4);
    r.shot(fmt::format("signed-in-settings-and-server-{}", lang));
  }
}

}  // namespace signed_in_render_test
}  // namespace ravik::gui
