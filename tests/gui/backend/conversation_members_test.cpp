#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "membership_support.h"

namespace ravik::backend::testing {
namespace conversation_members_test {

std::vector<std::string> member_names(const event::ConversationMembers& members) {
  std::vector<std::string> out;
  for (const auto& m : members.members) out.push_back(m.username + ":" + m.role);
  std::sort(out.begin(), out.end());
  return out;
}

bool has_conversation(const std::vector<ConversationEntry>& list, const Uuid& id) {
  return std::ranges::any_of(list, [&](const ConversationEntry& e) { return e.conversation_id == id; });
}

TEST(BackendConversationMembers, GrowsThroughAnApprovedInviteAndShrinksAgain) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Backend alice(eager_sync_options());
  Backend bob(eager_sync_options());
  Backend carol(eager_sync_options());
  const Uuid alice_id = sign_up(alice, node, dir.path(), "alice", 1);
  const Uuid bob_id = sign_up(bob, node, dir.path(), "bob", 2);
  const Uuid carol_id = sign_up(carol, node, dir.path(), "carol", 3);

  // A bare user name opens a conversation with that user.
  alice.send(command::OpenLink{"bob"});
  auto opened = alice.next_of<event::Conversations>();
  ASSERT_EQ(opened.conversations.size(), 1u);
  const Uuid c = opened.conversations[0].conversation_id;
  bob.send(command::AcceptPendingInvites{});
  EXPECT_TRUE(has_conversation(bob.next_of<event::Conversations>().conversations, c));

  alice.send(command::SetMemberRole{"moderator", c, bob_id});
  EXPECT_EQ(alice.next_of<event::InfoText>().text, catalogue_text("gui-backend-spawn-backend-28"));
  EXPECT_EQ(member_names(alice.next_of<event::ConversationMembers>()),
            (std::vector<std::string>{"alice:owner", "bob:moderator"}));
  alice.next_of<event::DisplayNames>();

  alice.send(command::CreateConversationInvite{c});
  auto link = alice.next_of<event::ConversationLink>();
  EXPECT_EQ(link.conversation_id, c);
  EXPECT_TRUE(link.link.starts_with(node.address() + "/c/")) << link.link;

  carol.send(command::OpenLink{link.link});
  EXPECT_EQ(carol.next_of<event::InfoText>().text, catalogue_text("gui-backend-open-link-2"));

  bob.send(command::FetchJoinRequests{c});
  auto requests = bob.next_of<event::ConversationJoinRequests>();
  ASSERT_EQ(requests.requests.size(), 1u);
  EXPECT_EQ(requests.requests[0].username, "carol");

  // The moderator approves: the name as typed is repeated in the notice, the node gets it plain.
  bob.send(command::AddMember{"@Carol", c});
  EXPECT_EQ(bob.next_of<event::InfoText>().text,
            catalogue_text("gui-backend-spawn-backend-26", "username", "@Carol"));
  EXPECT_EQ(member_names(bob.next_of<event::ConversationMembers>()),
            (std::vector<std::string>{"alice:owner", "bob:moderator", "carol:member"}));
  carol.send(command::AcceptPendingInvites{});
  EXPECT_TRUE(has_conversation(carol.next_of<event::Conversations>().conversations, c));
  EXPECT_EQ(stored_conversation_ids(dir.path() / "carol"), std::vector<std::string>{c.to_string()});
  // The first refresh learns which conversations carol holds, so a later one can tell her of a loss.
  carol.send(command::Refresh{});
  EXPECT_TRUE(has_conversation(carol.next_of<event::Conversations>().conversations, c));

  // A plain member may not hand out invites: refused before the node is asked.
  const std::string invites_path = "/v1/conversations/" + c.to_string() + "/invites";
  carol.send(command::CreateConversationInvite{c});
  EXPECT_EQ(carol.next_of<event::ErrorText>().text, catalogue_text("core-require-own-role-at-least-1"));
  EXPECT_EQ(requests_to(node, "POST", invites_path), 1u);

  // A moderator does not remove the owner; nothing is committed.
  const std::size_t commits = node.messages_of(c.to_string()).size();
  bob.send(command::RemoveMember{c, alice_id});
  EXPECT_EQ(bob.next_of<event::ErrorText>().text, catalogue_text("core-remove-member-1"));
  EXPECT_EQ(node.messages_of(c.to_string()).size(), commits);

