// The signed-in window on the logic tier: the application object with its real frame, driven by
// label through the widget recorder, the backend replaced by the test.
#include "gui/screens/signed_in.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "core/wire/b64.h"
#include "core/wire/file_ref.h"
#include "gui/backend/files_state.h"
#include "gui/backend/media_prep.h"
#include "gui/screens/bubble_attachment.h"
#include "gui/screens/rail.h"
#include "gui/screens/sidebar.h"
#include "gui/screens/status_line.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/attachment_support.h"
#include "support/bubble_probe.h"
#include "support/picture_service.h"
#include "support/temp_dir.h"
#include "support/ui_driver.h"

namespace ravik::gui {
namespace signed_in_test {

using testing::AppFixture;
using testing::LogicDriver;
using testing::only;
namespace cmd = backend::command;
namespace ev = backend::event;

// Equal numbers have to give equal ids, because the tests build the id again wherever they
// compare.
common::Uuid id(std::uint8_t n) { return testing::test_uuid(n); }

// A signed-in window: the toolkit context first, so the application styles it.
struct Window {
  // The body runs after both members are built and before the first frame. Literal labels such as
  // "Direct messages" and "You: " in the tests depend on English.
  Window() { i18n::set_language("en"); }
  // Members are built in the order they are declared and destroyed in reverse, so the application
  // is also gone before the toolkit context it draws into.
  LogicDriver driver;
  AppFixture f;
  // One frame is the logic step followed by the drawing step. The default of two leaves a second
  // frame for whatever the first one changed.
  void frames(int n = 2) {
    driver.run_frames(n, [&] {
      f.app().logic();
      f.app().ui();
    });
  }
  const RecordedItem* find(std::string_view label) const { return driver.recorder().find(label); }
  // The labels of the conversation rows, top to bottom.
  std::vector<std::string> rows(const std::vector<std::string>& among) const {
    std::vector<const RecordedItem*> found;
    for (const auto& item : driver.recorder().items()) {
      // Other widgets may carry a conversation's name too, so the role narrows the match to rows
      // that can be selected.
      if (item.role != WidgetRole::Selectable) continue;
      if (std::find(among.begin(), among.end(), item.label) != among.end()) found.push_back(&item);
    }
    // Sorting by the upper edge gives the order seen on screen, whatever order the widgets were
    // recorded in.
    std::stable_sort(found.begin(), found.end(), [](auto* a, auto* b) { return a->min_y < b->min_y; });
    // The labels are copied out, so the result does not depend on recorder items that later frames
    // replace.
    std::vector<std::string> out;
    for (auto* i : found) out.push_back(i->label);
    return out;
  }
  // Text and time are two events joined by the message id, as the backend would send them. An
  // empty time leaves the message without a known one.
  void message(std::uint8_t conversation, std::int64_t msg, std::string text, std::optional<std::string> time) {
    f.send(ev::HistoryMessages{id(conversation), {{msg, std::move(text)}}});
    f.send(ev::MessageTimes{id(conversation), {{msg, std::move(time)}}});
  }
};

// The frame that reads a conversation (its badge gone) also takes its count off the title,
// without waiting for the next frame.
TEST(SignedInFrame, TheTitleFollowsTheBadgesOfTheSameFrame) {
  Window w;
  // Without focus nothing counts as read, so both conversations keep their badges: 2 + 1 gives the
  // 3 in the title.
  w.f.window().focus_state = false;
  w.f.sign_in("anna", {{id(1), "bob"}, {id(2), "carol"}}, id(9));
  w.f.send(ev::NewMessages{id(1), {{10, "one"}, {11, "two"}}});
  w.f.send(ev::NewMessages{id(2), {{12, "three"}}});
  w.frames();
  EXPECT_EQ(w.f.window().titles.back(), "(3) Ravik");
  w.f.chat().selected_conversation = id(1);
  w.f.window().focus_state = true;
  // Just the drawing step runs, once. If the title were settled only in the logic step, it would
  // still show 3 here instead of 3 - 2 = 1.
  w.driver.run_frames(1, [&] { w.f.app().ui(); });
  EXPECT_EQ(unread_count(w.f.chat(), id(1)), 0U);
  EXPECT_EQ(w.f.window().titles.back(), "(1) Ravik");
}

TEST(SignedInFrame, HomeListOrdersByLastMessageAndAnArrivalMovesAndMarksItsConversation) {
  Window w;
  // The third conversation gets no message, which covers the case without a time: it sorts below
  // the two that have one.
  w.f.sign_in("anna", {{id(1), "bob"}, {id(2), "carol"}, {id(3), "dave"}}, id(9));
  w.message(1, 10, "hello", "2026-01-02T10:00:00Z");
  w.message(2, 11, "(вы) mine", "2026-01-03T10:00:00Z");
  w.frames();
  const std::vector<std::string> names = {"bob", "carol", "dave"};
  EXPECT_EQ(w.rows(names), (std::vector<std::string>{"carol", "bob", "dave"}));
  // Each conversation's peer is asked for once, however many frames draw it.
  w.frames(3);
  // This is the first time the commands are taken, so the count spans all five frames so far:
  // three conversations, three requests.
  EXPECT_EQ(only<cmd::FetchConversationPeer>(w.f.commands()).size(), 3U);

  w.f.window().focus_state = true;
  // The arrival brings no time with it and still has to lift its conversation from the last place
  // to the first.
  w.f.send(ev::NewMessages{id(3), {{12, "news"}}});
  w.frames();
  EXPECT_EQ(w.rows(names), (std::vector<std::string>{"dave", "carol", "bob"}));
  // The window has focus, but this conversation is not the open one, so the message stays unread
  // until the click below.
  EXPECT_EQ(unread_count(w.f.chat(), id(3)), 1U);
  EXPECT_EQ(w.f.window().titles.back(), "(1) Ravik");
  // The rail button's label contains the count. Once everything is read the label is the bare name
  // again, which the last check of this test looks for.
  EXPECT_NE(w.find(format_message("en", "gui-app-rail-item-1", {{"label", "Direct messages"}, {"unread", "1"}})),
            nullptr);

  ASSERT_TRUE(w.driver.click("dave", WidgetRole::Selectable));
  w.frames(5);
  EXPECT_EQ(w.f.chat().selected_conversation, id(3));
  EXPECT_EQ(unread_count(w.f.chat(), id(3)), 0U);
  EXPECT_EQ(w.f.window().titles.back(), "Ravik");
  EXPECT_NE(w.find("Direct messages"), nullptr);
}

TEST(SignedInFrame, UnreadStaysWhileTheWindowHasNoFocus) {
  Window w;
  w.f.sign_in("anna", {{id(1), "bob"}});
  w.f.window().focus_state = false;
  w.f.chat().selected_conversation = id(1);
  // The count is written straight into the state, with the conversation already selected, so focus
  // is the one thing left that decides whether it survives.
  w.f.chat().unread_counts[id(1)] = 4;
  w.frames();
  EXPECT_EQ(unread_count(w.f.chat(), id(1)), 4U);
  w.f.window().focus_state = std::nullopt;  // a window system that does not say counts as focused
  w.frames();
  EXPECT_EQ(unread_count(w.f.chat(), id(1)), 0U);
}

TEST(SignedInFrame, RowPreviewsCarryTheirPrefixesDraftsAndDeletions) {
  Window w;
  // The rows are computed from the state directly and no frame is drawn, so each field set below
  // feeds one part of a preview.
  auto& s = w.f.sign_in("anna", {{id(1), "bob"}, {id(2), "team"}, {id(3), "carol"}, {id(4), "eve"}});
  s.chat_messages[id(1)] = {{1, "(вы) on my way"}};
  s.chat_messages[id(2)] = {{2, "lunch?"}};
  s.group_conversations.insert(id(2));
  // Authors are kept by conversation and then by message id. The preview goes from message 2 to
  // user id(7) and from there to the display name.
  s.message_authors[id(2)][2] = id(7);
  s.display_names[id(7)] = "Zoe";
  s.chat_messages[id(3)] = {{3, "gone"}};
  // The deleted message keeps its text in the list; the deletion mark must win over "gone" in the
  // preview.
  s.deleted_messages[id(3)].insert(3);
  s.unsent_texts[id(4)] = "half a thought";
  s.muted_conversations.insert(id(4));
  s.unread_counts[id(4)] = 12;
  auto sender = *w.f.app().commands;
  // One moment is shared by all rows, so a time that passes between two calls cannot change the
  // outcome.
  auto now = local_now();
  auto row = [&](std::uint8_t n, std::string name) {
    return conversation_row(s, sender, HomeEntry{id(n), name, name}, now);
  };
  EXPECT_EQ(row(1, "bob").preview, "You: on my way");
  EXPECT_EQ(row(2, "team").preview, "Zoe: lunch?");
  EXPECT_EQ(row(3, "carol").preview, "message deleted");
  auto eve = row(4, "eve");
  EXPECT_EQ(eve.preview, "Draft: half a thought");
  EXPECT_TRUE(eve.muted);
  // The state holds 12 unread messages, but a muted conversation reports none to its row.
  EXPECT_EQ(eve.unread, 0U);
  // The open conversation's draft is in the composer, not in its row.
  s.selected_conversation = id(4);
  EXPECT_EQ(row(4, "eve").preview, "");
  // The badge changes at the boundary: 99 is still written out, 100 becomes "99+".
  EXPECT_EQ(unread_badge_text(99), "99");
  EXPECT_EQ(unread_badge_text(100), "99+");
}

TEST(SignedInFrame, KnownPeersAvatarIsAskedForOnceAcrossConversations) {
  Window w;
  w.f.sign_in("anna", {{id(1), "bob"}, {id(2), "bob-again"}});
  w.frames();
  // Both conversations resolve to the same user. The peer is asked for per conversation, hence two
  // requests, but the avatar per user, hence one.
  w.f.send(ev::ConversationPeer{true, id(7), id(1)});
  w.f.send(ev::ConversationPeer{true, id(7), id(2)});
  w.frames(3);
  auto sent = w.f.commands();
  EXPECT_EQ(only<cmd::FetchConversationPeer>(sent).size(), 2U);
  auto avatars = only<cmd::FetchUserAvatar>(sent);
  ASSERT_EQ(avatars.size(), 1U);
  EXPECT_EQ(avatars[0].user_id, id(7));
}

TEST(SignedInFrame, SearchMatchesLabelOrStoredNameWithoutCaseAndHidesChannels) {
  Window w;
  auto& s = w.f.sign_in("anna", {{id(1), "bob"}, {id(2), "carol"}, {id(3), "general"}});
  // Display names are looked up by username here. Carol's row is labelled CAROLINE while her
  // stored name stays "carol", so a search can match either.
  s.display_names_by_username["carol"] = "CAROLINE";
  // Being listed under a server is what makes a conversation a channel, and that alone hides it
  // from the home list.
  s.channel_server[id(3)] = id(50);
  struct Case {
    std::string search;
    std::vector<std::string> want;
  };
  // The blanks and capitals around BOB vanish in the normalised query. "caroline" can match
  // through the label alone, since the stored name is shorter. "general" finds nothing although
  // the name fits, because it is a channel.
  const Case cases[] = {
      {"", {"bob", "CAROLINE"}},
      {"  BOB ", {"bob"}},
      {"caroline", {"CAROLINE"}},
      {"carol", {"CAROLINE"}},
      {"general", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> labels;
    for (const auto& e : home_entries(s, normalised_query(c.search))) labels.push_back(e.label);
    EXPECT_EQ(labels, c.want) << c.search;
  }
  // The sidebar has two different empty texts: one for a search without matches, the other,
  // checked below, for a list with no conversations at all.
  s.conversation_search = "zzz";
  w.frames();
  EXPECT_NE(w.find(tr("gui-app-render-home-sidebar-5")), nullptr);
  s.conversation_search.clear();
  s.conversation_list.clear();
  w.frames();
  EXPECT_NE(w.find(tr("gui-app-render-home-sidebar-4")), nullptr);
}

TEST(SignedInFrame, RailSwitchesToAServerWithItsChannelsAndBack) {
  Window w;
  w.f.sign_in("anna", {{id(1), "bob"}, {id(20), "general"}, {id(21), "secret"}, {id(22), "voice"}}, id(9));
  wire::ServerSummary server{id(50), "Book club", "member", false, true};
  w.f.send(ev::Servers{{server}});
  w.frames();
  // Taking the commands empties the queue. The server avatar request from the first frames is
  // dropped here, which is why the later count of it is zero.
  w.f.commands();
  // Before its channels arrive the server shows the loading placeholder.
  ASSERT_TRUE(w.driver.click("Book club", WidgetRole::Button));
  w.frames(5);
  EXPECT_EQ(w.f.chat().open_server, id(50));
  EXPECT_NE(w.find(tr("gui-app-render-server-sidebar-7")), nullptr);

  w.f.send(ev::ServerChannels{{{id(20), "general", false}, {id(21), "secret", true}, {id(22), "voice", false}}, id(50)});
  // The voice channel is placed in a category, the other two are not, and the category "empty" has
  // no channel but must still show its header.
  UuidMap<Uuid> layout;
  layout[id(22)] = id(60);
  w.f.send(ev::ServerCategories{{{id(60), "Calls"}, {id(61), "empty"}}, layout, id(50)});
  w.f.chat().unread_counts[id(21)] = 3;
  w.frames();
  EXPECT_NE(w.find("# general"), nullptr);
  // A private channel shows the lock in place of the hash sign, and its unread count follows after
  // two spaces.
  EXPECT_NE(w.find("🔒 secret  (3)"), nullptr);
  // Category headers are drawn in capitals, so the stored name "Calls" would not be found.
  EXPECT_NE(w.find("CALLS"), nullptr);
  EXPECT_NE(w.find("EMPTY"), nullptr);
  EXPECT_NE(w.find(format_message("en", "gui-app-rail-item-1", {{"label", "Book club"}, {"unread", "3"}})), nullptr);
  EXPECT_EQ(w.find("bob"), nullptr);  // the home list is gone in server mode
  ASSERT_TRUE(w.driver.click("# general", WidgetRole::Selectable));
  w.frames(5);
  EXPECT_EQ(w.f.chat().selected_conversation, id(20));

  ASSERT_TRUE(w.driver.click("Direct messages", WidgetRole::Button));
  w.frames(5);
  EXPECT_FALSE(w.f.chat().open_server.has_value());
  EXPECT_NE(w.find("bob"), nullptr);
  EXPECT_EQ(w.find("general"), nullptr);  // a channel never shows in the home list

  // Channel id(21) was not opened, so its three unread messages are still part of the button's
  // label and the click has to name them.
  ASSERT_TRUE(w.driver.click(format_message("en", "gui-app-rail-item-1", {{"label", "Book club"}, {"unread", "3"}}),
                             WidgetRole::Button));
  w.frames(5);
  auto sent = w.f.commands();
  EXPECT_EQ(only<cmd::FetchServerMembers>(sent).size(), 1U);  // once per server and run
  EXPECT_EQ(only<cmd::FetchServerAvatar>(sent).size(), 0U);   // asked for with the first frame
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-server-sidebar-1"), WidgetRole::Button));
  w.frames(5);
  // The previous check emptied the queue, so this request comes from opening the settings, which
  // ask for the members anew.
  EXPECT_EQ(only<cmd::FetchServerMembers>(w.f.commands()).size(), 1U);
  ASSERT_TRUE(w.f.chat().server_settings.has_value());
  EXPECT_TRUE(w.f.chat().server_settings->open);

  // A server that left the list drops the sidebar back home.
  w.f.send(ev::Servers{{}});
  w.frames();
  EXPECT_FALSE(w.f.chat().open_server.has_value());
}

// The channel list is as tall as its rows; a list longer than the sidebar takes the height left
// and scrolls.
TEST(SignedInFrame, TheServerChannelListShrinksToItsRowsAndScrollsWhenLonger) {
  Window w;
  std::vector<backend::ConversationEntry> conversations;
  std::vector<backend::ChannelEntry> channels;
  // The ids run from 100 to 159, which stays within the byte that id() takes and clear of the
  // server's 50 and the user's 9.
  for (std::uint8_t n = 0; n < 60; ++n) {
    conversations.push_back({id(static_cast<std::uint8_t>(100 + n)), "channel " + std::to_string(n)});
    channels.push_back({id(static_cast<std::uint8_t>(100 + n)), "channel " + std::to_string(n), false});
  }
  w.f.sign_in("anna", conversations, id(9));
  w.f.send(ev::Servers{{wire::ServerSummary{id(50), "Book club", "member", false, true}}});
  w.frames();
  ASSERT_TRUE(w.driver.click("Book club", WidgetRole::Button));
  // The toolkit names a child window after its parent, then a slash, the child's own name and a
  // hash. Neither end is fixed, so the search uses the middle part.
  auto list = [] {
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
      if (std::string_view(window->Name).find("/server_channels_") != std::string_view::npos) return window;
    }
    return static_cast<ImGuiWindow*>(nullptr);
  };
  struct Case {
    std::size_t channels;
    bool longer_than_the_sidebar;
  };
  for (const Case c : {Case{2, false}, Case{60, true}}) {
    SCOPED_TRACE(c.channels);
    // The first case sends channels 0 and 1, the second all 60. Each event replaces the server's
    // channel list, so both cases can share one window.
    w.f.send(ev::ServerChannels{{channels.begin(), channels.begin() + static_cast<long>(c.channels)}, id(50)});
    // The toolkit sizes a child from the content it measured in an earlier frame, so the height
    // needs a few frames to settle after the list changed.
    w.frames(4);
    ImGuiWindow* shown = list();
    ASSERT_NE(shown, nullptr);
    ImGuiWindow* sidebar = shown->ParentWindow;
    ASSERT_NE(sidebar, nullptr);
    const float bottom = shown->Pos.y + shown->Size.y;
    if (c.longer_than_the_sidebar) {
      // A positive scroll range means the content is taller than the window. Together with the
      // bottom edge this tells a list that fills the sidebar from one that runs past it.
      EXPECT_GT(shown->ScrollMax.y, 0.0F);
      EXPECT_NEAR(bottom, sidebar->InnerRect.Max.y, 1.0F);
    } else {
      // With two channels, numbered from zero, this is the lowest row.
      const RecordedItem* last = w.find("# channel 1");
      ASSERT_NE(last, nullptr);
      // A row's rectangle reaches half the item spacing past the content the toolkit counts.
      EXPECT_NEAR(bottom, last->max_y, ImGui::GetStyle().ItemSpacing.y * 0.5F + 1.0F);
      // The wide margin shows that the list really shrank and did not merely end a little above
      // the sidebar's edge.
      EXPECT_LT(bottom, sidebar->InnerRect.Max.y - 100.0F);
    }
  }
}

// Opening a server from the rail replaces a direct conversation in the main area with the
// server's first channel (nothing while its channels are unknown); one of its own channels stays.
TEST(SignedInFrame, OpeningAServerReplacesTheDirectConversationInTheMainArea) {
  Window w;
  w.f.sign_in("anna", {{id(1), "bob"}, {id(20), "general"}, {id(30), "lobby"}}, id(9));
  wire::ServerSummary club{id(50), "Book club", "member", false, true};
  wire::ServerSummary hall{id(51), "Hall", "member", false, true};
  w.f.send(ev::Servers{{club, hall}});
  // Channels are sent for the first server alone. The second one stays unknown and serves the last
  // case of this test.
  w.f.send(ev::ServerChannels{{{id(20), "general", false}}, id(50)});
  w.frames();
  w.f.chat().selected_conversation = id(1);
  w.frames();
  // A direct conversation is open at this point, and it does not belong to the server, so the
  // first channel has to take its place.
  ASSERT_TRUE(w.driver.click("Book club", WidgetRole::Button));
  w.frames(5);
  EXPECT_EQ(w.f.chat().selected_conversation, id(20));
  ASSERT_TRUE(w.driver.click("Book club", WidgetRole::Button));
  w.frames(5);
  EXPECT_EQ(w.f.chat().selected_conversation, id(20));  // its own channel stays open
  ASSERT_TRUE(w.driver.click("Hall", WidgetRole::Button));
  w.frames(5);
  EXPECT_EQ(w.f.chat().open_server, id(51));
  EXPECT_EQ(w.f.chat().selected_conversation, std::nullopt);  // its channels are not known yet
}

TEST(SignedInFrame, RailAddsUpUnreadWithoutChannelsInDirectAndWithoutMutedChannels) {
  // These sums are plain functions of the state, so no window or frame is needed.
  ChatState s;
  s.conversation_list = {{id(1), "bob"}, {id(2), "carol"}, {id(20), "general"}, {id(21), "quiet"}};
  s.server_channels[id(50)] = {{id(20), "general", false}, {id(21), "quiet", false}};
  s.unread_counts = {{id(1), 2}, {id(2), 5}, {id(21), 7}};
  // 2 + 5 + 7 = 14. Channels are recognised through channel_server, which is still empty here, so
  // the list in server_channels does not yet keep id(21) out.
  EXPECT_EQ(direct_unread_total(s), 14U);  // no channel is known yet: every conversation counts
  s.channel_server = {{id(20), id(50)}, {id(21), id(50)}};
  s.muted_conversations.insert(id(2));
  // Now 7 is left out as a channel's count and 5 because carol is muted, which leaves bob's 2.
  EXPECT_EQ(direct_unread_total(s), 2U);
  EXPECT_EQ(server_unread_total(s, id(50)), 7U);
  s.muted_conversations.insert(id(21));
  EXPECT_EQ(server_unread_total(s, id(50)), 0U);
  // A server the state knows nothing about adds up to zero and is not an error.
  EXPECT_EQ(server_unread_total(s, id(51)), 0U);
}

TEST(SignedInFrame, ChannelRowsCarryTheirMarksInOrder) {
  // No Window is built in this test, so the language has to be set here for the fallback name
  // checked below.
  i18n::set_language("en");
  ChatState s;
  backend::ChannelEntry plain{id(20), "general", false};
  backend::ChannelEntry unnamed{id(21), "", true};
  // A single speaker in the channel's room is enough for the headphones mark.
  s.room_speakers[id(20)] = {id(7)};
  s.muted_conversations.insert(id(20));
  s.channel_slow_modes[id(20)] = 10;
  s.unread_counts[id(20)] = 4;
  auto row = channel_row_text(s, plain);
  // The marks stand in a fixed order: speakers, muted, slow mode. The four unread messages are
  // neither shown nor do they make the row strong, because the channel is muted.
  EXPECT_EQ(row.text, "# general 🎧 🔕 🐢");
  EXPECT_FALSE(row.strong);
  s.muted_conversations.clear();
  // A stored slow mode of zero seconds counts as off, so the mark goes although the entry is still
  // there.
  s.channel_slow_modes[id(20)] = 0;
  row = channel_row_text(s, plain);
  EXPECT_EQ(row.text, "# general 🎧  (4)");
  EXPECT_TRUE(row.strong);
  // An empty name falls back to a translated word, so the row still has something to read and to
  // click.
  EXPECT_EQ(channel_row_text(s, unnamed).text, "🔒 channel");
  // A channel whose category is missing from the layout stays in the first group.
  s.server_channels[id(50)] = {plain, unnamed};
  s.server_categories[id(50)].categories = {{id(60), "Talk"}};
  // id(20) points at category id(61), which is not among the categories. Dropping it would make
  // the channel unreachable, so it goes to the group without a header.
  s.server_categories[id(50)].channel_category = {{id(20), id(61)}, {id(21), id(60)}};
  auto groups = channel_groups(s, id(50));
  ASSERT_EQ(groups.size(), 2U);
  EXPECT_FALSE(groups[0].header.has_value());
  ASSERT_EQ(groups[0].channels.size(), 1U);
  EXPECT_EQ(groups[0].channels[0].id, id(20));
  EXPECT_EQ(groups[1].header, "TALK");
  EXPECT_TRUE(channel_groups(s, id(51)).empty());
}

TEST(SignedInFrame, StatusTextsStayUntilReplacedAndErrorsAreRecordedOnce) {
  Window w;
  w.f.sign_in("anna");
  w.f.send(ev::InfoText{"saved"});
  w.frames();
  EXPECT_NE(w.find("saved"), nullptr);
  w.frames(3);
  EXPECT_NE(w.find("saved"), nullptr);
  w.f.send(ev::ErrorText{"no network"});
  w.frames(3);
  EXPECT_EQ(w.find("saved"), nullptr);
  EXPECT_NE(w.find("no network"), nullptr);
  EXPECT_TRUE(w.f.chat().status_is_error);
  // The same error stood on screen for three frames. It is recorded when it appears, not once per
  // frame.
  ASSERT_EQ(w.f.chat().recent_errors.size(), 1U);
  w.f.send(ev::InfoText{"back"});
  w.frames();
  EXPECT_FALSE(w.f.chat().status_is_error);
  // An information text replaces the error in the status line but leaves the record of recent
  // errors alone.
  EXPECT_EQ(w.f.chat().recent_errors.size(), 1U);

  ChatState s;
  s.status_is_error = true;
  // 21 different errors are recorded twice each. The repeat is ignored, and the limit of 20 pushes
  // out the oldest, so "error 0" is gone and "error 1" comes first.
  for (int i = 0; i < 21; ++i) {
    s.status_text = "error " + std::to_string(i);
    record_recent_error(s, local_now());
    record_recent_error(s, local_now());
  }
  ASSERT_EQ(s.recent_errors.size(), 20U);
  EXPECT_EQ(s.recent_errors.front().text, "error 1");
  EXPECT_EQ(s.recent_errors.back().text, "error 20");
}

TEST(SignedInFrame, DroppedFilesGoToTheOpenConversationByKind) {
  Window w;
  w.f.sign_in("anna", {{id(1), "bob"}});
  w.frames(1);
  // Requests from signing in are taken out of the way, so the later checks see just what the
  // dropped files caused.
  w.f.commands();
  w.f.window().dropped_files = {"/tmp/a.JPG"};
  w.f.window().files_hovering = true;
  w.frames(1);
  // With no conversation open there is nowhere to send the file, so no command may leave, and the
  // hint over the window uses its other text.
  auto none = w.f.commands();
  EXPECT_TRUE(only<cmd::SendPhoto>(none).empty());
  EXPECT_TRUE(only<cmd::SendFile>(none).empty());
  EXPECT_NE(w.find(tr("gui-app-handle-dropped-files-2")), nullptr);

  w.f.chat().selected_conversation = id(1);
  // The extension decides, whatever its case: JPG, png and jpeg go as photos, while gif and a name
  // without an extension go as files. Within each kind the order of the drop is kept.
  w.f.window().dropped_files = {"/tmp/a.JPG", "/tmp/b.png", "/tmp/c.gif", "/tmp/noext", "/tmp/d.jpeg"};
  w.frames(1);
  EXPECT_NE(w.find(tr("gui-app-handle-dropped-files-1")), nullptr);
  auto sent = w.f.commands();
  auto photos = only<cmd::SendPhoto>(sent);
  auto files = only<cmd::SendFile>(sent);
  ASSERT_EQ(photos.size(), 3U);
  EXPECT_EQ(photos[0].path, "/tmp/a.JPG");
  EXPECT_EQ(photos[2].path, "/tmp/d.jpeg");
  ASSERT_EQ(files.size(), 2U);
  EXPECT_EQ(files[0].path, "/tmp/c.gif");
  EXPECT_EQ(files[1].conversation_id, id(1));
  w.f.window().files_hovering = false;
  w.frames(1);
  EXPECT_EQ(w.find(tr("gui-app-handle-dropped-files-1")), nullptr);
}

TEST(SignedInFrame, ComposerTextIsKeptPerConversation) {
  ChatState s;
  s.selected_conversation = id(1);
  // The first call ties the still empty composer to conversation 1. Without it the next swap would
  // not know whose text it is putting away.
  swap_unsent_texts(s);
  s.composer_text = "draft for bob";
  s.selected_conversation = id(2);
  swap_unsent_texts(s);
  EXPECT_EQ(s.composer_text, "");
  EXPECT_EQ(s.unsent_texts[id(1)], "draft for bob");
  // The composer holds blanks while an older entry exists for the same conversation. Leaving must
  // remove that entry, or the stale text would come back.
  s.composer_text = "   ";
  s.unsent_texts[id(2)] = "stale";
  s.selected_conversation = id(1);
  swap_unsent_texts(s);
  EXPECT_EQ(s.composer_text, "draft for bob");
  // A draft taken back into the composer leaves the store, so the text lives in one place at a
  // time.
  EXPECT_FALSE(s.unsent_texts.contains(id(1)));
  EXPECT_FALSE(s.unsent_texts.contains(id(2)));  // blanks remove the entry
  s.selected_conversation = id(2);
  swap_unsent_texts(s);
  EXPECT_EQ(s.composer_text, "");
}

TEST(SignedInFrame, ForwardGoesToEachChosenTargetWithoutTheOwnMarker) {
  Window w;
  auto& s = w.f.sign_in("anna", {{id(1), "bob"}, {id(2), "Anna"}, {id(3), "carol"}}, id(9));
  s.chat_messages[id(1)] = {{5, "(вы) see you"}};
  // The conversation named after the user, compared without regard to case, is the notes entry. It
  // comes first and gets its own label in place of "Anna".
  auto targets = forward_targets(s);
  ASSERT_EQ(targets.size(), 3U);
  EXPECT_EQ(targets[0].conversation_id, id(2));
  EXPECT_EQ(targets[0].label, tr("gui-self-notes-label"));
  EXPECT_EQ(targets[1].label, "bob");

  s.forward_dialog.message = std::pair{id(1), std::int64_t{5}};
  // All three targets are chosen, the notes among them, so one press of the button must produce
  // three separate requests.
  s.forward_dialog.chosen = {id(2), id(1), id(3)};
  w.frames();
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-forward-dialog-2"), WidgetRole::Button));
  w.frames(5);
  auto sent = only<cmd::ForwardMessage>(w.f.commands());
  ASSERT_EQ(sent.size(), 3U);
  // The own marker is a prefix of the stored text and not part of what was written, so it must not
  // travel with the message.
  EXPECT_EQ(sent[0].body, "see you");
  EXPECT_EQ(sent[0].sender_name, "anna");
  EXPECT_EQ(sent[0].target_conversation_id, id(2));
  EXPECT_EQ(sent[2].target_conversation_id, id(3));
  EXPECT_TRUE(s.forward_dialog.chosen.empty());
  EXPECT_FALSE(s.forward_dialog.message.has_value());

  // Without a conversation named after the user the notes entry carries the nil id.
  s.conversation_list = {{id(1), "bob"}};
  EXPECT_EQ(forward_targets(s)[0].conversation_id, common::Uuid{});
  // A message that vanished closes the dialog silently.
  s.forward_dialog.message = std::pair{id(1), std::int64_t{99}};
  w.frames();
  EXPECT_FALSE(s.forward_dialog.message.has_value());
}

// The settings window and the server settings open over the message list, clear of the rail
// and the conversation list; whichever opens second stands lower, so the first keeps its title
// bar in sight. Both orders.
TEST(SignedInFrame, SettingsAndServerSettingsOpenClearOfTheListAndOfEachOther) {
  for (bool settings_first : {true, false}) {
    SCOPED_TRACE(settings_first ? "settings first" : "server settings first");
    Window w;
    auto& s = w.f.sign_in("anna", {{id(1), "bob"}}, id(9));
    s.servers = {{id(50), "Book club", "member", false, true}};
    ServerSettingsPanel panel;
    panel.server_id = id(50);
    panel.open = true;
    // Both branches are cast to void because the two assignments have different types, which the
    // conditional operator could not combine.
    auto open_first = [&] { settings_first ? (void)(s.settings_open = true) : (void)(s.server_settings = panel); };
    auto open_second = [&] { settings_first ? (void)(s.server_settings = panel) : (void)(s.settings_open = true); };
    open_first();
    // The first window needs frames of its own before the second opens, since the second takes its
    // position from what is already there.
    w.frames(3);
    open_second();
    w.frames(3);
    // From the three hash signs on, the toolkit derives a window's identity from that part alone,
    // so the lookup works whatever title is shown before them.
    const ImGuiWindow* settings = ImGui::FindWindowByName("###settings_window");
    const ImGuiWindow* server = ImGui::FindWindowByName(("###server-settings" + id(50).to_string()).c_str());
    ASSERT_NE(settings, nullptr);
    ASSERT_NE(server, nullptr);
    // The lookup also returns windows that are no longer drawn. The active flag confirms that both
    // were submitted in the latest frame.
    ASSERT_TRUE(settings->Active && server->Active);
    // The conversation list ends at the rail's 72 points and its own default 280.
    const RecordedItem* row = w.find("bob");
    ASSERT_NE(row, nullptr);
    // 72 + 280 = 352, the left edge of the message area while the list has its default width.
    EXPECT_GE(settings->Pos.x, 352.0F);
    EXPECT_GE(server->Pos.x, 352.0F);
    EXPECT_GT(settings->Pos.x, row->max_x);
    const ImGuiWindow* first = settings_first ? settings : server;
    const ImGuiWindow* second = settings_first ? server : settings;
    // The second window starts at least one title bar height below the first, so the first can
    // still be seen and dragged.
    EXPECT_GE(second->Pos.y, first->Pos.y + first->TitleBarHeight()) << "the first window's title stays in sight";
    EXPECT_LE(second->Pos.x + second->Size.x, 1200.0F);
    EXPECT_LE(first->Pos.x + first->Size.x, 1200.0F);
  }
}

TEST(SignedInFrame, ServerSettingsAskForEachListOncePerOpening) {
  Window w;
  auto& s = w.f.sign_in("anna", {}, id(9));
  s.servers = {{id(50), "Book club", "helper", false, true}};
  ServerSettingsPanel panel;
  panel.server_id = id(50);
  panel.open = true;
  // The panel starts on a tab that this member has no right to, which sets up the move to another
  // tab checked below.
  panel.tab = ServerSettingsTab::Invites;
  wire::ServerMember me;
  me.user_id = id(9);
  me.permissions = 2;  // kick only
  // The user's own entry in the member list, matched by id(9), is where the rights come from.
  panel.members = {me};
  s.server_settings = panel;
  w.frames(3);
  auto sent = w.f.commands();
  EXPECT_EQ(only<cmd::FetchServerRoles>(sent).size(), 1U);
  EXPECT_EQ(only<cmd::FetchServerJoinRequests>(sent).size(), 0U);
  EXPECT_EQ(only<cmd::FetchReports>(sent).size(), 0U);
  auto moderation = only<cmd::FetchModeration>(sent);
  // One request covers the whole moderation part, with a flag for each list. The kick right opens
  // the bans and the log, while the invites stay out.
  ASSERT_EQ(moderation.size(), 1U);
  EXPECT_TRUE(moderation[0].bans_and_log);
  EXPECT_FALSE(moderation[0].invites);
  EXPECT_EQ(s.server_settings->tab, ServerSettingsTab::Members);  // the invites tab needs the invite right
  auto rights = server_rights(s, id(50));
  // The kick right alone is enough to count as moderation, but it gives nothing over channels.
  EXPECT_TRUE(rights.moderation);
  EXPECT_FALSE(rights.channels);
}

TEST(SignedInFrame, PastedPictureIsOfferedAndSentOnYes) {
  Window w;
  auto& s = w.f.sign_in("anna", {{id(1), "bob"}});
  s.selected_conversation = id(1);
  // The clipboard is replaced by a picture of 2 by 2 points with four bytes each, which makes the
  // 16 bytes.
  s.clipboard_image = [] { return std::optional(backend::RgbaImage{Bytes(16, 9), 2, 2}); };
  ImGuiIO& io = ImGui::GetIO();
  // The modifier is set by hand and has to stay down while the key press is processed, so it is
  // released only after the frames have run.
  io.KeyCtrl = true;
  w.driver.press_key(ImGuiKey_V);
  w.frames(3);
  io.KeyCtrl = false;
  // The picture is read off the UI thread and offered by a later frame.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (s.paste_confirm.stage != PasteConfirmState::Stage::Shown && std::chrono::steady_clock::now() < deadline) {
    // Drawing is part of the wait: the finished picture is picked up by a frame, so sleeping alone
    // would not bring the offer.
    w.frames(1);
  }
  w.frames(2);
  ASSERT_EQ(s.paste_confirm.stage, PasteConfirmState::Stage::Shown);
  EXPECT_EQ(w.f.window().textures.back(), "pasted_image");
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-paste-confirm-2"), WidgetRole::Button));
  w.frames(5);
  auto sent = only<cmd::SendPastedImage>(w.f.commands());
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].width, 2U);
  EXPECT_EQ(sent[0].conversation_id, id(1));
  EXPECT_EQ(s.paste_confirm.stage, PasteConfirmState::Stage::None);
}

