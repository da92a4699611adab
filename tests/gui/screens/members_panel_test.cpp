// The conversation members window and the key comparison window on the logic tier: the
// application's real frame with the backend replaced by the test, rows found by label and told
// apart by where they lie.
#include "gui/screens/members_panel.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <map>
#include <set>

#include <fmt/core.h>
#include <imgui.h>

#include <gtest/gtest.h>

#include "gui/screens/safety_number.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/ui_driver.h"

namespace ravik::gui {
namespace members_panel_test {

using testing::only;
namespace cmd = backend::command;
namespace ev = backend::event;

common::Uuid id(std::uint8_t n) { return testing::test_uuid(n); }

const common::Uuid kMe = id(9), kOlga = id(2), kMike = id(3), kPete = id(4), kXena = id(5), kGroup = id(1),
                   kOther = id(6);

std::string text(std::string_view message) { return std::string(tr(message)); }

// Everyone of the group but the user, whose role each test picks: another owner, a moderator, a
// plain member and a member whose role differs from "moderator" only in letter case.
std::vector<backend::MemberEntry> group_with(std::string own_role) {
  return {{"anna", kMe, std::move(own_role)},
          {"olga", kOlga, "owner"},
          {"mike", kMike, "moderator"},
          {"pete", kPete, "member"},
          {"xena", kXena, "Moderator"}};
}

// Construct it, then call open() with the user's role: s is null until then and points into the
// state that f owns. The driver is declared before f, so f is destroyed first, while the driver
// still exists.
struct MembersWindow {
  MembersWindow() { i18n::set_language("en"); }
  testing::LogicDriver driver;
  testing::AppFixture f;
  ChatState* s = nullptr;

