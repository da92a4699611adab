/*
 * Sends links and bare ids to a signed-up backend and checks the text that comes back, then counts
 * requests at the test node to see which of them got that far. Expected texts come from the
 * message catalogue instead of being spelled out. A table covers links that end in an error, and a
 * second test follows user links up to the conversation they start.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "membership_support.h"

namespace ravik::backend::testing {
namespace links_test {

constexpr std::string_view kSomeId = "3f2a9c1e-8b4d-4e6f-a1b2-c3d4e5f60718";

TEST(BackendLinks, EachLinkEndsInOneTextAndOnlyOwnNodeLinksReachTheNode) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Backend alice(eager_sync_options());
  sign_up(alice, node, dir.path(), "alice", 1);
  const std::string id(kSomeId);
  const std::string host = node.address().substr(node.address().find("://") + 3);

  struct Case {
    std::string text;
    bool server_field;  // sent as a server invite rather than a link
    std::string want;
  };
  const std::string unknown_invite = catalogue_text("core-check-status-6");
  const Case cases[] = {
      {"no link here at all !!", false, catalogue_text("core-not-a-link")},
      {"https://elsewhere.example/join/" + id, false, catalogue_text("core-other-node-link")},
      {"ravik://elsewhere.example/u/bob", false, catalogue_text("core-other-node-link")},
      {node.address() + "/invite/abcdef", false, catalogue_text("core-node-invite-logged-in")},
      // The node name matches in any letter case; the node then answers for the unknown invite.
      {"https://LOCALHOST/join/" + id, false, unknown_invite},
      {"ravik://" + host + "/c/" + id, false, unknown_invite},
      {id, true, unknown_invite},
      {id, false, unknown_invite},
      {node.address() + "/u/nobody#0011223344556677", false, catalogue_text("core-open-link-1", "name", "nobody")},
  };
  // Each answer is awaited before the next link is sent, so a text can't be credited to the wrong
  // case.
  for (const auto& c : cases) {
    if (c.server_field) {
      alice.send(command::OpenServerInvite{c.text});
    } else {
      alice.send(command::OpenLink{c.text});
    }
    EXPECT_EQ(alice.next_of<event::ErrorText>().text, c.want) << c.text;
  }
  // A bare id is a server invite only in the server invite field.
  EXPECT_EQ(requests_to(node, "POST", "/v1/servers/invites/" + id + "/request"), 2u);
  // Each kind is reached twice: the server path by the LOCALHOST join link and the id in the
  // server field, the conversation path by the /c/ link and the id sent as a link.
  EXPECT_EQ(requests_to(node, "POST", "/v1/conversations/invites/" + id + "/request"), 2u);
}

TEST(BackendLinks, UserLinkStartsAConversationOnlyWhenTheKeyMatchesItsFingerprint) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Backend alice(eager_sync_options());
  Backend bob(eager_sync_options());
  sign_up(alice, node, dir.path(), "alice", 1);
  sign_up(bob, node, dir.path(), "bob", 2);

  // The part after # is compared with Bob's key. It doesn't match, so the link ends in an error
  // before any conversation is requested.
  alice.send(command::OpenDeepLink{"ravik://" + node.server_name() + "/u/bob#0000000000000000"});
  EXPECT_EQ(alice.next_of<event::ErrorText>().text, catalogue_text("core-open-link-2", "name", "bob"));
  EXPECT_EQ(requests_to(node, "POST", "/v1/conversations"), 0u);

  // Without a fingerprint there is nothing to compare, so the link goes through. The single POST
  // counted below is this one.
  alice.send(command::OpenLink{node.address() + "/u/bob"});
  auto list = alice.next_of<event::Conversations>();
  ASSERT_EQ(list.conversations.size(), 1u);
  EXPECT_EQ(list.conversations[0].peer_name, "bob");
  EXPECT_EQ(requests_to(node, "POST", "/v1/conversations"), 1u);
}

}  // namespace links_test
}  // namespace ravik::backend::testing
