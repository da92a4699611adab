// The server settings window of three users of one server (its owner, a moderator and a plain
// member), each a real backend signed up on the loopback node and a window driven by label; the
// window's commands go to the backend and the backend's events to the window.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "backend/membership_support.h"
#include "gui/screens/member_utils.h"
#include "gui/screens/server_settings.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/ui_driver.h"

namespace ravik::gui {
namespace server_settings_live_test {

using namespace std::chrono_literals;
namespace cmd = backend::command;
namespace ev = backend::event;
namespace bt = backend::testing;
using testing::AppFixture;
using testing::LogicDriver;

// How long any one step may take on a loaded machine; the steps end as soon as they are seen.
constexpr std::chrono::milliseconds kStepDeadline = 60s;

constexpr std::int32_t kModeratorRank = 50;
// 2 + 8 + 16 = 26. The role that the moderator makes in a later test has permissions 18 = 2 + 16,
// a part of these.
constexpr std::int32_t kModeratorPermissions = 2 | 8 | 16;  // kick, roles, messages

std::string text(std::string_view id) { return std::string(i18n::tr(id)); }

// One user: a backend with its own account, and a window that exists once open_window has run.
// pump carries commands one way and events the other, and sent keeps a copy of what the window
// asked for.
struct Client {
  Client(testnode::TestNode& node, const std::filesystem::path& dir, std::string user, std::size_t accounts_so_far)
      : name(std::move(user)), backend(bt::eager_sync_options()) {
    // By now user has been moved from, so the sign-up takes the name from the member. The id it
    // returns is the one the window signs in with.
    id = bt::sign_up(backend, node, dir, name, accounts_so_far);
  }

  // The window signs in as this user; the backend's earlier events stay with the setup.
  void open_window() {
    backend.pending();
    app.emplace();
    app->sign_in(name, {}, id);
    // The setup's events were dropped just above, the server list among them, so the window knows
    // no server until this request is answered.
    backend.send(cmd::RefreshServers{});
  }
  // Commands go first, copied into sent before the original is moved away. The events handed to
  // the app take effect in the frames drawn afterwards, so a caller must draw before looking at
  // the result.
  void pump() {
    for (auto& c : app->commands()) {
      sent.push_back(c);
      backend.send(std::move(c));
    }
    for (auto& e : backend.pending()) app->send(std::move(e));
  }
  ChatState& chat() { return app->chat(); }
  // Valid just while the settings hold a value. They are emptied when the server is left or
  // deleted, so the tests then check has_value() on the chat and don't call this.
  ServerSettingsPanel& panel() { return *chat().server_settings; }
  template <class C>
  std::size_t sent_count() const {
    // sent is never cleared, so this counts since the window was opened. A test that expects 0 and
    // then 1 is checking that exactly one command was added.
    return testing::only<C>(sent).size();
  }