  // Signs in, opens the group and the panel as the More menu does, and delivers the members.
  void open(const std::string& own_role) {
    s = &f.sign_in("anna", {{kGroup, "team"}, {kOther, "bob"}}, kMe);
    s->selected_conversation = kGroup;
    s->members_panel = MembersPanel{kGroup, {}, {}, {}};
    frames();
    f.send(ev::ConversationMembers{group_with(own_role), kGroup});
    frames();
  }
  void frames(int n = 4) {
    // Each frame runs logic() before ui(), so what logic() changes in the state is drawn in the
    // same frame. The recorder holds what was drawn, so tests look at it only after this.
    driver.run_frames(n, [&] {
      f.app().logic();
      f.app().ui();
    });
  }
  const WidgetRecorder& rec() const { return driver.recorder(); }
  bool shows(std::string_view label) const { return rec().find(label) != nullptr; }
  std::size_t count(std::string_view label, std::optional<WidgetRole> role = std::nullopt) const {
    return static_cast<std::size_t>(std::count_if(rec().items().begin(), rec().items().end(), [&](const auto& i) {
      return i.label == label && (!role || i.role == *role);
    }));
  }
  // The member's row: from the top of its name to the top of the next member's name (or of the
  // first section below the list).
  std::pair<float, float> band_of(std::string_view name) const {
    const RecordedItem* own = rec().find(name, WidgetRole::Label);
    if (own == nullptr) throw std::runtime_error(fmt::format("no row of {}", name));
    float end = 1e9F;
    for (const auto& m : group_with("")) {
      const RecordedItem* other = rec().find(m.username, WidgetRole::Label);
      // The nearest name below wins, whatever the order of the list. With names at heights 100,
      // 140 and 180, the first band runs from 99 to 140. The margin of 1 leaves out the name
      // itself and anything level with it.
      if (other != nullptr && other->min_y > own->min_y + 1) end = std::min(end, other->min_y);
    }
    // Without this the last member's band would run on into the sections below and take in their
    // buttons.
    if (const RecordedItem* add = rec().find(text("gui-app-render-members-panel-6")); add && add->min_y > own->min_y) {
      end = std::min(end, add->min_y);
    }
    return {own->min_y - 1, end};
  }
  // The buttons in the member's row and the row under it, left to right.
  std::vector<std::string> buttons_of(std::string_view name) const {
    auto [top, bottom] = band_of(name);
    std::vector<const RecordedItem*> found;
    for (const auto& i : rec().items()) {
      // The band takes in its top but not its bottom, so a button level with the next name belongs
      // to the next member. The window check keeps out buttons of the main window that happen to
      // lie at the same height.
      if (i.role == WidgetRole::Button && i.window.find("members_window") != std::string::npos && i.min_y >= top &&
          i.min_y < bottom) {
        found.push_back(&i);
      }
    }
    // Tops within 4 of each other count as one line and are ordered by x; otherwise the higher one
    // comes first. A button at x 50, y 100 therefore follows one at x 20, y 103. Comparing y alone
    // would let small differences in height shuffle the result.
    std::stable_sort(found.begin(), found.end(), [](auto* a, auto* b) {
      return a->min_y + 4 < b->min_y || (std::abs(a->min_y - b->min_y) <= 4 && a->min_x < b->min_x);
    });
    std::vector<std::string> out;
    // Whatever follows the prefix is dropped, so one expected list fits several members. The
    // prefix is English, so this works only while the interface is in English.
    for (auto* i : found) out.push_back(i->label.starts_with("Block ") ? "block" : i->label);
    return out;
  }
  // Returns a reference into the recorder's items, so it is meant for immediate use, before
  // further frames are drawn. A missing button throws and ends the test with the member and the
  // label named.
  const RecordedItem& button_of(std::string_view name, std::string_view label) const {
    auto [top, bottom] = band_of(name);
    for (const auto& i : rec().items()) {
      if (i.role == WidgetRole::Button && i.label == label && i.min_y >= top && i.min_y < bottom) return i;
    }
    throw std::runtime_error(fmt::format("no {} for {}", label, name));
  }
  void click_at(const RecordedItem& item) {
    driver.click_at(item);
    frames();
  }
};

TEST(MembersPanel, WhoManagesWhomFollowsTheOwnRole) {
  // The labels below are looked up before the first MembersWindow exists, so the language has to
  // be set here as well.
  i18n::set_language("en");
  const std::string make = text("gui-app-render-members-panel-3"), demote = text("gui-app-render-members-panel-4"),
                    remove = text("gui-app-render-members-panel-5");
  using Rows = std::map<std::string, std::vector<std::string>>;
  const std::vector<std::string> plain_row = {"🔒", "block"};
  struct Case {
    const char* own_role;
    Rows rows;
    bool sections;
  };
  // Rights go by rank: a user manages only members ranked below the own role, and the own row has
  // no buttons. An owner can change roles and remove, a moderator can only remove. Xena's
  // "Moderator" ranks as a plain member, so an owner may promote her and a moderator may remove
  // her, unlike mike.
  const Case cases[] = {
      {"owner",
       {{"anna", {}},
        {"olga", plain_row},
        {"mike", {"🔒", "block", demote, remove}},
        {"pete", {"🔒", "block", make, remove}},
        {"xena", {"🔒", "block", make, remove}}},
       true},
      {"moderator",
       {{"anna", {}},
        {"olga", plain_row},
        {"mike", plain_row},
        {"pete", {"🔒", "block", remove}},
        {"xena", {"🔒", "block", remove}}},
       true},
      {"member",
       {{"anna", {}}, {"olga", plain_row}, {"mike", plain_row}, {"pete", plain_row}, {"xena", plain_row}},
       false},
      // A role word in other letters is no role: the user manages nobody.
      {"Owner",
       {{"anna", {}}, {"olga", plain_row}, {"mike", plain_row}, {"pete", plain_row}, {"xena", plain_row}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own_role);
    MembersWindow w;
    w.open(c.own_role);
    for (const auto& [name, want] : c.rows) EXPECT_EQ(w.buttons_of(name), want) << name;
    EXPECT_EQ(w.shows(text("gui-app-render-members-panel-6")), c.sections);
    EXPECT_EQ(w.shows(text("gui-app-render-members-panel-8")), c.sections);
    EXPECT_EQ(w.shows(text("gui-app-render-members-panel-9")), c.sections);
    // open() has drawn eight frames by now, four before the members arrived and four after, and
    // the request must still have gone out just once. Without the sections it isn't sent.
    EXPECT_EQ(only<cmd::FetchJoinRequests>(w.f.commands()).size(), c.sections ? 1U : 0U);
    // The roles as labelled: anything but the two role words is a member.
    EXPECT_EQ(w.count("(" + text("gui-app-role-label-3") + ")"), member_role_rank(c.own_role) == 0 ? 3U : 2U);
    EXPECT_EQ(w.count("(" + text("gui-app-role-label-1") + ")"), c.own_role == std::string("owner") ? 2U : 1U);
  }
}

// The role words are the catalogue's in the interface language, never the node's role text or
// the catalogue id.
TEST(MembersPanel, RolesAreLabelledInTheInterfaceLanguage) {
  struct Case {
    const char* language;
    const char* owner;
    const char* moderator;
    const char* member;
  };
  for (const Case& c : {Case{"en", "(owner)", "(moderator)", "(member)"},
                        Case{"ru", "(владелец)", "(модератор)", "(участник)"}}) {
    SCOPED_TRACE(c.language);
    MembersWindow w;
    // This must follow the construction of the window, whose constructor sets English.
    i18n::set_language(c.language);
    w.open("member");
    EXPECT_EQ(w.count(c.owner), 1U);
    EXPECT_EQ(w.count(c.moderator), 1U);
    EXPECT_EQ(w.count(c.member), 3U);  // the user, pete and xena
    for (const auto& i : w.rec().items()) EXPECT_EQ(i.label.find("gui-app-role-label"), std::string::npos) << i.label;
    if (std::string_view(c.language) == "ru") EXPECT_EQ(w.count("(member)"), 0U);
    i18n::set_language("en");
  }
}

TEST(MembersPanel, RowButtonsSendTheirCommandsAndTheAvatarsAreAskedForOnce) {
  MembersWindow w;
  w.open("owner");
  auto first = w.f.commands();
  std::set<std::string> avatars;
  // insert() reports false for an id already in the set, so a picture asked for twice fails here,
  // while the comparison below catches one not asked for. The user's own picture is among them.
  for (const auto& a : only<cmd::FetchUserAvatar>(first)) EXPECT_TRUE(avatars.insert(a.user_id.to_string()).second);
  std::set<std::string> everyone;
  for (const auto& m : group_with("")) everyone.insert(m.user_id.to_string());
  EXPECT_EQ(avatars, everyone);

  w.click_at(w.button_of("pete", text("gui-app-render-members-panel-3")));
  w.click_at(w.button_of("mike", text("gui-app-render-members-panel-4")));
  w.click_at(w.button_of("xena", text("gui-app-render-members-panel-5")));
  // commands() hands over what was sent since its last call, so this holds the results of the
  // three clicks and not the requests made on opening.
  auto sent = w.f.commands();
  auto roles = only<cmd::SetMemberRole>(sent);
  ASSERT_EQ(roles.size(), 2U);
  EXPECT_EQ(roles[0].role, "moderator");
  EXPECT_EQ(roles[0].user_id, kPete);
  EXPECT_EQ(roles[1].role, "member");
  EXPECT_EQ(roles[1].user_id, kMike);
  for (const auto& r : roles) EXPECT_EQ(r.conversation_id, kGroup);
  auto removed = only<cmd::RemoveMember>(sent);
  ASSERT_EQ(removed.size(), 1U);
  EXPECT_EQ(removed[0].conversation_id, kGroup);
  EXPECT_EQ(removed[0].user_id, kXena);
  // The rows keep what they show until the backend answers.
  EXPECT_EQ(w.s->members_panel->members, group_with("owner"));
  // The same members listed again (another opening, another list) ask for no picture again.
  EXPECT_TRUE(only<cmd::FetchUserAvatar>(sent).empty());
  // A new panel for the same group knows nothing of the earlier one, so the record of pictures
  // already asked for has to live outside the panel.
  w.s->members_panel = MembersPanel{kGroup, {}, {}, {}};
  w.f.send(ev::ConversationMembers{group_with("owner"), kGroup});
  w.frames();
  EXPECT_TRUE(only<cmd::FetchUserAvatar>(w.f.commands()).empty());
}

TEST(MembersPanel, AddSendsTheTrimmedNameAndABlankFieldSendsNothing) {
  MembersWindow w;
  w.open("moderator");
  (void)w.f.commands();
  const std::string add = text("gui-app-render-members-panel-7");
  struct Case {
    std::string typed;
    std::optional<std::string> sent;
  };
  // Trimming covers Unicode spaces, not just ASCII ones: U+00A0 and U+3000 go from the front and
  // U+2003 from the end, while the space between the two words stays. A field with nothing left
  // after trimming counts as blank.
  const Case cases[] = {
      {"  carol  ", "carol"},
      {"\u00A0\u3000Вера Павловна\u2003", "Вера Павловна"},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    w.s->members_panel->nickname_input = c.typed;
    w.frames(2);
    ASSERT_TRUE(w.driver.click(add, WidgetRole::Button));
    w.frames();
    auto adds = only<cmd::AddMember>(w.f.commands());
    if (c.sent) {
      ASSERT_EQ(adds.size(), 1U);
      EXPECT_EQ(adds[0].username, *c.sent);
      EXPECT_EQ(adds[0].conversation_id, kGroup);
      EXPECT_EQ(w.s->members_panel->nickname_input, "");
    } else {
      EXPECT_TRUE(adds.empty());
      EXPECT_EQ(w.s->members_panel->nickname_input, c.typed);
    }
  }
}

TEST(MembersPanel, JoinRequestsAreAskedForOnceAndAnsweredFromTheirRows) {
  MembersWindow w;
  w.open("owner");
  auto first = only<cmd::FetchJoinRequests>(w.f.commands());
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0].conversation_id, kGroup);
  const std::string none = text("gui-app-render-members-panel-10");
  EXPECT_TRUE(w.shows(none));
  w.f.send(ev::ConversationJoinRequests{{{41, "dora"}, {42, "emil"}}, kGroup});
  w.frames();
  EXPECT_FALSE(w.shows(none));
  EXPECT_TRUE(w.shows("dora"));
  EXPECT_TRUE(w.shows("emil"));
  // Requests of another conversation are not this panel's.
  w.f.send(ev::ConversationJoinRequests{{}, kOther});
  w.frames();
  EXPECT_TRUE(w.shows("emil"));

