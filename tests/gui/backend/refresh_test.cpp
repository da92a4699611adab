// The periodic refresh against the test node: the conversation list announced when it changed,
// and the messages a dropped push missed, delivered once.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/wire/uuid_hash.h"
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

// The texts of every NewMessages event of each conversation, in the order they came.
using TextsBy = std::unordered_map<Uuid, std::vector<std::string>, wire::UuidHash>;
void add_texts(TextsBy& by, const std::vector<BackendEvent>& events) {
  for (const auto& e : events) {
    if (const auto* m = std::get_if<event::NewMessages>(&e)) {
      for (const auto& item : m->messages) by[m->conversation_id].push_back(item.text);
    }
  }
}

// The conversations are caught up at once: the node's answer for one of them hanging holds back
// neither the others nor their processing, each conversation's messages come in the order they
// were sent, and those of the one whose fetch failed all come with the next refresh.
TEST(BackendRefresh, ConversationsAreFetchedAtOnceEachInOrderAndOneThatFailsLosesNothing) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  BackendOptions slow = quick_options();
  slow.listen.after_error = std::chrono::minutes(10);
  Backend bob(slow);
  sign_up(bob, node, dir.path() / "bob", "bob");
  const std::vector<std::string> names = {"alice", "carol", "dave"};
  std::vector<std::unique_ptr<Backend>> peers;
  std::vector<Uuid> conversations;
  for (const auto& name : names) {
    peers.push_back(std::make_unique<Backend>());
    sign_up(*peers.back(), node, dir.path() / name, name);
    conversations.push_back(start_between(*peers.back(), bob, "bob"));
  }
  bob.send(command::Refresh{});
  const auto listed = bob.next_of<event::Conversations>();
  ASSERT_EQ(listed.conversations.size(), 3u);
  (void)events_until_settled(bob);

  node.fail_path("/v1/ws", 1000, 503);
  node.drop_websockets();
  ASSERT_TRUE(eventually([&] { return node.websocket_sessions_of("bob") == 0; }, 30s));
  constexpr int kEach = 6;
  TextsBy sent;
  for (std::size_t p = 0; p < peers.size(); ++p) {
    for (int k = 0; k < kEach; ++k) {
      const std::string text = names[p] + " " + std::to_string(k);
      peers[p]->send(command::SendText{std::nullopt, text, conversations[p], false});
      peers[p]->next_of<event::MessageAuthor>();
      sent[conversations[p]].push_back(text);
    }
  }
  TextsBy got;
  add_texts(got, events_until_settled(bob));
  EXPECT_TRUE(got.empty()) << "the push is away";

  // The conversation the refresh would come to first hangs at the node.
  const Uuid hung = listed.conversations[0].conversation_id;
  node.hang_path("/v1/conversations/" + hung.to_string() + "/messages", 1);
  bob.send(command::Refresh{});
  const auto others_in = [&] {
    for (const Uuid& c : conversations) {
      if (c != hung && got[c].size() < sent[c].size()) return false;
    }
    return true;
  };
  while (!others_in()) add_texts(got, {bob.next(30s)});
  for (const Uuid& c : conversations) {
    if (c != hung) {
      EXPECT_EQ(got[c], sent[c]) << "every message, in order";
    }
  }
  EXPECT_TRUE(got[hung].empty());

  // Its answer never comes (the connection closes): that fetch fails, and the refresh ends.
  node.release_hangs();
  add_texts(got, events_until_settled(bob));
  bob.send(command::Refresh{});
  add_texts(got, events_until_settled(bob));
  for (const Uuid& c : conversations) EXPECT_EQ(got[c], sent[c]) << "once each, in order";
}

}  // namespace refresh_test
}  // namespace ravik::backend::testing