  std::string name;
  Uuid id;
  bt::Backend backend;
  std::optional<AppFixture> app;
  std::vector<backend::BackendCommand> sent;
};

// The three clients share one driver, and its recorder holds the frame drawn last. shows,
// beside_member and click therefore speak of whichever client was drawn last, so a test must draw
// a client before looking for its labels.
class ServerSettingsLive : public ::testing::Test {
 protected:
  // Builds a server with three members, one of them a moderator, through the backends alone. Each
  // command is followed by a wait for its answer, because the next step needs the result: the ids
  // of the server and channel, the invitation, the id of the role.
  void SetUp() override {
    i18n::set_language("en");
    alice = std::make_unique<Client>(node, dir.path(), "alice", 1);
    mo = std::make_unique<Client>(node, dir.path(), "morgan", 2);
    pat = std::make_unique<Client>(node, dir.path(), "patrick", 3);
    alice->backend.send(cmd::CreateServer{"Guild", std::nullopt});
    auto created = alice->backend.next_of<ev::ServerCreated>();
    server = created.server_id;
    general = created.channel_id;
    for (Client* c : {mo.get(), pat.get()}) {
      // The owner's updated member list is awaited before the invited user accepts. Sent sooner,
      // the acceptance could reach the node ahead of the invitation and find nothing to accept.
      alice->backend.send(cmd::AddServerMember{c->name, server});
      alice->backend.next_of<ev::ServerMembers>();
      c->backend.send(cmd::AcceptPendingInvites{});
      c->backend.next_of<ev::Servers>();
    }
    alice->backend.send(cmd::CreateServerRole{"Moderator", server, kModeratorPermissions, kModeratorRank});
    auto roles = alice->backend.next_of<ev::ServerRoles>();
    // Looked up by name, since the node chooses the id and the list may hold other roles. The
    // assertion comes before the iterator is read.
    auto role = std::ranges::find_if(roles.roles, [](const auto& r) { return r.name == "Moderator"; });
    ASSERT_NE(role, roles.roles.end());
    moderator_role = role->id;
    alice->backend.send(cmd::SetServerMemberRole{server, mo->id, moderator_role});
    alice->backend.next_of<ev::ServerMembers>();
  }

