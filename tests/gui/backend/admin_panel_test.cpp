/*
 * Drives the administrator's panel through a backend against a test node: who gets it, what it
 * holds, and what an action on it brings back. A fetch first asks the node about the role and,
 * given a yes, loads six sections, each of which may fail alone and then reads as null. An
 * AdminAction that succeeds is followed by a freshly loaded panel, with an invitation's link ahead
 * of it; one that fails gives an error text instead. Tests must consume each panel before sending
 * the next command, or they would later read an outdated one.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "gui/backend/admin_panel.h"
#include "membership_support.h"
#include "message_support.h"
#include "testnode/node_admin.h"

namespace ravik::backend::testing {
namespace admin_panel_test {

using nlohmann::json;

// The panel that the next AdminPanel event carries; fails the test when it carries none.
AdminPanelData panel_of(Backend& b) {
  auto panel = b.next_of<event::AdminPanel>();
  // An event without a snapshot is what a user who is no administrator gets. Throwing ends the
  // test before the empty optional is dereferenced.
  if (!panel.snapshot) throw std::runtime_error("the panel came without data");
  return *panel.snapshot;
}

// The result points into the given panel and is valid only as long as that panel is. It is null
// when the name is not listed and also when the users section failed to load and is no array.
const json* user_named(const AdminPanelData& panel, const std::string& name) {
  if (!panel.users.is_array()) return nullptr;
  for (const auto& u : panel.users) {
    if (u.value("username", "") == name) return &u;
  }
  return nullptr;
}

// Every event up to the next AdminPanel, that one included.
std::vector<BackendEvent> events_through_panel(Backend& b) {
  // Order is kept and the panel is the last element, so a caller can tell what was delivered
  // before it.
  std::vector<BackendEvent> out;
  for (;;) {
    out.push_back(b.next());
    if (std::holds_alternative<event::AdminPanel>(out.back())) return out;
  }
}

std::size_t links_among(const std::vector<BackendEvent>& events) {
  std::size_t n = 0;
  for (const auto& e : events) n += std::holds_alternative<event::AdminLink>(e) ? 1 : 0;
  return n;
}

// Alice is the administrator in each test. Her backend is declared after the node and the
// directory, so it is destroyed before the things it uses.
class BackendAdminPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The account must exist on the node before it can be given the role.
    sign_up(alice_, node_, dir_.path(), "alice", 1);
    EXPECT_TRUE(testnode::set_node_admin(node_, "alice"));
  }

  testnode::TestNode node_;
  ravik::testing::TempDir dir_;
  Backend alice_{eager_sync_options()};
};

TEST_F(BackendAdminPanel, TheAdministratorSeesTheNodeAndDisablesAnAccount) {
  EnglishTexts english;
  Backend bob(eager_sync_options());
  Backend carol(eager_sync_options());
  sign_up(bob, node_, dir_.path(), "bob", 2);
  sign_up(carol, node_, dir_.path(), "carol", 3);
  const Uuid c = start_between(bob, carol, "carol");
  bob.send(command::SendText{std::nullopt, "rude words", c, false});
  // The node's id for the message, needed by the report below, comes with the event for Bob's own
  // message; at(0) throws if that event is empty.
  const std::int64_t rude = bob.next_of<event::NewMessages>().messages.at(0).id;
  // A report on a direct message goes to the node's administrator.
  carol.send(command::ReportMessage{"rude words", c, rude});
  // Waiting for this confirmation puts the report on the node before the panel is fetched.
  carol.next_of<event::ReportSent>();

  alice_.send(command::FetchAdminPanel{});
  AdminPanelData panel = panel_of(alice_);
  // Alice from the fixture, plus Bob and Carol.
  EXPECT_EQ(panel.stats.value("users", 0), 3);
  EXPECT_TRUE(panel.health.is_object());
  EXPECT_EQ(panel.settings.value("registration_mode", ""), "open");
  // An empty array means loaded with nothing in it; a section that could not be loaded would be
  // null.
  EXPECT_EQ(panel.invites, json::array());
  ASSERT_NE(user_named(panel, "alice"), nullptr);
  EXPECT_EQ((*user_named(panel, "alice"))["is_admin"], true);
  ASSERT_NE(user_named(panel, "bob"), nullptr);
  // Null while the account is active, a string once it is disabled, and null again after it is
  // enabled.
  EXPECT_TRUE((*user_named(panel, "bob"))["disabled_at"].is_null());
  ASSERT_EQ(panel.reports.size(), 1u);
  EXPECT_EQ(panel.reports[0]["text"], "rude words");
  EXPECT_EQ(panel.reports[0]["reporter_username"], "carol");
  EXPECT_EQ(panel.reports[0]["author_username"], "bob");
  const std::int64_t report_id = panel.reports[0]["id"].get<std::int64_t>();

  // The author is disabled, then the report resolved, as the panel's two requests do it.
  alice_.send(command::AdminAction{"POST", "/admin/users/bob/disable", std::nullopt});
  // Replaces the earlier panel with the reloaded one; pointers from user_named into the old one
  // must not be kept across this.
  panel = panel_of(alice_);
  EXPECT_TRUE((*user_named(panel, "bob"))["disabled_at"].is_string());
  alice_.send(command::AdminAction{"POST", "/admin/reports/" + std::to_string(report_id) + "/resolve",
                                   R"({"resolution": "actioned"})"});
  // A resolved report leaves the list, so the section is empty again.
  EXPECT_EQ(panel_of(alice_).reports, json::array());

  // The disabled account can do nothing more on the node.
  const std::size_t stored = node_.messages_of(c.to_string()).size();
  bob.send(command::SendText{std::nullopt, "still here?", c, false});
  EXPECT_NE(bob.next_of<event::ErrorText>().text.find(catalogue_text("core-check-status-13")), std::string::npos);
  EXPECT_EQ(node_.messages_of(c.to_string()).size(), stored);

  alice_.send(command::AdminAction{"POST", "/admin/users/bob/enable", std::nullopt});
  // The temporary panel lives until the end of the full statement, so the pointer into it is still
  // valid here.
  EXPECT_TRUE((*user_named(panel_of(alice_), "bob"))["disabled_at"].is_null());
  bob.send(command::SendText{std::nullopt, "back again", c, false});
  EXPECT_EQ(bob.next_of<event::NewMessages>().conversation_id, c);

  // An invitation's link is handed over before the panel that lists it.
  alice_.send(command::AdminAction{"POST", "/admin/invites", R"({"max_uses": 2, "valid_days": 7, "grants_admin": false})"});
  // Collects everything up to the panel, because panel_of would give only the panel and say
  // nothing of a link that came before it.
  auto inviting = events_through_panel(alice_);
  ASSERT_EQ(links_among(inviting), 1u);
  for (const auto& e : inviting) {
    if (const auto* link = std::get_if<event::AdminLink>(&e)) {
      EXPECT_TRUE(link->link.starts_with(node_.address() + "/invite/")) << link->link;
    }
  }
  // The last event is an AdminPanel by the way the list was gathered, so std::get does not throw.
  const auto& after_invite = std::get<event::AdminPanel>(inviting.back());
  ASSERT_TRUE(after_invite.snapshot);
  EXPECT_EQ(after_invite.snapshot->invites.size(), 1u);

  // A change whose reply is empty: only the reloaded panel.
  alice_.send(command::AdminAction{"PUT", "/admin/settings", R"({"registration_mode": "invite"})"});
  auto closing = events_through_panel(alice_);
  EXPECT_EQ(links_among(closing), 0u);
  // Asks the node itself, so the change is confirmed apart from what the reloaded panel says.
  EXPECT_EQ(testnode::registration_mode(node_), "invite");
  ASSERT_TRUE(std::get<event::AdminPanel>(closing.back()).snapshot);
  EXPECT_EQ(std::get<event::AdminPanel>(closing.back()).snapshot->settings.value("registration_mode", ""), "invite");
}

TEST_F(BackendAdminPanel, OnlyTheValueTrueMakesAnAdministrator) {
  // Near misses: false, the text "true", the number 1, a missing member, and a true inside an
  // array. Each must count as no, so neither truthiness nor conversion may decide the role.
  const char* const replies[] = {R"({"is_admin": false})", R"({"is_admin": "true"})", R"({"is_admin": 1})", "{}",
                                 "[true]"};
  for (const char* reply : replies) {
    testnode::override_admin_reply(node_, "GET", "/admin/me", std::string(reply));
    alice_.send(command::FetchAdminPanel{});
    EXPECT_FALSE(alice_.next_of<event::AdminPanel>().snapshot) << reply;
  }
  // The override goes first, so that the next answer is the node's own, for an account whose role
  // has just been taken away.
  testnode::override_admin_reply(node_, "GET", "/admin/me", std::nullopt);
  EXPECT_TRUE(testnode::set_node_admin(node_, "alice", false));
  alice_.send(command::FetchAdminPanel{});
  EXPECT_FALSE(alice_.next_of<event::AdminPanel>().snapshot);
  // The count covers the whole test so far, all six fetches, so none of them went past the
  // question about the role.
  EXPECT_EQ(requests_to(node_, "GET", "/v1/admin/stats"), 0u) << "nobody but an administrator asks for the sections";
  // A failed question about the role gives no panel either.
  node_.fail_path("/v1/admin/me", 1, 500);
  alice_.send(command::FetchAdminPanel{});
  EXPECT_FALSE(alice_.next_of<event::AdminPanel>().snapshot);
  EXPECT_EQ(requests_to(node_, "GET", "/v1/admin/stats"), 0u);
}

TEST_F(BackendAdminPanel, FailedSectionsAreNullAndAFailedActionLeavesThePanel) {
  // Only the next health request fails; the other sections must still arrive with their data.
  node_.fail_path("/v1/admin/health", 1, 503);
  alice_.send(command::FetchAdminPanel{});
  AdminPanelData panel = panel_of(alice_);
  EXPECT_TRUE(panel.health.is_null());
  EXPECT_TRUE(panel.stats.is_object());
  EXPECT_TRUE(panel.users.is_array());

  // Called an administrator but refused every section: six nulls, still a panel.
  EXPECT_TRUE(testnode::set_node_admin(node_, "alice", false));
  // The role question is answered yes while the node no longer holds Alice for an administrator,
  // so the panel is attempted and each section is refused.
  testnode::override_admin_reply(node_, "GET", "/admin/me", R"({"is_admin": true})");
  alice_.send(command::FetchAdminPanel{});
  panel = panel_of(alice_);
  for (const json* section : {&panel.stats, &panel.health, &panel.settings, &panel.invites, &panel.users,
                              &panel.reports}) {
    // Null sections inside a present snapshot differ from having no snapshot: panel_of above would
    // have thrown for the latter.
    EXPECT_TRUE(section->is_null());
  }
  // Both changes are undone, so the refusal that follows is about the unknown user and not about
  // Alice's role.
  testnode::override_admin_reply(node_, "GET", "/admin/me", std::nullopt);
  EXPECT_TRUE(testnode::set_node_admin(node_, "alice"));

  // The node refuses: one text, and the panel is not reloaded.
  alice_.send(command::AdminAction{"POST", "/admin/users/nobody/disable", std::nullopt});
  EXPECT_FALSE(alice_.next_of<event::ErrorText>().text.empty());
  // Goes through what still arrives after the error, since a reload could come later than the
  // text.
  for (const auto& e : events_until_settled(alice_)) EXPECT_FALSE(std::holds_alternative<event::AdminPanel>(e));

  // A body that is no JSON is refused before anything is sent.
  const std::size_t before = node_.requests().size();
  alice_.send(command::AdminAction{"PUT", "/admin/settings", "{registration_mode: open"});
  EXPECT_EQ(alice_.next_of<event::ErrorText>().text, catalogue_text("gui-backend-admin-action-body"));
  EXPECT_EQ(node_.requests().size(), before);

  // A "link" that is no text is not handed on.
  testnode::override_admin_reply(node_, "POST", "/admin/invites", R"({"link": 5})");
  alice_.send(command::AdminAction{"POST", "/admin/invites", R"({"max_uses": 1, "valid_days": 1, "grants_admin": false})"});
  // The action still counts as done and the panel is reloaded, which is what ends the collecting;
  // only the link is dropped.
  EXPECT_EQ(links_among(events_through_panel(alice_)), 0u);
}

}  // namespace admin_panel_test
}  // namespace ravik::backend::testing