  // Finds the button on the same line as a name, with less than 6 between their tops. It returns a
  // copy, so the item stays valid when frames are drawn. The name has to be on screen already.
  auto buttons_right_of = [&](std::string_view name, std::string_view label) {
    const RecordedItem* row = w.rec().find(name, WidgetRole::Label);
    for (const auto& i : w.rec().items()) {
      if (i.role == WidgetRole::Button && i.label == label && std::abs(i.min_y - row->min_y) < 6) return i;
    }
    throw std::runtime_error("no button");
  };
  w.click_at(buttons_right_of("emil", text("gui-app-render-members-panel-11")));
  w.click_at(buttons_right_of("dora", text("gui-app-render-node-admin-26")));
  auto sent = w.f.commands();
  auto adds = only<cmd::AddMember>(sent);
  ASSERT_EQ(adds.size(), 1U);
  EXPECT_EQ(adds[0].username, "emil");
  EXPECT_EQ(adds[0].conversation_id, kGroup);
  auto declined = only<cmd::DeclineJoinRequest>(sent);
  ASSERT_EQ(declined.size(), 1U);
  EXPECT_EQ(declined[0].conversation_id, kGroup);
  EXPECT_EQ(declined[0].request_id, 41);
  // Answering doesn't ask for the list again; the rows change when the backend sends a new one, as
  // below.
  EXPECT_TRUE(only<cmd::FetchJoinRequests>(sent).empty());

