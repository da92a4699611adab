// The server settings window on the logic tier with the backend replaced by the test: the rules
// of rights, requests, rows and the editors, on member lists the tests make up.
#include "gui/screens/server_settings.h"

#include <limits>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "gui/widgets/role_grid.h"
#include "gui/screens/member_utils.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/ui_driver.h"

namespace ravik::gui {
namespace server_settings_test {

using testing::AppFixture;
using testing::LogicDriver;
using testing::only;
namespace cmd = backend::command;
namespace ev = backend::event;

common::Uuid id(std::uint8_t n) { return testing::test_uuid(n); }
std::string text(std::string_view message) { return std::string(i18n::tr(message)); }

// The role name is built from the user name, "role of newbie" for example, so a test can tell
// whether a row shows the name stored with the member or the one from the role list. Leaving out
// the role gives id(0), which none of the role lists in these tests contain.
wire::ServerMember member(std::uint8_t n, std::string name, std::int32_t permissions, std::int32_t rank,
                          bool owner = false, std::uint8_t role = 0) {
  wire::ServerMember m;
  m.user_id = id(n);
  m.username = std::move(name);
  m.role_id = id(role);
  m.role_name = "role of " + m.username;
  m.permissions = permissions;
  m.rank = rank;
  m.is_owner = owner;
  return m;
}

// A file dialog that answers at once with the path it was given.
struct AnsweringDialogs final : FileDialogs {
  // Empty stands for a dialog the user cancelled. Tests change it between clicks.
  std::optional<std::string> answer;
  std::vector<std::vector<FileFilter>> asked;
  // The callback runs before this returns, so the outcome of a click is there without waiting for
  // a real dialog. The filters are recorded even when the answer is a cancel.
  void open_file(std::vector<FileFilter> filters, std::function<void(std::optional<std::string>)> done) override {
    asked.push_back(std::move(filters));
    done(answer);
  }
  void save_file(std::string, std::vector<FileFilter>, std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
};

// A signed-in window of user 9 with the settings of server 50 open.
struct Window {
  // Tests look widgets up by their English text, and the language is shared by the whole process,
  // so each window sets it again.
  Window() { i18n::set_language("en"); }
  // Tall enough that the settings window, made as tall as the screen allows, shows every page
  // without scrolling.
  LogicDriver driver{1200, 1400};
  // Declared after the driver, so it is built after it and destroyed before it.
  AppFixture f;
  // The viewer is always id(9), so the caller has to include member(9, ...) for the viewer to have
  // any rights. The server entry doesn't mark the viewer as owner; ownership comes from the member
  // row. One frame runs before the member list arrives, as when the window opens ahead of its
  // data.
  ChatState& open(std::vector<wire::ServerMember> members) {
    auto& s = f.sign_in("me", {}, id(9));
    s.servers = {{id(50), "Guild", "", false, true}};
    ServerSettingsPanel panel;
    panel.server_id = id(50);
    panel.open = true;
    s.server_settings = panel;
    frames(1);
    f.send(ev::ServerMembers{std::move(members), id(50)});
    frames(2);
    return s;
  }
  // Valid only while the settings are open, as the optional is read without a check.
  ServerSettingsPanel& panel() { return *f.chat().server_settings; }
  // The size is set again on every frame after the UI is drawn, so the window can't go back to a
  // size of its own. The name begins with ###, which makes ImGui take the window's identity from
  // that part alone, whatever title is displayed.
  void frames(int n = 2) {
    driver.run_frames(n, [&] {
      f.app().logic();
      f.app().ui();
      if (f.chat().server_settings) {
        std::string window = "###server-settings" + f.chat().server_settings->server_id.to_string();
        ImGui::SetWindowSize(window.c_str(), ImVec2(720, 1370));
      }
    });
  }
  bool shows(std::string_view label, std::optional<WidgetRole> role = std::nullopt) const {
    return driver.recorder().find(label, role) != nullptr;
  }
  // The frames after the click let the press, the release and the resulting change go through, so
  // the caller can check the outcome at once. A missing label fails with its text.
  void click(std::string_view label, std::optional<WidgetRole> role = std::nullopt) {
    ASSERT_TRUE(driver.click(label, role)) << label;
    frames(4);
  }
  // Counts equal labels, for controls that repeat once per row and so can't be told apart by a
  // plain search.
  std::size_t count(std::string_view label) const {
    std::size_t n = 0;
    for (const auto& item : driver.recorder().items()) n += item.label == label ? 1 : 0;
    return n;
  }
};

TEST(ServerSettingsWindow, ListsNeedingARightAreAskedForOnceTheMemberListShowsIt) {
  struct Case {
    std::string_view what;
    std::int32_t permissions;
    bool owner;
    std::size_t join_requests, reports, moderation;
    std::vector<ServerSettingsTab> tabs;
  };
  using Tab = ServerSettingsTab;
  // Between them the rows separate the bits: 16 alone brings reports, 1 alone brings join requests
  // and the moderation lists, 32 brings none of them, and an owner gets everything with no bits at
  // all.
  const Case cases[] = {
      {"owner without bits", 0, true, 1, 1, 1, {Tab::Members, Tab::Roles, Tab::Invites, Tab::Moderation, Tab::Overview}},
      {"messages only", 16, false, 0, 1, 0, {Tab::Members, Tab::Roles, Tab::Moderation, Tab::Overview}},
      {"invite only", 1, false, 1, 0, 1, {Tab::Members, Tab::Roles, Tab::Invites, Tab::Overview}},
      {"no rights", 32, false, 0, 0, 0, {Tab::Members, Tab::Roles, Tab::Overview}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Window w;
    // The setup is written out instead of calling open(), because open() sends the member list
    // itself and would hide what goes out before it.
    auto& s = w.f.sign_in("me", {}, id(9));
    s.servers = {{id(50), "Guild", "", false, true}};
    ServerSettingsPanel panel;
    panel.server_id = id(50);
    panel.open = true;
    s.server_settings = panel;
    // Takes away the commands of the sign-in, so that the next batch holds only what the settings
    // window asks for.
    w.f.commands();
    w.frames(1);
    // Before the member list only the roles go out.
    auto first = w.f.commands();
    EXPECT_EQ(only<cmd::FetchServerRoles>(first).size(), 1U);
    // Until the member list arrives the viewer's rights are unknown, so none of the three lists
    // that need a right may be requested.
    EXPECT_EQ(only<cmd::FetchServerJoinRequests>(first).size() + only<cmd::FetchReports>(first).size() +
                  only<cmd::FetchModeration>(first).size(),
              0U);
    // Three frames rather than one, so that a list requested again on each frame would show up as
    // a count above 1.
    w.f.send(ev::ServerMembers{{member(9, "me", c.permissions, 5, c.owner)}, id(50)});
    w.frames(3);
    auto later = w.f.commands();
    EXPECT_EQ(only<cmd::FetchServerJoinRequests>(later).size(), c.join_requests);
    EXPECT_EQ(only<cmd::FetchReports>(later).size(), c.reports);
    auto moderation = only<cmd::FetchModeration>(later);
    ASSERT_EQ(moderation.size(), c.moderation);
    // The one moderation request also says whether invites are wanted, which must hold for owners
    // and for holders of bit 1.
    if (!moderation.empty()) {
      EXPECT_EQ(moderation[0].invites, c.owner || (c.permissions & 1) != 0);
    }
    EXPECT_EQ(only<cmd::FetchServerRoles>(later).size(), 0U);
    // Compares the order of the tabs as well as which ones are there.
    EXPECT_EQ(visible_server_tabs(server_rights(s, id(50))), c.tabs);
  }
}

TEST(ServerSettingsWindow, TabCountsAreJoinRequestsAndReportsAndALostRightLeavesTheTab) {
  Window w;
  auto& s = w.open({member(9, "me", 1 | 16, 5)});
  w.f.send(ev::ServerJoinRequests{{{1, "eve"}, {2, "finn"}}, id(50)});
  // Three invite links against two join requests: the tab must show 2, which proves that links
  // aren't counted.
  w.f.send(ev::ModerationLists{std::nullopt, std::nullopt, std::vector<wire::ServerInviteInfo>(3), id(50)});
  w.f.send(ev::Reports{std::vector<wire::Report>(1), id(50)});
  // A list for another server changes nothing here.
  w.f.send(ev::ServerJoinRequests{{{3, "gus"}}, id(51)});
  w.frames(2);
  EXPECT_TRUE(w.shows(i18n::format_message("en", "gui-server-settings-tab-invites-n", {{"count", 2}})));
  EXPECT_TRUE(w.shows(i18n::format_message("en", "gui-server-settings-tab-moderation-n", {{"count", 1}})));
  // The count is part of the label, so the tab has to be looked up with the same number that was
  // just checked.
  w.click(i18n::format_message("en", "gui-server-settings-tab-invites-n", {{"count", 2}}), WidgetRole::Selectable);
  ASSERT_EQ(s.server_settings->tab, ServerSettingsTab::Invites);
  // Bit 1 is taken away and 16 kept, 17 becoming 16, so the open Invites tab is no longer allowed
  // and the window must be back on Members one frame later.
  w.f.send(ev::ServerMembers{{member(9, "me", 16, 5)}, id(50)});
  w.frames(1);
  EXPECT_EQ(s.server_settings->tab, ServerSettingsTab::Members);
}

TEST(ServerSettingsWindow, MemberRowsOfferWhatTheViewersRightsAllow) {
  Window w;
  // The viewer holds bits 2 and 8 at rank 20, between the owner at 1000 and newbie at 0. Newbie's
  // role 77 is left out of the role list below on purpose.
  auto& s = w.open({member(9, "me", 2 | 8, 20, false, 21), member(1, "boss", 0, 1000, true, 20),
                    member(2, "newbie", 0, 0, false, 77)});
  // One role above the viewer's rank, one equal to it, one below it and the default one; the combo
  // checks further down depend on these four positions.
  w.f.send(ev::ServerRoles{{{id(20), "Chief", 0, 900, false}, {id(21), "Mod", 10, 20, false},
                            {id(22), "Helper", 1, 10, false}, {id(23), "Member", 0, 0, true}},
                           id(50)});
  w.frames(2);
  // The owner's row says so whatever its role; a role that is not listed shows by its name.
  EXPECT_TRUE(w.shows(text("gui-app-role-label-1")));
  EXPECT_FALSE(w.shows("role of boss"));
  EXPECT_TRUE(w.shows("role of newbie"));
  // The viewer's own row has no key, block or action controls: two other members, two of each.
  EXPECT_EQ(w.count("🔒"), 2U);
  EXPECT_EQ(w.count("assign-role"), 2U);
  EXPECT_EQ(w.count(text("gui-app-render-server-members-panel-6")), 2U);
  EXPECT_FALSE(w.shows(text("gui-app-render-members-panel-7")));  // adding needs the invite right
  // Only roles below the viewer's rank are offered.
  const RecordedItem* combo = nullptr;
  // Each other member has a combo with the same label, so the last match is taken, which relies on
  // newbie's row being drawn after the boss's.
  for (const auto& item : w.driver.recorder().items()) {
    if (item.label == "assign-role") combo = &item;  // the last one: newbie's
  }
  ASSERT_NE(combo, nullptr);
  // The item belongs to the recorder, so it is used before another frame is drawn.
  w.driver.click_at(*combo);
  w.frames(4);
  // Chief at 900 is above rank 20 and Mod is equal to it; equal isn't lower, so both must be
  // missing from the choices.
  EXPECT_FALSE(w.shows("Chief", WidgetRole::Selectable));
  EXPECT_FALSE(w.shows("Mod", WidgetRole::Selectable));
  ASSERT_TRUE(w.shows("Helper", WidgetRole::Selectable));
  EXPECT_TRUE(w.shows("Member", WidgetRole::Selectable));
  w.f.commands();
  w.click("Helper", WidgetRole::Selectable);
  auto set = only<cmd::SetServerMemberRole>(w.f.commands());
  ASSERT_EQ(set.size(), 1U);
  EXPECT_EQ(set[0].user_id, id(2));
  EXPECT_EQ(set[0].role_id, id(22));
  (void)s;
}

TEST(ServerSettingsWindow, AddingByNameTrimsTheNameAndSendsNothingForBlanks) {
  Window w;
  w.open({member(9, "me", 1, 5)});
  w.f.commands();
  // Only blanks, including a tab character, so nothing is left after trimming.
  w.panel().add_member_input = " \t ";
  w.frames(1);
  w.click(text("gui-app-render-members-panel-7"), WidgetRole::Button);
  EXPECT_TRUE(only<cmd::AddServerMember>(w.f.commands()).empty());
  // The refused input stays as typed; the field is emptied only once a request goes out.
  EXPECT_EQ(w.panel().add_member_input, " \t ");
  // Ends in a non-breaking space, so trimming has to know more than the ASCII blanks.
  w.panel().add_member_input = "  zoe\u00a0";
  w.frames(1);
  w.click(text("gui-app-render-members-panel-7"), WidgetRole::Button);
  auto added = only<cmd::AddServerMember>(w.f.commands());
  ASSERT_EQ(added.size(), 1U);
  EXPECT_EQ(added[0].username, "zoe");
  EXPECT_TRUE(w.panel().add_member_input.empty());
}

TEST(RoleEditorGrid, TheRankStaysBelowTheViewersOwn) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  struct Case {
    bool owner;
    std::int32_t my_rank, put, limit, kept;
  };
  // An owner may set 0 to 1000, so 1001 becomes 1000 and -4 becomes 0. Others stop one below their
  // own rank: at rank 10, a wish for 10 becomes 9. At rank 0 the limit is -1 and wins over the
  // floor of 0. The lowest integer is its own limit, since subtracting one from it would overflow.
  const Case cases[] = {
      {true, 0, 1000, 1000, 1000}, {true, 0, 1001, 1000, 1000}, {true, 5, -4, 1000, 0},
      {false, 10, 9, 9, 9},        {false, 10, 10, 9, 9},       {false, 10, 0, 9, 0},
      {false, 1, 1, 0, 0},         {false, 0, 0, -1, -1},       {false, kMin, 3, kMin, kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.owner << " " << c.my_rank << " " << c.put);
    EXPECT_EQ(role_rank_limit(c.owner, c.my_rank), c.limit);
    EXPECT_EQ(limited_role_rank(c.put, c.owner, c.my_rank), c.kept);
  }
}

TEST(ServerSettingsWindow, RolesTabRemovesOnlyLowerRolesAndCreatesWithTheTickedBits) {
  Window w;
  w.open({member(9, "me", 8, 5)});
  // The viewer has rank 5, so the list holds one role above, one equal and two below. Member is
  // also lower, but it is the default role and gets no remove button, which leaves a single one.
  w.f.send(ev::ServerRoles{{{id(20), "Above", 0, 6, false}, {id(21), "Same", 0, 5, false},
                            {id(22), "Below", 2, 4, false}, {id(23), "Member", 0, 0, true}},
                           id(50)});
  w.frames(2);
  w.click(text("gui-server-settings-tab-roles"), WidgetRole::Selectable);
  EXPECT_EQ(w.count(text("gui-app-render-members-panel-5")), 1U);  // only "Below"
  EXPECT_TRUE(w.shows(text("gui-app-format-server-permissions-7")));
  EXPECT_TRUE(w.shows(i18n::format_message("en", "gui-app-render-server-members-panel-35",
                                           {{"name", "Member"}, {"rank", 0},
                                            {"default_mark", text("gui-app-render-server-members-panel-34")}})));
  w.f.commands();
  // This label is safe to click without choosing a row because the count above proved that there
  // is just one.
  w.click(text("gui-app-render-members-panel-5"), WidgetRole::Button);
  auto removed = only<cmd::DeleteServerRole>(w.f.commands());
  ASSERT_EQ(removed.size(), 1U);
  EXPECT_EQ(removed[0].role_id, id(22));

  const std::string create = text("gui-app-render-server-members-panel-40");
  w.panel().new_role_name = "   ";
  w.frames(1);
  // A name of blanks alone greys the button out, and the click that follows confirms that a greyed
  // button sends nothing.
  EXPECT_FALSE(w.driver.recorder().find(create)->enabled);
  w.click(create, WidgetRole::Button);
  EXPECT_TRUE(only<cmd::CreateServerRole>(w.f.commands()).empty());
  w.panel().new_role_name = " Scouts ";
  // Rank 3 is under the viewer's limit of 4, so it must reach the command unchanged.
  w.panel().new_role_rank = 3;
  w.frames(1);
  w.click(text("gui-app-format-server-permissions-2"), WidgetRole::Checkbox);
  w.click(text("gui-app-format-server-permissions-5"), WidgetRole::Checkbox);
  w.click(create, WidgetRole::Button);
  auto made = only<cmd::CreateServerRole>(w.f.commands());
  ASSERT_EQ(made.size(), 1U);
  EXPECT_EQ(made[0].name, "Scouts");
  // The two ticked boxes add up to 18, that is 2 + 16.
  EXPECT_EQ(made[0].permissions, 18);
  EXPECT_EQ(made[0].rank, 3);
}

// A long invite link stays inside the page beside its copy button, the note under it wraps,
// and the page gets no sideways scrollbar, in both languages.
TEST(ServerSettingsWindow, ALongInviteLinkStaysInsideThePage) {
  for (std::string_view language : {"en", "ru"}) {
    SCOPED_TRACE(language);
    Window w;
    // Has to come after the Window is made, as its constructor switches the language to English.
    i18n::set_language(language);
    auto& s = w.open({member(9, "me", 0, 1000, true)});
    s.server_settings->tab = ServerSettingsTab::Invites;
    // About a hundred characters with no space in them, so ordinary word wrapping finds no place
    // to break the link.
    const std::string link = "http://127.0.0.1:8080/join/" + std::string(3, 'x') +
                             "7f1c2a9e-0d44-4c8e-9b0a-2f6d5e3c1b8a-7f1c2a9e-0d44-4c8e-9b0a-2f6d5e3c1b8a";
    w.f.send(ev::ServerInviteLink{link, id(50)});
    w.frames(4);
    // The ### name gives the same ImGui id as the one used when the window was drawn, so the
    // lookup works in both languages.
    const ImGuiWindow* window = ImGui::FindWindowByName(("###server-settings" + id(50).to_string()).c_str());
    ASSERT_NE(window, nullptr);
    const float right = window->Pos.x + window->Size.x;
    const RecordedItem* copy = w.driver.recorder().find("📋", WidgetRole::Button);
    const RecordedItem* note = w.driver.recorder().find(text("gui-app-render-invite-link-2"));
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(note, nullptr);
    EXPECT_LE(copy->max_x, right);
    EXPECT_LE(note->max_x, right);
    // Scrolling areas inside the settings are child windows of their own, so every window whose
    // root is this one is checked for a horizontal scrollbar.
    for (const ImGuiWindow* child : ImGui::GetCurrentContext()->Windows) {
      if (child->RootWindow == window && child != window) EXPECT_FALSE(child->ScrollbarX) << child->Name;
    }
    // The language outlives the test, so it is put back for the ones that follow.
    i18n::set_language("en");
  }
}

TEST(ServerSettingsWindow, RowTextsOfInvitesReportsAndBans) {
  i18n::set_language("en");
  // The time can't be parsed, so the invite row leaves it out. The link is shown by the last six
  // characters of its id.
  wire::ServerInviteInfo invite{*common::parse_uuid("7f1c2a9e-0d44-4c8e-9b0a-2f6d5e3c1b8a"), "anna", "garbage",
                                std::nullopt, std::nullopt, 3};
  EXPECT_EQ(invite_row_text(invite), "…3c1b8a · by anna · joined: 3");
  // With a limit set, the plain count "3" becomes "3 of 10".
  invite.max_uses = 10;
  EXPECT_EQ(invite_row_text(invite), "…3c1b8a · by anna · joined: 3 of 10");

  wire::Report r;
  // Unlike the invite row, a report heading repeats a time it can't parse as it came.
  r.created_at = "not a date";
  r.reporter_username = "carol";
  r.author_username = "dmitri";
  r.channel_name = "general";
  EXPECT_EQ(report_heading_text(r), "not a date · carol → about dmitri in #general");
  // Fills in the optional reason and empties the other optional fields, so that one heading shows
  // each placeholder: a question mark for the reporter and the channel, and a text of its own for
  // the author.
  r.reason = "spam";
  r.author_username.reset();
  r.channel_name.reset();
  r.reporter_username.reset();
  EXPECT_EQ(report_heading_text(r), "not a date · ? → about deleted account in #? · «spam»");
  i18n::set_language("ru");
  // The same report now yields the Russian wording, so the placeholder is looked up when the
  // heading is made.
  EXPECT_NE(report_heading_text(r).find(text("gui-app-render-node-admin-24")), std::string::npos);
  i18n::set_language("en");

  wire::ServerBan ban{id(1), "troll", "2026-01-01T00:00:00Z", std::nullopt};
  EXPECT_EQ(ban_row_text(ban), "troll — forever");
}

TEST(ServerSettingsWindow, TransferKeepsAChosenTargetWhoLeftTheList) {
  Window w;
  w.open({member(9, "me", 0, 1000, true), member(2, "zoe", 0, 0)});
  w.click(text("gui-server-settings-tab-overview"), WidgetRole::Selectable);
  w.click("transfer-owner", WidgetRole::Combo);
  w.click("zoe", WidgetRole::Selectable);
  ASSERT_EQ(w.panel().transfer_target, id(2));
  EXPECT_EQ(transfer_choice_text(w.panel(), id(9)), "zoe");
  // A fresh member list without zoe, who is already chosen; the choice is stored by id and doesn't
  // depend on her row.
  w.f.send(ev::ServerMembers{{member(9, "me", 0, 1000, true)}, id(50)});
  w.frames(2);
  // Her name is gone along with the row, so the field shows its general text, although the target
  // is still set and the button stays enabled.
  EXPECT_EQ(transfer_choice_text(w.panel(), id(9)), text("gui-app-render-server-members-panel-27"));
  ASSERT_TRUE(w.driver.recorder().find(text("gui-app-render-server-members-panel-28"))->enabled);
  w.f.commands();
  w.click(text("gui-app-render-server-members-panel-28"), WidgetRole::Button);
  auto moved = only<cmd::TransferServerOwnership>(w.f.commands());
  ASSERT_EQ(moved.size(), 1U);
  EXPECT_EQ(moved[0].new_owner_id, id(2));
  // Sending the command clears the choice, which also disables the button, so a second transfer
  // needs a new choice.
  EXPECT_FALSE(w.panel().transfer_target.has_value());
  EXPECT_FALSE(w.driver.recorder().find(text("gui-app-render-server-members-panel-28"))->enabled);
}

TEST(ServerSettingsWindow, AvatarButtonsNeedTheChannelsRightAndTheRemoveButtonALoadedPicture) {
  Window w;
  auto& s = w.open({member(9, "me", 4, 5)});
  auto dialogs = std::make_shared<AnsweringDialogs>();
  // The test keeps its own pointer to the dialogs, so it can change the answer and read the
  // recorded filters after the window has used them.
  s.file_dialogs = dialogs;
  w.click(text("gui-server-settings-tab-overview"), WidgetRole::Selectable);
  const std::string upload = text("gui-app-render-server-members-panel-3");
  EXPECT_TRUE(w.shows(upload));
  // The viewer has the right but server_avatars has no entry yet, so there is nothing to remove.
  EXPECT_FALSE(w.shows("🗑"));
  w.f.commands();
  w.click(upload, WidgetRole::Button);  // cancelled
  EXPECT_TRUE(only<cmd::SetServerAvatar>(w.f.commands()).empty());
  dialogs->answer = "/tmp/pic.png";
  w.click(upload, WidgetRole::Button);
  auto set = only<cmd::SetServerAvatar>(w.f.commands());
  ASSERT_EQ(set.size(), 1U);
  EXPECT_EQ(set[0].path, "/tmp/pic.png");
  EXPECT_EQ(set[0].server_id, id(50));
  // Both clicks opened a dialog, the cancelled one too, so the missing first command is due to the
  // empty answer.
  ASSERT_EQ(dialogs->asked.size(), 2U);
  EXPECT_EQ(dialogs->asked[0].at(0).extensions, (std::vector<std::string>{"png", "jpg", "jpeg"}));
  // An entry for this server is enough to bring up the remove button; the number itself isn't
  // checked.
  s.server_avatars[id(50)] = 7;
  w.frames(2);
  w.click("🗑", WidgetRole::Button);
  EXPECT_EQ(only<cmd::RemoveServerAvatar>(w.f.commands()).size(), 1U);

  // Without the channels right there is neither button.
  w.f.send(ev::ServerMembers{{member(9, "me", 0, 5)}, id(50)});
  w.frames(2);
  EXPECT_FALSE(w.shows(upload));
  EXPECT_FALSE(w.shows("🗑"));
  // These texts are still drawn without the right, so the buttons are missing from a page that is
  // really there.
  EXPECT_TRUE(w.shows(text("gui-app-render-server-members-panel-2")));
  EXPECT_TRUE(w.shows(text("gui-app-render-server-members-panel-32")));
  EXPECT_FALSE(w.shows(text("gui-app-render-server-members-panel-30")));
}

}  // namespace server_settings_test
}  // namespace ravik::gui
