// The conversation members window and the key comparison window of real clients against the
// loopback node: the safety number both sides see, its change with a new account key, and the
// owner adding by name, handing out an invite link and approving the request it brings.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "gui/screens/safety_number.h"
#include "i18n/i18n.h"
#include "support/live_app.h"
#include "support/temp_dir.h"
#include "testnode/test_node.h"

namespace ravik::gui {
namespace members_panel_live_test {

using namespace std::chrono_literals;
using testing::LiveApp;
namespace cmd = backend::command;

// Drives several clients that share one test node by clicking what the last frame drew, then runs
// frames until both the stored state and the picture show the result. The helpers build on each
// other: open_members has to succeed before safety_number_shown can find a peer's row. One test
// compares the number on two sides before and after a password change, the other brings in one
// member by name and one by link. Buttons are found by their translated text, looked up by message
// id.
std::string text(std::string_view id) { return std::string(i18n::tr(id)); }

bool holds_conversation(LiveApp& app, const common::Uuid& conversation) {
  // Reads the client's own list, so it tells what this client holds and not what the node knows.
  const auto& list = app.chat().conversation_list;
  return std::any_of(list.begin(), list.end(), [&](const auto& c) { return c.conversation_id == conversation; });
}

bool lists_member(LiveApp& app, const std::string& name) {
  // A closed window counts as not listed, so this can be polled while the window is still opening.
  if (!app.chat().members_panel) return false;
  const auto& members = app.chat().members_panel->members;
  return std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.username == name; });
}

// Opens the conversation and its members window through the header's More menu.
bool open_members(LiveApp& app, const common::Uuid& conversation, const std::string& peer) {
  app.chat().selected_conversation = conversation;
  // The header of the newly selected conversation has to be drawn before its button can be
  // clicked.
  app.frames(3);
  if (!app.click(text("gui-app-render-chat-15"), WidgetRole::Button)) return false;
  if (!app.click(text("gui-app-render-chat-16"))) return false;
  // Waits for the stored list and the drawn name, since the rows are clicked by their position on
  // screen.
  return app.frames_until([&] { return lists_member(app, peer) && app.shows(peer); });
}

// The items of the last frame drawn in the named window.
const RecordedItem* in_window(LiveApp& app, std::string_view window, std::string_view label, WidgetRole role) {
  for (const auto& i : app.driver().recorder().items()) {
    // The window is matched by a part of its name, the label and role exactly. Use the returned
    // pointer before running more frames, as the item belongs to the last one.
    if (i.window.find(window) != std::string::npos && i.label == label && i.role == role) return &i;
  }
  return nullptr;
}

// Clicks the peer's lock in the members window and waits for the number the popup shows.
std::optional<std::string> safety_number_shown(LiveApp& app, const std::string& peer) {
  const RecordedItem* name = in_window(app, "members_window", peer, WidgetRole::Label);
  if (name == nullptr) return std::nullopt;
  const RecordedItem* lock = nullptr;
  for (const auto& i : app.driver().recorder().items()) {
    // The lock carries no name, so it is matched to the peer by height: with the name at 100, a
    // lock whose top lies between 92 and 108, both ends excluded, is on the same row. The last
    // match wins.
    if (i.label == "🔒" && std::abs(i.min_y - name->min_y) < 8) lock = &i;
  }
  if (lock == nullptr) return std::nullopt;
  app.driver().click_at(*lock);
  app.frames(4);
  // A reference, so it sees the answer that later frames store.
  const auto& view = app.chat().safety_number;
  // Catches a click that opened the popup for someone else.
  if (view.username != peer) return std::nullopt;
  // While `requested` is set the answer is still on its way, and an absent number means nothing
  // yet.
  if (!app.frames_until([&] { return !app.chat().safety_number.requested; })) return std::nullopt;
  if (!view.number) return std::nullopt;
  // The popup shows the digits in groups, so the picture is searched for that form and not for the
  // raw number.
  const std::string grouped = grouped_safety_number(*view.number);
  if (!app.frames_until([&] { return in_window(app, "key_verification", grouped, WidgetRole::Label) != nullptr; })) {
    return std::nullopt;
  }
  return view.number;
}