  w.f.send(ev::ConversationJoinRequests{{}, kGroup});
  w.frames();
  EXPECT_TRUE(w.shows(none));
}

TEST(MembersPanel, AnInviteLinkIsCreatedShownWithItsCodeAndCopied) {
  MembersWindow w;
  w.open("owner");
  (void)w.f.commands();
  ASSERT_TRUE(w.driver.click(text("gui-app-render-members-panel-8"), WidgetRole::Button));
  w.frames();
  auto asked = only<cmd::CreateConversationInvite>(w.f.commands());
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].conversation_id, kGroup);
  EXPECT_FALSE(w.shows(text("gui-app-render-invite-link-2")));

  const std::string link = "http://127.0.0.1:9/c/abc123";
  w.f.send(ev::ConversationLink{"http://127.0.0.1:9/c/other", kOther});
  w.frames();
  EXPECT_FALSE(w.shows(text("gui-app-render-invite-link-2")));
  w.f.send(ev::ConversationLink{link, kGroup});
  w.frames();
  EXPECT_TRUE(w.shows(link));
  EXPECT_TRUE(w.shows(text("gui-app-render-invite-link-2")));
  // The texture's name contains the link, and it is listed once even though several frames have
  // been drawn.
  EXPECT_EQ(std::count(w.f.window().textures.begin(), w.f.window().textures.end(), "invite-qr-" + link), 1);
  // Emptying the clipboard first makes sure that the text found later comes from the click.
  ImGui::SetClipboardText("");
  ASSERT_TRUE(w.driver.click("📋", WidgetRole::Button));
  w.frames();
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), link);
}