TEST(SignedInPictures, LeavingAConversationReleasesItsPictureTextures) {
  Window w;
  ravik::testing::TempDir files;
  // The file state is shared by the whole process, not owned by the window. It is pointed at the
  // temporary directory here and has to be detached again at the end.
  backend::files_state().set_files_dir(files.path());
  auto& s = w.f.sign_in("anna", {{id(1), "bob"}, {id(2), "carl"}});
  // 16 * 8 points with four bytes each give the 512 bytes of one even colour.
  auto jpeg = backend::encode_jpeg(backend::RgbaImage{Bytes(16 * 8 * 4, 120), 16, 8}, 80);
  ASSERT_TRUE(jpeg.has_value());
  auto photo = testing::test_file_ref(id(40), "view.jpg", "image/jpeg", jpeg->size());
  auto later = testing::test_file_ref(id(41), "later.jpg", "image/jpeg", jpeg->size());
  // The second file is a copy of the reference with a thumbnail inside, for which the same JPEG is
  // good enough.
  wire::FileRef thumbed = later;
  thumbed.thumb = wire::to_b64(*jpeg);
  // Just the first file lies on disk. Its picture comes from the stored copy, while the second can
  // show nothing but the thumbnail carried in its message.
  ASSERT_NO_FATAL_FAILURE(testing::store_local_copy(files.path(), photo, std::string(jpeg->begin(), jpeg->end())));
  w.f.send(ev::HistoryMessages{id(1), {{4, wire::file_ref_json(photo)}, {5, wire::file_ref_json(thumbed)}}});
  s.selected_conversation = id(1);
  testing::PictureService pictures;
  w.frames(2);
  (void)pictures.serve(w.f.commands());
  EXPECT_EQ(pictures.served(), 2);
  w.frames(2);
  ASSERT_TRUE(s.message_images.contains(id(1)));
  // The handles are noted while the conversation is open, because the map that holds them is gone
  // after leaving.
  std::vector<TextureId> shown;
  for (const auto& [key, texture] : s.message_images[id(1)]) shown.push_back(texture);
  ASSERT_EQ(shown.size(), 2U) << "the photo and the other file's thumbnail";
  // A thumbnail has a key of its own, derived from the message id, so it cannot be taken for the
  // full picture of message 5.
  EXPECT_TRUE(s.message_images[id(1)].contains(thumbnail_picture_key(5)));

  s.selected_conversation = id(2);
  w.frames(2);
  EXPECT_FALSE(s.message_images.contains(id(1)));
  for (TextureId t : shown) {
    EXPECT_NE(std::find(w.f.window().released.begin(), w.f.window().released.end(), t), w.f.window().released.end());
    // The stored size has to go together with the texture, or it would remain for a handle that no
    // longer exists.
    EXPECT_FALSE(s.texture_sizes.contains(t));
  }
  // Releasing the textures is half of it: the decoded pictures waiting in the shared file state
  // must be gone as well.
  EXPECT_EQ(backend::files_state().ready_picture_bytes(), 0U);
  // Opened again, its pictures are asked for and come back.
  s.selected_conversation = id(1);
  w.frames(2);
  (void)pictures.serve(w.f.commands());
  // The counter runs on from the first visit, so two more pictures make four. Nothing was kept
  // from before.
  EXPECT_EQ(pictures.served(), 4);
  w.frames(2);
  EXPECT_EQ(s.message_images[id(1)].size(), 2U);
  // Later tests in the same process must not find a directory that is removed with this test.
  backend::files_state().set_files_dir(std::nullopt);
}

}  // namespace signed_in_test
}  // namespace ravik::gui