  alice.send(command::RemoveMember{c, carol_id});
  EXPECT_EQ(alice.next_of<event::InfoText>().text, catalogue_text("gui-backend-spawn-backend-27"));
  EXPECT_EQ(member_names(alice.next_of<event::ConversationMembers>()),
            (std::vector<std::string>{"alice:owner", "bob:moderator"}));
  EXPECT_EQ(node.members_of(c.to_string()), (std::vector<std::string>{"alice", "bob"}));

  // The removed member's next membership sync drops the conversation from its store.
  carol.send(command::AcceptPendingInvites{});
  EXPECT_EQ(carol.next_of<event::InfoText>().text, catalogue_text("gui-backend-spawn-backend-5"));
  EXPECT_TRUE(stored_conversation_ids(dir.path() / "carol").empty());
  carol.send(command::Refresh{});
  EXPECT_EQ(carol.next_of<event::RemovedFromConversations>().conversation_ids, std::vector<Uuid>{c});
}

TEST(BackendConversationMembers, AnAddCutAfterItsCommitIsShownAtRefreshAndUndoneOrFinished) {
  testnode::TestNode node;
  ravik::testing::TempDir dir;
  Backend alice(eager_sync_options());
  Backend bob(eager_sync_options());
  Backend carol(eager_sync_options());
  sign_up(alice, node, dir.path(), "alice", 1);
  sign_up(bob, node, dir.path(), "bob", 2);
  sign_up(carol, node, dir.path(), "carol", 3);
  alice.send(command::OpenLink{"bob"});
  const Uuid c = alice.next_of<event::Conversations>().conversations.at(0).conversation_id;
  const std::string path = "/v1/conversations/" + c.to_string();
  const std::size_t claims = requests_to(node, "POST", "/v1/key_packages/claim_all");

  // The Welcome fails after the node took the commit: carol's device is in the group, not on
  // the member list, and the refresh says so without taking it out (this device can finish it).
  node.fail_request("POST", path + "/welcome", 1);
  alice.send(command::AddMember{"carol", c});
  alice.next_of<event::ErrorText>();
  alice.send(command::Refresh{});
  EXPECT_EQ(alice.next_of<event::StrayMembers>().usernames, std::vector<std::string>{"carol"});

  alice.send(command::RemoveUnlistedMember{c, "carol"});
  EXPECT_EQ(alice.next_of<event::InfoText>().text, catalogue_text("gui-backend-spawn-backend-27"));
  EXPECT_EQ(member_names(alice.next_of<event::ConversationMembers>()),
            (std::vector<std::string>{"alice:owner", "bob:member"}));
  alice.send(command::Refresh{});
  EXPECT_TRUE(alice.next_of<event::StrayMembers>().usernames.empty());

  // Cut again at the member request, then finished by the retry with no claim of its own.
  node.fail_request("POST", path + "/members", 1);
  alice.send(command::AddMember{"carol", c});
  alice.next_of<event::ErrorText>();
  alice.send(command::AddMember{"@Carol", c});
  EXPECT_EQ(alice.next_of<event::InfoText>().text,
            catalogue_text("gui-backend-spawn-backend-26", "username", "@Carol"));
  EXPECT_EQ(member_names(alice.next_of<event::ConversationMembers>()),
            (std::vector<std::string>{"alice:owner", "bob:member", "carol:member"}));
  EXPECT_EQ(requests_to(node, "POST", "/v1/key_packages/claim_all"), claims + 2);
  carol.send(command::AcceptPendingInvites{});
  EXPECT_TRUE(has_conversation(carol.next_of<event::Conversations>().conversations, c));
}

TEST(BackendConversationMembers, SignedOutCommandsSendNothing) {
  testnode::TestNode node;
  Backend backend;
  const Uuid c = *common::parse_uuid("0b9c3f4e-2a61-4c1e-9d55-7f3a8e2b1c00");
  backend.send(command::AddMember{"bob", c});
  backend.send(command::RemoveMember{c, c});
  backend.send(command::CreateConversationInvite{c});
  backend.send(command::OpenLink{"bob"});
  backend.send(command::CreateServer{"x", std::nullopt});
  backend.send(command::FetchNodeInfo{node.address()});
  // Commands are served in order: once the last one answers, the others were dropped silently.
  backend.next_of<event::NodeInfoLoaded>();
  for (const auto& e : backend.pending()) ADD_FAILURE() << "event " << e.index();
  EXPECT_EQ(node.requests().size(), 1u);
}

}  // namespace conversation_members_test
}  // namespace ravik::backend::testing
