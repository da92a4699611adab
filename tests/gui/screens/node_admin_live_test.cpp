// The node administration panel of real clients against the loopback node: the node's
// administrator reads the node's accounts, figures and reports in the settings window and
// disables an account from there, which the node then refuses; an ordinary account is offered
// no panel at all.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "support/live_app.h"
#include "support/temp_dir.h"
#include "testnode/node_admin.h"
#include "testnode/test_node.h"

namespace ravik::gui {
namespace node_admin_live_test {

using testing::LiveApp;
namespace cmd = backend::command;

std::optional<Uuid> conversation_with(LiveApp& app, const std::string& peer) {
  for (const auto& c : app.chat().conversation_list) {
    if (c.peer_name == peer) return c.conversation_id;
  }
  return std::nullopt;
}

std::optional<std::int64_t> message_with(LiveApp& app, const Uuid& conversation, const std::string& text) {
  auto it = app.chat().chat_messages.find(conversation);
  if (it == app.chat().chat_messages.end()) return std::nullopt;
  for (const auto& m : it->second) {
    if (m.text == text) return m.id;
  }
  return std::nullopt;
}

// The button drawn right after a label `first` (names show elsewhere too, in the home list).
const RecordedItem* button_after(LiveApp& app, std::string_view first) {
  const auto& items = app.driver().recorder().items();
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    if (items[i].label == first && items[i].role == WidgetRole::Label && items[i + 1].role == WidgetRole::Button) {
      return &items[i + 1];
    }
  }
  return nullptr;
}

bool shows_label_starting(LiveApp& app, std::string_view prefix, std::string_view suffix = {}) {
  const auto& items = app.driver().recorder().items();
  return std::any_of(items.begin(), items.end(), [&](const RecordedItem& item) {
    return item.label.starts_with(prefix) && item.label.ends_with(suffix);
  });
}

bool click_at(LiveApp& app, const RecordedItem* item) {
  if (item == nullptr) return false;
  app.driver().click_at(*item);
  app.frames(4);
  return true;
}

std::size_t messages_on_node(const testnode::TestNode& node, const Uuid& conversation) {
  return node.messages_of(conversation.to_string()).size();
}

TEST(NodeAdminLive, TheAdministratorReadsTheNodeAndDisablesAnAccountThatTheNodeThenRefuses) {
  i18n::set_language("en");
  testnode::TestNode node;
  ravik::testing::TempDir root;
  LiveApp anna(root.path());
  auto bob = std::make_unique<LiveApp>(root.path());
  ASSERT_TRUE(anna.sign_in(node.address(), "anna", "anna-password-1"));
  ASSERT_TRUE(bob->sign_in(node.address(), "bob", "bob-password-1"));
  ASSERT_TRUE(testnode::set_node_admin(node, "anna"));

  // Bob writes to Anna and she reports it: a report on a direct message goes to the node.
  ASSERT_TRUE(bob->send(cmd::StartConversation{"anna"}));
  ASSERT_TRUE(bob->frames_until([&] { return conversation_with(*bob, "anna").has_value(); }));
  const Uuid with_anna = *conversation_with(*bob, "anna");
  ASSERT_TRUE(bob->send(cmd::SendText{std::nullopt, "buy cheap pills", with_anna}));
  ASSERT_TRUE(anna.frames_until([&] { return message_with(anna, with_anna, "buy cheap pills").has_value(); }));
  ASSERT_TRUE(anna.send(cmd::ReportMessage{"buy cheap pills", with_anna, *message_with(anna, with_anna, "buy cheap pills")}));
  ASSERT_TRUE(anna.frames_until([&] { return testnode::open_direct_reports(node) == 1; }));

  // Bob's settings window asks too and is told no; the answer comes before that of a command
  // sent after it, and it leaves no Node group.
  bob->chat().settings_open = true;
  bob->frames();
  ASSERT_TRUE(bob->send(cmd::RefreshKeyPackages{}));
  ASSERT_TRUE(bob->frames_until([&] { return bob->chat().status_text == tr("gui-backend-spawn-backend-4"); }));
  bob->chat().settings_group = SettingsGroup::Node;
  bob->frames();
  EXPECT_EQ(bob->chat().admin_snapshot, nullptr);
  EXPECT_EQ(bob->chat().settings_group, SettingsGroup::Profile);
  EXPECT_EQ(bob->driver().recorder().find("Node", WidgetRole::Selectable), nullptr);
  EXPECT_FALSE(bob->shows("Node — administrator"));

  // Anna's window offers the group once the node has answered.
  anna.chat().settings_open = true;
  ASSERT_TRUE(anna.frames_until([&] { return anna.driver().recorder().find("Node", WidgetRole::Selectable); }));
  ASSERT_TRUE(anna.click("Node", WidgetRole::Selectable));
  ASSERT_TRUE(anna.shows("Node — administrator"));
  const std::string messages = std::to_string(messages_on_node(node, with_anna));
  EXPECT_TRUE(shows_label_starting(
      anna, "Accounts: 2 (active this week: 2) · servers: 0 · conversations: 1 · messages: " + messages + " · "));
  EXPECT_TRUE(shows_label_starting(anna, "Status: database responds in 0 ms · disk: ", " · TURN is not configured"));
  EXPECT_TRUE(anna.shows("anna · administrator"));
  EXPECT_EQ(button_after(anna, "anna · administrator"), nullptr);
  EXPECT_TRUE(anna.shows("No. 1 · by anna about bob: “buy cheap pills”"));
  EXPECT_FALSE(anna.shows("No reports."));

  // Disabling Bob from his row: the node records it and the panel, read again, shows it.
  const RecordedItem* disable = button_after(anna, "bob");
  ASSERT_NE(disable, nullptr);
  EXPECT_EQ(disable->label, "Disable");
  ASSERT_TRUE(click_at(anna, disable));
  ASSERT_TRUE(anna.frames_until([&] { return anna.shows("bob · disabled"); }));
  EXPECT_TRUE(testnode::disabled_at(node, "bob").has_value());
  ASSERT_NE(button_after(anna, "bob · disabled"), nullptr);
  EXPECT_EQ(button_after(anna, "bob · disabled")->label, "Enable");

  // Bob's running window can no longer write: the node refuses him and nothing is stored.
  const std::size_t stored = messages_on_node(node, with_anna);
  bob->chat().settings_open = false;
  ASSERT_TRUE(bob->send(cmd::SendText{std::nullopt, "are you there?", with_anna}));
  ASSERT_TRUE(bob->frames_until([&] { return bob->chat().status_is_error; }));
  EXPECT_NE(bob->chat().status_text.find(tr("core-check-status-13")), std::string::npos) << bob->chat().status_text;
  EXPECT_EQ(messages_on_node(node, with_anna), stored);

  // Nor can he sign in again after a restart.
  bob.reset();
  bob = std::make_unique<LiveApp>(root.path());
  ASSERT_TRUE(bob->send_sign_in(node.address(), "bob", "bob-password-1"));
  auto refused = [&] {
    auto* login = std::get_if<LoginScreen>(&bob->app().screen);
    return login != nullptr && login->form.error.has_value();
  };
  ASSERT_TRUE(bob->frames_until(refused));
  EXPECT_NE(std::get<LoginScreen>(bob->app().screen).form.error->find(tr("core-check-status-13")), std::string::npos)
      << *std::get<LoginScreen>(bob->app().screen).form.error;

  // Enabled again from the panel, he signs in.
  ASSERT_TRUE(click_at(anna, button_after(anna, "bob · disabled")));
  ASSERT_TRUE(anna.frames_until([&] { return button_after(anna, "bob") != nullptr; }));
  EXPECT_FALSE(testnode::disabled_at(node, "bob").has_value());
  ASSERT_TRUE(bob->sign_in(node.address(), "bob", "bob-password-1"));

  // The report is dismissed from the panel and leaves it.
  ASSERT_TRUE(anna.click("Dismiss", WidgetRole::Button));
  ASSERT_TRUE(anna.frames_until([&] { return anna.shows("No reports."); }));
  EXPECT_EQ(testnode::open_direct_reports(node), 0U);
}

}  // namespace node_admin_live_test
}  // namespace ravik::gui
