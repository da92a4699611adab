// The periodic refresh against the test node: the conversation list announced when it changed,
// and the messages a dropped push missed, delivered once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "i18n/i18n.h"
#include "message_support.h"

namespace ravik::backend::testing {
namespace refresh_test {

std::size_t count_of_text(const std::vector<BackendEvent>& events, const std::string& text) {
  std::size_t n = 0;
  for (const auto& e : events) {
    if (const auto* m = std::get_if<event::NewMessages>(&e)) {
      for (const auto& item : m->messages) n += item.text == text ? 1 : 0;
    }
  }
  return n;
}

TEST(BackendRefresh, AMessageThePushMissedArrivesThroughRefreshExactlyOnce) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Backend alice;
  // Bob's listener waits long after an error, so the push stays away for the whole test.
  BackendOptions slow = quick_options();
  slow.listen.after_error = std::chrono::minutes(10);
  Backend bob(slow);
  sign_up(alice, node, dir.path() / "a", "alice");
  sign_up(bob, node, dir.path() / "b", "bob");
  const Uuid conversation = start_between(alice, bob, "bob");

  // The first refresh announces the list: the loop knew none before.
  bob.send(command::Refresh{});
  auto first = bob.next_of<event::Conversations>();
  ASSERT_EQ(first.conversations.size(), 1u);
  EXPECT_EQ(first.conversations[0].conversation_id, conversation);
  (void)events_until_settled(bob);

  node.fail_path("/v1/ws", 1000, 503);
  node.drop_websockets();
  ASSERT_TRUE(eventually([&] { return node.websocket_sessions_of("bob") == 0; }, 30s));
  alice.send(command::SendText{std::nullopt, "while you were away", conversation, false});
  alice.next_of<event::MessageAuthor>();
  EXPECT_EQ(count_of_text(events_until_settled(bob), "while you were away"), 0u);

  bob.send(command::Refresh{});
  auto refreshed = events_until_settled(bob);
  EXPECT_EQ(count_of_text(refreshed, "while you were away"), 1u);
  // An unchanged conversation set is not announced again.
  for (const auto& e : refreshed) EXPECT_FALSE(std::holds_alternative<event::Conversations>(e));
  bool levels = false;
  for (const auto& e : refreshed) levels = levels || std::holds_alternative<event::NotificationLevels>(e);
  EXPECT_TRUE(levels);

  bob.send(command::Refresh{});
  EXPECT_EQ(count_of_text(events_until_settled(bob), "while you were away"), 0u);
}

}  // namespace refresh_test
}  // namespace ravik::backend::testing