  // Frames of the client's window until `done` holds, passing commands and events on between.
  bool frames_until(Client& c, const std::function<bool()>& done,
                    std::chrono::milliseconds deadline = kStepDeadline) {
    // A steady clock, so that a change of the system time can't cut the wait short or stretch it.
    // The condition is tested before the deadline, so a frame that brings the answer late still
    // counts, and at least one frame is drawn whatever the deadline.
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      // Pumped before the frame, so what arrived is on screen when the condition is tested.
      // Commands made by the last frame stay in the app until the next pump.
      c.pump();
      frames(c, 1);
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  // Draws without pumping, so no command leaves and no event arrives between these frames. Tests
  // use it when the screen must settle on the state it already has.
  void frames(Client& c, int n) {
    driver.run_frames(n, [&] {
      c.app->app().logic();
      c.app->app().ui();
      // As tall as the screen allows, so that every page shows without scrolling.
      std::string window = "###server-settings" + server.to_string();
      // Dear ImGui identifies a window by the part from ### on, so the name matches whatever title
      // is shown before it. The size is set after ui(), when a window first drawn in this frame
      // already exists to be found.
      ImGui::SetWindowSize(window.c_str(), ImVec2(720, 1370));
    });
  }
  bool shows(std::string_view label, std::optional<WidgetRole> role = std::nullopt) const {
    return driver.recorder().find(label, role) != nullptr;
  }
  // The n-th item (from 0) of that label in the last frame, top to bottom.
  const RecordedItem* nth(std::string_view label, std::size_t n) const {
    std::vector<const RecordedItem*> found;
    for (const auto& item : driver.recorder().items()) {
      if (item.label == label) found.push_back(&item);
    }
    std::ranges::stable_sort(found, [](auto* a, auto* b) { return a->min_y < b->min_y; });
    return n < found.size() ? found[n] : nullptr;
  }
  // The item of that label on the same line as the member's name, or in the line after it.
  const RecordedItem* beside_member(std::string_view label, std::string_view member) const {
    // Items that end above the top of the name are passed over, and the highest of the rest wins.
    // With the name at 100 to 120 and buttons at 60 to 80, 102 to 118 and 162 to 178, the second
    // is taken. A row without that label would yield one from a later row, so ask for controls the
    // row has.
    const RecordedItem* who = driver.recorder().find(member);
    if (who == nullptr) return nullptr;
    const RecordedItem* best = nullptr;
    for (const auto& item : driver.recorder().items()) {
      if (item.label != label || item.max_y < who->min_y) continue;
      if (best == nullptr || item.min_y < best->min_y) best = &item;
    }
    return best;
  }
  // The frames let the widget act on the click, and the pump then moves its command into sent and
  // on to the backend. A test can thus read sent_count straight after a click.
  void click(Client& c, std::string_view label, std::optional<WidgetRole> role = std::nullopt) {
    ASSERT_TRUE(driver.click(label, role)) << label;
    frames(c, 4);
    c.pump();
  }
  void click_item(Client& c, const RecordedItem* item) {
    ASSERT_NE(item, nullptr);
    // Just the item's place is used, and before the new frames are drawn. Find the item in the
    // latest frame of the same client and pass it on at once.
    driver.click_at(*item);
    frames(c, 4);
    c.pump();
  }
  // Three of the labels carry live counts, so they change as lists arrive: the members tab counts
  // 3 and then 2 once someone leaves. Build the label from the panel right before looking for it,
  // never once for a whole test. Invites and moderation show a count just when there is something
  // to count.
  std::string tab_label(Client& c, ServerSettingsTab tab) {
    auto& p = c.panel();
    switch (tab) {
      case ServerSettingsTab::Members:
        return i18n::format_message("en", "gui-server-settings-tab-members",
                                    {{"count", static_cast<std::int64_t>(p.members.size())}});
      case ServerSettingsTab::Roles:
        return text("gui-server-settings-tab-roles");
      case ServerSettingsTab::Invites:
        return p.join_requests.empty() ? text("gui-server-settings-tab-invites")
                                       : i18n::format_message("en", "gui-server-settings-tab-invites-n",
                                                              {{"count", static_cast<std::int64_t>(p.join_requests.size())}});
      case ServerSettingsTab::Moderation:
        return p.reports.empty() ? text("gui-server-settings-tab-moderation")
                                 : i18n::format_message("en", "gui-server-settings-tab-moderation-n",
                                                        {{"count", static_cast<std::int64_t>(p.reports.size())}});
      case ServerSettingsTab::Overview:
        return text("gui-server-settings-tab-overview");
    }
    return {};
  }
  void show_tab(Client& c, ServerSettingsTab tab) {
    click(c, tab_label(c, tab), WidgetRole::Selectable);
    ASSERT_EQ(c.panel().tab, tab);
  }

  // Signs the client's window in, opens the server from the sidebar's settings button and waits
  // for the member list (of that many members) and the role list.
  void open_settings(Client& c, std::size_t members = 3) {
    // Each wait here guards the next step: the sidebar needs the server in the list, and the pages
    // need members and roles. A failed assertion in such a helper leaves the helper alone, and the
    // test goes on.
    c.open_window();
    ASSERT_TRUE(frames_until(c, [&] {
      return std::ranges::any_of(c.chat().servers, [&](const auto& v) { return v.id == server; });
    })) << c.name << " never saw the server";
    c.chat().open_server = server;
    frames(c, 2);
    click(c, text("gui-app-render-server-sidebar-1"), WidgetRole::Button);
    ASSERT_TRUE(c.chat().server_settings && c.panel().open);
    // The number must be exact, since the wait is for equality: 3 at first, 2 after a member has
    // left. With a wrong number the step runs until its deadline and fails.
    ASSERT_TRUE(frames_until(c, [&] { return c.panel().members.size() == members && !c.panel().roles.empty(); }))
        << c.name << " never got the lists";
  }

  // The pointer leads into the panel's list, which later events may replace, so look the member up
  // again after each wait. Null means that the viewer's list doesn't hold that user.
  const wire::ServerMember* member(Client& viewer, const Client& who) {
    for (const auto& m : viewer.panel().members) {
      if (m.user_id == who.id) return &m;
    }
    return nullptr;
  }

  LogicDriver driver{1200, 1400};
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  // Declared after the node and the directory and so destroyed before them: the backends end while
  // the node they talk to and their files still exist.
  std::unique_ptr<Client> alice, mo, pat;
  Uuid server, general, moderator_role;
};

TEST_F(ServerSettingsLive, EachViewerSeesTheTabsAndButtonsOfTheirRights) {
  using Tab = ServerSettingsTab;
  const std::string kick = text("gui-app-render-server-members-panel-6");
  const std::string ban = text("gui-app-render-server-members-panel-8");
  const std::string add = text("gui-app-render-members-panel-7");
  const std::string create = text("gui-app-render-server-members-panel-40");
  const std::string remove = text("gui-app-render-members-panel-5");
  // The headings contain the length of their list. Nothing is reported and nobody is banned in
  // this test, so the text to look for is the one with 0.
  const std::string reports = i18n::format_message("en", "gui-app-render-server-members-panel-24", {{"panel", 0}});
  const std::string bans = i18n::format_message("en", "gui-app-render-server-members-panel-17", {{"panel", 0}});
  const std::string upload = text("gui-app-render-server-members-panel-3");
  const std::string transfer = text("gui-app-render-server-members-panel-28");
  const std::string remove_server = text("gui-app-render-server-members-panel-30");
  const std::string leave = text("gui-app-render-server-members-panel-32");
  // What each page may show; each viewer's row names the ones it must show, the rest must be absent.
  struct Page {
    Tab tab;
    std::vector<std::string> controls;
  };
  const std::vector<Page> pages = {
      {Tab::Members, {kick, ban, "assign-role", "ban-duration", add, "🔒"}},
      {Tab::Roles, {create, remove}},
      {Tab::Invites, {text("gui-app-render-members-panel-8")}},
      {Tab::Moderation, {reports, bans, text("gui-app-render-server-members-panel-22")}},
      {Tab::Overview, {upload, transfer, remove_server, leave}},
  };
  struct Case {
    Client* viewer;
    std::vector<Tab> tabs;
    std::set<std::string> shown;
  };
  // The moderator has no invites tab and no remove button, because the one role made here has
  // their own rank, 50, and a role must rank below its remover. The owner is offered transfer and
  // deletion but not leaving. The plain member gets the lock mark and the leave button.
  const Case cases[] = {
      {alice.get(),
       {Tab::Members, Tab::Roles, Tab::Invites, Tab::Moderation, Tab::Overview},
       {kick, ban, "assign-role", "ban-duration", add, "🔒", create, remove, text("gui-app-render-members-panel-8"),
        reports, bans, text("gui-app-render-server-members-panel-22"), upload, transfer, remove_server}},
      {mo.get(),
       {Tab::Members, Tab::Roles, Tab::Moderation, Tab::Overview},
       {kick, ban, "assign-role", "ban-duration", "🔒", create, reports, bans,
        text("gui-app-render-server-members-panel-22"), leave}},
      {pat.get(), {Tab::Members, Tab::Roles, Tab::Overview}, {"🔒", leave}},
  };
  for (const auto& c : cases) {
    Client& v = *c.viewer;
    SCOPED_TRACE(v.name);
    open_settings(v);
    // The moderation lists come only to those who may see them; wait for them before looking.
    if (v.id != pat->id) {
      // Waits for the requests and not for entries, since both lists are empty here and no entry
      // would ever come.
      ASSERT_TRUE(frames_until(v, [&] { return v.panel().moderation_requested && v.panel().reports_requested; }));
    }
    std::vector<Tab> tabs;
    // Tabs are gathered in the order of pages, which is also the order in each case, so the
    // comparison is about which tabs exist and not where they are drawn.
    for (const auto& page : pages) {
      if (shows(tab_label(v, page.tab), WidgetRole::Selectable)) tabs.push_back(page.tab);
    }
    EXPECT_EQ(tabs, c.tabs);
    for (const auto& page : pages) {
      // A tab the viewer lacks can't be clicked. Its absence has already been compared above.
      if (std::ranges::find(tabs, page.tab) == tabs.end()) continue;
      show_tab(v, page.tab);
      for (const auto& control : page.controls) {
        EXPECT_EQ(shows(control), c.shown.contains(control))
            << control << " on tab " << static_cast<int>(page.tab);
      }
    }
    // Only the lists the rights allow were asked for.
    EXPECT_EQ(v.sent_count<cmd::FetchServerJoinRequests>(), v.id == alice->id ? 1U : 0U);
    // Exactly one request, although many frames have been drawn and tabs switched: the window must
    // ask once and not on each frame.
    EXPECT_EQ(v.sent_count<cmd::FetchReports>(), v.id == pat->id ? 0U : 1U);
    EXPECT_EQ(v.sent_count<cmd::FetchModeration>(), v.id == pat->id ? 0U : 1U);
    EXPECT_EQ(v.sent_count<cmd::FetchServerRoles>(), 1U);
  }
}

TEST_F(ServerSettingsLive, RolesAreMadeBelowTheMakersRankAndOwnersChooseUpTo1000) {
  open_settings(*mo);
  show_tab(*mo, ServerSettingsTab::Roles);
  auto& p = mo->panel();
  // The grid holds the rank below the moderator's own, whatever is put in.
  struct Attempt {
    std::int32_t put, kept;
  };
  for (auto [put, kept] : {Attempt{kModeratorRank, kModeratorRank - 1}, Attempt{kModeratorRank + 500, kModeratorRank - 1},
                           Attempt{-3, 0}, Attempt{kModeratorRank - 1, kModeratorRank - 1}}) {
    // Written straight into the panel, past the field's own limits, so this tests the holding done
    // on each frame: 50 and 550 both become 49, -3 becomes 0, and 49 stays.
    p.new_role_rank = put;
    frames(*mo, 1);
    EXPECT_EQ(p.new_role_rank, kept) << put;
  }
  // Typed into the number field, a rank above the moderator's own is held below it as well.
  p.new_role_rank = 10;
  frames(*mo, 1);
  const RecordedItem* rank = driver.recorder().find(text("gui-server-settings-role-rank"), WidgetRole::TextField);
  ASSERT_NE(rank, nullptr);
  driver.click_at(*rank);
  driver.click_at(*rank);
  frames(*mo, 8);
  // 77 is above the moderator's 50 but far below the owner's limit of 1000, so ending at 49 shows
  // that the viewer's own rank is what counts.
  driver.type("77");
  frames(*mo, 2);
  driver.press_key(ImGuiKey_Enter);
  frames(*mo, 3);
  EXPECT_EQ(p.new_role_rank, kModeratorRank - 1);

  const RecordedItem* name = driver.recorder().find("new-role-name", WidgetRole::TextField);
  ASSERT_NE(name, nullptr);
  // Without a name the create button is disabled. The frame looked at is the one drawn before
  // anything is typed.
  EXPECT_FALSE(driver.recorder().find(text("gui-app-render-server-members-panel-40"))->enabled);
  click_item(*mo, name);
  driver.type("  Helper  ");
  frames(*mo, 3);
  click(*mo, text("gui-server-settings-role-permissions"));  // leaves the field
  // The highest rank a moderator of rank 50 may give, so it must pass unchanged, and the node must
  // accept it too.
  p.new_role_rank = 49;
  click(*mo, text("gui-app-format-server-permissions-2"), WidgetRole::Checkbox);
  click(*mo, text("gui-app-format-server-permissions-5"), WidgetRole::Checkbox);
  // The two boxes add their bits: 2 + 16 = 18, both among the moderator's own permissions.
  EXPECT_EQ(p.new_role_permissions, 18U);
  click(*mo, text("gui-app-render-server-members-panel-40"), WidgetRole::Button);
  // The form is emptied when the command goes out, before the node has answered, so the next role
  // starts from nothing.
  EXPECT_TRUE(p.new_role_name.empty());
  EXPECT_EQ(p.new_role_rank, 0);
  EXPECT_EQ(p.new_role_permissions, 0U);
  // Waits for the node's own list, which proves that the role was accepted. The name typed with
  // blanks around it must come back as plain Helper.
  ASSERT_TRUE(frames_until(*mo, [&] {
    return std::ranges::any_of(p.roles, [](const auto& r) { return r.name == "Helper" && r.rank == 49 && r.permissions == 18; });
  })) << "the node never listed the moderator's role";
  // The moderator may remove the role just made (below their rank), not their own.
  const std::string helper = i18n::format_message("en", "gui-app-render-server-members-panel-35",
                                                  {{"name", "Helper"}, {"rank", 49}, {"default_mark", ""}});
  EXPECT_TRUE(shows(helper));
  // The row may be named by any label, here the text of the role. At rank 49 it lies below the
  // moderator's 50, so its remove button is drawn.
  EXPECT_NE(beside_member(text("gui-app-render-members-panel-5"), helper), nullptr);

  open_settings(*alice);
  show_tab(*alice, ServerSettingsTab::Roles);
  auto& q = alice->panel();
  // The owner isn't held below a rank: 1000 and 700 stay, 1001 comes down to 1000 and -1 goes up
  // to 0.
  for (auto [put, kept] : {Attempt{1000, 1000}, Attempt{1001, 1000}, Attempt{0, 0}, Attempt{-1, 0}, Attempt{700, 700}}) {
    q.new_role_rank = put;
    frames(*alice, 1);
    EXPECT_EQ(q.new_role_rank, kept) << put;
  }
  q.new_role_name = "Elders";
  // The top of the range is really sent, to see that the node takes 1000 and the limit isn't just
  // the form's.
  q.new_role_rank = 1000;
  frames(*alice, 2);
  click(*alice, text("gui-app-render-server-members-panel-40"), WidgetRole::Button);
  ASSERT_TRUE(frames_until(*alice, [&] {
    return std::ranges::any_of(q.roles, [](const auto& r) { return r.name == "Elders" && r.rank == 1000; });
  }));
}

TEST_F(ServerSettingsLive, ABanWithADurationIsLiftedFromTheModerationTab) {
  open_settings(*alice);
  // The duration chosen at one member holds for the ban of another.
  click_item(*alice, beside_member("ban-duration", "morgan"));
  click(*alice, text("gui-ban-7d"), WidgetRole::Selectable);
  // Seven days in seconds: 7 x 24 x 3600 = 604800. The panel keeps one duration for all rows,
  // which is why it applies to the next ban.
  EXPECT_EQ(alice->panel().ban_duration, 604800U);
  click_item(*alice, beside_member(text("gui-app-render-server-members-panel-8"), "patrick"));
  ASSERT_EQ(alice->sent_count<cmd::BanServerMember>(), 1U);
  EXPECT_EQ(testing::only<cmd::BanServerMember>(alice->sent)[0].duration_secs, 604800);
  // The ban list and the member list are separate, and one may be renewed before the other, so
  // both are awaited.
  ASSERT_TRUE(frames_until(*alice, [&] { return alice->panel().bans.size() == 1 && member(*alice, *pat) == nullptr; }));
  const std::string path = "/v1/servers/" + server.to_string() + "/members/" + pat->id.to_string();
  bool with_duration = false;
  // The command alone would not show what went over the wire. The requests hold everything asked
  // of the node so far, so all are searched for the removal that carries both the ban and its
  // duration.
  for (const auto& r : node.requests()) {
    with_duration = with_duration || (r.method == "DELETE" && r.target == path + "?ban=true&ban_duration_secs=604800");
  }
  EXPECT_TRUE(with_duration);

  show_tab(*alice, ServerSettingsTab::Moderation);
  // A reference into the panel's list. It is read before any further frames, which could bring a
  // new list in its place.
  const auto& b = alice->panel().bans[0];
  ASSERT_TRUE(b.expires_at.has_value());
  EXPECT_TRUE(shows(ban_row_text(b)));
  EXPECT_EQ(ban_row_text(b), "patrick — " + i18n::format_message("en", "gui-app-render-server-members-panel-19",
                                                             {{"short_date_time", format_short_datetime(*b.expires_at)}}));
  // The log is filled by its own answer, so it is awaited separately from the bans before the
  // lift.
  ASSERT_TRUE(frames_until(*alice, [&] { return !alice->panel().moderation_log.empty(); }));
  click(*alice, text("gui-app-render-server-members-panel-21"), WidgetRole::Button);
  ASSERT_TRUE(frames_until(*alice, [&] { return alice->panel().bans.empty(); }));
  // The list is empty in the state by now, and two more frames make sure that the text for an
  // empty list is what was drawn last.
  frames(*alice, 2);
  EXPECT_TRUE(shows(text("gui-app-render-server-members-panel-18")));
  // Lifted, the ban no longer keeps pat out: the owner adds pat again.
  show_tab(*alice, ServerSettingsTab::Members);
  // Blanks around the name must not keep the node from finding the account. The field is emptied
  // on sending, while the member shows up once the answer is in.
  alice->panel().add_member_input = "  patrick ";
  frames(*alice, 1);
  click(*alice, text("gui-app-render-members-panel-7"), WidgetRole::Button);
  EXPECT_TRUE(alice->panel().add_member_input.empty());
  ASSERT_TRUE(frames_until(*alice, [&] { return member(*alice, *pat) != nullptr; }));
}

TEST_F(ServerSettingsLive, AReportIsResolvedFromTheModerationTab) {
  // The message and the report come through the backends, without windows. The id given by the
  // node is kept, because both the report and the final check name the message by it.
  pat->backend.send(cmd::SendText{std::nullopt, "buy cheap watches", general, false});
  auto sent = pat->backend.next_of<ev::NewMessages>();
  ASSERT_EQ(sent.messages.size(), 1U);
  const std::int64_t message = sent.messages[0].id;
  alice->backend.send(cmd::ReportMessage{"buy cheap watches", general, message});
  // The report must be on the node before the moderator's window opens and fetches the list.
  alice->backend.next_of<ev::ReportSent>();

  open_settings(*mo);
  ASSERT_TRUE(frames_until(*mo, [&] { return mo->panel().reports.size() == 1; }));
  show_tab(*mo, ServerSettingsTab::Moderation);
  // Read just before the click, since resolving takes this entry out of the list that the
  // reference leads into.
  const auto& r = mo->panel().reports[0];
  EXPECT_TRUE(shows(report_heading_text(r)));
  EXPECT_TRUE(shows("buy cheap watches"));
  click(*mo, text("gui-app-render-server-members-panel-26"), WidgetRole::Button);
  auto resolved = testing::only<cmd::ResolveReport>(mo->sent);
  ASSERT_EQ(resolved.size(), 1U);
  // One click does two things in a single command: it closes the report as deleted and names the
  // message to remove.
  EXPECT_EQ(resolved[0].resolution, "deleted");
  ASSERT_TRUE(resolved[0].delete_message.has_value());
  EXPECT_EQ(resolved[0].delete_message->message_id, message);
  ASSERT_TRUE(frames_until(*mo, [&] { return mo->panel().reports.empty(); }));
  frames(*mo, 2);
  EXPECT_TRUE(shows(text("gui-app-render-node-admin-22")));
  // The node's own store is asked, because a report vanishing from the window doesn't prove that
  // the message is gone.
  const auto stored = node.messages_of(general.to_string());
  EXPECT_TRUE(std::ranges::none_of(stored, [&](const testnode::StoredMessage& m) { return m.id == message; }));
}

TEST_F(ServerSettingsLive, OwnershipMovesOnceAMemberIsPickedAndTheDangerButtonsWaitForTheirBox) {
  // A member leaves only after ticking the box.
  open_settings(*pat);
  show_tab(*pat, ServerSettingsTab::Overview);
  const std::string leave = text("gui-app-render-server-members-panel-32");
  EXPECT_FALSE(driver.recorder().find(leave)->enabled);
  // The click lands on the disabled button and must send nothing. After the box is ticked the very
  // same click sends one command.
  click(*pat, leave, WidgetRole::Button);
  EXPECT_EQ(pat->sent_count<cmd::LeaveServer>(), 0U);
  click(*pat, text("gui-app-render-server-members-panel-31"), WidgetRole::Checkbox);
  EXPECT_TRUE(driver.recorder().find(leave)->enabled);
  click(*pat, leave, WidgetRole::Button);
  EXPECT_EQ(pat->sent_count<cmd::LeaveServer>(), 1U);
  // The settings vanish from the chat state once the server is gone from it, so the panel may not
  // be touched after this.
  ASSERT_TRUE(frames_until(*pat, [&] { return !pat->chat().server_settings.has_value(); }))
      << "the window stayed open after leaving";

  // The owner picks the new owner; the transfer goes at once.
  open_settings(*alice, 2);
  show_tab(*alice, ServerSettingsTab::Overview);
  const std::string transfer = text("gui-app-render-server-members-panel-28");
  // Until a member is picked the button is disabled, and the box shows the text of the check below
  // instead of a name.
  EXPECT_FALSE(driver.recorder().find(transfer)->enabled);
  EXPECT_EQ(transfer_choice_text(alice->panel(), alice->id), text("gui-app-render-server-members-panel-27"));
  click(*alice, "transfer-owner", WidgetRole::Combo);
  EXPECT_FALSE(shows("alice", WidgetRole::Selectable));  // not to oneself
  click(*alice, "morgan", WidgetRole::Selectable);
  EXPECT_EQ(alice->panel().transfer_target, mo->id);
  click(*alice, transfer, WidgetRole::Button);
  // Sending clears the choice at once, so a second click can't repeat the transfer.
  EXPECT_FALSE(alice->panel().transfer_target.has_value());
  EXPECT_EQ(alice->sent_count<cmd::TransferServerOwnership>(), 1U);
  // The member is looked up anew on each pass, because the list may have been replaced since the
  // last one. Null is allowed for while it changes.
  ASSERT_TRUE(frames_until(*alice, [&] {
    const auto* m = member(*alice, *mo);
    return m != nullptr && m->is_owner;
  })) << "the ownership never moved";
  // No longer the owner, alice is offered leaving instead of deleting.
  frames(*alice, 2);
  EXPECT_TRUE(shows(text("gui-app-render-server-members-panel-32")));
  EXPECT_FALSE(shows(text("gui-app-render-server-members-panel-30")));

  // The new owner deletes the server, once the box is ticked.
  open_settings(*mo, 2);
  // This window was opened after the transfer, so the moderator of the setup sees the owner's page
  // here, with deletion in place of leaving.
  show_tab(*mo, ServerSettingsTab::Overview);
  const std::string remove = text("gui-app-render-server-members-panel-30");
  click(*mo, remove, WidgetRole::Button);
  // As with leaving, an unticked box means no command. The same button sends one after the tick.
  EXPECT_EQ(mo->sent_count<cmd::DeleteServer>(), 0U);
  click(*mo, text("gui-app-render-server-members-panel-29"), WidgetRole::Checkbox);
  click(*mo, remove, WidgetRole::Button);
  EXPECT_EQ(mo->sent_count<cmd::DeleteServer>(), 1U);
  ASSERT_TRUE(frames_until(*mo, [&] { return !mo->chat().server_settings.has_value(); }))
      << "the window stayed open after the deletion";
  // The deletion must also take the server out of the sidebar's list, not just close its settings.
  EXPECT_TRUE(std::ranges::none_of(mo->chat().servers, [&](const auto& v) { return v.id == server; }));
}

}  // namespace server_settings_live_test
}  // namespace ravik::gui
