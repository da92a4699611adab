// The conversation members window and the key comparison window on the real renderer, in English
// and Russian: the owner's panel with a moderator, members, an invite link with its code and join
// requests; a plain member's panel; the popup with a number, waiting and for a missing user. The
// pictures go to build/screenshots/.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "support/rendered_app.h"

namespace ravik::gui {
namespace members_panel_render_test {

namespace ev = backend::event;

common::Uuid uid(std::uint8_t n) {
  common::Uuid u{};
  u.bytes[0] = static_cast<std::uint8_t>(n * 41);
  u.bytes[15] = n;
  return u;
}

struct MembersApp : testing::RenderedApp {
  void send(backend::BackendEvent e) { ASSERT_TRUE(events->send(std::move(e))); }

  // Signs in as anna with the group open and its members window showing, anna holding `role`.
  void open(const std::string& role) {
    send(ev::SignedIn{{{uid(1), "boris, carol, dmitri, eva"}, {uid(2), "boris"}}, "anna", "anna@node", uid(9)});
    frames(1);
    chat().selected_conversation = uid(1);
    chat().members_panel = MembersPanel{uid(1), {}, {}, {}};
    send(ev::ConversationMembers{{{"anna", uid(9), role},
                                  {"boris", uid(7), role == "owner" ? "moderator" : "owner"},
                                  {"carol", uid(8), "member"},
                                  {"dmitri", uid(6), "member"},
                                  {"eva", uid(5), "moderator"}},
                                 uid(1)});
    frames(3);
  }
};

TEST(MembersPanelRender, TheOwnersAndAMembersPanelAndThePopupInBothLanguages) {
  for (std::string_view lang : {"en", "ru"}) {
    SCOPED_TRACE(std::string(lang));
    {
      MembersApp r;
      ASSERT_TRUE(r.driver.ok());
      i18n::set_language(lang);
      r.open("owner");
      r.shot(fmt::format("members-panel-owner-empty-{}", lang));
      // The window stands clear of the conversation list on the left.
      float list_right = 0, window_left = 1e9F;
      for (const auto& item : r.driver.recorder().items()) {
        if (item.window.find("members_window") != std::string::npos) {
          window_left = std::min(window_left, item.min_x);
        } else if (item.role == WidgetRole::Selectable && item.label == "boris") {
          list_right = std::max(list_right, item.max_x);
        }
      }
      EXPECT_GT(list_right, 0.0F);
      EXPECT_GT(window_left, list_right);
      r.send(ev::ConversationJoinRequests{{{11, "felix"}, {12, "galina_k"}}, uid(1)});
      r.frames(3);
      ASSERT_EQ(r.chat().members_panel->join_requests.size(), 2U);
      r.shot(fmt::format("members-panel-owner-requests-{}", lang));
      r.send(ev::ConversationLink{"http://127.0.0.1:8080/c/5b0e7c1d-93aa-4f1e-8d2c-6a4b3e9f1c07", uid(1)});
      r.frames(3);
      r.shot(fmt::format("members-panel-owner-link-{}", lang));

      r.chat().safety_number = SafetyNumberView{"carol", std::nullopt, true, true};
      r.frames(2);
      r.shot(fmt::format("safety-number-waiting-{}", lang));
      r.send(ev::SafetyNumber{"carol", "052917734860291733058821946630174429508817362940055183726104"});
      r.frames(3);
      ASSERT_TRUE(r.chat().safety_number.number.has_value());
      r.shot(fmt::format("safety-number-{}", lang));
      r.chat().safety_number = SafetyNumberView{"nobody", std::nullopt, true, true};
      r.send(ev::SafetyNumber{"nobody", std::nullopt});
      r.frames(3);
      r.shot(fmt::format("safety-number-missing-{}", lang));
    }
    {
      MembersApp r;
      ASSERT_TRUE(r.driver.ok());
      i18n::set_language(lang);
      r.open("member");
      r.shot(fmt::format("members-panel-member-{}", lang));
    }
  }
  i18n::set_language("en");
}

}  // namespace members_panel_render_test
}  // namespace ravik::gui
