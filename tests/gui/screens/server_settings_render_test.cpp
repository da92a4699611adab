// The server settings window on the real renderer: every tab as its owner sees it, with members,
// roles, an invite link with its code, join requests, reports, bans and the log, in English and
// Russian; and the moderator's pages. The pictures go to build/screenshots/.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "gui/screens/server_settings.h"
#include "i18n/i18n.h"
#include "support/rendered_app.h"

namespace ravik::gui {
namespace server_settings_render_test {

namespace ev = backend::event;

// Spreads small numbers over the leading byte so that neighbouring ids look different from their
// first digits: 50 * 53 is 2650, which the cast cuts to 90. The last byte holds n unchanged, so
// two different arguments can't give the same id.
common::Uuid sid(std::uint8_t n) {
  common::Uuid u{};
  u.bytes[0] = static_cast<std::uint8_t>(n * 53);
  u.bytes[7] = 0x4a;
  u.bytes[15] = n;
  return u;
}

// The role number goes through sid() like the user number, so a member given role 31 points at the
// role that populate() lists as sid(31). Nothing checks that the role name, permissions and rank
// agree with that list; the caller has to keep them in step.
wire::ServerMember member(std::uint8_t n, std::string name, std::string role, std::uint8_t role_id,
                          std::int32_t permissions, std::int32_t rank, bool owner = false) {
  wire::ServerMember m;
  m.user_id = sid(n);
  m.username = std::move(name);
  m.role_id = sid(role_id);
  m.role_name = std::move(role);
  m.permissions = permissions;
  m.rank = rank;
  m.is_owner = owner;
  return m;
}

struct ServerApp : testing::RenderedApp {
  // A fatal assertion leaves only this helper, so populate() goes on after a failed send and the
  // test notices later, by the member count.
  void send(backend::BackendEvent e) { ASSERT_TRUE(events->send(std::move(e))); }

  // Signs in as `me` and opens the settings of a server with four members and three roles.
  void populate(std::uint8_t me) {
    // The argument is also the user's number: 1 is anna, the owner in the member list below, and 2
    // is boris, who holds role 31. Any other number would sign in as boris with an id that doesn't
    // match his row.
    const std::string name = me == 1 ? "anna" : "boris";
    send(ev::SignedIn{{}, name, name + "@node", sid(me)});
    frames(1);
    send(ev::Servers{{{sid(50), "Book club", me == 1 ? "" : "Moderator", me == 1, true}}});
    frames(1);
    // The panel is put in place before the lists are sent, and each list carries the same server
    // id as the panel, because lists for another server don't change it.
    ServerSettingsPanel panel;
    panel.server_id = sid(50);
    panel.open = true;
    chat().server_settings = panel;
    chat().open_server = sid(50);
    const Uuid s = sid(50);
    // Boris's 26 (2 + 8 + 16) and rank 50 repeat the Moderator role sent next, while anna has no
    // permission bits and relies on the owner flag.
    send(ev::ServerMembers{{member(1, "anna", "Owner", 30, 0, 1000, true), member(2, "boris", "Moderator", 31, 26, 50),
                            member(3, "carol", "Member", 32, 0, 0), member(4, "dmitri", "Member", 32, 0, 0)},
                           s});
    send(ev::ServerRoles{{{sid(31), "Moderator", 26, 50, false}, {sid(33), "Helper", 1 | 32, 10, false},
                          {sid(32), "Member", 0, 0, true}},
                         s});
    send(ev::ServerJoinRequests{{{7, "eve"}}, s});
    send(ev::ServerInviteLink{"http://127.0.0.1:8080/join/7f1c2a9e-0d44-4c8e-9b0a-2f6d5e3c1b8a", s});
    // One link has a limit, with 3 of 10 uses spent. The other has none and carries a time that
    // can't be parsed, so both forms of the row get into the picture.
    wire::ServerInviteInfo limited{sid(40), "anna", "2026-12-14T09:30:00Z", std::nullopt, 10, 3};
    wire::ServerInviteInfo open_link{sid(41), "boris", "not a time", std::nullopt, std::nullopt, 5};
    // A ban with an end and one without, which is shown as lasting forever.
    wire::ServerBan week{sid(5), "spammer", "2026-12-15T10:00:00Z", "2026-12-22T10:00:00Z"};
    wire::ServerBan ever{sid(6), "troll", "2026-12-01T10:00:00Z", std::nullopt};
    wire::ModLogEntry banned{"anna", "ban", "spammer", "7 days", "2026-12-15T10:00:00Z"};
    wire::ModLogEntry role{"anna", "role_change", "boris", "Moderator", "2026-12-10T18:20:00Z"};
    send(ev::ModerationLists{std::vector{week, ever}, std::vector{banned, role}, std::vector{limited, open_link}, s});
    wire::Report report;
    report.id = 3;
    report.conversation_id = sid(20);
    report.channel_name = "general";
    report.message_id = 12;
    report.reporter_username = "carol";
    report.author_username = "dmitri";
    report.text = "Buy cheap watches at my site!";
    report.reason = "spam";
    report.created_at = "2026-12-16T08:05:00Z";
    // The copy keeps the reporter, channel and time; only the author and the reason are emptied,
    // to show what the row puts in their place.
    wire::Report gone = report;
    gone.id = 4;
    gone.author_username.reset();
    gone.reason.reset();
    gone.text = "a message of a deleted account";
    send(ev::Reports{{report, gone}, s});
    frames(4);
  }
};

TEST(ServerSettingsRender, EveryTabOfTheOwnerAndTheModeratorInBothLanguages) {
  using Tab = ServerSettingsTab;
  // Overview stands last because its step ticks danger_confirmed and nothing unticks it, so no
  // other tab is pictured in that state.
  const std::pair<Tab, std::string_view> tabs[] = {{Tab::Members, "members"},
                                                   {Tab::Roles, "roles"},
                                                   {Tab::Invites, "invites"},
                                                   {Tab::Moderation, "moderation"},
                                                   {Tab::Overview, "server"}};
  for (std::string_view lang : {"en", "ru"}) {
    for (std::uint8_t me : {1, 2}) {
      SCOPED_TRACE(fmt::format("{} as {}", lang, me));
      // A new application for each language and user, so no tab, tick or list is carried over from
      // the pass before.
      ServerApp r;
      ASSERT_TRUE(r.driver.ok());
      i18n::set_language(lang);
      r.populate(me);
      // Stops before any picture is taken if the lists didn't reach the panel.
      ASSERT_EQ(r.chat().server_settings->members.size(), 4U);
      for (auto [tab, name] : tabs) {
        // The tabs depend on the signed-in user's rights, so a tab hidden from this user is
        // skipped and gets no picture.
        ServerRights rights = server_rights(r.chat(), sid(50));
        auto shown = visible_server_tabs(rights);
        if (std::ranges::find(shown, tab) == shown.end()) continue;
        r.chat().server_settings->tab = tab;
        if (tab == Tab::Overview) r.chat().server_settings->danger_confirmed = true;
        r.frames(3);
        // The window can move off a tab by itself when the right to it is missing, and the picture
        // would then show another page under this tab's name.
        ASSERT_EQ(r.chat().server_settings->tab, tab);
        // The name is made of viewer, tab and language, for example
        // server-settings-owner-roles-en, so no two pictures of a run share one.
        r.shot(fmt::format("server-settings-{}-{}-{}", me == 1 ? "owner" : "moderator", name, lang));
      }
    }
  }
}

}  // namespace server_settings_render_test
}  // namespace ravik::gui
