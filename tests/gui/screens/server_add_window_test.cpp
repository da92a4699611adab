// The server add window and the server sidebar's channel block on the logic tier: what each
// button sends, what the fields keep, and when the window closes.
#include "gui/screens/server_add_window.h"

#include <imgui.h>

#include <gtest/gtest.h>

#include "gui/screens/channel_create.h"
#include "i18n/i18n.h"
#include "support/logic_window.h"

namespace ravik::gui {
namespace server_add_window_test {

using testing::LogicDriver;
using testing::only;
namespace cmd = backend::command;
namespace ev = backend::event;

common::Uuid id(std::uint8_t n) { return testing::test_uuid(n); }

// Drives the whole app by label. A click is followed by frames, so a test can read the state and
// the commands right after it without drawing again itself.
struct Window : testing::LogicWindow {
  bool click(std::string_view label, std::optional<WidgetRole> role = WidgetRole::Button) {
    bool ok = driver.click(label, role);
    frames();
    return ok;
  }
};

TEST(ServerAddWindow, CreateSendsTrimmedNamesEmptiesItsFieldsAndCloses) {
  Window w;
  w.f.sign_in("anna", {{id(1), "bob"}}, id(9));
  w.frames();
  ASSERT_TRUE(w.click(tr("gui-app-render-rail-2")));
  ASSERT_TRUE(w.f.chat().server_add_open);
  // The fields belong to the chat state and not to the open window, so this reference stays usable
  // after the window closes and opens again.
  auto& fields = w.f.chat().server_add;
  // A name of blanks counts as no name: nothing is sent, the window stays open, and the field
  // keeps its three blanks rather than a trimmed copy.
  fields.server_name = "   ";
  // The window has two separate uses. Text left in the invite field shows below that a successful
  // create empties its own two fields and leaves the other's alone.
  fields.invite_link = "kept";
  w.frames();
  ASSERT_TRUE(w.click(tr("gui-app-render-server-add-window-4")));
  EXPECT_TRUE(only<cmd::CreateServer>(w.f.commands()).empty());
  EXPECT_TRUE(w.f.chat().server_add_open);
  EXPECT_EQ(fields.server_name, "   ");

  fields.server_name = "  Book club ";
  // A blank first channel doesn't stop the create. It is sent as no value, not as an empty string,
  // so the receiver can tell that none was asked for.
  fields.first_channel = "  ";
  w.frames();
  ASSERT_TRUE(w.click(tr("gui-app-render-server-add-window-4")));
  auto made = only<cmd::CreateServer>(w.f.commands());
  ASSERT_EQ(made.size(), 1U);
  EXPECT_EQ(made[0].name, "Book club");
  EXPECT_FALSE(made[0].first_channel.has_value());
  EXPECT_FALSE(w.f.chat().server_add_open);
  EXPECT_TRUE(fields.server_name.empty() && fields.first_channel.empty());
  EXPECT_EQ(fields.invite_link, "kept");

  ASSERT_TRUE(w.click(tr("gui-app-render-rail-2")));
  fields.server_name = "Walks";
  fields.first_channel = " lobby ";
  w.frames();
  ASSERT_TRUE(w.click(tr("gui-app-render-server-add-window-4")));
  // One command again, though this is the second create of the test: commands() hands over what
  // was queued since its last call, so earlier ones aren't counted twice.
  made = only<cmd::CreateServer>(w.f.commands());
  ASSERT_EQ(made.size(), 1U);
  EXPECT_EQ(made[0].first_channel, "lobby");
}

TEST(ServerAddWindow, OpenSendsTheTrimmedInviteAndBlankTextDoesNothing) {
  Window w;
  w.f.sign_in("anna", {{id(1), "bob"}}, id(9));
  // Opened through its flag instead of the rail button, whose click the test above covers.
  w.f.chat().server_add_open = true;
  auto& fields = w.f.chat().server_add;
  fields.server_name = "draft";
  // A tab among the blanks: trimming takes off tabs as well as spaces, so this too is an empty
  // invite.
  fields.invite_link = " \t ";
  w.frames();
  ASSERT_TRUE(w.click(tr("gui-app-render-new-conversation-form-14")));
  EXPECT_TRUE(only<cmd::OpenServerInvite>(w.f.commands()).empty());
  EXPECT_TRUE(w.f.chat().server_add_open);

  fields.invite_link = "  https://node.example/join/5f1e  ";
  w.frames();
  ASSERT_TRUE(w.click(tr("gui-app-render-new-conversation-form-14")));
  auto opened = only<cmd::OpenServerInvite>(w.f.commands());
  ASSERT_EQ(opened.size(), 1U);
  EXPECT_EQ(opened[0].link, "https://node.example/join/5f1e");
  EXPECT_TRUE(fields.invite_link.empty());
  // The mirror of the create test: opening an invite empties the link and keeps the server name
  // being drafted.
  EXPECT_EQ(fields.server_name, "draft");
  EXPECT_FALSE(w.f.chat().server_add_open);
}

// The channel block drawn on its own, as the sidebar places it for a member who may manage channels.
struct ChannelBlock {
  // There is no app here to choose a language, and the tests look labels up through tr(), so it is
  // set before the first frame.
  ChannelBlock() { i18n::set_language("en"); }
  LogicDriver driver;
  ChatState s;
  // The drawn block sends into the first half, and the tests drain the second to see what a click
  // sent.
  std::pair<Sender<backend::BackendCommand>, Receiver<backend::BackendCommand>> channel =
      make_channel<backend::BackendCommand>();
  wire::ServerSummary server{id(50), "Guild", "", true, true};
  // Both parts share the two option flags in s, so a create that resets them shows in the ticks of
  // the next frame. Position and size are set on each pass, which keeps the block inside the test
  // screen.
  void frames(int n = 3) {
    driver.run_frames(n, [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(300, 300));
      ImGui::Begin("channels");
      render_server_sidebar_create_channel(280, s.new_channel_name, s.new_channel_private, s.new_channel_unencrypted,
                                           server, channel.first);
      render_server_sidebar_channel_options(s.new_channel_private, s.new_channel_unencrypted);
      ImGui::End();
    });
  }
  void create() {
    // The click looks the button up among the items drawn last, so the block must be drawn with
    // the new field values first. The frames after the click let the button act.
    frames();
    ASSERT_TRUE(driver.click(tr("gui-app-render-new-conversation-form-6"), WidgetRole::Button));
    frames();
  }
};

TEST(ChannelBlock, CreateSendsTheOptionsAndPutsThemBackToTheServersDefault) {
  // The tick says unencrypted while the command says encrypted, so sent_encrypted is the opposite
  // of ticked_unencrypted. The tick afterwards follows the server alone. In the last row the
  // server's default is unencrypted and the box is unticked: the command carries true, and the box
  // then goes back to ticked.
  struct Case {
    bool server_encrypted, ticked_private, ticked_unencrypted;
    bool sent_encrypted, unencrypted_after;
  };
  const Case cases[] = {
      {true, true, true, false, false},
      {true, false, false, true, false},
      {false, false, true, false, true},
      {false, true, false, true, true},
  };
  for (const auto& c : cases) {
    ChannelBlock b;
    b.server.voice_encrypted_default = c.server_encrypted;
    b.s.new_channel_name = "  plans ";
    b.s.new_channel_private = c.ticked_private;
    b.s.new_channel_unencrypted = c.ticked_unencrypted;
    b.create();
    auto made = only<cmd::CreateChannel>(b.channel.second.drain());
    ASSERT_EQ(made.size(), 1U);
    EXPECT_EQ(made[0].name, "plans");
    EXPECT_EQ(made[0].server_id, id(50));
    EXPECT_EQ(made[0].is_private, c.ticked_private);
    EXPECT_EQ(made[0].voice_encrypted, c.sent_encrypted);
    EXPECT_TRUE(b.s.new_channel_name.empty());
    EXPECT_FALSE(b.s.new_channel_private);
    EXPECT_EQ(b.s.new_channel_unencrypted, c.unencrypted_after);
  }
  ChannelBlock b;
  // With a blank name nothing is sent, and nothing is reset either: the private tick and the typed
  // blanks stay for the user to carry on with.
  b.s.new_channel_name = "   ";
  b.s.new_channel_private = true;
  b.create();
  EXPECT_TRUE(b.channel.second.drain().empty());
  EXPECT_EQ(b.s.new_channel_name, "   ");
  EXPECT_TRUE(b.s.new_channel_private);
}

TEST(ChannelBlock, SidebarOffersItOnlyToThoseWhoMayManageChannels) {
  Window w;
  w.f.sign_in("anna", {{id(1), "bob"}, {id(20), "general"}}, id(9));
  // The last flag is the server's default for encrypted calls, false here. It is what ticks the
  // unencrypted option once the block appears further down.
  w.f.send(ev::Servers{{{id(50), "Guild", "member", false, false}}});
  w.f.send(ev::ServerChannels{{{id(20), "general", false}}, id(50)});
  w.f.chat().open_server = id(50);
  w.frames();
  EXPECT_NE(w.find("# general"), nullptr);
  EXPECT_EQ(w.find(tr("gui-app-render-server-sidebar-4")), nullptr);
  EXPECT_EQ(w.find("new_channel_name"), nullptr);
  ASSERT_TRUE(w.driver.secondary_click("# general", WidgetRole::Selectable));
  w.frames();
  EXPECT_EQ(w.find(tr("gui-app-render-server-sidebar-11")), nullptr);  // no menu without the right

  // The same window and server, with just the right added: whatever appears from here on is due to
  // this entry.
  w.f.chat().may_manage_channels[id(50)] = true;
  w.f.chat().new_channel_name = "voice";
  w.frames();
  ASSERT_NE(w.find(tr("gui-app-render-server-sidebar-4")), nullptr);
  // The server's calls are unencrypted by default: the option starts ticked.
  EXPECT_TRUE(w.f.chat().new_channel_unencrypted);
  // Empties the queue of what the earlier steps caused, so the commands read next come from the
  // create click.
  w.f.commands();
  ASSERT_TRUE(w.click(tr("gui-app-render-new-conversation-form-6")));
  auto made = only<cmd::CreateChannel>(w.f.commands());
  ASSERT_EQ(made.size(), 1U);
  EXPECT_EQ(made[0].name, "voice");
  EXPECT_EQ(made[0].server_id, id(50));
  EXPECT_FALSE(made[0].voice_encrypted);
  EXPECT_TRUE(w.f.chat().new_channel_unencrypted);

  ASSERT_TRUE(w.driver.secondary_click("# general", WidgetRole::Selectable));
  w.frames();
  ASSERT_NE(w.find(tr("gui-app-render-server-sidebar-11")), nullptr);
  ASSERT_TRUE(w.click(tr("gui-slow-mode-300"), WidgetRole::Selectable));
  auto slow = only<cmd::SetSlowMode>(w.f.commands());
  ASSERT_EQ(slow.size(), 1U);
  EXPECT_EQ(slow[0].seconds, 300);
  EXPECT_EQ(slow[0].channel_id, id(20));
}

// The channel menu's body in a popup of its own.
TEST(ChannelBlock, SlowModeChoiceSendsItsSecondsAndClosesTheMenu) {
  // With 60 the choice clicked is the one already in force. It must still send its command and
  // close the menu, just as it does when coming from 45.
  for (std::int32_t current : {45, 60}) {
    ChannelBlock b;
    bool opened = false;
    auto menu = [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::Begin("host");
      // Opened on the first frame and never again. Opening it on later frames would bring the menu
      // back after the choice closed it, and the last check would fail.
      if (!opened) ImGui::OpenPopup("slow_mode_menu");
      opened = true;
      if (ImGui::BeginPopup("slow_mode_menu")) {
        render_server_sidebar_slow_mode_menu(current, b.channel.first, id(50), id(20));
        ImGui::EndPopup();
      }
      ImGui::End();
    };
    b.driver.run_frames(3, menu);
    ASSERT_NE(b.driver.recorder().find(tr("gui-app-render-server-sidebar-11")), nullptr);
    ASSERT_TRUE(b.driver.click(tr("gui-slow-mode-60")));
    // The same function draws on, still asking for the popup by its name, so a missing label
    // afterwards means that the popup has closed.
    b.driver.run_frames(4, menu);
    auto sent = only<cmd::SetSlowMode>(b.channel.second.drain());
    ASSERT_EQ(sent.size(), 1U) << current;
    EXPECT_EQ(sent[0].server_id, id(50));
    EXPECT_EQ(sent[0].channel_id, id(20));
    EXPECT_EQ(sent[0].seconds, 60);
    EXPECT_EQ(b.driver.recorder().find(tr("gui-slow-mode-60")), nullptr);  // closed
  }
}

}  // namespace server_add_window_test
}  // namespace ravik::gui