TEST(MembersPanel, ShownOnlyWithItsConversationAndClosedByItsCloseButton) {
  MembersWindow w;
  w.open("member");
  auto window_shown = [&] {
    return std::any_of(w.rec().items().begin(), w.rec().items().end(),
                       [](const auto& i) { return i.window.find("members_window") != std::string::npos; });
  };
  EXPECT_TRUE(window_shown());
  // Switching away hides the panel but doesn't drop it: it is drawn again, with its state, once
  // the group is selected.
  w.s->selected_conversation = kOther;
  w.frames();
  EXPECT_FALSE(window_shown());
  w.s->selected_conversation = kGroup;
  w.frames();
  EXPECT_TRUE(window_shown());
  EXPECT_TRUE(w.s->members_panel.has_value());
  // Members of another conversation do not replace these.
  w.f.send(ev::ConversationMembers{{{"zed", kOther, "owner"}}, kOther});
  w.frames();
  EXPECT_TRUE(w.shows("pete"));
  EXPECT_FALSE(w.shows("zed"));
}

TEST(SafetyNumber, DigitsAreCutIntoGroupsOfFive) {
  const std::string sixty = "123456789012345678901234567890123456789012345678901234567890";
  struct Case {
    std::string digits, shown;
  };
  // Sixty digits give twelve groups and eleven spaces. A remainder stays a short group without
  // padding, so 1234567 becomes 12345 67, and an exact multiple of five gets no space at the end.
  const Case cases[] = {
      {sixty,
       "12345 67890 12345 67890 12345 67890 12345 67890 12345 67890 12345 67890"},
      {"1234567", "12345 67"},
      {"12345", "12345"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(grouped_safety_number(c.digits), c.shown) << c.digits;
  const std::string grouped = grouped_safety_number(sixty);
  EXPECT_EQ(std::count(grouped.begin(), grouped.end(), ' '), 11);
}

TEST(SafetyNumber, TheLockOfARowAsksAndThePopupShowsTheAnswer) {
  MembersWindow w;
  w.open("member");
  (void)w.f.commands();
  w.click_at(w.button_of("pete", "🔒"));
  auto asked = only<cmd::RequestSafetyNumber>(w.f.commands());
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].peer, "pete");
  const std::string title = format_message("en", "gui-app-render-safety-number-popup-1", {{"username", "pete"}});
  const std::string advice = text("gui-app-render-safety-number-popup-2");
  const std::string missing = text("gui-app-render-safety-number-popup-3");
  // Collects the popup's labels in the order they were recorded. Comparing the whole list, and not
  // searching for one label, also shows that nothing else is in it.
  auto in_popup = [&] {
    std::vector<std::string> out;
    for (const auto& i : w.rec().items()) {
      if (i.window.find("key_verification") != std::string::npos) out.push_back(i.label);
    }
    return out;
  };
  // Waiting: neither a number nor the advice, and the spinner keeps the frames coming.
  EXPECT_TRUE(in_popup().empty());
  EXPECT_TRUE(w.s->repaint_soon);

  // An answer about someone else leaves the popup waiting.
  const std::string digits = "098765432109876543210987654321098765432109876543210987654321";
  // Answers are matched by username, so digits that belong to mike must not be shown under pete's
  // name.
  w.f.send(ev::SafetyNumber{"mike", digits});
  w.frames();
  EXPECT_TRUE(in_popup().empty());
  w.f.send(ev::SafetyNumber{"pete", digits});
  w.frames();
  EXPECT_EQ(in_popup(), (std::vector<std::string>{grouped_safety_number(digits), advice}));
  // ImGui takes the window's identity from the ### part onward, so the title can name a different
  // peer without making it a different window.
  EXPECT_TRUE(std::any_of(w.rec().items().begin(), w.rec().items().end(),
                          [&](const auto& i) { return i.window.starts_with(title + "###"); }));

  w.click_at(w.button_of("xena", "🔒"));
  // The popup now belongs to xena. Without a number only the notice is shown, with neither pete's
  // digits nor the advice left.
  w.f.send(ev::SafetyNumber{"xena", std::nullopt});
  w.frames();
  EXPECT_EQ(in_popup(), std::vector<std::string>{missing});
}

}  // namespace members_panel_test
}  // namespace ravik::gui