// True for an empty string as well, so the length has to be checked separately.
bool all_digits(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

TEST(MembersPanelLive, BothSidesSeeOneSafetyNumberThatANewAccountKeyChanges) {
  i18n::set_language("en");
  // The node and the folder are declared before the clients and so outlive them.
  testnode::TestNode node;
  ravik::testing::TempDir root;
  LiveApp anna(root.path()), bob(root.path());
  ASSERT_TRUE(anna.sign_in_ready(node, "anna"));
  ASSERT_TRUE(bob.sign_in_ready(node, "bob"));
  ASSERT_TRUE(anna.send(cmd::StartConversation{"bob"}));
  ASSERT_TRUE(anna.frames_until([&] { return anna.conversation_with("bob").has_value(); }))
      << anna.chat().status_text;
  // Both clients need the conversation before either opens its members window; anna's id for it is
  // used on both sides.
  ASSERT_TRUE(bob.frames_until([&] { return bob.conversation_with("anna").has_value(); }));
  const common::Uuid conversation = *anna.conversation_with("bob");

  ASSERT_TRUE(open_members(anna, conversation, "bob"));
  ASSERT_TRUE(open_members(bob, conversation, "anna"));
  auto anna_sees = safety_number_shown(anna, "bob");
  auto bob_sees = safety_number_shown(bob, "anna");
  ASSERT_TRUE(anna_sees && bob_sees);
  // The number is 60 characters without the grouping, and has to be the same from either side.
  EXPECT_EQ(anna_sees->size(), 60U);
  EXPECT_TRUE(all_digits(*anna_sees)) << *anna_sees;
  EXPECT_EQ(*anna_sees, *bob_sees);

  // A new password gives bob a new account key.
  ASSERT_TRUE(bob.send(cmd::ChangePassword{"bob-password-1", "bob-password-2"}));
  // The message is awaited too, because the progress flag is also false before the change has
  // begun.
  ASSERT_TRUE(bob.frames_until([&] {
    return !bob.chat().password_change_in_progress && bob.chat().password_message.has_value();
  }));
  ASSERT_FALSE(bob.chat().password_message_is_error) << *bob.chat().password_message;

  // The members windows are still open, so clicking the lock again is enough to ask for the number
  // anew.
  auto anna_after = safety_number_shown(anna, "bob");
  auto bob_after = safety_number_shown(bob, "anna");
  ASSERT_TRUE(anna_after && bob_after);
  EXPECT_EQ(anna_after->size(), 60U);
  EXPECT_NE(*anna_after, *anna_sees);
  // It isn't enough that the number changed: both clients have to arrive at the same new one.
  EXPECT_EQ(*anna_after, *bob_after);
}

TEST(MembersPanelLive, TheOwnerAddsByNameAndApprovesTheRequestOfAnInviteLink) {
  i18n::set_language("en");
  testnode::TestNode node;
  ravik::testing::TempDir root;
  // bob only makes the conversation possible; carol joins by name and dave by link.
  LiveApp anna(root.path()), bob(root.path()), carol(root.path()), dave(root.path());
  ASSERT_TRUE(anna.sign_in_ready(node, "anna"));
  ASSERT_TRUE(bob.sign_in_ready(node, "bob"));
  ASSERT_TRUE(carol.sign_in_ready(node, "carol"));
  ASSERT_TRUE(dave.sign_in_ready(node, "dave"));
  ASSERT_TRUE(anna.send(cmd::StartConversation{"bob"}));
  ASSERT_TRUE(anna.frames_until([&] { return anna.conversation_with("bob").has_value(); }));
  const common::Uuid conversation = *anna.conversation_with("bob");
  ASSERT_TRUE(open_members(anna, conversation, "bob"));

  // Added by name, typed with spaces around it.
  ASSERT_TRUE(anna.click(text("gui-app-render-members-panel-6"), WidgetRole::TextField));
  anna.driver().type("  carol ");
  anna.frames(3);
  // The field keeps the spaces as typed; they are dropped only when the name is used, as carol
  // being found shows.
  ASSERT_EQ(anna.chat().members_panel->nickname_input, "  carol ");
  ASSERT_TRUE(anna.click(text("gui-app-render-members-panel-7"), WidgetRole::Button));
  // Checked with no wait for the node: the click itself empties the field.
  EXPECT_EQ(anna.chat().members_panel->nickname_input, "");
  ASSERT_TRUE(anna.frames_until([&] { return lists_member(anna, "carol") && anna.shows("carol"); }));
  // Being listed by the owner isn't enough; carol holds the conversation only after accepting.
  ASSERT_TRUE(carol.send(cmd::AcceptPendingInvites{}));
  EXPECT_TRUE(carol.frames_until([&] { return holds_conversation(carol, conversation); }));

  // An invite link made in the window, opened by dave: his request waits for the owner.
  ASSERT_TRUE(anna.click(text("gui-app-render-members-panel-8"), WidgetRole::Button));
  // The link stays empty until the node has answered.
  ASSERT_TRUE(anna.frames_until([&] { return !anna.chat().members_panel->link.empty(); }));
  // A copy, because the window is opened again later while the link is still needed.
  const std::string link = anna.chat().members_panel->link;
  EXPECT_TRUE(link.starts_with(node.address() + "/c/")) << link;
  ASSERT_TRUE(anna.frames_until([&] { return anna.shows(link); }));
  EXPECT_TRUE(anna.shows(text("gui-app-render-invite-link-2")));
  ASSERT_TRUE(dave.send(cmd::OpenLink{link}));
  // This status is the sign that the request reached the node; opening the owner's window earlier
  // could miss it.
  ASSERT_TRUE(dave.frames_until([&] { return dave.chat().status_text == text("gui-backend-open-link-2"); }))
      << dave.chat().status_text;

  // The requests are asked for once per opening: the owner opens the window again.
  ASSERT_TRUE(anna.click(text("gui-app-render-chat-15"), WidgetRole::Button));
  ASSERT_TRUE(anna.click(text("gui-app-render-chat-16")));
  // The name shows here as a request; dave isn't yet among the members.
  ASSERT_TRUE(anna.frames_until([&] { return anna.shows("dave"); }));
  EXPECT_FALSE(anna.shows(text("gui-app-render-members-panel-10")));
  ASSERT_TRUE(anna.click(text("gui-app-render-members-panel-11"), WidgetRole::Button));
  // Approval moves him into the member list, which is checked in the state because his name was on
  // screen already.
  ASSERT_TRUE(anna.frames_until([&] { return lists_member(anna, "dave"); }));
  // As with carol, approval still leaves dave to accept the invite himself.
  ASSERT_TRUE(dave.send(cmd::AcceptPendingInvites{}));
  EXPECT_TRUE(dave.frames_until([&] { return holds_conversation(dave, conversation); }));
}

}  // namespace members_panel_live_test
}  // namespace ravik::gui