namespace ravik::gui {
namespace signed_in_test {

TEST(SignedInFrame, BannersFollowTheHistoryOfferAndTheDeviceNotices) {
  Window w;
  auto& s = w.f.sign_in("anna");
  w.f.send(ev::HistoryOfferAvailable{});
  w.frames();
  // Requests sent by signing in are discarded, so the count after the click belongs to the click.
  w.f.commands();
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-history-banners-2"), WidgetRole::Button));
  w.frames(5);
  EXPECT_EQ(only<cmd::RequestHistoryTransfer>(w.f.commands()).size(), 1U);
  // Until the first status text the question stays, without buttons.
  EXPECT_NE(w.find(tr("gui-app-render-history-banners-1")), nullptr);
  EXPECT_EQ(w.find(tr("gui-app-render-history-banners-2")), nullptr);
  EXPECT_EQ(w.find(tr("gui-app-render-history-banners-4")), nullptr);
  // The flag says whether the transfer has ended. While it is false the progress text stands
  // without a close button, which appears with the next status.
  w.f.send(ev::HistoryTransferStatus{"12 of 40", false});
  w.frames();
  EXPECT_NE(w.find("12 of 40"), nullptr);
  EXPECT_EQ(w.find(tr("gui-app-render-history-banners-4")), nullptr);
  w.f.send(ev::HistoryTransferStatus{"done", true});
  w.frames();
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-history-banners-4"), WidgetRole::Button));
  w.frames(5);
  EXPECT_FALSE(s.history_offer.has_value());
  EXPECT_EQ(w.find("done"), nullptr);

  // The offer is an optional flag: empty means no banner, and false means offered and not yet
  // answered, so the buttons are back.
  s.history_offer = false;
  w.frames();
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-history-banners-3"), WidgetRole::Button));
  w.frames(5);
  EXPECT_EQ(only<cmd::DismissHistoryBanner>(w.f.commands()).size(), 1U);
  EXPECT_FALSE(s.history_offer.has_value());

  s.new_own_device = true;
  w.frames();
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-chat-7"), WidgetRole::Button));
  w.frames(5);
  EXPECT_FALSE(s.new_own_device);
  EXPECT_TRUE(s.settings_open);
  // One click does three things: it ends the notice, opens the settings and asks for the device
  // list.
  EXPECT_EQ(only<cmd::FetchDevices>(w.f.commands()).size(), 1U);
  // While the settings window is open the requests banner stays away.
  s.history_requests = {backend::HistoryRequestEntry{}};
  w.frames();
  EXPECT_EQ(w.find(tr("gui-app-render-history-banners-5")), nullptr);
  s.settings_open = false;
  w.frames();
  EXPECT_NE(w.find(tr("gui-app-render-history-banners-5")), nullptr);
  ASSERT_TRUE(w.driver.click(tr("gui-app-render-chat-8"), WidgetRole::Button));
  w.frames(5);
  // Dismissing sets a flag and hides the banner. It does not answer the request.
  EXPECT_TRUE(s.history_requests_dismissed);
  EXPECT_EQ(w.find(tr("gui-app-render-history-banners-5")), nullptr);
}

TEST(SignedInFrame, UpdateOfferStandsAtTheEndOfTheStatusLine) {
  Window w;
  auto& s = w.f.sign_in("anna");
  s.update_offer = std::pair{std::string("2.4.0"), std::string("https://example.invalid/get")};
  w.frames();
  const auto* offer = w.find(format_message("en", "gui-app-render-chat-5", {{"version", "2.4.0"}}));
  ASSERT_NE(offer, nullptr);
  // The offer is measured against whatever status text signing in left behind, so the test does
  // not depend on its wording.
  const auto* status = w.find(s.status_text);
  ASSERT_NE(status, nullptr);
  EXPECT_GT(offer->min_x, status->max_x);
  EXPECT_NEAR(offer->min_y, status->min_y, 6.0F);

  struct Case {
    std::string_view link;
    bool opened;
  };
  // A link is accepted by its scheme, compared without regard to case. Paths, file and script
  // links and an empty string are refused, as the link comes from outside the program.
  const Case cases[] = {{"https://example.invalid/get", true}, {"HTTP://example.invalid", true},
                        {"file:///etc/passwd", false},         {"/usr/bin/xterm", false},
                        {"javascript:alert(1)", false},        {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_web_link(c.link), c.opened) << c.link;
}

TEST(SignedInFrame, UpdateOfferShowsARunningUpdateAndTheReasonOfAFailedOne) {
  Window w;
  auto& s = w.f.sign_in("anna");
  s.update_offer = std::pair{std::string("2.4.0"), std::string("https://example.invalid/get")};
  const std::string offer = format_message("en", "gui-app-render-chat-5", {{"version", "2.4.0"}});
  // The promise keeps the update pending for as long as the test wants, so frames can be drawn
  // while it is still running.
  std::promise<Result<void>> update;
  s.update_task = update.get_future();
  w.frames();
  EXPECT_EQ(w.find(offer), nullptr);
  EXPECT_NE(w.find(tr("gui-app-render-chat-2")), nullptr);

  update.set_value(fail("the download broke off"));
  w.frames();
  // The finished task is dropped once its result was taken, since a future gives its value a
  // single time.
  EXPECT_FALSE(s.update_task);
  EXPECT_EQ(w.find(tr("gui-app-render-chat-2")), nullptr);
  EXPECT_NE(w.find(format_message("en", "gui-app-render-chat-1", {{"e", "the download broke off"}})), nullptr);
  // After the failure the reason stands where the offer was, and the offer does not come back
  // beside it.
  EXPECT_EQ(w.find(offer), nullptr);
}

TEST(SignedInDialogs, TheImageViewerClosesWhenItsPictureIsMissing) {
  Window w;
  auto& s = w.f.sign_in("anna", {{id(1), "bob"}});
  // The viewer's close button shares its text with the one on the history banner. No offer is open
  // here, so a match means the viewer.
  const std::string close = std::string(tr("gui-app-render-history-banners-4"));
  // The handle is invented. The viewer needs an entry for the message, and nothing on this tier
  // paints the texture.
  s.message_images[id(1)][4] = TextureId{77};
  s.image_viewer = std::pair{id(1), std::int64_t{4}};
  w.frames();
  EXPECT_TRUE(s.image_viewer.has_value());
  EXPECT_NE(w.find(close), nullptr);
  // Another message's picture was never loaded: the viewer goes instead of waiting for it.
  s.image_viewer = std::pair{id(1), std::int64_t{5}};
  w.frames();
  EXPECT_FALSE(s.image_viewer.has_value());
  EXPECT_EQ(w.find(close), nullptr);
}

// However a menu or dialog went away (an item chosen, its subject gone), the very next
// click in the window takes effect.
TEST(SignedInDialogs, TheFirstClickAfterAPopupClosesIsTaken) {
  struct Case {
    const char* how;
    // Each step opens its popup, proves that it was there and lets it go away in its own manner,
    // without a click outside that would itself use up the input.
    std::function<void(Window&, ChatState&)> open_and_close;
  };
  const Case cases[] = {
      {"the home menu, an item chosen",
       [](Window& w, ChatState&) {
         ASSERT_TRUE(w.driver.click(tr("gui-app-render-home-sidebar-1"), WidgetRole::Button));
         w.frames(4);
         ASSERT_TRUE(w.driver.click(tr("gui-app-render-home-menu-10"), WidgetRole::Selectable));
         w.frames(4);
         ASSERT_EQ(w.find(tr("gui-app-render-home-menu-10")), nullptr);
       }},
      {"a bubble's menu, an item chosen",
       [](Window& w, ChatState&) {
         // The text may also stand in the conversation's row, so the search is limited to the
         // message list.
         const RecordedItem* bubble = testing::in_message_list(w.driver.recorder(), "hello");
         ASSERT_NE(bubble, nullptr);
         w.driver.secondary_click_at(*bubble);
         w.frames(4);
         ASSERT_TRUE(w.driver.click(tr("gui-app-render-message-bubble-9"), WidgetRole::Selectable));
         w.frames(4);
         // Another item of the same menu is looked for, so the check covers the menu as a whole
         // and not just the chosen item.
         ASSERT_EQ(w.find(tr("gui-app-render-message-bubble-3")), nullptr);
       }},
      {"the image viewer, its picture gone",
       [](Window& w, ChatState& s) {
         s.message_images[id(1)][10] = TextureId{77};
         s.image_viewer = std::pair{id(1), std::int64_t{10}};
         w.frames(4);
         ASSERT_NE(w.find(tr("gui-app-render-image-viewer-1")), nullptr);
         s.message_images.clear();
         w.frames(2);
       }},
      {"the report dialog, its message gone",
       [](Window& w, ChatState& s) {
         s.report_dialog = std::pair{id(1), std::int64_t{10}};
         w.frames(4);
         ASSERT_NE(w.find(tr("gui-app-render-report-dialog-5")), nullptr);
         // The dialog refers to its message by id. With the messages erased it has nothing left to
         // report and must close by itself.
         s.chat_messages.erase(id(1));
         w.frames(2);
       }},
      {"the call encryption confirmation, closed from outside",
       [](Window& w, ChatState& s) {
         s.voice_confirm_off = {true, id(1)};
         w.frames(4);
         ASSERT_NE(w.find(tr("gui-voice-mode-confirm-ok")), nullptr);
         s.voice_confirm_off.open = false;
         w.frames(2);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // A new window for every case keeps a popup left open by one case from affecting the next.
    Window w;
    auto& s = w.f.sign_in("anna", {{id(1), "bob"}, {id(3), "dave"}}, id(9));
    s.selected_conversation = id(1);
    w.f.send(ev::HistoryMessages{id(1), {{10, "hello"}}});
    w.frames(4);
    // A fatal assertion inside the function ends that function alone. This wrapper stops the test
    // too, so the click below is not tried on a wrong state.
    ASSERT_NO_FATAL_FAILURE(c.open_and_close(w, s));
    // There is one click and no second try. A closed popup that still held the input would swallow
    // it and leave conversation 1 selected.
    ASSERT_TRUE(w.driver.click("dave", WidgetRole::Selectable));
    w.frames(4);
    EXPECT_EQ(s.selected_conversation, id(3));
  }
}

// Two dialogs open at once are both drawn in every frame, the later one above: here the image
// viewer and the call encryption confirmation, which answers first.
TEST(SignedInDialogs, TwoOpenDialogsDoNotHideEachOther) {
  Window w;
  auto& s = w.f.sign_in("anna", {{id(1), "bob"}}, id(9));
  s.message_images[id(1)][4] = TextureId{77};
  s.image_viewer = std::pair{id(1), std::int64_t{4}};
  s.voice_confirm_off = {true, id(1)};
  const std::string save = std::string(tr("gui-app-render-image-viewer-1"));
  const std::string confirm = std::string(tr("gui-voice-mode-confirm-ok"));
  w.frames(3);
  // The check is made after each single frame. Two dialogs that took turns closing each other
  // could pass a check made after several frames.
  for (int frame = 0; frame < 4; ++frame) {
    w.frames(1);
    EXPECT_NE(w.find(save), nullptr) << frame;
    EXPECT_NE(w.find(confirm), nullptr) << frame;
  }
  ASSERT_TRUE(w.driver.click(confirm, WidgetRole::Button));
  w.frames(3);
  auto sent = only<cmd::SetCallEncryption>(w.f.commands());
  ASSERT_EQ(sent.size(), 1U);
  // Confirming switches encryption off for the call, so the request carries false.
  EXPECT_FALSE(sent[0].encrypted);
  EXPECT_FALSE(s.voice_confirm_off.open);
  // The answer closes the upper dialog alone; the viewer below keeps its state and is still drawn.
  EXPECT_TRUE(s.image_viewer.has_value());
  EXPECT_NE(w.find(save), nullptr);
}

}  // namespace signed_in_test
}  // namespace ravik::gui
