// The signed-in frame of real clients against the loopback node: conversations made and written
// by other accounts reorder the home list and mark it, a server made by the user shows its
// channels, and a refusal of the node reaches the status line.
#include <algorithm>

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "support/live_app.h"
#include "support/temp_dir.h"
#include "testnode/test_node.h"

namespace ravik::gui {
namespace signed_in_live_test {

using testing::LiveApp;
namespace cmd = backend::command;

// The labels of the home list's rows among `names`, top to bottom.
std::vector<std::string> rows(const LiveApp& app, const std::vector<std::string>& names) {
  std::vector<const RecordedItem*> found;
  for (const auto& item : const_cast<LiveApp&>(app).driver().recorder().items()) {
    if (item.role != WidgetRole::Selectable) continue;
    if (std::find(names.begin(), names.end(), item.label) != names.end()) found.push_back(&item);
  }
  std::stable_sort(found.begin(), found.end(), [](auto* a, auto* b) { return a->min_y < b->min_y; });
  std::vector<std::string> out;
  for (auto* i : found) out.push_back(i->label);
  return out;
}

// The conversation of `app` whose row carries `label`.
std::optional<common::Uuid> conversation_with(LiveApp& app, const std::string& label) {
  for (const auto& c : app.chat().conversation_list) {
    if (c.peer_name == label) return c.conversation_id;
  }
  return std::nullopt;
}

bool holds_message(LiveApp& app, const common::Uuid& conversation, const std::string& text) {
  auto it = app.chat().chat_messages.find(conversation);
  if (it == app.chat().chat_messages.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const auto& m) { return m.text == text; });
}

TEST(SignedInLive, ArrivalsReorderAndMarkTheHomeListAndAServerShowsItsChannels) {
  i18n::set_language("en");
  testnode::TestNode node;
  ravik::testing::TempDir root;
  LiveApp anna(root.path()), bob(root.path()), carol(root.path());
  ASSERT_TRUE(anna.sign_in(node.address(), "anna", "anna-password-1"));
  ASSERT_TRUE(bob.sign_in(node.address(), "bob", "bob-password-1"));
  ASSERT_TRUE(carol.sign_in(node.address(), "carol", "carol-password-1"));

  ASSERT_TRUE(anna.send(cmd::StartConversation{"bob"}));
  ASSERT_TRUE(anna.frames_until([&] { return conversation_with(anna, "bob").has_value(); }));
  ASSERT_TRUE(anna.send(cmd::StartConversation{"carol"}));
  ASSERT_TRUE(anna.frames_until([&] { return conversation_with(anna, "carol").has_value(); }));
  ASSERT_TRUE(bob.frames_until([&] { return conversation_with(bob, "anna").has_value(); }));
  ASSERT_TRUE(carol.frames_until([&] { return conversation_with(carol, "anna").has_value(); }));
  auto with_bob = *conversation_with(anna, "bob");
  auto with_carol = *conversation_with(anna, "carol");
  EXPECT_EQ(*conversation_with(bob, "anna"), with_bob);
  EXPECT_EQ(*conversation_with(carol, "anna"), with_carol);

  // Anna reads her notes, so both arrivals are unread.
  anna.chat().selected_conversation.reset();
  ASSERT_TRUE(carol.send(cmd::SendText{std::nullopt, "from carol", with_carol}));
  ASSERT_TRUE(anna.frames_until([&] { return holds_message(anna, with_carol, "from carol"); }));
  anna.frames();
  const std::vector<std::string> names = {"bob", "carol"};
  EXPECT_EQ(rows(anna, names), (std::vector<std::string>{"carol", "bob"}));

  ASSERT_TRUE(bob.send(cmd::SendText{std::nullopt, "from bob", with_bob}));
  ASSERT_TRUE(anna.frames_until([&] { return holds_message(anna, with_bob, "from bob"); }));
  anna.frames();
  EXPECT_EQ(rows(anna, names), (std::vector<std::string>{"bob", "carol"}));
  EXPECT_EQ(unread_count(anna.chat(), with_bob), 1U);
  EXPECT_EQ(unread_count(anna.chat(), with_carol), 1U);
  ASSERT_FALSE(anna.window().titles.empty());
  EXPECT_EQ(anna.window().titles.back(), "(2) Ravik");

  // Opening a conversation clears its mark and the title's count.
  ASSERT_TRUE(anna.click("bob", WidgetRole::Selectable));
  EXPECT_EQ(anna.chat().selected_conversation, with_bob);
  EXPECT_EQ(unread_count(anna.chat(), with_bob), 0U);
  EXPECT_TRUE(anna.frames_until([&] { return anna.window().titles.back() == "(1) Ravik"; }))
      << anna.window().titles.back();

  // A server made by the user joins the rail; its channels show in place of the home list.
  ASSERT_TRUE(anna.send(cmd::CreateServer{"Book club", "general"}));
  ASSERT_TRUE(anna.frames_until([&] {
    const auto& servers = anna.chat().servers;
    return std::any_of(servers.begin(), servers.end(), [](const auto& s) { return s.name == "Book club"; });
  }));
  ASSERT_TRUE(anna.click("Book club", WidgetRole::Button));
  auto channel_row = [&] { return anna.driver().recorder().find("# general", WidgetRole::Selectable) != nullptr; };
  ASSERT_TRUE(anna.frames_until(channel_row));
  EXPECT_FALSE(anna.shows("bob"));
  // Carol's message is still unread: the home item carries its count.
  ASSERT_TRUE(anna.click(format_message("en", "gui-app-rail-item-1",
                                        {{"label", std::string(tr("gui-app-render-rail-1"))}, {"unread", "1"}}),
                         WidgetRole::Button));
  EXPECT_FALSE(anna.chat().open_server.has_value());
  EXPECT_TRUE(anna.shows("bob"));
  EXPECT_FALSE(channel_row());

  // A name the node does not know: the refusal stands in the status line as an error and is
  // kept for the problem report.
  ASSERT_TRUE(anna.send(cmd::StartConversation{"nobody-here"}));
  ASSERT_TRUE(anna.frames_until([&] { return anna.chat().status_is_error; }));
  EXPECT_FALSE(anna.chat().status_text.empty());
  EXPECT_TRUE(anna.shows(anna.chat().status_text));
  ASSERT_FALSE(anna.chat().recent_errors.empty());
  EXPECT_EQ(anna.chat().recent_errors.back().text, anna.chat().status_text);
}

}  // namespace signed_in_live_test
}  // namespace ravik::gui
